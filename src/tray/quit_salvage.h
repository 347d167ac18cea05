#pragma once
// Quit salvage and crash recovery. Quitting saves what is recording and waits for every
// background save before the process ends; an exit hook stops a helper as a last resort; at
// start-up a sweep deletes junk scratch folders and the poll offers the ones that still hold
// a meeting, one alert each, newest first. A folder a failed save kept is offered in the same
// session, at the next poll, rather than waiting for a launch that may come after the 7-day
// purge.
//
// Threads: the salvage blocks the main thread and waits only on events that workers set; the
// sweep and the finalisers hand folders to the main thread through its queue.

#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "core/record/recording_session.h"
#include "tray/recording_control.h"

namespace pelloran::tray {

class TrayContext;

class QuitSalvage {
 public:
  QuitSalvage(TrayContext& ctx, RecordingControl& recording);

  // Main thread, blocking: saves the running recording and waits for finalisers and
  // recoveries (each up to the salvage wait). Never waits on the main queue.
  void run_salvage();
  // Exit hook: SIGINT to a helper that still runs, without waiting. Never throws.
  void abandon_recording() noexcept;

  // Starts the sweep on a worker (the tray's last construction step); nothing without roots.
  void start_sweep();
  void startup_sweep_worker();
  // Main thread: true once per hand-over of candidates (the poll then offers them).
  bool take_pending();
  // Main thread: one alert per candidate until "Not Now".
  void offer_recovery();
  // Any thread: offers `dir` at the next poll (a folder a failed save kept).
  void keep_for_recovery(const std::filesystem::path& dir);
  void recover_worker(const std::filesystem::path& dir, const recorder::RecoveryInfo& info,
                      const std::shared_ptr<Event>& done);

  std::size_t recovering_count() const;
  const std::vector<std::filesystem::path>& candidates() const { return candidates_; }

 private:
  void add_candidates(const std::vector<std::filesystem::path>& dirs);
  void tell(const std::string& title, const std::string& message, const std::string& kind = "");

  TrayContext& ctx_;
  RecordingControl& recording_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Event>> recovering_;
  // Main thread only.
  std::vector<std::filesystem::path> candidates_;
  bool pending_ = false;
};

}  // namespace pelloran::tray
