/*
 * Checks the duration between two clock instants, up to the widest span that 64-bit nanoseconds
 * allow, and that successive readings never decrease.
 */
#include "talvenor/clock/continuous_clock.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace talvenor {
namespace {

using Instant = ContinuousClock::Instant;
using Duration = ContinuousClock::Duration;

TEST(ContinuousClockTest, DurationSplitsIntoSecondsAndAttosecondsOfOneSign) {
  const struct {
    std::int64_t from;
    std::int64_t to;
    Duration expected;
  } cases[] = {
      {0, 12'500'000, {0, 12'500'000'000'000'000}},
      {500'000'000, 2'000'000'000, {1, 500'000'000'000'000'000}},
      {2'000'000'000, 500'000'000, {-1, -500'000'000'000'000'000}},
      {-1, 1, {0, 2'000'000'000}},
      {7, 7, {0, 0}},
      {INT64_MIN, INT64_MAX, {18'446'744'073, 709'551'615'000'000'000}},
      {INT64_MAX, INT64_MIN, {-18'446'744'073, -709'551'615'000'000'000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << " to " << c.to);
    // Instants count nanoseconds, so 12'500'000 becomes 12'500'000 * 10^9 attoseconds. From
    // INT64_MIN to INT64_MAX is 2^64 - 1 ns, too large for a signed 64-bit difference, yet it must
    // split exactly into 18'446'744'073 s and 709'551'615 ns.
    const Duration duration = Instant{c.from}.duration(Instant{c.to});
    EXPECT_EQ(duration.seconds, c.expected.seconds);
    EXPECT_EQ(duration.attoseconds, c.expected.attoseconds);
  }
}

TEST(ContinuousClockTest, InstantsNeverGoBackwards) {
  Instant previous = ContinuousClock::now();
  for (int i = 0; i < 1000; ++i) {
    const Instant next = ContinuousClock::now();
    // Equal readings are allowed, as two calls can fall on the same tick.
    ASSERT_GE(next, previous);
    previous = next;
  }
}

}  // namespace
}  // namespace talvenor
