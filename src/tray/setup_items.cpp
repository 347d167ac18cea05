/*
 * Guides the user through the first run and handles two settings items. render_setup() ticks the
 * checklist and ends the first run once it is complete; poll_first_run() waits for the first key
 * answer, then either marks a user with a key as done or queues the welcome. Both share
 * first_run_done_, which is not reset once true and keeps the checklist hidden. The welcome leads
 * to the key prompt and, after "Set Up Now", to the shortcut offer.
 */
#include "tray/setup_items.h"

#include <exception>
#include <iostream>
#include <utility>

#include "core/config.h"
#include "core/menu/menu_text.h"
#include "core/paths.h"
#include "platform/login_item.h"
#include "support/log.h"
#include "texts/texts.h"
#include "tray/context.h"
#include "tray/key_items.h"

namespace pelloran::tray {

namespace {

constexpr const char* LOGIN_ITEM_LINE = "Launch at Login";
constexpr const char* LOGIN_ITEM_UNAVAILABLE_LINE = "Launch at Login (install app first)";

// Callers have already set their own flag and cannot react to a failure, so nothing may escape;
// whatever is not a std::exception is swallowed without a log line.
void save_first_run_done() noexcept {
  try {
    config::save(config::FIRST_RUN_DONE_KEY, true);
  } catch (const std::exception& e) {
    // Only means that the first run is decided again at the next launch.
    support::log_error("cannot save ", config::FIRST_RUN_DONE_KEY, ": ", e.what());
  } catch (...) {
  }
}

}  // namespace

SetupItems::SetupItems(TrayContext& ctx, KeyItems& keys, MenuItemPtr permission_row, Action try_it)
    : ctx_(ctx), keys_(keys), permission_row_(std::move(permission_row)) {
  // Built by the same function as the later renders, with nothing done yet, so the submenu has a
  // header before the first render.
  setup_menu_ = MenuItem::submenu(menu_text::setup_checklist(false, std::nullopt, false).header);
  key_row_ = MenuItem::item("1. AssemblyAI Key\u2026", [this] { keys_.set_api_key(); });
  try_row_ = MenuItem::item("3. Try It \u2014 Transcribe a File\u2026", std::move(try_it));
  setup_menu_->add(key_row_);
  setup_menu_->add(permission_row_);
  setup_menu_->add(try_row_);
  folder_item_ = MenuItem::item("Set Recording Folder\u2026", [this] { set_recording_folder(); });
  login_item_ = MenuItem::item(LOGIN_ITEM_LINE, [this] { toggle_login_item(); });

  first_run_done_ = config::first_run_done();
  // With the first run already done there is nothing to decide, so poll_first_run() ignores the
  // key answer.
  first_run_check_pending_ = !first_run_done_;
}

void SetupItems::init_login_item_state() {
  const auto& login = ctx_.deps().login_item;
  if (!login) {
    login_item_->set_title(LOGIN_ITEM_UNAVAILABLE_LINE);
    login_item_->set_checked(false);  // still a toggle, greyed: off until the app is installed
    set_item_enabled(*login_item_, false);
    return;
  }
  login_item_->set_checked(login->is_enabled());
}

// The last_setup_ caches start empty, and an empty optional differs from both true and false, so
// the first value of each is written. Later renders write only what changed, since the item
// setters notify the shell even for an equal value.
void SetupItems::render_setup(const SetupInputs& in) {
  if (first_run_done_) {
    if (last_setup_hidden_ != true) {
      set_item_hidden(setup_menu_.get(), true);
      last_setup_hidden_ = true;
    }
    return;
  }
  const menu_text::SetupChecklist list =
      menu_text::setup_checklist(in.has_key, in.perm_state, in.first_transcript_done);
  if (list.complete) {
    // Set before the save, so that even when saving fails the banner comes only once in this run.
    first_run_done_ = true;
    save_first_run_done();
    ctx_.notify("Pelloran is ready", texts::platform_texts().first_run_ready_message);
    set_item_hidden(setup_menu_.get(), true);
    last_setup_hidden_ = true;
    return;
  }
  if (last_setup_hidden_ != false) {
    set_item_hidden(setup_menu_.get(), false);
    last_setup_hidden_ = false;
  }
  if (last_setup_header_ != list.header) {
    setup_menu_->set_title(list.header);
    last_setup_header_ = list.header;
  }
  if (last_setup_key_state_ != list.key_tick) {
    key_row_->set_checked(list.key_tick);
    last_setup_key_state_ = list.key_tick;
  }
  // Row 2's title follows the same permission state in the recording control's render.
  const bool perm_tick = list.permission.tick == 1;
  if (last_setup_perm_ != perm_tick) {
    permission_row_->set_checked(perm_tick);
    last_setup_perm_ = perm_tick;
  }
  if (last_setup_try_state_ != list.try_tick) {
    try_row_->set_checked(list.try_tick);
    last_setup_try_state_ = list.try_tick;
  }
}

void SetupItems::poll_first_run(bool env_checked, bool has_key) {
  // The key answer means nothing until the probe has finished: a has_key that is still false would
  // send a returning user to the welcome.
  if (first_run_check_pending_ && env_checked) {
    first_run_check_pending_ = false;
    resolve_first_run(has_key);
  }
  if (welcome_pending_) {
    // Cleared before the modal alert, so a poll that runs while it is open does not show a second
    // one.
    welcome_pending_ = false;
    show_welcome();
  }
}

void SetupItems::resolve_first_run(bool has_key) {
  if (first_run_done_) return;
  if (has_key) {
    // A returning user, or an install from before the guided first run: nothing to show.
    first_run_done_ = true;
    save_first_run_done();
    return;
  }
  welcome_pending_ = true;
  ctx_.notify("Pelloran is running", texts::platform_texts().welcome_running_message);
}

void SetupItems::show_welcome() {
  if (ctx_.quitting()) return;
  AlertSpec spec;
  spec.title = "Welcome to Pelloran";
  const texts::PlatformTexts& texts = texts::platform_texts();
  std::vector<const char*> lines(texts.welcome_lines.begin(), texts.welcome_lines.end());
  // Without a tray the welcome says how to get one; the floating button stands in meanwhile.
  if (!ctx_.shell().tray_available()) {
    lines.insert(lines.end(), texts.no_tray_welcome_lines.begin(),
                 texts.no_tray_welcome_lines.end());
  }
  spec.message = texts::join_lines(lines);
  spec.buttons = {"Set Up Now", "Later", "Get a Free Key"};
  ctx_.shell().activate();
  const std::size_t answer = ctx_.shell().alert(spec);
  // The answer is an index into the buttons above: 2 opens the sign-up page and still asks for the
  // key, 0 asks for the key and goes on to the shortcut offer, and 1, also returned when the
  // window is closed, does nothing.
  if (answer == 2) {
    ctx_.deps().desktop->open(signup_page_url());
    keys_.ask_api_key();
    return;
  }
  if (answer != 0) return;  // "Later": the checklist stays in the menu
  // The shortcut is offered from the callback, whatever its argument says.
  keys_.ask_api_key([this](bool) { offer_shortcut(); });
}

void SetupItems::offer_shortcut() {
  if (!install_shortcut_ || ctx_.quitting()) return;
  const texts::PlatformTexts& texts = texts::platform_texts();
  AlertSpec spec;
  spec.title = texts.shortcut_alert_title;
  spec.message = texts.shortcut_alert_message;
  spec.buttons = {"Install", "Skip for Now"};
  ctx_.shell().activate();
  if (ctx_.shell().alert(spec) == 0) install_shortcut_();
}

void SetupItems::set_recording_folder() {
  const TrayDeps& deps = ctx_.deps();
  const fs::path current = deps.recordings_dir();
  OpenPanelSpec spec;
  spec.message = "Recordings are saved to: " + current.string();
  spec.choose_files = false;
  spec.choose_directories = true;
  spec.multiple = false;
  spec.can_create_directories = true;
  ctx_.shell().activate();
  const std::vector<std::string> chosen = ctx_.shell().open_panel(spec);
  if (chosen.empty()) return;
  try {
    // Only the first path counts, as the panel allows a single choice. The banner below is reached
    // only after a successful save.
    config::save(config::RECORDING_DIR_KEY, chosen.front());
  } catch (const std::exception& e) {
    support::log_error("cannot save the recordings folder: ", e.what());
    return;
  }
  ctx_.notify("Pelloran", "Recordings will be saved to " + chosen.front());
}

void SetupItems::toggle_login_item() {
  const auto& login = ctx_.deps().login_item;
  if (!login) {
    ctx_.notify(LOGIN_ITEM_LINE, texts::platform_texts().login_item_needs_install);
    return;
  }
  // The wish is the opposite of the mark, and the mark moves only after set_enabled() reports ok.
  // With the mark off, want is true; on a failure the mark stays off and a notice says why.
  const bool want = !login_item_->checked();
  platform::LoginItemOutcome outcome;
  try {
    outcome = login->set_enabled(want);
  } catch (const std::exception& e) {
    ctx_.notify("Launch at Login failed", e.what());
    return;
  }
  if (!outcome.ok) {
    const menu_text::Notice n = menu_text::login_item_failure(want, outcome.error_output);
    ctx_.notify(n.title, n.message);
    return;
  }
  login_item_->set_checked(want);
}

}  // namespace pelloran::tray
