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

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar (any year; a month or
// day out of range counts on past the month's end, as the arithmetic falls).
constexpr long long days_from_civil(long long y, unsigned m, unsigned d) noexcept {
  y -= m <= 2 ? 1 : 0;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

struct Clocks {
  WallClock wall = wall_now;
  MonotonicClock monotonic = monotonic_now;
  SleepFn sleep = sleep_for_s;
};

}  // namespace pelloran::support
