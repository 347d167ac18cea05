// What keeping the activity profile costs a recording: one hour of 48 kHz PCM of both sides
// (the meeting in stereo, the microphone in mono) fed to the level meters in the 10 ms pieces a
// sound server hands over, with each side's new blocks appended to its file every 250 ms tick,
// as pelloran-rec does. Reports the CPU time of that per recorded hour as a share of one core,
// and the bytes the profile takes, beside the tracks and inside the saved file.
// Usage: activity_profile_bench FOLDER [HOURS]
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/record/activity_profile.h"
#include "support/fs.h"

namespace {

using namespace pelloran;

double cpu_s() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// A few seconds of speech-like sound (noise under a slow envelope) looped over: the meter's
// cost does not depend on what the samples are, only that they are not all zero.
std::vector<std::int16_t> sound(unsigned channels, unsigned seconds, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0, 3000);
  std::vector<std::int16_t> out(std::size_t{activity::LEVEL_RATE_HZ} * seconds * channels);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i / channels) / activity::LEVEL_RATE_HZ;
    const double envelope = 0.5 + 0.5 * std::sin(2 * M_PI * 0.7 * t);
    out[i] = static_cast<std::int16_t>(std::clamp(noise(rng) * envelope, -32768.0, 32767.0));
  }
  return out;
}

struct Side {
  unsigned channels;
  std::vector<std::int16_t> pcm;
  activity::LevelMeter meter;
  std::vector<std::uint8_t> levels;
  std::size_t kept = 0;
  support::UniqueFd file;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::filesystem::path dir = argv[1];
  const double hours = argc > 2 ? std::atof(argv[2]) : 1.0;
  constexpr unsigned LOOP_S = 8;
  constexpr unsigned PIECE_FRAMES = activity::LEVEL_RATE_HZ / 100;  // 10 ms
  constexpr unsigned TICK_PIECES = 25;                              // 250 ms
  Side sides[] = {{2, sound(2, LOOP_S, 1), activity::LevelMeter(2), {}, 0, {}},
                  {1, sound(1, LOOP_S, 2), activity::LevelMeter(1), {}, 0, {}}};
  const char* names[] = {activity::SYSTEM_LEVELS_FILE, activity::MIC_LEVELS_FILE};
  for (int s = 0; s < 2; ++s) {
    sides[s].file = support::open_nofollow(dir / names[s], O_WRONLY | O_CREAT | O_TRUNC | O_APPEND);
    if (!sides[s].file.valid()) return 1;
  }

  const auto pieces = static_cast<std::uint64_t>(hours * 3600 * 100);
  const std::size_t loop_pieces = std::size_t{LOOP_S} * 100;
  const double t0 = cpu_s();
  for (std::uint64_t p = 0; p < pieces; ++p) {
    for (Side& side : sides) {
      const std::int16_t* at = side.pcm.data() + (p % loop_pieces) * PIECE_FRAMES * side.channels;
      side.meter.feed(at, PIECE_FRAMES, side.levels);
    }
    if ((p + 1) % TICK_PIECES != 0) continue;
    for (Side& side : sides) {
      const std::string_view fresh(reinterpret_cast<const char*>(side.levels.data()) + side.kept,
                                   side.levels.size() - side.kept);
      if (!fresh.empty() && !support::write_all(side.file.get(), fresh)) return 1;
      side.kept = side.levels.size();
    }
  }
  const double cpu = cpu_s() - t0;

  // Storing alone: the tick's appends, without the metering (which the helper's silence watch
  // did before the profile was kept).
  const double t1 = cpu_s();
  support::UniqueFd again =
      support::open_nofollow(dir / "store-only.levels", O_WRONLY | O_CREAT | O_TRUNC | O_APPEND);
  const std::uint64_t ticks = pieces / TICK_PIECES;
  for (std::uint64_t t = 0; t < ticks; ++t) {
    for (int s = 0; s < 2; ++s) {
      if (!support::write_all(again.get(), std::string_view("\x50\x51\x52", 3))) return 1;
    }
  }
  const double store_cpu = cpu_s() - t1;

  activity::Profile profile;
  profile.system = sides[0].levels;
  profile.mic = sides[1].levels;
  const double stored = static_cast<double>(std::filesystem::file_size(dir / names[0]) +
                                            std::filesystem::file_size(dir / names[1]));
  const double boxed = static_cast<double>(activity::encode_box(profile).size());
  const double real_s = hours * 3600;
  std::printf(
      "activity profile, metering + storing both sides: %.3f s CPU per recorded hour "
      "(%.4f %% of one core, target <= 0.1 %%)\n",
      cpu / hours, 100 * cpu / real_s);
  std::printf(
      "activity profile, storing alone: %.4f s CPU per recorded hour (%.5f %% of one core)\n",
      store_cpu / hours, 100 * store_cpu / real_s);
  std::printf(
      "activity profile size: %.0f bytes per recorded hour beside the tracks, %.0f in the saved "
      "file (target <= 100 KB)\n",
      stored / hours, boxed / hours);
  return 0;
}
