/*
 * Reads the system clocks as fractional seconds and sleeps through signal interruptions.
 */
#include "support/clock.h"

#include <cerrno>
#include <cmath>
#include <ctime>

namespace pelloran::support {

double wall_now() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double monotonic_now() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void sleep_for_s(double seconds) noexcept {
  // Written negated so that NaN returns here too.
  if (!(seconds > 0)) return;
  timespec req{};
  req.tv_sec = static_cast<time_t>(std::floor(seconds));
  req.tv_nsec = static_cast<long>((seconds - std::floor(seconds)) * 1e9);
  // nanosleep stores the unslept time back into req, so an interrupted wait resumes instead of
  // restarting.
  while (nanosleep(&req, &req) != 0 && errno == EINTR) {
  }
}

}  // namespace pelloran::support
