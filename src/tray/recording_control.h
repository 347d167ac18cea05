#pragma once
// Recording from the menu: the recording state machine and the workers around it. A click
// starts the capture helper on a worker; a second click halts it on another worker, which
// returns the machine to idle at once and then finalises the recording (mixdown, name, save,
// history, transcription) on the same thread. Each recording keeps its state in its own
// RecordingJob, so the next one can start while the last is still being saved.
//
// Threads: the state record (state, current job, finalisers, permission) is shared by the
// main thread and the workers under one mutex, held only to read or write it, never across a
// wait. Everything that touches the menu runs on the main thread; workers ask for a render.
// The events of a job are what other threads wait on; nothing waits on the main thread.

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/naming/recording_name.h"
#include "core/record/recording_session.h"
#include "tray/shell.h"

namespace pelloran::tray {

class TrayContext;

// A one-way flag that threads can wait on.
class Event {
 public:
  void set();
  bool is_set() const;
  // True when set within `timeout_s` seconds.
  bool wait_for(double timeout_s) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

// One recording from the start click to the saved file. Jobs are told apart by `serial`,
// never by address: a new job can reuse a freed one's.
struct RecordingJob {
  std::uint64_t serial = 0;
  std::tm started{};  // local; the stamp of the file name and the "now" of the naming lookup
  std::optional<std::string> auto_title;    // meeting sense's title; nullopt: manual start
  std::optional<std::string> auto_trigger;  // meeting sense's app label
  Event naming_done;
  Event finalize_done;
  Event start_done;                  // the start worker is finished with the session
  std::atomic<pid_t> helper_pid{0};  // set when the helper is spawned
  std::atomic<bool> halt_failed{false};
  std::atomic<bool> side_reported{false};
  // A side silent when it should not be, told once each.
  std::atomic<bool> system_silence_told{false};
  std::atomic<bool> mic_silence_told{false};
  std::atomic<bool> disk_full_told{false};
  // Kept for want of disk space: saved as captured once there is room, whatever the capture's
  // end was.
  std::atomic<bool> save_when_room{false};

  std::optional<naming::RecordingName> ai_name() const;
  void set_ai_name(std::optional<naming::RecordingName> name);

  // Declared last so it goes first: its stderr pump may still call back into the job.
  std::shared_ptr<recorder::RecordingSession> session;

 private:
  mutable std::mutex mu_;
  std::optional<naming::RecordingName> ai_name_;
};
using JobPtr = std::shared_ptr<RecordingJob>;

// The recording fields as one consistent copy.
struct RecordingSnapshot {
  RecState state = RecState::idle;
  double since = 0;  // wall-clock time of the last transition
  JobPtr job;        // the job being started or recorded
  std::size_t finalizing = 0;
  std::optional<bool> perm_state;
  bool perm_hint_shown = false;
};

class RecordingControl {
 public:
  explicit RecordingControl(TrayContext& ctx);
  ~RecordingControl();
  RecordingControl(const RecordingControl&) = delete;
  RecordingControl& operator=(const RecordingControl&) = delete;

  MenuItemPtr record_item() const { return record_item_; }
  // Row 2 of the setup checklist: the permission state, and the walkthrough on a click.
  MenuItemPtr permission_row() const { return permission_row_; }

  // Main thread: the record item's action. Idle starts, recording stops, else nothing.
  void toggle_recording();
  // Main thread: meeting sense starts a recording from idle with its meeting and app label.
  void start_auto(const std::string& meeting_title, const std::string& app_label);
  bool is_auto_job(const JobPtr& job) const;
  // Set when a recording is stopped; meeting sense reads and clears it.
  std::atomic<bool> sense_interrupt{false};

  // Main thread: the record item, the permission row and the 1 s timer, from memory only.
  void render_recording();
  void rec_tick();
  void walk_through_capture_permission();
  void explain_permissions() { walk_through_capture_permission(); }
  // The sound settings, for a banner's button (best effort: a failure is logged).
  void open_sound_settings();

  RecordingSnapshot snapshot() const;
  // Any thread.
  void set_rec_state(RecState state);
  // Takes the current job out (nullptr when none).
  JobPtr take_current_job();
  std::vector<JobPtr> finalizing() const;
  // Recordings kept for want of disk space, to be saved once there is room.
  std::size_t waiting_for_room() const;

  // Moves the mixed file into the recordings folder and tells the user; the destination.
  // Throws on failure (the scratch folder is then kept).
  std::filesystem::path save_job_recording(RecordingJob& job, const std::filesystem::path& mixed,
                                           const naming::RecordingName& name);
  // " The captured audio is kept …" when the job's scratch folder holds tracks, else "".
  static std::string salvage_hint_for(const RecordingJob* job, bool quitting = false);
  // Main thread, each poll: recordings kept for want of disk space are saved once there is room.
  void save_when_room();
  // The mixdown settings of this tray's sessions.
  const recorder::MixdownOptions& mixdown_options() const { return base_options_.mixdown; }

 private:
  void start_recording_worker(const std::optional<std::string>& meeting_title,
                              std::optional<std::string> app_label);
  void naming_worker(const JobPtr& job);
  void stop_recording_worker(const JobPtr& job);
  void finalize_job(const JobPtr& job);
  void end_dead_capture();
  void keep_for_recovery(const RecordingJob& job);
  void sync_rec_timer(RecState state);
  void begin_start(const std::optional<std::string>& meeting_title,
                   const std::optional<std::string>& app_label);
  JobPtr make_job(std::optional<std::string> meeting_title, std::optional<std::string> app_label);
  void set_state_locked(RecState state);
  void tell(const std::string& title, const std::string& message, const std::string& kind = "");

  TrayContext& ctx_;
  recorder::SessionOptions base_options_;
  std::function<void(const std::string&, const std::string&, const std::string&)> notify_;

  mutable std::mutex mu_;
  RecordingSnapshot rec_;  // finalizing count unused here: see finalizing_
  std::vector<JobPtr> finalizing_;
  // When the record item or the floating button last stopped a recording (monotonic seconds).
  double last_stop_ = -1e9;
  std::vector<JobPtr> waiting_for_room_;  // finalised but for the mix, which had no room
  std::uint64_t auto_serial_ = 0;         // the last job meeting sense started (0: none)
  std::atomic<std::uint64_t> next_serial_{1};

  // Main thread only.
  MenuItemPtr record_item_;
  MenuItemPtr permission_row_;
  std::optional<std::string> last_record_line_;
  std::optional<bool> last_record_enabled_;
  std::optional<std::string> last_permission_row_;
  TimerId rec_timer_ = 0;
};

}  // namespace pelloran::tray
