#pragma once

#include <compare>
#include <cstdint>

namespace talvenor {

// A monotonic clock that keeps counting while the machine sleeps: its instants never go
// backwards.
//
// Example:
//   const ContinuousClock::Instant start = ContinuousClock::now();
//   ...
//   const ContinuousClock::Duration spent = start.duration(ContinuousClock::now());
//   double milliseconds = spent.seconds * 1e3 + spent.attoseconds / 1e15;
struct ContinuousClock {
  // A span of time as whole seconds plus attoseconds (10^-18 s). Both parts carry the sign of
  // the span, as integer division truncating towards zero gives them.
  struct Duration {
    std::int64_t seconds = 0;
    std::int64_t attoseconds = 0;

    friend bool operator==(const Duration&, const Duration&) = default;
  };

  // A point on the clock, in nanoseconds from an unspecified start (the machine's boot).
  struct Instant {
    std::int64_t nanoseconds = 0;

    // The span from this instant to `to`; negative when `to` comes first.
    Duration duration(Instant to) const;

    friend auto operator<=>(const Instant&, const Instant&) = default;
  };

  static Instant now();
};

}  // namespace talvenor
