// Mixdown: the scratch folder's raw tracks into one loudness-normalised mono file in which
// the microphone is ducked under the meeting's own audio.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/record/activity_profile.h"
#include "core/record/recording_session.h"
#include "core/transcribe/ffmpeg.h"
#include "support/log.h"
#include "support/unicode.h"
#include "texts/texts.h"

namespace pelloran::recorder {

namespace {

void report_failure(const std::string& detail) noexcept {
  std::string line = "pelloran: ffmpeg mixdown failed: " + detail + "\n";
  (void)!::write(2, line.data(), line.size());
}

void report_live_mix(const std::string& detail) noexcept {
  std::string line =
      "pelloran: the live mix is not used, the tracks are mixed again: " + detail + "\n";
  (void)!::write(2, line.data(), line.size());
}

bool non_empty_file(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

std::uint64_t regular_file_bytes(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)
             ? static_cast<std::uint64_t>(st.st_size)
             : 0;
}

bool says_disk_full(std::string_view ffmpeg_stderr) {
  return ffmpeg_stderr.find("No space left on device") != std::string_view::npos;
}

std::string seconds_text(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f s", s);
  return buf;
}

// One ffmpeg run under the progress watchdog: its result, the output time it last reported, and
// the detail of a failure for the log.
struct WatchedRun {
  bool ran = false;
  support::ProcessResult result;
  std::optional<double> length_s;
  std::string detail;
};

WatchedRun run_watched(support::ProcessSpec spec, const MixdownOptions& options) {
  ffmpeg::ProgressWatch watch(options.clock ? options.clock
                                            : support::MonotonicClock(support::monotonic_now));
  watch.arm(spec, options.stall_s);
  spec.tick_s = options.tick_s > 0 ? options.tick_s : 1.0;
  support::ProcessRunner& runner = options.runner ? *options.runner : support::system_runner();
  WatchedRun out;
  try {
    out.result = runner.run(spec);
    out.ran = true;
  } catch (const support::SpawnError& e) {
    out.detail = e.what();
    return out;
  }
  out.length_s = watch.out_time_s();
  out.detail =
      watch.stalled() ? ffmpeg::stall_detail(options.stall_s) : ffmpeg::error_tail(out.result.err);
  return out;
}

// Decodes `file` to its end and throws the sound away: what a player would go through.
WatchedRun decode_to_end(const std::string& ffmpeg, const fs::path& file,
                         const MixdownOptions& options) {
  support::ProcessSpec spec;
  spec.argv = {ffmpeg,    "-nostdin", "-v",          "error", "-progress", "pipe:1", "-nostats",
               "-xerror", "-i",       file.string(), "-f",    "null",      "-"};
  return run_watched(std::move(spec), options);
}

}  // namespace

fs::path with_activity_profile(const fs::path& dir, const fs::path& mixed,
                               const MixdownOptions& options) noexcept {
  try {
    activity::MeasureOptions measure;
    measure.ensure_ffmpeg = [&options] {
      return options.ensure_ffmpeg ? options.ensure_ffmpeg() : ffmpeg::ensure_ffmpeg();
    };
    measure.runner = options.runner;
    measure.stall_s = options.stall_s;
    activity::attach_to_recording(dir, mixed, measure);
  } catch (...) {
    support::log_exception("cannot add the activity profile to " + mixed.string());
  }
  return mixed;
}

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
  std::string graph = tracks.size() >= 2
                          ? std::string("[1:a][0:a]") + SIDECHAIN_FILTER + "[mic];[0:a][mic]" +
                                AMIX_FILTER + "," + LOUDNORM_FILTER
                          : std::string(LOUDNORM_FILTER);
  // The explicit 48 kHz matters: loudnorm works at 192 kHz inside.
  for (const std::string& a :
       {std::string("-filter_complex"), graph, std::string("-ar"), std::string(MIX_RATE),
        std::string("-ac"), std::string("1"), std::string("-c:a"), std::string("aac"),
        std::string("-b:a"), std::string(MIX_BITRATE), dest.string()}) {
    cmd.push_back(a);
  }
  return cmd;
}

bool live_mix_checks_out(const fs::path& dir, double expected_s, const MixdownOptions& options) {
  const fs::path file = dir / MIXED_TRACK;
  if (!non_empty_file(file)) return false;
  std::string ffmpeg;
  try {
    ffmpeg = options.ensure_ffmpeg ? options.ensure_ffmpeg() : ffmpeg::ensure_ffmpeg();
  } catch (const std::exception& e) {
    report_live_mix("no ffmpeg to check it with: " + std::string(e.what()));
    return false;
  }
  const WatchedRun check = decode_to_end(ffmpeg, file, options);
  if (!check.ran || check.result.exit_code != 0 || check.result.killed_by_tick || !check.length_s) {
    report_live_mix("it does not play to its end: " + check.detail);
    return false;
  }
  if (std::abs(*check.length_s - expected_s) > MIX_LENGTH_TOLERANCE_S) {
    report_live_mix("it plays " + seconds_text(*check.length_s) + " of the recording's " +
                    seconds_text(expected_s));
    return false;
  }
  return true;
}

fs::path recovered_mix(const fs::path& dir, const MixdownOptions& options) {
  std::optional<double> longest;
  if (non_empty_file(dir / MIXED_TRACK)) {
    support::ProcessRunner& runner = options.runner ? *options.runner : support::system_runner();
    for (const auto& track : present_tracks(dir)) {
      if (auto s = ffmpeg::media_duration_s(track.string(), runner)) {
        longest = std::max(longest.value_or(0), *s);
      }
    }
  }
  const fs::path mixed = longest && live_mix_checks_out(dir, *longest, options)
                             ? dir / MIXED_TRACK
                             : mixdown(dir, std::nullopt, options);
  return with_activity_profile(dir, mixed, options);
}

MixRoom mix_room(const fs::path& dir, const MixdownOptions& options) {
  // The mixed file is about as large as the larger track (one mono stream at the tracks' rate);
  // an earlier attempt's file is replaced, so its bytes count as free.
  MixRoom room;
  std::uint64_t largest = 0;
  for (const auto& t : present_tracks(dir)) {
    largest = std::max<std::uint64_t>(largest, regular_file_bytes(t));
  }
  room.needed = MIX_SPACE_MARGIN_BYTES + largest;
  room.free = options.usable_bytes ? options.usable_bytes(dir) : support::usable_disk_bytes(dir);
  if (room.free) *room.free += regular_file_bytes(dir / MIXED_TRACK);
  return room;
}

fs::path mixdown(const fs::path& dir, const std::optional<RecordingFailure>& reason,
                 const MixdownOptions& options) {
  auto tracks = present_tracks(dir);
  if (tracks.empty()) {
    if (reason) reason->raise();
    throw RecordingError(texts::platform_texts().no_audio_message);
  }
  fs::path dest = dir / MIXED_TRACK;
  if (const MixRoom room = mix_room(dir, options); !room.enough()) {
    report_failure("no room for the mixed file on the recording's disk (" +
                   std::to_string(*room.free / 1024) + " KiB free, about " +
                   std::to_string(room.needed / 1024) + " KiB needed)");
    throw RecordingNoSpaceError();
  }
  std::string ffmpeg = options.ensure_ffmpeg ? options.ensure_ffmpeg() : ffmpeg::ensure_ffmpeg();

  support::ProcessSpec spec;
  spec.argv = mix_cmd(ffmpeg, tracks, dest);
  // The progress report on stdout tells slow work from a wedged ffmpeg (a hung disk), which
  // would otherwise hold a save, or quit, forever.
  spec.argv.insert(spec.argv.begin() + 1, {"-progress", "pipe:1", "-nostats"});
  const auto r = run_watched(spec, options);
  const auto fail = [&](const std::string& detail, const std::string& err) {
    report_failure(detail);
    std::error_code ec;
    fs::remove(dest, ec);
    if (says_disk_full(err)) throw RecordingNoSpaceError();
    throw RecordingError(MERGE_FAILED_MESSAGE);
  };
  if (!r.ran || r.result.exit_code != 0 || r.result.killed_by_tick || !non_empty_file(dest)) {
    fail(r.detail, r.result.err);
  }
  // The mix's own output time is how long the tracks play (the longer one sets it).
  const auto check = decode_to_end(ffmpeg, dest, options);
  if (!check.ran || check.result.exit_code != 0 || check.result.killed_by_tick || !check.length_s) {
    fail("the mixed file does not play to its end: " + check.detail,
         r.result.err + check.result.err);
  }
  if (r.length_s && std::abs(*check.length_s - *r.length_s) > MIX_LENGTH_TOLERANCE_S) {
    fail("the mixed file plays " + seconds_text(*check.length_s) + " of the tracks' " +
             seconds_text(*r.length_s),
         r.result.err);
  }
  return dest;
}

}  // namespace pelloran::recorder
