#pragma once
// The transcription run driver and the transcription command line.

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/transcribe/ffmpeg.h"
#include "core/transcribe/job_status.h"
#include "core/transcribe/local_speaker.h"
#include "support/clock.h"
#include "support/fs.h"
#include "support/json.h"

namespace pelloran::run_driver {

namespace fs = std::filesystem;

inline constexpr const char* DRYRUN_ENV = "PELLORAN_TRANSCRIBE_DRYRUN";
inline constexpr double AAI_USD_PER_HOUR = 0.27;
inline constexpr const char* EXTRACT_LOCK_NAME = "pelloran_extract.lock";
// The extracted audio in the temporary folder: "pelloran-audio-<pid>-<random>.m4a", so a
// later run can tell whether the process that made it is still there.
inline constexpr const char* TEMP_AUDIO_PREFIX = "pelloran-audio-";
inline constexpr const char* TEMP_AUDIO_SUFFIX = ".m4a";
// Folder inside the state folder for transcripts that could not be written beside their media.
inline constexpr const char* KEPT_TRANSCRIPTS_DIRNAME = "transcripts";
inline constexpr const char* DRY_RUN_STUB =
    "Pelloran transcription wiring OK \u2014 dry run, no cloud call was made.\n"
    "Unset PELLORAN_TRANSCRIBE_DRYRUN to produce a real diarized transcript.\n";
// The texts that name a platform's remedy (the no-key text, the ffmpeg install command, the
// media player) come from texts::platform_texts().

// A media file that does not exist or cannot be read.
class FileNotFoundError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A finished transcript that could not be written beside its media; what() says where
// under the state folder the text was kept instead, and why.
class TranscriptKeptError : public std::runtime_error {
 public:
  TranscriptKeptError(const std::string& what_text, std::string kept_at)
      : std::runtime_error(what_text), kept_at_(std::move(kept_at)) {}
  const std::string& kept_at() const { return kept_at_; }

 private:
  std::string kept_at_;
};

// pelloran_extract.lock in the system temporary folder.
fs::path extract_lock_path();

// PELLORAN_TRANSCRIBE_DRYRUN, trimmed and lower-cased, is non-empty and not "0", "false", "no".
bool dry_run_enabled();

// The media path with its last extension replaced by ".txt".
std::string output_path_for(const std::string& media_path);

// The first transcript path that destroys no earlier work: the base name unless it is a
// non-empty regular file, else "<stem> (2).txt", "<stem> (3).txt", … (check only).
std::string resolve_output_path(const std::string& media_path);

// Writes a transcript beside the media under the naming rules above, without a window
// between check and write: a temporary file is published with an exclusive rename, moving
// on to the next "(n)" name when another writer got there first. A symbolic link or any
// non-regular file at a candidate name is left alone and skipped. The transcript gets the
// permission bits of any new file of the user's (0666 through the umask). Returns the path.
// Throws support::FileError.
std::string publish_transcript(const std::string& media_path, std::string_view text);

// Writes a companion of the transcript at `transcript_path` (captions, the machine-readable
// transcript) beside the media as "<stem>.<extension>", under publish_transcript's rules,
// starting at the transcript's own number so "a (2).txt" gets "a (2).srt" when that is free.
// Returns the path. Throws support::FileError.
std::string publish_beside(const std::string& media_path, const std::string& transcript_path,
                           std::string_view extension, std::string_view text);

// publish_transcript, and when the text cannot be written beside the media (a name too long
// for the file system, a read-only or vanished folder), keeps it privately under
// state/transcripts and throws TranscriptKeptError naming that file. Throws
// support::FileError when it cannot be kept either.
std::string write_transcript(const std::string& media_path, std::string_view text);

// Deletes the extracted audio that runs whose process no longer exists left in `tmp_dir`:
// only regular files of this user named as TEMP_AUDIO_PREFIX says; links are never
// followed. Never fails.
void sweep_dead_audio(const fs::path& tmp_dir,
                      const job_status::ProcessExists& exists = support::process_alive) noexcept;

// (title, message) of the failure banner for an error on the media file `name`.
std::pair<std::string, std::string> humanize_error(const std::exception& error,
                                                   const std::string& name);
// Same, for a failure that carries no exception object.
std::pair<std::string, std::string> humanize_unknown_error(const std::string& name);

// "≈ $0.14 · 32 min".
std::string cost_estimate_line(double duration_s);

// The run driver's banner: title, text and sound; no subtitle, no kind. Never fails.
void notify(const std::string& title, const std::string& message, bool sound = false) noexcept;

// The cross-process extraction lock. Opened no-follow and 0600; when it cannot be opened the
// extraction runs unlocked. `on_wait` is called once when another process holds it.
class ExtractLock {
 public:
  // `heartbeat` (optional) is called about every `heartbeat_s` while waiting.
  explicit ExtractLock(const std::function<void()>& on_wait = {},
                       const fs::path& lock_path = extract_lock_path(),
                       const std::function<void()>& heartbeat = {}, double heartbeat_s = 30);
  bool held() const { return lock_.held(); }

 private:
  support::FileLock lock_;
};
// The no-follow opener of the lock file (invalid fd on any failure).
support::UniqueFd open_lock_file(const fs::path& lock_path);

// What a finished transcription writes beside its media besides the text, and what tells the
// user's voice apart.
struct Outputs {
  // The formats to write ("txt" always among them); nullopt: the setting "transcript_formats".
  std::optional<std::vector<std::string>> formats;
  // The two sides' levels that a recording of ours carries; nullopt for any other file.
  // Unset: read from the media itself.
  std::function<std::optional<local_speaker::Levels>(const std::string& media)> read_levels;
};

// Writes the transcript of `completed` (the service's finished transcript) beside the media,
// then each other format asked for, and returns the text's path. In a recording of ours (one
// that carries both sides' levels) the user's speaker is labelled as the settings say
// ("label_local_speaker", "local_speaker_label"); every other file's text is as it always
// was. A companion file that cannot be written is reported (a log line and a banner) and never
// costs the text. Throws as write_transcript.
std::string write_outputs(const std::string& media_path, const support::json& completed,
                          const Outputs& outputs = {});

// Receives short progress texts; an empty text is a heartbeat only (nothing to show).
using ProgressFn = std::function<void(const std::string&)>;

// Writes the transcript of one media file beside it and returns its path. Throws on every
// failure. `language` nullopt: automatic detection. `probe`: what ffmpeg::probe_media already
// found out about the file (nullopt: the extraction asks ffprobe itself).
std::string transcribe_to_txt(const std::string& media_path, const std::string& api_key,
                              const std::optional<std::string>& language = std::nullopt,
                              const ProgressFn& on_progress = {},
                              const std::optional<ffmpeg::MediaProbe>& probe = std::nullopt,
                              const Outputs& outputs = {});

// The cloud- and tool-facing steps of a run, replaceable in tests. One probe_media per file
// answers both the cost estimate and the extraction's choice, and is handed to
// transcribe_to_txt.
struct Backend {
  std::function<std::optional<std::string>()> load_api_key;
  std::function<std::string(const std::function<void()>&)> ensure_ffmpeg;
  std::function<ffmpeg::MediaProbe(const std::string&)> probe_media;
  std::function<std::string(const std::string&, const std::string&,
                            const std::optional<std::string>&, const ProgressFn&,
                            const ffmpeg::MediaProbe&)>
      transcribe_to_txt;
};
// `formats`: what every file of the run writes (nullopt: the setting).
Backend default_backend(const std::optional<std::vector<std::string>>& formats = std::nullopt);

struct RunOptions {
  std::optional<fs::path> status_dir;  // nullopt: the default status folder
  std::optional<bool> dry_run;         // nullopt: dry_run_enabled()
  std::optional<Backend> backend;      // nullopt: default_backend(formats)
  // The formats to write for this run (the command line's --format); nullopt: the setting.
  std::optional<std::vector<std::string>> formats;
  support::WallClock clock = support::wall_now;
  // Tells a crashed run's leftovers (status files, temporary audio) from a live run's.
  job_status::ProcessExists process_exists = support::process_alive;
};

// Transcribes each file in order; returns 0 (all done or skipped), 1 (a failure) or 2 (no files).
int transcribe_all(const std::vector<std::string>& files, const RunOptions& options = {});

// The transcription command: parses `args` (without the program name) and runs.
int transcribe_main(const std::vector<std::string>& args);

}  // namespace pelloran::run_driver
