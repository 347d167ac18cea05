// One mixdown of the folder named on the command line, timed around the call; the ffmpeg
// child's CPU time comes from getrusage. Driven by bench/mixdown_bench.sh.
// With --live DIR SECONDS: instead, the check a Stop makes of the helper's live mix before it
// takes it (decoded to its end, as long as the helper said). Driven by bench/stop_to_saved.sh.
#include <sys/resource.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "core/record/recording_session.h"
#include "support/clock.h"

int main(int argc, char** argv) {
  const bool live = argc == 4 && std::string_view(argv[1]) == "--live";
  if (argc != 2 && !live) return 2;
  double t0 = pelloran::support::monotonic_now();
  try {
    if (live) {
      if (!pelloran::recorder::live_mix_checks_out(argv[2], std::stod(argv[3]), {})) return 1;
    } else {
      pelloran::recorder::mixdown(argv[1]);
    }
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
