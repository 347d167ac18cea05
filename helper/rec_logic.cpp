/*
 * Holds the recorder's decisions as functions that touch no device, file or process: they take
 * plain values and return values, text or argument lists. parse_args() and usage_text() define the
 * command line, and the line builders form the words told to whoever started the program, without
 * a newline. The rest picks devices, checks disk room, spots a side that stays silent, works out
 * how much silence keeps a track on the clock, and builds the ffmpeg commands. interleave_sides()
 * and mix_encoder_argv() belong together, as the filter graph relies on the channel order written
 * there.
 */
#include "rec_logic.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "core/record/mix_graph.h"

namespace pelloran::rec {

std::string_view side_name(Side side) noexcept {
  return side == Side::system ? "system" : "mic";
}

namespace {

// The whole text has to be digits: from_chars takes no leading space or plus sign, and the end
// check refuses a tail as in "200MB". "200" gives 209715200 bytes.
std::optional<std::uint64_t> parse_megabytes(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty() || text.size() > 12) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value * 1024 * 1024;  // at most 12 digits: no overflow
}

}  // namespace

// Takes "--name value" and "--name=value", each name at most once, and stops at the first mistake
// with its reason. Help does not end the loop, so a wrong argument after --help is still an error;
// help only lifts the need for --dir.
ParsedArgs parse_args(const std::vector<std::string>& args) {
  Options options;
  bool have_dir = false;
  bool have_ffmpeg = false;
  bool have_floor = false;
  bool have_patience = false;
  bool have_alarm = false;
  auto fail = [](std::string why) { return ParsedArgs{std::nullopt, std::move(why)}; };
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view word = args[i];
    if (word == "-h" || word == "--help") {
      options.help = true;
      continue;
    }
    std::string_view name = word;
    std::optional<std::string> value;
    // Splits at the first equals sign, so "--dir=a=b" gives the value "a=b".
    if (auto eq = word.find('='); word.rfind("--", 0) == 0 && eq != std::string_view::npos) {
      name = word.substr(0, eq);
      value = std::string(word.substr(eq + 1));
    }
    // One lookup both recognises the name and finds its seen flag. A new option has to be added
    // here as well as in the value branches below, whose last else takes whatever name is left.
    bool* seen = name == "--dir"                 ? &have_dir
                 : name == "--ffmpeg"            ? &have_ffmpeg
                 : name == "--min-free-mb"       ? &have_floor
                 : name == "--server-patience-s" ? &have_patience
                 : name == "--silence-alarm-s"   ? &have_alarm
                                                 : nullptr;
    if (!seen) return fail("unknown argument: " + std::string(word));
    if (*seen) return fail(std::string(name) + " given twice");
    *seen = true;
    if (!value) {
      if (i + 1 >= args.size()) return fail(std::string(name) + " needs a value");
      // The next word is taken as the value whatever it looks like, even if it starts with dashes.
      value = args[++i];
    }
    if (value->empty()) return fail(std::string(name) + " needs a non-empty value");
    if (name == "--dir") {
      options.dir = *value;
    } else if (name == "--ffmpeg") {
      options.ffmpeg = *value;
    } else if (name == "--server-patience-s" || name == "--silence-alarm-s") {
      unsigned seconds = 0;
      auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), seconds);
      const bool alarm = name == "--silence-alarm-s";
      // Zero patience is allowed, but a zero alarm is not: SilenceWatch would then need no silent
      // stretch and could fire on its first silent block.
      if (ec != std::errc() || end != value->data() + value->size() || seconds > 3600 ||
          (alarm && seconds == 0)) {
        return fail(std::string(name) + " needs a whole number of seconds, " +
                    (alarm ? "from 1 " : "") + "at most 3600");
      }
      (alarm ? options.silence_alarm_s : options.server_patience_s) = seconds;
    } else {
      auto bytes = parse_megabytes(*value);
      if (!bytes) return fail("--min-free-mb needs a whole number of megabytes");
      options.min_free_bytes = *bytes;
    }
  }
  if (!have_dir && !options.help) return fail("--dir is required");
  return ParsedArgs{options, {}};
}

std::string usage_text() {
  return "usage: pelloran-rec --dir DIR [--ffmpeg PATH] [--min-free-mb N] [--server-patience-s N]\n"
         "                     [--silence-alarm-s N]\n"
         "Records this machine's output (the default sink's monitor) and microphone (the\n"
         "default source) into DIR/system.m4a and DIR/mic.m4a until SIGINT.\n"
         "  --dir DIR         the recording's folder (must exist)\n"
         "  --ffmpeg PATH     the encoder (default: ffmpeg from PATH)\n"
         "  --min-free-mb N   refuse to start below N MiB free in DIR (default 200)\n"
         "  --server-patience-s N\n"
         "                    wait this long for a sound server that went away mid-recording\n"
         "                    (default 60)\n"
         "  --silence-alarm-s N\n"
         "                    tell a side that stays digitally silent this long while the\n"
         "                    other carries sound (default 120)\n"
         "Prints READY once capturing, DONE after a clean stop. A side whose device goes\n"
         "away, or whose encoder ends, is told on stderr (NOTICE TRACK_FAILED system|mic,\n"
         "NOTICE SYSTEM_CAPTURE_LOST) and the other goes on; a lost device's track is\n"
         "silent until one comes back (NOTICE TRACK_BACK system|mic); a side with no\n"
         "device at the start is recorded once one appears (NOTICE SYSTEM_AUDIO_FOUND,\n"
         "NOTICE MICROPHONE_FOUND). A sound server that goes away is told (NOTICE "
         "SOUND_SERVER_LOST) and waited for, with\n"
         "silence in both tracks; NOTICE SOUND_SERVER_BACK when recording resumes. Exit: 0\n"
         "clean, 1 cannot start, 2 bad arguments, 3 permission refused, 4 nothing left to\n"
         "record (both sides lost, or the sound server gone for longer than its patience),\n"
         "6 no disk space.\n"
         "NOTICE SYSTEM_SILENT: the output gave only digital silence for the alarm's time\n"
         "while the microphone heard sound (the meeting may play on another device);\n"
         "NOTICE MIC_SILENT: the microphone gave only zeros while the output played (a\n"
         "mute switch, a muted source). Each at most once per recording.\n";
}

std::string notice_line(std::string_view what) {
  return "NOTICE " + std::string(what);
}

std::string permission_denied_line(Side side) {
  return "PERMISSION_DENIED " + std::string(side_name(side));
}

std::string track_failed_line(Side side) {
  return "NOTICE TRACK_FAILED " + std::string(side_name(side));
}

// Losing the output has a notice of its own, while a lost microphone shares the TRACK_FAILED line.
std::string lost_line(Side side) {
  return side == Side::system ? notice_line("SYSTEM_CAPTURE_LOST") : track_failed_line(side);
}

std::string track_back_line(Side side) {
  return "NOTICE TRACK_BACK " + std::string(side_name(side));
}

std::string marker_name(std::string_view role) {
  return ".pelloran-rec." + std::string(role) + ".pid";
}

// The counterpart of marker_name(): ".pelloran-rec.system.pid" is 14 + 6 + 4 characters and leaves
// the role "system". The length check comes first, so prefix and suffix cannot overlap and the
// role is not empty. A role with anything but a to z is refused, so names made by marker_name()
// have to keep to those letters.
bool is_marker_name(std::string_view name) noexcept {
  constexpr std::string_view prefix = ".pelloran-rec.";
  constexpr std::string_view suffix = ".pid";
  if (name.size() <= prefix.size() + suffix.size()) return false;
  if (name.substr(0, prefix.size()) != prefix) return false;
  if (name.substr(name.size() - suffix.size()) != suffix) return false;
  std::string_view role = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  return std::all_of(role.begin(), role.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// Stops at the largest value instead of wrapping round, which could make a huge disk look full.
// 1000 blocks of 4096 bytes give 4096000; a fragment size of 0 gives 0.
std::uint64_t usable_bytes(std::uint64_t blocks_available, std::uint64_t fragment_size) noexcept {
  if (fragment_size != 0 &&
      blocks_available > std::numeric_limits<std::uint64_t>::max() / fragment_size) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return blocks_available * fragment_size;
}

bool has_room(std::uint64_t usable, std::uint64_t floor) noexcept {
  return usable >= floor;
}

// The default sink wins wherever it stands in the list; otherwise the first sink with a monitor is
// taken. A default sink without a monitor is passed over like any other, and nullopt means no sink
// has one.
std::optional<std::string> choose_monitor(const std::string& default_sink,
                                          const std::vector<SinkEntry>& sinks) {
  const SinkEntry* pick = nullptr;
  for (const auto& sink : sinks) {
    if (sink.monitor_source.empty()) continue;
    if (sink.name == default_sink) {
      pick = &sink;
      break;
    }
    if (!pick) pick = &sink;
  }
  if (!pick) return std::nullopt;
  return pick->monitor_source;
}

std::optional<std::string> choose_microphone(const std::string& default_source,
                                             const std::vector<SourceEntry>& sources) {
  const SourceEntry* pick = nullptr;
  for (const auto& source : sources) {
    // Monitors are skipped even when one is the default source; otherwise the machine's own output
    // would be recorded as the microphone.
    if (source.is_monitor) continue;
    if (source.name == default_source) {
      pick = &source;
      break;
    }
    if (!pick) pick = &source;
  }
  if (!pick) return std::nullopt;
  return pick->name;
}

// Keeps the largest magnitude seen, going on from peak_, so a block can come in several pieces.
// The peak is an int because -32768 becomes 32768, which 16 bits cannot hold.
void SilenceMeter::feed(const std::int16_t* samples, std::size_t count) noexcept {
  int peak = peak_;
  for (std::size_t i = 0; i < count; ++i) {
    int v = samples[i] < 0 ? -static_cast<int>(samples[i]) : samples[i];
    peak = std::max(peak, v);
  }
  peak_ = peak;
}

// Turns seconds into counts of level blocks, rounded down. The evidence asked of the other side is
// at most half the alarm's blocks, so that a short alarm can still fire, and at least one. It is
// computed from alarm_blocks_, so that member has to be declared first.
SilenceWatch::SilenceWatch(double alarm_s)
    : alarm_blocks_(static_cast<std::size_t>(alarm_s * REC_RATE_HZ / REC_LEVEL_BLOCK_FRAMES)),
      evidence_blocks_(std::max<std::size_t>(
          1, std::min(alarm_blocks_ / 2, static_cast<std::size_t>(REC_OTHER_ACTIVE_S * REC_RATE_HZ /
                                                                  REC_LEVEL_BLOCK_FRAMES)))) {}

// Adds one block to a side's run of zero levels and returns true once the run is long enough and
// the other side was active often enough within it. With 100 alarm blocks and 10 evidence blocks
// it fires at the 100th zero block, or later, when the 10th active one comes; the active blocks
// need not be adjacent.
bool SilenceWatch::track(Run& run, std::uint8_t level, bool live, std::uint8_t other,
                         bool other_live) const noexcept {
  // Any sound, or the side not being live, starts the run again. told is left alone, so a side is
  // reported once at most.
  if (!live || level != 0) {
    run.zero_blocks = 0;
    run.other_active = 0;
    return false;
  }
  ++run.zero_blocks;
  if (other_live && level_dbfs(other) >= REC_ACTIVE_DBFS) ++run.other_active;
  if (run.told || run.zero_blocks < alarm_blocks_ || run.other_active < evidence_blocks_) {
    return false;
  }
  run.told = true;
  return true;
}

Oddity SilenceWatch::feed(std::uint8_t system, bool system_live, std::uint8_t mic,
                          bool mic_live) noexcept {
  // Both runs are advanced before either result is used; returning after the first would leave the
  // microphone's run a block behind.
  const bool meeting_silent = track(system_, system, system_live, mic, mic_live);
  const bool mic_silent = track(mic_, mic, mic_live, system, system_live);
  if (meeting_silent) return Oddity::system_silent;
  if (mic_silent) return Oddity::mic_silent;
  return Oddity::none;
}

std::string oddity_line(Oddity oddity) {
  switch (oddity) {
    case Oddity::system_silent:
      return notice_line("SYSTEM_SILENT");
    case Oddity::mic_silent:
      return notice_line("MIC_SILENT");
    case Oddity::none:
      break;
  }
  return {};
}

// Pads only when the stream has been quiet for REC_STALL_S and the track is at least that far
// behind the clock: lag alone may be audio still on its way. At 48000 Hz, 10 s elapsed and 384000
// frames written make it 96000 behind, and REC_STALL_KEEP_S worth of that is left unfilled. That
// constant must not exceed REC_STALL_S, or the difference could turn negative before the unsigned
// cast.
std::uint64_t frames_to_pad(std::uint64_t written, double elapsed_s, double quiet_s,
                            unsigned rate) noexcept {
  if (quiet_s < REC_STALL_S || elapsed_s <= 0) return 0;
  double expected = elapsed_s * rate;
  double behind = expected - static_cast<double>(written);
  if (behind < REC_STALL_S * rate) return 0;
  return static_cast<std::uint64_t>(behind - REC_STALL_KEEP_S * rate);
}

// Silence to put before a chunk that has just arrived. The chunk covers the time up to now, so its
// own length is taken off: at 48000 Hz, 1 s elapsed, 2400 frames in the chunk and none written
// give 45600. A track level with the clock or ahead of it gets 0.
std::uint64_t frames_to_lead(std::uint64_t written, double elapsed_s, std::uint64_t chunk_frames,
                             unsigned rate) noexcept {
  if (elapsed_s <= 0) return 0;
  double lead = elapsed_s * rate - static_cast<double>(chunk_frames) - static_cast<double>(written);
  return lead > 0 ? static_cast<std::uint64_t>(lead) : 0;
}

std::vector<std::string> encoder_argv(const std::string& ffmpeg, unsigned rate, unsigned channels,
                                      const std::string& out_path) {
  // Raw PCM has no header, so rate and channels must match what is written to the pipe. -nostdin
  // keeps ffmpeg from reading commands from the stream that carries the audio. The movflags put
  // the index up front and write the rest in fragments of 250000 microseconds, so a file cut short
  // still plays up to its last whole fragment.
  return {ffmpeg, "-hide_banner", "-nostdin", "-nostats", "-loglevel", "error", "-f", "s16le",
          "-ar", std::to_string(rate), "-ac", std::to_string(channels), "-i", "pipe:0", "-c:a",
          "aac",
          // The fast coder takes under half the CPU of the default two-loop search (0.77 s
          // against 1.73 s for two minutes of stereo noise here) at the same rate and format:
          // it keeps a recording's encoders quiet on a laptop.
          "-aac_coder", "fast", "-b:a", "128k", "-movflags",
          "+frag_keyframe+empty_moov+default_base_moof", "-frag_duration", "250000",
          "-flush_packets", "1", "-f", "mp4", "-y", out_path};
}

std::vector<std::string> mix_encoder_argv(const std::string& ffmpeg, const std::string& out_path) {
  // Channels 0 and 1 are the system side and channel 2 the microphone. A labelled output can be
  // used only once, hence the two asplit steps: the first makes a copy for each side, the second
  // gives the system sound both to the sidechain as its key and to the final mix.
  const std::string graph =
      std::string("[0:a]asplit=2[s][m];") + "[s]pan=stereo|c0=c0|c1=c1,asplit=2[sys][key];" +
      "[m]pan=mono|c0=c2[voice];" + "[voice][key]" + recorder::SIDECHAIN_FILTER +
      "[mic];[sys][mic]" + recorder::AMIX_FILTER + "," + recorder::LOUDNORM_FILTER;
  return {ffmpeg, "-hide_banner", "-nostdin", "-nostats", "-loglevel", "error", "-f", "s16le",
          "-ar", std::to_string(REC_RATE_HZ), "-ac",
          std::to_string(REC_SYSTEM_CHANNELS + REC_MIC_CHANNELS), "-i", "pipe:0",
          // A real-time trickle gains nothing from worker threads but their wake-ups.
          "-filter_complex_threads", "1", "-threads", "1", "-filter_complex", graph, "-ar",
          recorder::MIX_RATE, "-ac", "1", "-c:a", "aac", "-aac_coder", "fast", "-b:a",
          recorder::MIX_BITRATE, "-movflags", "+frag_keyframe+empty_moov+default_base_moof",
          "-frag_duration", "250000", "-flush_packets", "1", "-f", "mp4", "-y", out_path};
}

// Writes three samples per frame, left, right and microphone, so out needs room for 3 * frames.
// System 1 2 3 4 with microphone 9 8 gives 1 2 9 3 4 8. A null side becomes silence.
void interleave_sides(const std::int16_t* system, const std::int16_t* mic, std::size_t frames,
                      std::int16_t* out) noexcept {
  constexpr std::int16_t silence = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    out[3 * i] = system ? system[2 * i] : silence;
    out[3 * i + 1] = system ? system[2 * i + 1] : silence;
    out[3 * i + 2] = mic ? mic[i] : silence;
  }
}

// Rounds to milliseconds: 12.3456 gives "NOTICE MIX_OK 12.346".
std::string mix_ok_line(double seconds) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "NOTICE MIX_OK %.3f", seconds);
  return buf;
}

}  // namespace pelloran::rec
