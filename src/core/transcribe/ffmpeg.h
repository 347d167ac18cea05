#pragma once
// ffmpeg provisioning (find, or download a pinned and verified build), the duration probe
// and audio extraction. ffmpeg and ffprobe always run as child processes.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/clock.h"
#include "support/process.h"

namespace pelloran::ffmpeg {

namespace fs = std::filesystem;

inline constexpr const char* PIN_PLACEHOLDER = "<PIN_ME>";
inline constexpr double DOWNLOAD_TIMEOUT_S = 600;
inline constexpr double PROBE_TIMEOUT_S = 60;
inline constexpr int EXTRACT_ATTEMPTS = 3;
inline constexpr double EXTRACT_RETRY_WAIT_S = 5;
// An extraction attempt that shows no progress for this long is killed (a hung network
// share would otherwise hold the shared extraction lock forever).
inline constexpr double EXTRACT_STALL_S = 120;
// Audio already fit to send goes to the temporary file as it is (a stream copy instead of a
// re-encode): AAC at no more than this many bits per second, with at most this many channels.
inline constexpr double COPY_MAX_BIT_RATE = 160000;
inline constexpr int COPY_MAX_CHANNELS = 2;
inline constexpr int DOWNLOAD_MAX_REDIRECTS = 10;
inline constexpr std::uint64_t DOWNLOAD_MAX_BYTES = 512ull * 1024 * 1024;
// The lock file in the per-user bin/ folder that one download at a time holds.
inline constexpr const char* DOWNLOAD_LOCK_NAME = ".ffmpeg.lock";

// "ffmpeg is required but the verified auto-download is not available. Install ffmpeg and
// try again:  <install command>", with this platform's install command.
std::string install_hint();

// The pinned download, from the build's settings.
struct DownloadPin {
  std::string version;
  std::string url;
  std::string sha256_arm64;
  std::string sha256_amd64;
};
DownloadPin build_pin();
// "arm64" on arm64 processors, else "amd64".
std::string machine_arch();

// The per-user folder that holds a downloaded ffmpeg.
fs::path user_bin_dir();
std::optional<std::string> ffmpeg_path();
bool has_ffmpeg();
std::optional<std::string> ffprobe_path();

// Fetches `url` into the already-created file `dest` (following redirects over https only).
// Throws support::HttpStatusError / TransportError / std::runtime_error.
using Downloader = std::function<void(const std::string& url, const fs::path& dest)>;
Downloader default_downloader();

// Path of a usable ffmpeg; downloads the pinned build into the per-user bin/ when there is
// none, holding DOWNLOAD_LOCK_NAME there. Throws std::runtime_error with a readable text when
// none can be provided, or when the lock cannot be had (a stray entry at its name in a folder
// others may write).
std::string ensure_ffmpeg(const std::function<void()>& on_download = {});
std::string ensure_ffmpeg(const std::function<void()>& on_download, const DownloadPin& pin,
                          const Downloader& download);

// Duration in seconds (positive) or nullopt. Never throws.
std::optional<double> media_duration_s(const std::string& media_path) noexcept;
std::optional<double> media_duration_s(const std::string& media_path,
                                       support::ProcessRunner& runner) noexcept;
// The "Duration: H:MM:SS.ff" line of ffmpeg's standard error, in seconds.
std::optional<double> parse_duration_line(std::string_view ffmpeg_stderr);

// The last three lines of ffmpeg's trimmed standard error joined with " \u00b7 ", cut to its
// last 300 characters: the part of a failure worth a log line.
std::string error_tail(const std::string& ffmpeg_stderr);

// Tells an ffmpeg that works from one that is wedged (a read from a dead network share, a
// hung disk). Run ffmpeg with `-progress pipe:1 -nostats`, feed its stdout here, and ask how
// long the output time and size have not changed; repeated identical reports are no progress.
// `arm()` starts the ffmpeg child's process-spec callbacks: `on_tick` fails once idle longer
// than `stall_s` (0: never) and calls `on_tick_extra` first on every tick.
class ProgressWatch {
 public:
  explicit ProgressWatch(support::MonotonicClock clock = support::monotonic_now);
  void feed(std::string_view stdout_chunk);
  double idle_s() const { return clock_() - last_progress_; }
  bool stalled() const { return stalled_; }
  // The output time of the last report ("out_time_us="), in seconds; nullopt before any.
  std::optional<double> out_time_s() const;
  void arm(support::ProcessSpec& spec, double stall_s, std::function<void()> on_tick_extra = {});

 private:
  support::MonotonicClock clock_;
  double last_progress_;
  std::string last_time_;
  std::string last_size_;
  std::string pending_;
  bool stalled_ = false;
};
// "ffmpeg made no progress for N s" style detail: "no progress for <N> s; stopped".
std::string stall_detail(double stall_s);

// What ffprobe says about a media file's first audio stream (and the whole file's bit rate,
// which bounds the stream's from above, and its duration). Absent values were not reported.
struct AudioProbe {
  bool has_audio = false;
  std::string codec;  // ffprobe's codec_name: "aac", "mp3", ...
  std::optional<int> channels;
  std::optional<double> bit_rate;         // the stream, bits per second
  std::optional<double> file_bit_rate;    // the whole file, bits per second
  std::optional<double> file_duration_s;  // the whole file, seconds (finite; may be 0 or less)
};

// ffprobe's JSON answer to the query probe_audio makes. nullopt when it is not a JSON object.
std::optional<AudioProbe> parse_audio_probe(std::string_view json_text) noexcept;

// One ffprobe call (through `runner`, at most PROBE_TIMEOUT_S; `on_tick` about every second
// while it runs). nullopt when there is no ffprobe, it fails or its answer is unreadable.
std::optional<AudioProbe> probe_audio(const std::string& media_path, support::ProcessRunner& runner,
                                      const std::function<void()>& on_tick = {}) noexcept;

// What a transcription needs to know about its media before extracting the audio.
struct MediaProbe {
  std::optional<double> duration_s;  // positive seconds, as media_duration_s answers
  std::optional<AudioProbe> audio;   // as probe_audio answers
};

// The duration and the audio stream from one ffprobe call, where asking media_duration_s and
// probe_audio would cost two. The duration follows media_duration_s's rules: ffprobe's figure
// when it reports a number (none when that is not positive), else ffmpeg's banner. Never
// throws.
MediaProbe probe_media(const std::string& media_path) noexcept;
MediaProbe probe_media(const std::string& media_path, support::ProcessRunner& runner) noexcept;

// Whether the first audio stream can be sent as it is: AAC at no more than COPY_MAX_BIT_RATE
// with at most COPY_MAX_CHANNELS. An unknown stream bit rate is judged by the whole file's
// (never lower than the stream's); an unknown channel count, or both bit rates unknown, is
// not fit.
bool fit_to_send(const AudioProbe& probe) noexcept;

// ffmpeg's arguments after the program name for one extraction attempt into `dest`: the
// stream copy of the first audio stream, or the re-encode to mono 16 kHz AAC at 96 kbit/s.
// Both report progress on stdout for the stall watch.
std::vector<std::string> copy_args(const std::string& source, const std::string& dest);
std::vector<std::string> encode_args(const std::string& source, const std::string& dest);

struct ExtractOptions {
  int attempts = EXTRACT_ATTEMPTS;
  double retry_wait_s = EXTRACT_RETRY_WAIT_S;
  support::SleepFn sleep = support::sleep_for_s;
  support::ProcessRunner* runner = nullptr;  // nullptr: the system runner
  support::MonotonicClock clock = support::monotonic_now;
  double stall_s = EXTRACT_STALL_S;
  // Called about every `heartbeat_s` while ffmpeg runs or the retry waits.
  std::function<void()> heartbeat;
  double heartbeat_s = 30;
  // What probe_media already found out about the source; nullopt: ffprobe is asked here.
  std::optional<MediaProbe> probe;
};

// Extracts the audio of `source` into the .m4a file `dest`, retrying. Audio that is fit to send
// (see fit_to_send, asked of ffprobe first unless options.probe has the answer) is copied as it is
// in the first attempt when at least two are allowed; when that copy fails, the next attempt
// re-encodes at once, and so do the rest. Everything else is re-encoded to mono 16 kHz AAC from the
// start. Throws std::runtime_error whose text contains "ffmpeg".
void extract_audio(const std::string& source, const std::string& dest,
                   const ExtractOptions& options = {});

}  // namespace pelloran::ffmpeg
