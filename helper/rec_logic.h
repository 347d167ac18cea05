#pragma once
// The capture helper's decisions that need no sound server, no process and no clock:
// its command line, the lines it prints, which devices it records, when a track is
// silent, when a stalled source needs filling, and the encoder's command line.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record/level_scale.h"

namespace pelloran::rec {

// Exit statuses the recording session understands.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_START_FAILED =
    1;  // no sound server, no ffmpeg, folder owned by another helper
inline constexpr int EXIT_USAGE = 2;
inline constexpr int EXIT_PERMISSION = 3;
inline constexpr int EXIT_CAPTURE_FAILED = 4;
inline constexpr int EXIT_NO_SPACE = 6;

// A recording below this much free space would fill the disk within the meeting; refused.
inline constexpr std::uint64_t REC_MIN_FREE_BYTES = 200ull * 1024 * 1024;
// Less room than this on the recording's disk when an encoder ends means the disk is full.
inline constexpr std::uint64_t REC_DISK_FULL_BYTES = 1024 * 1024;
// How long a sound server that went away mid-recording (a restart, an update) is waited for.
inline constexpr unsigned REC_SERVER_PATIENCE_S = 60;
// One helper process per folder, so a single role.
inline constexpr std::string_view REC_MARKER_ROLE = "rec";
inline constexpr double REC_MARKER_TOUCH_S = 2.0;
inline constexpr unsigned REC_RATE_HZ = 48000;
inline constexpr unsigned REC_SYSTEM_CHANNELS = 2;
inline constexpr unsigned REC_MIC_CHANNELS = 1;
// A system track whose samples never rose above this (16-bit, about -66 dBFS) heard nothing.
inline constexpr int REC_SILENCE_PEAK = 16;
// A source that delivered nothing for this long and lags the clock by as much has stalled
// (a suspended device, a Bluetooth profile switch); silence fills the gap to keep both
// tracks aligned, up to REC_STALL_KEEP_S short of the clock so late data still fits.
inline constexpr double REC_STALL_S = 1.0;
inline constexpr double REC_STALL_KEEP_S = 0.2;

// How long one side may give only digital silence while the other carries sound before that
// is told: long enough that a quiet stretch of a meeting never looks like a fault.
inline constexpr unsigned REC_SILENCE_ALARM_S = 120;

enum class Side { system, mic };
std::string_view side_name(Side side) noexcept;

struct Options {
  std::string dir;
  std::string ffmpeg;  // empty: "ffmpeg" from PATH
  std::uint64_t min_free_bytes = REC_MIN_FREE_BYTES;
  unsigned server_patience_s = REC_SERVER_PATIENCE_S;
  unsigned silence_alarm_s = REC_SILENCE_ALARM_S;
  bool help = false;
};

struct ParsedArgs {
  std::optional<Options> options;  // nullopt: bad arguments, `error` says why
  std::string error;
};

// Parses the arguments after the program name: `--dir D` (required), `--ffmpeg PATH`,
// `--min-free-mb N`, `--server-patience-s N`, `--silence-alarm-s N`, `-h`/`--help`;
// `--opt=value` is accepted too. Every other word is an error.
ParsedArgs parse_args(const std::vector<std::string>& args);
std::string usage_text();

// Lines on standard output and standard error, each without its line feed.
inline constexpr std::string_view LINE_READY = "READY";
inline constexpr std::string_view LINE_DONE = "DONE";
std::string notice_line(std::string_view what);
std::string permission_denied_line(Side side);
std::string track_failed_line(Side side);
// A side's device went away with none to replace it: "NOTICE SYSTEM_CAPTURE_LOST" for the
// output (the word the session has always known), "NOTICE TRACK_FAILED mic" for the microphone.
std::string lost_line(Side side);
// "NOTICE TRACK_BACK system|mic": a side that lost its device records again.
std::string track_back_line(Side side);

// ".pelloran-rec.<role>.pid".
std::string marker_name(std::string_view role);
// True for a whole name of that shape with a role of one or more letters a-z.
bool is_marker_name(std::string_view name) noexcept;

// Bytes an unprivileged writer may still use (statvfs f_bavail × f_frsize), saturating.
std::uint64_t usable_bytes(std::uint64_t blocks_available, std::uint64_t fragment_size) noexcept;
bool has_room(std::uint64_t usable, std::uint64_t floor) noexcept;

struct SinkEntry {
  std::string name;
  std::string monitor_source;
};
struct SourceEntry {
  std::string name;
  bool is_monitor = false;
};
// The monitor of the default sink; of the first sink when the default is unknown; nullopt
// without sinks.
std::optional<std::string> choose_monitor(const std::string& default_sink,
                                          const std::vector<SinkEntry>& sinks);
// The default source when it is a real input; else the first real input; nullopt when
// only monitors exist (no microphone).
std::optional<std::string> choose_microphone(const std::string& default_source,
                                             const std::vector<SourceEntry>& sources);

// Remembers the loudest 16-bit sample it was fed.
class SilenceMeter {
 public:
  void feed(const std::int16_t* samples, std::size_t count) noexcept;
  bool heard() const noexcept { return peak_ > REC_SILENCE_PEAK; }
  int peak() const noexcept { return peak_; }

 private:
  int peak_ = 0;
};

// A track's level profile, measured as its PCM passes (see core/record/level_scale.h): one byte
// for every REC_LEVEL_BLOCK_FRAMES (100 ms) on the track's timeline.
inline constexpr unsigned REC_LEVEL_BLOCK_FRAMES = REC_RATE_HZ / 10;
static_assert(REC_LEVEL_BLOCK_FRAMES == activity::LEVEL_BLOCK_FRAMES &&
                  REC_RATE_HZ == activity::LEVEL_RATE_HZ,
              "the helper meters on the activity profile's blocks");
using activity::level_byte;
using activity::level_dbfs;
using activity::LevelMeter;

// A side "carries sound" in a block at or above this level: speech near a microphone, a
// meeting played at any usable volume; a quiet room's noise floor stays well below.
inline constexpr double REC_ACTIVE_DBFS = -45;
// How much sound the other side must carry during a silent side's stretch before the silence
// is worth telling: a few words, not a cough.
inline constexpr double REC_OTHER_ACTIVE_S = 5;

enum class Oddity { none, system_silent, mic_silent };

// Watches both tracks' level profiles, block by block on their shared timeline, for a side
// that is digitally silent for `alarm_s` while the other carries sound for at least
// REC_OTHER_ACTIVE_S of that time: the meeting playing on another device than the one
// recorded (the output is silent while the user talks), or a microphone muted by a switch or
// in the sound settings (exact zeros while the meeting plays). A real microphone is never
// exactly zero, and a quiet meeting is rarely silent for that long while the user talks.
// Nothing is told while both are quiet, and each oddity at most once.
class SilenceWatch {
 public:
  explicit SilenceWatch(double alarm_s = REC_SILENCE_ALARM_S);
  // One block of each side; `live`: the side is recording (not waiting for a device that went
  // away, which is told otherwise). Returns what became true with this block.
  Oddity feed(std::uint8_t system, bool system_live, std::uint8_t mic, bool mic_live) noexcept;

 private:
  struct Run {
    std::size_t zero_blocks = 0;   // this side's digital silence so far
    std::size_t other_active = 0;  // blocks of that time in which the other side had sound
    bool told = false;
  };
  bool track(Run& run, std::uint8_t level, bool live, std::uint8_t other,
             bool other_live) const noexcept;

  std::size_t alarm_blocks_;
  std::size_t evidence_blocks_;
  Run system_;
  Run mic_;
};
// "NOTICE SYSTEM_SILENT" / "NOTICE MIC_SILENT"; empty for none.
std::string oddity_line(Oddity oddity);

// Frames of silence to append to a track that holds `written` frames, `elapsed_s` after
// capture started, when its source last delivered `quiet_s` ago: none unless the source
// has stalled (see REC_STALL_S).
std::uint64_t frames_to_pad(std::uint64_t written, double elapsed_s, double quiet_s,
                            unsigned rate) noexcept;

// Frames of silence to put before a source's first `chunk_frames` frames, which arrived
// `elapsed_s` after capture started on a track already holding `written` frames, so that
// the chunk ends where it arrived on the shared timeline.
std::uint64_t frames_to_lead(std::uint64_t written, double elapsed_s, std::uint64_t chunk_frames,
                             unsigned rate) noexcept;

// The live mix's encoder: the two sides in as one three-channel stream (the meeting's two
// channels, then the microphone), the mix graph the mixdown uses, and out the mixed file,
// fragmented and flushed like the tracks.
std::vector<std::string> mix_encoder_argv(const std::string& ffmpeg, const std::string& out_path);
// Interleaves `frames` frames of the meeting's side (stereo) and the microphone (mono) into
// three-channel frames; a null side is silence.
void interleave_sides(const std::int16_t* system, const std::int16_t* mic, std::size_t frames,
                      std::int16_t* out) noexcept;
// "NOTICE MIX_OK 12.345": the live mix is complete and holds this many seconds.
std::string mix_ok_line(double seconds);

// ffmpeg reading raw 16-bit PCM on standard input and writing AAC at 128 kbit/s as
// fragmented MP4, each fragment flushed as it is cut: a kill or a power cut leaves a
// readable file up to the last fragment. Quarter-second fragments: with half-second ones a
// kill just before a cut loses up to 0.6 s (5 % of a 10 s recording); a quarter second
// costs about 2 % more bytes than half a second (3 % more than an unfragmented file).
std::vector<std::string> encoder_argv(const std::string& ffmpeg, unsigned rate, unsigned channels,
                                      const std::string& out_path);

}  // namespace pelloran::rec
