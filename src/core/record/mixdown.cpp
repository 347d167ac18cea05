// Mixdown: the scratch folder's raw tracks into one loudness-normalised mono file in which
// the microphone is ducked under the meeting's own audio.

#include <sys/stat.h>
#include <unistd.h>

#include "core/record/recording_session.h"
#include "core/transcribe/ffmpeg.h"
#include "support/unicode.h"
#include "texts/texts.h"

namespace pelloran::recorder {

namespace {

void report_failure(const std::string& detail) noexcept {
  std::string line = "pelloran: ffmpeg mixdown failed: " + detail + "\n";
  (void)!::write(2, line.data(), line.size());
}

bool non_empty_file(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

}  // namespace

std::vector<fs::path> present_tracks(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const char* name : {SYSTEM_TRACK, MIC_TRACK}) {
    fs::path p = dir / name;
    if (non_empty_file(p)) out.push_back(p);
  }
  return out;
}

std::vector<std::string> mix_cmd(const std::string& ffmpeg, const std::vector<fs::path>& tracks,
                                 const fs::path& dest) {
  std::vector<std::string> cmd = {ffmpeg, "-y"};
  for (const auto& t : tracks) {
    cmd.emplace_back("-i");
    cmd.push_back(t.string());
  }
  // With both tracks, input 0 is the system audio and input 1 the microphone: the microphone
  // is compressed with the system audio as side chain, then both are summed unscaled.
  std::string graph = tracks.size() >= 2 ? std::string(
                                               "[1:a][0:a]sidechaincompress=threshold=0.02:ratio=8:"
                                               "attack=5:release=250[mic];[0:a][mic]amix=inputs=2:"
                                               "duration=longest:normalize=0,") +
                                               LOUDNORM_FILTER
                                         : std::string(LOUDNORM_FILTER);
  // The explicit 48 kHz matters: loudnorm works at 192 kHz inside.
  for (const std::string& a :
       {std::string("-filter_complex"), graph, std::string("-ar"), std::string("48000"),
        std::string("-ac"), std::string("1"), std::string("-c:a"), std::string("aac"),
        std::string("-b:a"), std::string("128k"), dest.string()}) {
    cmd.push_back(a);
  }
  return cmd;
}

fs::path mixdown(const fs::path& dir, const std::optional<RecordingFailure>& reason,
                 const MixdownOptions& options) {
  auto tracks = present_tracks(dir);
  if (tracks.empty()) {
    if (reason) reason->raise();
    throw RecordingError(texts::platform_texts().no_audio_message);
  }
  fs::path dest = dir / MIXED_TRACK;
  std::string ffmpeg = options.ensure_ffmpeg ? options.ensure_ffmpeg() : ffmpeg::ensure_ffmpeg();

  support::ProcessSpec spec;
  spec.argv = mix_cmd(ffmpeg, tracks, dest);
  // The progress report on stdout tells slow work from a wedged ffmpeg (a hung disk), which
  // would otherwise hold a save, or quit, forever.
  spec.argv.insert(spec.argv.begin() + 1, {"-progress", "pipe:1", "-nostats"});
  ffmpeg::ProgressWatch watch(options.clock ? options.clock
                                            : support::MonotonicClock(support::monotonic_now));
  watch.arm(spec, options.stall_s);
  spec.tick_s = options.tick_s > 0 ? options.tick_s : 1.0;

  support::ProcessRunner& runner = options.runner ? *options.runner : support::system_runner();
  support::ProcessResult r;
  try {
    r = runner.run(spec);
  } catch (const support::SpawnError& e) {
    report_failure(e.what());
    throw RecordingError(MERGE_FAILED_MESSAGE);
  }
  if (r.exit_code != 0 || r.killed_by_tick || !non_empty_file(dest)) {
    report_failure(watch.stalled() ? ffmpeg::stall_detail(options.stall_s)
                                   : ffmpeg::error_tail(r.err));
    throw RecordingError(MERGE_FAILED_MESSAGE);
  }
  return dest;
}

}  // namespace pelloran::recorder
