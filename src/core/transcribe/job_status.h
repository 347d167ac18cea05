#pragma once
// Job status files: one small JSON record per file being transcribed, rewritten
// atomically by its transcription process and read by the tray on every poll.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/clock.h"
#include "support/json.h"
#include "support/process.h"

namespace pelloran::job_status {

namespace fs = std::filesystem;

inline constexpr const char* STATUS_DIRNAME = "transcribe";
inline constexpr double TERMINAL_TTL_S = 25;
inline constexpr double STALE_AFTER_S = 90;
inline constexpr double ABANDON_AFTER_S = 900;
inline constexpr std::size_t ERROR_MAX_CHARS = 300;
inline constexpr double CREEP_TAU_S = 45;

inline constexpr const char* PHASE_PREPARING = "preparing";
inline constexpr const char* PHASE_EXTRACTING = "extracting";
inline constexpr const char* PHASE_UPLOADING = "uploading";
inline constexpr const char* PHASE_TRANSCRIBING = "transcribing";
inline constexpr const char* PHASE_DONE = "done";
inline constexpr const char* PHASE_ERROR = "error";
inline constexpr const char* STATE_RUNNING = "running";
inline constexpr const char* STATE_DONE = "done";
inline constexpr const char* STATE_ERROR = "error";
// The error of a job whose writer died without saying how its run ended.
inline constexpr const char* WRITER_GONE_ERROR = "stopped unexpectedly";

struct TranscribeJob {
  std::string id;
  std::string file;
  std::string phase = PHASE_PREPARING;
  std::string state = STATE_RUNNING;
  double started_at = 0;
  double phase_at = 0;
  double updated_at = 0;
  int64_t index = 0;
  int64_t total = 1;
  std::optional<std::string> output;
  std::optional<std::string> error;
  std::optional<std::string> path;

  bool is_running() const { return state == STATE_RUNNING; }
  bool is_terminal() const { return state == STATE_DONE || state == STATE_ERROR; }
  double elapsed(double now) const;
  double phase_elapsed(double now) const;
  bool is_stale(double now) const;
};

// state_dir()/transcribe, created with parents on every call; a failure throws.
fs::path status_dir_default();

// The record as written: one line, keys in file order.
std::string serialize_job(const TranscribeJob& job);
// A decoded JSON value → job, or nullopt when malformed. Never throws.
std::optional<TranscribeJob> parse_job(const support::json& value) noexcept;
// Raw file bytes → job (UTF-8 and JSON checked first). Never throws.
std::optional<TranscribeJob> parse_job_text(std::string_view text) noexcept;

// Writes `<id>.json` through `.<id>.tmp` and a rename. Swallows every error.
void write(const TranscribeJob& job, const fs::path& status_dir) noexcept;
// Deletes `<id>.json`; a missing file is fine. Never fails.
void remove(const std::string& job_id, const fs::path& status_dir) noexcept;

// "extract" → extracting, "upload" → uploading, "transcrib"/"status:" → transcribing,
// anything else → preparing (case-insensitive).
std::string phase_from_message(std::string_view message);

// Owns one job's record for one file's transcription; every method writes the file and
// swallows file-system errors.
class JobWriter {
 public:
  // status_dir empty: status_dir_default() (if that fails, writes are skipped).
  // pid 0: the current process's.
  JobWriter(std::string file, int64_t index = 0, int64_t total = 1, fs::path status_dir = {},
            support::WallClock clock = support::wall_now, int pid = 0,
            std::optional<std::string> path = std::nullopt);

  const std::string& id() const { return job_.id; }
  const TranscribeJob& record() const { return job_; }
  // Moves to `phase` (phase_at changes only when the phase does); refreshes the heartbeat.
  void phase(const std::string& phase);
  void done(const std::string& output_path);
  void error(const std::string& message);

 private:
  void flush();

  TranscribeJob job_;
  fs::path dir_;
  support::WallClock clock_;
};

// Whether a process with this id exists on this machine; a decision that depends on it
// takes one of these so a test can stand in for the system.
using ProcessExists = std::function<bool(int pid)>;
// The writer's process id in a job id "<pid>-<index>", both parts plain decimal without
// sign or leading zero; nullopt for anything else (such a job's writer cannot be checked).
std::optional<int> writer_pid(std::string_view job_id) noexcept;
// A running job whose writer process is gone: it will never be written again.
bool writer_is_gone(const TranscribeJob& job, const ProcessExists& exists);

// Jobs in display order: running oldest first, then terminal newest first. Expired,
// abandoned and malformed files are deleted when `prune` is set. A running job whose writer is
// gone is not running: it reads as failed (WRITER_GONE_ERROR), and with `prune` its record is
// rewritten so, from now, it lasts as long as any finished job.
std::vector<TranscribeJob> read_jobs(double now, const fs::path& status_dir, bool prune = true,
                                     const ProcessExists& exists = support::process_alive);
std::vector<TranscribeJob> read_jobs(double now);
// 0..100; terminal 100; transcribing creeps from 35 toward 95; other phases their floor.
int estimate_pct(const TranscribeJob& job, double now);
// The first running, non-stale job whose "path" equals `resolved_path` exactly and whose
// writer still exists. Deletes nothing.
std::optional<TranscribeJob> active_job_for(const std::string& resolved_path, double now,
                                            const fs::path& status_dir,
                                            const ProcessExists& exists = support::process_alive);
// A run's start-up clean-up: the running records and the `.<id>.tmp` files of writers that
// no longer exist go, then read_jobs with pruning. Never fails.
void sweep(double now, const fs::path& status_dir,
           const ProcessExists& exists = support::process_alive) noexcept;

}  // namespace pelloran::job_status
