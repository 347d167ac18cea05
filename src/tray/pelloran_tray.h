#pragma once
// PelloranTray: the menu-bar application's composition root.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/status.h"
#include "tray/shell.h"
#include "tray/tray.h"

namespace pelloran::tray {

class TranscribeItems;
class KeyItems;
class IconAnimation;
class FloatButtonItems;
class RecordingControl;
class QuitSalvage;
class SenseItems;
class QuickActionItems;
class SetupItems;
class UpdateItems;
class NamingItems;

// What a feature controller may use of the tray.
class TrayContext {
 public:
  virtual ~TrayContext() = default;
  virtual Shell& shell() = 0;
  virtual const TrayDeps& deps() const = 0;
  // Posts a banner (never with a subtitle or sound); never fails.
  virtual void _notify(const std::string& title, const std::string& message,
                       const std::string& kind = "") = 0;
  // Schedules a full render on the main thread; callable from any thread.
  virtual void _request_render() = 0;
  // Forgets the last probe and starts a new one (after a key was saved).
  virtual void refresh_env_now() = 0;
  // A way for a worker to hand a task to the main thread: the task runs there only while the
  // tray lives. Any thread may call it, and may keep it past the tray's end.
  virtual std::function<void(Action task)> main_post() = 0;
  // True once Quit (or SIGTERM) has begun; nothing new is shown after that.
  virtual bool quitting() const = 0;
  // Main thread: renders now (nothing once quitting has begun); _render_all even then.
  virtual void _render_now() = 0;
  virtual void _render_all() = 0;
  // Runs `task` on the main thread while the tray exists; callable from any thread, never
  // blocks and never throws.
  virtual void _post_main(Action task) = 0;
  // Starts one detached transcription child; any thread.
  virtual void _spawn_transcribe(const std::vector<std::string>& paths) = 0;
  // Offers a scratch folder for recovery at the next poll; any thread.
  virtual void _keep_for_recovery(const std::filesystem::path& dir) = 0;
};

// The environment snapshot: both answers are always read together.
struct EnvSnapshot {
  bool has_key = false;
  bool has_ffmpeg = true;
};

// An in-flight user-started check that a wedged worker could leave disabled.
struct CheckInFlight {
  bool checking = false;
  double started_at = 0;  // monotonic seconds
  bool wedged_notified = false;
};

// True, and the check released, when it has been in flight longer than `timeout_s`.
bool release_if_wedged(CheckInFlight& check, double now, double timeout_s);

class PelloranTray final : public TrayContext {
 public:
  PelloranTray(Shell& shell, TrayDeps deps);
  ~PelloranTray() override;
  PelloranTray(const PelloranTray&) = delete;
  PelloranTray& operator=(const PelloranTray&) = delete;

  // TrayContext
  Shell& shell() override { return shell_; }
  const TrayDeps& deps() const override { return deps_; }
  void _notify(const std::string& title, const std::string& message,
               const std::string& kind = "") override;
  void _request_render() override;
  void refresh_env_now() override;
  std::function<void(Action task)> main_post() override;
  bool quitting() const override { return quitting_; }
  void _render_now() override;
  void _render_all() override;
  void _post_main(Action task) override;
  void _spawn_transcribe(const std::vector<std::string>& paths) override;
  void _keep_for_recovery(const std::filesystem::path& dir) override;

  // The 3-second poll (main thread; never throws).
  void _poll();
  void _render(const std::vector<status::TranscribeJob>& jobs);
  void _refresh_env_soon(double now);
  void _watchdog_workers();
  // Menu action of the record item, and of a recording banner's "Stop Recording".
  void toggle_recording();
  void _notification_stop_clicked();
  void _notification_open_log();
  // Quit item and SIGTERM: saves what is recording (blocking), then ends the event loop with
  // status 0. A second call is ignored.
  void _shutdown();

  const MenuItemPtr& menu() const { return root_; }
  std::string rec_state() const;
  TranscribeItems& transcribe_items() { return *transcribe_; }
  KeyItems& key_items() { return *keys_; }
  RecordingControl& recording() { return *recording_; }
  QuitSalvage& salvage() { return *salvage_; }
  SenseItems& sense() { return *sense_; }
  QuickActionItems& quick_action_items() { return *quick_action_; }
  SetupItems& setup_items() { return *setup_; }
  UpdateItems& update_items() { return *updates_; }
  NamingItems& naming_items() { return *naming_; }
  IconAnimation& icon() { return *icon_; }
  FloatButtonItems& float_button() { return *float_; }

 private:
  void build_menu();
  void _render_recording();
  // Whether any job of the last poll is transcribing.
  bool jobs_running() const;
  void _refresh_env_worker_start();
  void _setup_notification_actions();

  Shell& shell_;
  TrayDeps deps_;
  // Posted tasks check this before touching the tray (they run on the main thread, where the
  // tray is also destroyed).
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // Workers post through this; it forgets the shell when the tray goes, so a worker that
  // outlives the tray (a slow key lookup at quit) posts nothing.
  struct MainLink {
    std::mutex mu;
    Shell* shell = nullptr;
    void post(Action task) noexcept;
  };
  std::shared_ptr<MainLink> link_ = std::make_shared<MainLink>();

  EnvSnapshot env_;
  double env_checked_at_ = 0;
  bool env_refreshing_ = false;
  bool has_key_ = false;
  std::vector<status::TranscribeJob> last_jobs_;
  std::optional<std::string> last_status_line_;
  std::optional<bool> last_status_clickable_;

  std::atomic<bool> quitting_{false};
  bool first_transcript_done_ = false;
  std::optional<std::string> corrupt_config_backup_;

  MenuItemPtr root_;
  MenuItemPtr status_item_;
  MenuItemPtr auto_record_item_;
  std::unique_ptr<TranscribeItems> transcribe_;
  std::unique_ptr<KeyItems> keys_;
  std::unique_ptr<RecordingControl> recording_;
  std::unique_ptr<QuitSalvage> salvage_;
  std::unique_ptr<SenseItems> sense_;
  std::unique_ptr<QuickActionItems> quick_action_;
  std::unique_ptr<SetupItems> setup_;
  std::unique_ptr<UpdateItems> updates_;
  std::unique_ptr<NamingItems> naming_;
  std::unique_ptr<IconAnimation> icon_;
  std::unique_ptr<FloatButtonItems> float_;
  bool frames_prewarmed_ = false;
  TimerId poll_timer_ = 0;
};

}  // namespace pelloran::tray
