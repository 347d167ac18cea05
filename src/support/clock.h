#pragma once
// Clocks as values, so every decision that depends on time can be driven by a test.

#include <functional>

namespace pelloran::support {

// Seconds since the Unix epoch, fractional.
using WallClock = std::function<double()>;
// Seconds on a clock that never goes backwards; only differences mean anything.
using MonotonicClock = std::function<double()>;
// Blocks the caller for the given number of seconds.
using SleepFn = std::function<void(double)>;

double wall_now() noexcept;
double monotonic_now() noexcept;
void sleep_for_s(double seconds) noexcept;

struct Clocks {
  WallClock wall = wall_now;
  MonotonicClock monotonic = monotonic_now;
  SleepFn sleep = sleep_for_s;
};

}  // namespace pelloran::support
