// Mixdown: the scratch folder's raw tracks into one loudness-normalised mono file in which
// the microphone is ducked under the meeting's own audio.

#include <sys/stat.h>
#include <unistd.h>

#include "core/ffmpeg.h"
#include "core/recorder.h"
#include "support/unicode.h"

namespace pelloran::recorder {

namespace {

// The last three lines of the trimmed text joined with " · ", cut to its last 300 characters.
std::string stderr_tail(const std::string& err) {
  // Sanitizing comes first so that the code point count and the cut below work on valid UTF-8,
  // whatever bytes ffmpeg printed.
  std::string trimmed = support::trim(support::sanitize_utf8(err));
  std::vector<std::string> lines;
  std::size_t pos = 0;
  // The `<=` gives even empty text one pass, which stores one empty line and makes the result an
  // empty string. The last line has no line end, so `nl` becomes the size and `pos` then passes
  // it, ending the loop.
  while (pos <= trimmed.size()) {
    std::size_t nl = trimmed.find('\n', pos);
    if (nl == std::string::npos) nl = trimmed.size();
    std::string line = trimmed.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    pos = nl + 1;
  }
  std::string joined;
  std::size_t first = lines.size() > 3 ? lines.size() - 3 : 0;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) joined += " \u00b7 ";
    joined += lines[i];
  }
  std::size_t n = support::codepoint_length(joined);
  if (n <= 300) return joined;
  // The limit counts code points, separators included: 340 of them give a `skip` of 40. Each round
  // steps over a lead byte and its continuation bytes (10xxxxxx), so the cut never splits a
  // character.
  std::size_t skip = n - 300;
  std::size_t i = 0;
  while (i < joined.size() && skip > 0) {
    ++i;
    while (i < joined.size() && (static_cast<unsigned char>(joined[i]) & 0xc0) == 0x80) ++i;
    --skip;
  }
  return joined.substr(i);
}

// The detail goes to stderr only; callers throw the fixed merge message separately. A failed write
// is ignored so it cannot hide that error.
void report_failure(const std::string& detail) noexcept {
  std::string line = "pelloran: ffmpeg mixdown failed: " + detail + "\n";
  (void)!::write(2, line.data(), line.size());
}

// Because of lstat, a symbolic link is not a regular file here and is refused, both as an input
// track and as the finished mix.
bool non_empty_file(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

}  // namespace

// The order is a contract with mix_cmd, whose two-track graph addresses its inputs by position:
// system audio first, microphone second.
std::vector<fs::path> present_tracks(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const char* name : {SYSTEM_TRACK, MIC_TRACK}) {
    fs::path p = dir / name;
    if (non_empty_file(p)) out.push_back(p);
  }
  return out;
}

// Expects at least one track, which mixdown checks beforehand. A single track skips the ducking
// and is only normalised. `dest` must stay last, since ffmpeg applies output options to the file
// that follows them.
std::vector<std::string> mix_cmd(const std::string& ffmpeg, const std::vector<fs::path>& tracks,
                                 const fs::path& dest) {
  std::vector<std::string> cmd = {ffmpeg, "-y"};
  for (const auto& t : tracks) {
    cmd.push_back("-i");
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
  // `reason` matters only when there is nothing to mix; if any track has data, it is mixed and the
  // earlier failure is not raised here.
  if (tracks.empty()) {
    if (reason) reason->raise();
    throw RecordingError(NO_AUDIO_MESSAGE);
  }
  fs::path dest = dir / MIXED_TRACK;
  std::string ffmpeg = options.ensure_ffmpeg ? options.ensure_ffmpeg() : ffmpeg::ensure_ffmpeg();

  support::ProcessSpec spec;
  spec.argv = mix_cmd(ffmpeg, tracks, dest);
  // The progress report on stdout tells slow work from a wedged ffmpeg (a hung disk), which
  // would otherwise hold a save, or quit, forever.
  spec.argv.insert(spec.argv.begin() + 1, {"-progress", "pipe:1", "-nostats"});
  // The conditional yields a temporary whose life is extended by the reference, so both callbacks
  // can use it throughout the run.
  const support::MonotonicClock& clock =
      options.clock ? options.clock : support::MonotonicClock(support::monotonic_now);
  double last_progress = clock();
  std::string last_time;
  std::string last_size;
  std::string pending;
  // Chunks can end mid-line, so `pending` keeps the unfinished rest until its line end arrives.
  // Stderr is skipped, so warnings do not count as progress.
  spec.on_output = [&](std::string_view chunk, bool is_err) {
    if (is_err) return;
    pending.append(chunk);
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      std::string* slot = line.rfind("out_time_us=", 0) == 0  ? &last_time
                          : line.rfind("total_size=", 0) == 0 ? &last_size
                                                              : nullptr;
      // Only a changed value restarts the stall timer: a repeated "total_size=4096" does not,
      // "total_size=8192" does.
      if (slot && *slot != line) {
        *slot = line;
        last_progress = clock();
      }
    }
  };
  bool stalled = false;
  spec.on_tick = [&] {
    // A `stall_s` of zero or less turns the stall check off.
    if (options.stall_s > 0 && clock() - last_progress > options.stall_s) {
      stalled = true;
      return false;
    }
    return true;
  };
  spec.tick_s = options.tick_s > 0 ? options.tick_s : 1.0;

  support::ProcessRunner& runner = options.runner ? *options.runner : support::system_runner();
  support::ProcessResult r;
  try {
    r = runner.run(spec);
  } catch (const support::SpawnError& e) {
    report_failure(e.what());
    throw RecordingError(MERGE_FAILED_MESSAGE);
  }
  // Exit code 0 alone is not enough; the mix must also exist as a non-empty regular file.
  if (r.exit_code != 0 || r.killed_by_tick || !non_empty_file(dest)) {
    if (stalled) {
      report_failure("no progress for " + std::to_string(static_cast<int>(options.stall_s)) +
                     " s; stopped");
    } else {
      report_failure(stderr_tail(r.err));
    }
    throw RecordingError(MERGE_FAILED_MESSAGE);
  }
  return dest;
}

}  // namespace pelloran::recorder
