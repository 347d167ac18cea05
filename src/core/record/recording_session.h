#pragma once
// Recording: one run of the capture helper `pelloran-rec` with its scratch folder
// (RecordingSession), the mixdown of the tracks it leaves into one file, and the search for
// scratch folders that earlier runs left behind.

#include <sys/types.h>

#include <atomic>
#include <ctime>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/record/mix_graph.h"
#include "support/clock.h"
#include "support/fs.h"
#include "support/line_reader.h"
#include "support/process.h"

namespace pelloran::recorder {

namespace fs = std::filesystem;

// Track files in a scratch folder, and the mixed result.
inline constexpr const char* SYSTEM_TRACK = "system.m4a";
inline constexpr const char* MIC_TRACK = "mic.m4a";
inline constexpr const char* MIXED_TRACK = "mixed.m4a";
inline constexpr const char* HELPER_NAME = "pelloran-rec";
inline constexpr const char* SCRATCH_PREFIX = "pelloran-rec-";

inline constexpr double READY_TIMEOUT_S = 60;
inline constexpr double STOP_TIMEOUT_S = 20;
// After SIGKILL, how long to wait for the helper to be gone.
inline constexpr double KILL_WAIT_S = 5;
// How long the owner waits for the stderr pump to reach end-of-file.
inline constexpr double PUMP_JOIN_S = 2;
// The READY wait wakes at least this often to notice a helper that died.
inline constexpr double READY_POLL_S = 0.25;
inline constexpr std::size_t STDERR_TAIL_LINES = 40;

// Helper exit codes.
inline constexpr int EXIT_USAGE = 2;
inline constexpr int EXIT_PERMISSION = 3;
inline constexpr int EXIT_CAPTURE_FAILED = 4;
inline constexpr int EXIT_UNSUPPORTED = 5;
inline constexpr int EXIT_NO_SPACE = 6;

// The texts that name a platform's remedy or hardware (the permission hint, "nothing played
// through this computer's output", the unsupported-system line, the incomplete-install line)
// come from texts::platform_texts().
inline constexpr const char* PERMISSION_PREFIX = "no permission to record. ";
inline constexpr const char* CAPTURE_LOST_MESSAGE =
    "The recorder stopped unexpectedly during the meeting, so the audio is incomplete.";
inline constexpr const char* NO_SPACE_MESSAGE =
    "Not enough free disk space to record. Free up some space and try again.";
inline constexpr const char* ALREADY_RUNNING_MESSAGE = "a recording is already running";
inline constexpr const char* START_FAILED_MESSAGE = "recorder failed to start";
inline constexpr const char* HELPER_MISSING_CHECKOUT_MESSAGE =
    "recorder helper missing \u2014 rebuild the app (./dev build)";
inline constexpr const char* MERGE_FAILED_MESSAGE = "Couldn't merge the recording's audio tracks.";
inline constexpr const char* DISK_FULL_MESSAGE =
    "Your disk is full \u2014 the recording is kept and Pelloran will save it when there is space.";
// A mixed file whose decoded length differs from the tracks' by more is not published.
inline constexpr double MIX_LENGTH_TOLERANCE_S = 1.0;
// Room kept free beyond the mixed file's own size, for the file system's bookkeeping.
inline constexpr std::uint64_t MIX_SPACE_MARGIN_BYTES = 4ull * 1024 * 1024;

// Scratch recovery.
inline constexpr double SALVAGE_MIN_AGE_S = 120;
inline constexpr double SALVAGE_PURGE_AGE_S = 604800;
inline constexpr const char* LIVE_MARKER_GLOB = ".pelloran-rec.*.pid";
// 128 kbit/s AAC: the rate that turns a track's size into a duration estimate.
inline constexpr double REC_AAC_BYTES_PER_S = 16000;
// A mixdown whose ffmpeg shows no progress for this long is killed.
inline constexpr double MIX_STALL_S = 120;

// A recording failure whose message is shown to the user unchanged.
class RecordingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A refused capture permission: answered with the permission walkthrough, not a banner.
class RecordingPermissionError : public RecordingError {
 public:
  using RecordingError::RecordingError;
};

// The disk holding the tracks has no room for the mixed file; the tracks are kept as they are.
class RecordingNoSpaceError : public RecordingError {
 public:
  RecordingNoSpaceError() : RecordingError(DISK_FULL_MESSAGE) {}
};

// A recording failure as a value, for the functions that name a failure without raising it.
struct RecordingFailure {
  bool permission = false;  // raise() throws RecordingPermissionError
  std::string message;
  // Throws RecordingPermissionError or RecordingError with the message.
  [[noreturn]] void raise() const;
  bool operator==(const RecordingFailure&) const = default;
};

// "no permission to record. " + the permission hint.
std::string permission_message();

// The helper: beside the running executable, then libexec, then vendor/ in the checkout.
std::optional<fs::path> helper_path();
// The text for a missing helper in bundle (installed) mode or checkout mode.
std::string missing_helper_message(bool bundle_mode);
// The second word of a trimmed line whose first word is exactly NOTICE; else nullopt.
std::optional<std::string> parse_notice(std::string_view line);
// For a line whose first word is exactly PERMISSION_DENIED: the second word, or "unknown".
std::optional<std::string> parse_denied_side(std::string_view line);
// The error for a helper that did not reach READY: by exit status, the denied side, or
// the last 300 characters of the stderr tail ("recorder failed to start" when empty).
RecordingFailure helper_failure_error(std::optional<int> exit_status, std::string_view tail,
                                      const std::optional<std::string>& denied_side);

// The first line on `fd` within `timeout_s` (trimmed, invalid UTF-8 replaced); bytes after its
// line feed are dropped. Waits through poll() in steps of at most READY_POLL_S and gives up
// early (nullopt) when `exited` says the writer is gone and nothing is readable. nullopt on
// the deadline, end-of-file, a read error or an invalid fd.
std::optional<std::string> read_first_line(int fd, double timeout_s,
                                           const support::MonotonicClock& clock,
                                           const std::function<bool()>& exited);

// A stretch of the recording that holds one side only: that side's device was gone (or, from
// the start, missing) from `from_s` to `to_s` (nullopt: to the end), in seconds after READY.
struct OneSidedStretch {
  std::string side;  // "system" or "mic": the side that is missing
  double from_s = 0;
  std::optional<double> to_s;
  bool operator==(const OneSidedStretch&) const = default;
};
// Notes what a helper's NOTICE line says about a missing side, `at_s` after READY
// (`before_ready` while the helper starts: only then is NO_SYSTEM_AUDIO a missing output
// rather than a silent one).
void note_one_sided(std::vector<OneSidedStretch>& stretches, std::string_view notice_line,
                    double at_s, bool before_ready);

struct MixdownOptions {
  // The ffmpeg to use; default ffmpeg::ensure_ffmpeg() (may download; its errors pass through).
  std::function<std::string()> ensure_ffmpeg;
  support::ProcessRunner* runner = nullptr;  // nullptr: the system runner
  support::MonotonicClock clock = support::monotonic_now;
  double stall_s = MIX_STALL_S;
  double tick_s = 1.0;
  // The bytes still writable on the disk holding a path; default support::usable_disk_bytes.
  std::function<std::optional<std::uint64_t>(const fs::path&)> usable_bytes;
};

// What a recording session needs of a started helper; tests hand the session scripted ones.
using HelperProcess = support::Child;
// Starts a helper from its argument list (argv[0] is a path); throws support::SpawnError
// when it cannot be started.
using HelperSpawner =
    std::function<std::unique_ptr<HelperProcess>(const std::vector<std::string>& argv)>;
// The real spawner: the parent's environment and working folder, stdout and stderr as
// pipes, and stdin a pipe whose write end only this process holds, so that a helper can
// tell from end of file that its parent is gone. Throws support::SpawnError.
std::unique_ptr<HelperProcess> spawn_helper(const std::vector<std::string>& argv);

struct SessionOptions {
  // Where the helper is; default helper_path().
  std::function<std::optional<fs::path>()> locate_helper;
  // Installed (bundle) mode, for the missing-helper text; default is_frozen().
  std::function<bool()> bundle_mode;
  HelperSpawner spawn = spawn_helper;
  // Folder in which the scratch folder is made; default system_tmp_dir().
  std::function<fs::path()> tmp_dir;
  support::WallClock wall = support::wall_now;
  support::MonotonicClock monotonic = support::monotonic_now;
  double ready_timeout_s = READY_TIMEOUT_S;
  double stop_timeout_s = STOP_TIMEOUT_S;
  double kill_wait_s = KILL_WAIT_S;
  double pump_join_s = PUMP_JOIN_S;
  // For stop(); its ensure_ffmpeg also picks the encoder the helper is told to use.
  MixdownOptions mixdown;
  // Called with each trimmed stderr line whose first word is NOTICE, as it arrives, on the
  // stderr pump's thread (after the evidence is recorded). Must not block; never throws out.
  std::function<void(const std::string& notice_line)> on_notice;
};

// One run of the capture helper with its scratch folder. Not thread-safe: the owner
// serialises start and halt; elapsed() may be read from any thread. The stderr pump is the
// only other thread; the evidence it gathers is read under a lock. The helper is told to
// encode with the ffmpeg that the mixdown's ensure_ffmpeg provides (left to its own PATH
// lookup when that fails).
class RecordingSession {
 public:
  explicit RecordingSession(SessionOptions options = {});
  // A helper still running is halted first (its tracks are finalised, the folder stays).
  ~RecordingSession();
  RecordingSession(const RecordingSession&) = delete;
  RecordingSession& operator=(const RecordingSession&) = delete;

  // The scratch folder, made (0700, in the temporary folder) on first use. Throws
  // support::FileError when it cannot be made.
  const fs::path& dir();
  // The scratch folder if it has been made, without making it.
  std::optional<fs::path> existing_dir() const;
  // True while a helper exists and has not exited.
  bool is_running();
  // Seconds since READY (0 before), never negative; keeps counting after halt. Counted on the
  // monotonic clock (`now` is a monotonic reading), so a step of the wall clock (a time
  // server's correction, a zone change) never changes the recording's shown length.
  double elapsed(std::optional<double> now = std::nullopt) const;
  // Starts the helper and waits for READY. Throws RecordingError / RecordingPermissionError;
  // support::SpawnError when the helper exists but cannot be launched.
  void start();
  // Stops the helper: SIGINT, then SIGKILL after the stop time-out. Never mixes.
  void halt();
  // halt() and mix(). Throws RecordingError.
  fs::path stop();
  // The recording as one file, carrying its activity profile: the helper's live mix when it said
  // the mix is complete and the file checks out (see live_mix_checks_out), else the mixdown of
  // the tracks. Throws RecordingError as mixdown does.
  fs::path mix();
  // The helper's own evidence for a session without audio, or nullopt.
  std::optional<RecordingFailure> no_audio_reason() const;
  // Deletes the scratch folder (never following links) and forgets it.
  void cleanup() noexcept;

  std::optional<pid_t> pid() const;
  std::optional<double> started_at() const;
  const std::vector<std::string>& captured() const { return captured_; }
  std::optional<int> exit_code() const { return exit_code_; }
  std::optional<std::string> denied_side() const;
  bool no_microphone() const;
  bool no_system_audio() const;
  bool capture_lost() const;
  // The helper said the recording's disk filled up.
  bool disk_full() const;
  // The stretches in which one side was missing, in the order they began.
  std::vector<OneSidedStretch> one_sided() const;
  std::vector<std::string> stderr_tail() const;

 private:
  // What the helper said on stderr; written by the pump under `mutex_`.
  struct Evidence {
    std::deque<std::string> tail;
    std::optional<std::string> denied_side;
    bool no_microphone = false;
    bool no_system_audio = false;
    bool capture_lost = false;
    std::optional<double> live_mix_s;  // NOTICE MIX_OK <seconds>: the live mix is complete
    bool disk_full = false;            // NOTICE DISK_FULL: an encoder ended for want of space
    std::vector<OneSidedStretch> one_sided;
  };
  void take_stderr_line(std::string_view raw);
  std::optional<std::string> encoder_path() const;
  void finish_pump();
  std::string joined_tail() const;

  SessionOptions options_;
  std::optional<fs::path> dir_;
  std::unique_ptr<HelperProcess> proc_;
  support::UniqueFd stdout_;
  std::unique_ptr<support::LinePump> pump_;
  std::atomic<double> started_at_;    // wall clock; NaN before READY
  std::atomic<double> started_mono_;  // monotonic clock; NaN before READY
  std::vector<std::string> captured_;
  std::optional<int> exit_code_;
  mutable std::mutex mutex_;
  Evidence evidence_;
};

// Mixdown.

// Of system.m4a and mic.m4a, in that order, those that are regular files (not links)
// larger than 0 bytes.
std::vector<fs::path> present_tracks(const fs::path& dir);
// The ffmpeg argument list that mixes one or two tracks (system first) into `dest`.
std::vector<std::string> mix_cmd(const std::string& ffmpeg, const std::vector<fs::path>& tracks,
                                 const fs::path& dest);
// The room a mixdown of the folder's tracks needs on their disk, and what it has (an earlier
// mixed file counts as free: it is replaced). Unknown room counts as enough.
struct MixRoom {
  std::uint64_t needed = 0;
  std::optional<std::uint64_t> free;
  bool enough() const { return !free || *free >= needed; }
};
MixRoom mix_room(const fs::path& dir, const MixdownOptions& options = {});

// The folder's mixed.m4a, made while recording, decodes to its end and lasts `expected_s`
// within MIX_LENGTH_TOLERANCE_S; false otherwise (then the tracks are to be mixed again).
bool live_mix_checks_out(const fs::path& dir, double expected_s, const MixdownOptions& options);
// For a folder left behind (a crash, a quit): its live mix when that lasts as long as the longer
// track (within MIX_LENGTH_TOLERANCE_S) and decodes to its end, else mixdown(dir); either way
// carrying the folder's activity profile (with_activity_profile).
fs::path recovered_mix(const fs::path& dir, const MixdownOptions& options = {});

// Puts the activity profile of the scratch folder `dir` into `mixed` before it is published: the
// one the helper kept there, or one measured from the tracks where it kept none. Best effort:
// a failure is logged and the recording goes on without it. Returns `mixed`.
fs::path with_activity_profile(const fs::path& dir, const fs::path& mixed,
                               const MixdownOptions& options) noexcept;

// Mixes the folder's tracks into mixed.m4a beside them and returns its path, once the file has
// been decoded to its end and found as long as the tracks (within MIX_LENGTH_TOLERANCE_S):
// ffmpeg can exit 0 over a file whose end it could not write. Without tracks raises `reason`
// (else the platform's no-audio message). A disk without room for the mixed file, before or
// while it is written, raises RecordingNoSpaceError; any other failure MERGE_FAILED_MESSAGE after
// one line on stderr. A file that failed its check is removed; the tracks are always left
// alone. ensure_ffmpeg's errors pass through.
fs::path mixdown(const fs::path& dir, const std::optional<RecordingFailure>& reason = std::nullopt,
                 const MixdownOptions& options = {});

// Scratch recovery.

// The folders scratch folders can lie in: the temporary folder, then /tmp, resolved,
// existing and without repeats.
std::vector<fs::path> scratch_roots();
// True while a helper owns the folder: a marker whose lock is held and whose process exists.
bool is_live_session_dir(const fs::path& dir) noexcept;

struct ScanResult {
  std::vector<fs::path> recoverable;  // newest first
  std::vector<fs::path> junk;
  // Folders no helper owns that are too recent to judge yet (a crash a moment ago), and how
  // long until the newest of them can be judged.
  std::vector<fs::path> young;
  double young_wait_s = 0;
};
// Classifies the scratch folders under `roots`. Only real folders (not links) owned by this
// user and not writable by others are considered; nothing is deleted. Never throws for
// file-system errors.
ScanResult scan_scratch_dirs(const std::vector<fs::path>& roots,
                             std::optional<double> now = std::nullopt);

struct RecoveryInfo {
  double start_s = 0;  // estimated start, seconds since the epoch
  std::tm start{};     // the same as local date and time
  int minutes = 1;     // estimated length, whole minutes, at least 1
};
// Estimates when a leftover was recorded (from its largest track's size and the tracks'
// modification times) and for how long.
RecoveryInfo recovery_info(const fs::path& dir, std::optional<double> now = std::nullopt);
// "Recovered-YYYYMMDD-HHMM.m4a".
std::string recovered_name(const std::tm& start);

// Deletes a scratch folder and everything in it without ever following a symbolic link: a
// link inside is removed, not its target. Refuses (false) unless `dir` itself is a real
// folder owned by this user. True when it is gone.
bool delete_scratch_dir(const fs::path& dir) noexcept;

}  // namespace pelloran::recorder
