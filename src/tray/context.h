#pragma once
// What a feature controller may use of the tray: the narrow context the composition root
// (PelloranTray) hands each controller, and the small rules they share.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tray/shell.h"
#include "tray/tray.h"

namespace pelloran::tray {

// What a feature controller may use of the tray.
class TrayContext {
 public:
  virtual ~TrayContext() = default;
  virtual Shell& shell() = 0;
  virtual const TrayDeps& deps() const = 0;
  // Posts a banner (never with a subtitle or sound); never fails.
  virtual void notify(const std::string& title, const std::string& message,
                      const std::string& kind = "") = 0;
  // Schedules a full render on the main thread; callable from any thread.
  virtual void request_render() = 0;
  // Forgets the last probe and starts a new one (after a key was saved).
  virtual void refresh_env_now() = 0;
  // A way for a worker to hand a task to the main thread: the task runs there only while the
  // tray lives. Any thread may call it, and may keep it past the tray's end.
  virtual std::function<void(Action task)> main_poster() = 0;
  // True once Quit (or SIGTERM) has begun; nothing new is shown after that.
  virtual bool quitting() const = 0;
  // Main thread: renders now (nothing once quitting has begun); render_all even then.
  virtual void render_now() = 0;
  virtual void render_all() = 0;
  // Runs `task` on the main thread while the tray exists; callable from any thread, never
  // blocks and never throws.
  virtual void post_main(Action task) = 0;
  // Runs `work` on a worker thread (inline where the deps say so); throws what starting a
  // thread throws. Any thread.
  virtual void start_worker(std::function<void()> work) = 0;
  // Starts one detached transcription child; any thread.
  virtual void spawn_transcribe(const std::vector<std::string>& paths) = 0;
  // Offers a scratch folder for recovery at the next poll; any thread.
  virtual void keep_for_recovery(const std::filesystem::path& dir) = 0;
};

// An in-flight user-started check that a wedged worker could leave disabled.
struct CheckInFlight {
  bool checking = false;
  double started_at = 0;  // monotonic seconds
  bool wedged_notified = false;
};

// True, and the check released, when it has been in flight longer than `timeout_s`.
bool release_if_wedged(CheckInFlight& check, double now, double timeout_s);

}  // namespace pelloran::tray
