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

enum class Side { system, mic };
std::string_view side_name(Side side) noexcept;

struct Options {
  std::string dir;
  std::string ffmpeg;  // empty: "ffmpeg" from PATH
  std::uint64_t min_free_bytes = REC_MIN_FREE_BYTES;
  unsigned server_patience_s = REC_SERVER_PATIENCE_S;
  bool help = false;
};

struct ParsedArgs {
  std::optional<Options> options;  // nullopt: bad arguments, `error` says why
  std::string error;
};

// Parses the arguments after the program name: `--dir D` (required), `--ffmpeg PATH`,
// `--min-free-mb N`, `-h`/`--help`; `--opt=value` is accepted too. Every other word is an error.
ParsedArgs parse_args(const std::vector<std::string>& args);
std::string usage_text();

// Lines on standard output and standard error, each without its line feed.
inline constexpr std::string_view LINE_READY = "READY";
inline constexpr std::string_view LINE_DONE = "DONE";
std::string notice_line(std::string_view what);
std::string permission_denied_line(Side side);
std::string track_failed_line(Side side);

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
