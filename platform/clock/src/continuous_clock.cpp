#include "talvenor/clock/continuous_clock.h"

#include <time.h>

namespace talvenor {

ContinuousClock::Duration ContinuousClock::Instant::duration(Instant to) const {
  constexpr std::int64_t nanosecondsPerSecond = 1'000'000'000;
  constexpr std::int64_t attosecondsPerNanosecond = 1'000'000'000;
  // Seconds and nanoseconds apart, so that instants far apart cannot overflow the subtraction.
  std::int64_t seconds = to.nanoseconds / nanosecondsPerSecond - nanoseconds / nanosecondsPerSecond;
  std::int64_t rest = to.nanoseconds % nanosecondsPerSecond - nanoseconds % nanosecondsPerSecond;
  seconds += rest / nanosecondsPerSecond;
  rest %= nanosecondsPerSecond;
  if (seconds > 0 && rest < 0) {
    --seconds;
    rest += nanosecondsPerSecond;
  } else if (seconds < 0 && rest > 0) {
    ++seconds;
    rest -= nanosecondsPerSecond;
  }
  return Duration{seconds, rest * attosecondsPerNanosecond};
}

ContinuousClock::Instant ContinuousClock::now() {
  // CLOCK_BOOTTIME goes on through suspend, like the continuous clock it stands in for; it is
  // always available on the kernels we run on, so the call cannot fail with a valid argument.
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return Instant{std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec};
}

}  // namespace talvenor
