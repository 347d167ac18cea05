#pragma once
// Settings ▸ Check for Updates…: the one place where the tray reaches the network, and only
// on the user's click; a build without an update site says so and asks nobody. The check runs
// on a worker; its outcome comes back to the main thread as a banner (every outcome) and, for
// a newer version, the Download / Later dialog. The item reads "Checking for updates…" and is
// greyed while a check is in flight; a watchdog gives it back when a worker never reports.

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "core/setup/update_check.h"
#include "tray/shell.h"

namespace pelloran::tray {

class TrayContext;

class UpdateItems {
 public:
  explicit UpdateItems(TrayContext& ctx);

  MenuItemPtr item() const { return item_; }

  // Menu action (main thread): starts one check; a click while one is in flight is ignored.
  void check_for_updates();
  // Main thread: the outcome of a check.
  void update_done(const updates::Result& result);
  // Main thread: the item's title and greying, written only when they change.
  void render_updates();
  // Main thread, every poll: gives the item back when a check has been in flight for longer
  // than UPDATE_CHECK_TIMEOUT_S, with one banner per such check.
  void check_wedged(double now_monotonic);

  bool checking() const { return state_->checking; }

 private:
  // What a worker may still touch after the tray is gone.
  struct State {
    std::atomic<bool> checking{false};
  };

  void update_worker_start();

  TrayContext& ctx_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  MenuItemPtr item_;
  // Main thread only.
  double started_at_ = 0;
  bool wedged_notified_ = false;
  std::optional<std::string> last_update_line_;
  std::optional<bool> last_update_enabled_;
};

}  // namespace pelloran::tray
