// One mixdown of the folder named on the command line, timed around the call; the ffmpeg
// child's CPU time comes from getrusage. Driven by bench/mixdown_bench.sh.
#include <sys/resource.h>

#include <cstdio>

#include "core/record/recording_session.h"
#include "support/clock.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  double t0 = pelloran::support::monotonic_now();
  try {
    pelloran::recorder::mixdown(argv[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mixdown failed: %s\n", e.what());
    return 1;
  }
  double wall = pelloran::support::monotonic_now() - t0;
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  double cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
               ru.ru_stime.tv_usec / 1e6;
  std::printf("%.3f %.3f\n", wall, cpu);
  return 0;
}
