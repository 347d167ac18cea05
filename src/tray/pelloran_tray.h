#pragma once
// PelloranTray: the menu-bar application's composition root.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/transcribe/job_status.h"
#include "tray/context.h"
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

// The environment snapshot: both answers are always read together.
struct EnvSnapshot {
  bool has_key = false;
  bool has_ffmpeg = true;
};

class PelloranTray final : public TrayContext {
 public:
  PelloranTray(Shell& shell, TrayDeps deps);
  ~PelloranTray() override;
  PelloranTray(const PelloranTray&) = delete;
  PelloranTray& operator=(const PelloranTray&) = delete;

  // TrayContext
  Shell& shell() override { return shell_; }
  const TrayDeps& deps() const override { return deps_; }
  void notify(const std::string& title, const std::string& message,
              const std::string& kind = "") override;
  void request_render() override;
  void refresh_env_now() override;
  std::function<void(Action task)> main_poster() override;
  bool quitting() const override { return quitting_; }
  void render_now() override;
  void render_all() override;
  void post_main(Action task) override;
  void start_worker(std::function<void()> work) override { deps_.start_worker(std::move(work)); }
  void spawn_transcribe(const std::vector<std::string>& paths) override;
  void keep_for_recovery(const std::filesystem::path& dir) override;

  // The 3-second poll (main thread; never throws).
  void poll_tick();
  void render_jobs(const std::vector<job_status::TranscribeJob>& jobs);
  void refresh_env_soon(double now);
  void watchdog_workers();
  // Menu action of the record item, and of a recording banner's "Stop Recording".
  void toggle_recording();
  void notification_stop_clicked();
  void notification_open_log();
  // Quit item and SIGTERM: saves what is recording (blocking), then ends the event loop with
  // status 0. A second call is ignored.
  void shutdown();

  const MenuItemPtr& menu() const { return root_; }
  RecState rec_state() const;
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
  void render_recording();
  // Whether any job of the last poll is transcribing.
  bool jobs_running() const;
  void tell_dead_writers();
  void refresh_env_worker_start();
  void setup_notification_actions();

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
  std::vector<job_status::TranscribeJob> last_jobs_;
  // Jobs this tray found with their writer gone and has told of (see tell_dead_writers).
  std::set<std::string> told_dead_writers_;
  double started_wall_ = 0;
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
