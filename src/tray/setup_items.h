#pragma once
// Getting started and the settings that are not about naming: the welcome on the first run,
// the setup checklist at the top of the menu (it ticks itself as the key, the first recording
// and the first transcript arrive, and leaves for good once the key and a transcript are
// there), the recordings-folder chooser and Launch at Login. Main thread only; the key store
// and the environment probe stay on the workers of KeyItems and the tray.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tray/shell.h"

namespace pelloran::tray {

class TrayContext;
class KeyItems;

// What the checklist shows, as the tray knows it at this render.
struct SetupInputs {
  bool has_key = false;                // the key answer of the last status render
  bool first_transcript_done = false;  // a finished transcription job has been seen
  std::optional<bool> perm_state;      // the last recording start: true ok, false denied
};

class SetupItems {
 public:
  // `permission_row` is row 2 (its title and action belong to the recording control; its tick
  // is set here); `try_it` is row 3's action, the file picker.
  SetupItems(TrayContext& ctx, KeyItems& keys, MenuItemPtr permission_row, Action try_it);

  MenuItemPtr setup_menu() const { return setup_menu_; }
  MenuItemPtr folder_item() const { return folder_item_; }
  MenuItemPtr login_item() const { return login_item_; }

  // Starts the file-manager action's installation (on a worker, with its own banners). Until
  // one is given, the welcome does not offer the shortcut.
  void set_shortcut_installer(std::function<void()> install) {
    install_shortcut_ = std::move(install);
  }

  // Construction: the Launch at Login item's title, greying and check mark.
  void init_login_item_state();
  // Every poll and once at construction: the checklist, written only where it changed. Finishes
  // the first run (saved, one banner, the checklist hidden) once the key and a transcript are in.
  void render_setup(const SetupInputs& in);
  // Every poll, after the renders: once the first probe has finished (`env_checked`), decides
  // the first run from its key answer, and shows the welcome when that asks for it.
  void poll_first_run(bool env_checked, bool has_key);
  void resolve_first_run(bool has_key);
  void show_welcome();

  // Menu actions.
  void set_recording_folder();
  void toggle_login_item();

  bool first_run_done() const { return first_run_done_; }

 private:
  void offer_shortcut();

  TrayContext& ctx_;
  KeyItems& keys_;
  std::function<void()> install_shortcut_;
  MenuItemPtr setup_menu_;
  MenuItemPtr key_row_;
  MenuItemPtr permission_row_;
  MenuItemPtr try_row_;
  MenuItemPtr folder_item_;
  MenuItemPtr login_item_;

  bool first_run_done_ = false;
  bool first_run_check_pending_ = true;
  bool welcome_pending_ = false;
  std::optional<bool> last_setup_hidden_;
  std::optional<std::string> last_setup_header_;
  std::optional<bool> last_setup_key_state_;
  std::optional<bool> last_setup_perm_;
  std::optional<bool> last_setup_try_state_;
};

}  // namespace pelloran::tray
