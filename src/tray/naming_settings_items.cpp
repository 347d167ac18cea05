/*
 * Runs the Microsoft 365 opt-in, the naming check and the naming warning from one cached health
 * reading. Local reads on the main thread and the check's worker both store into the shared State
 * under its mutex, and the renders draw from what is stored there. A check marks itself in flight,
 * probes on a worker, stores the reading, clears the mark, posts a banner and then asks the main
 * thread to render. check_wedged frees the menu item when that takes too long, and check_serial
 * keeps the late worker from ending a newer check.
 */
#include "tray/naming_settings_items.h"

#include <cxxabi.h>

#include <cstdlib>
#include <iostream>
#include <typeinfo>
#include <utility>

#include "core/config.h"
#include "core/notify.h"
#include "core/paths.h"
#include "support/log.h"
#include "support/process.h"
#include "support/unicode.h"
#include "texts/texts.h"
#include "tray/context.h"

namespace pelloran::tray {

// Once a worker holds this record, its fields are touched only with mu held. Slow work such as
// reading the health or probing stays outside the lock, because the renders on the main thread
// take it too.
struct NamingItems::State {
  std::mutex mu;
  HealthReading reading;
  // The connector as the last check found it (true only when it said connected); nullopt
  // after the toggle and at start, when the opt-in and the CLI's presence stand in for it.
  std::optional<bool> connected;
  // Counts the stores of `reading`, so a slow local read never overwrites a newer probe's.
  std::uint64_t reading_serial = 0;
  CheckInFlight check;
  // Tells a late worker from the check in flight now, which only its own worker ends.
  std::uint64_t check_serial = 0;
};

namespace {

// The health as naming_health gives it, and whether the calendar still said
// "not_determined". Throws what naming_health throws.
HealthReading compute_health(const naming::NamingDeps& deps, std::optional<bool> connected) {
  // Wraps the calendar status in a copy of the deps, so that pending reflects the very answer
  // naming_health worked with; a separate call could give a different one. If naming_health never
  // asks for the status, seen stays empty and pending is false.
  naming::NamingDeps seen_deps = deps;
  auto seen = std::make_shared<std::string>();
  seen_deps.calendar.status = [status = deps.calendar.status, seen] {
    *seen = status ? status() : std::string(naming::CALENDAR_UNAVAILABLE);
    return *seen;
  };
  HealthReading reading;
  reading.health = naming::naming_health(connected, seen_deps);
  reading.pending = *seen == naming::CALENDAR_NOT_DETERMINED;
  return reading;
}

using NotifyFn = std::function<void(const std::string&, const std::string&, const std::string&)>;

// The check's worker calls this before it posts its render, so a banner that fails is dropped here
// and the render still follows.
void post_banner(const NotifyFn& notify, const menu_text::Notice& notice) noexcept {
  try {
    if (notify) {
      notify(notice.title, notice.message, "");
    } else {
      notify::notify(notice.title, notice.message);
    }
  } catch (...) {
  }
}

}  // namespace

HealthReading read_naming_health(const naming::NamingDeps& deps,
                                 std::optional<bool> connected) noexcept {
  try {
    return compute_health(deps, connected);
  } catch (...) {
    // The default reading is "ok" and not pending, so poll_health does not repeat a read that
    // failed.
    return HealthReading{};
  }
}

// The error must hold an exception. A std::runtime_error with the message "timed out" gives
// "runtime_error: timed out". The outer try catches what is not a std::exception, as well as a
// failure while the text is being built; both give "unknown error".
std::string failure_text(const std::exception_ptr& error, std::size_t limit) noexcept {
  try {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      std::string kind = typeid(e).name();
      int status = 0;
      if (char* plain = abi::__cxa_demangle(kind.c_str(), nullptr, nullptr, &status)) {
        if (status == 0) kind = plain;
        // The demangler returns a buffer from malloc, which the caller has to free. If it returns
        // null, the mangled name stays in use.
        std::free(plain);
      }
      if (const auto colons = kind.rfind("::"); colons != std::string::npos) {
        kind.erase(0, colons + 2);
      }
      return support::truncate_codepoints(kind + ": " + e.what(), limit);
    }
  } catch (...) {
  }
  return "unknown error";
}

std::vector<std::string> calendar_app_command() {
  return support::first_available_command(texts::platform_texts().calendar_settings_commands);
}

NamingItems::NamingItems(TrayContext& ctx) : ctx_(ctx), state_(std::make_shared<State>()) {
  const bool enabled = config::claude_naming_enabled();
  warn_item_ = MenuItem::item("Naming");
  m365_item_ =
      MenuItem::item(menu_text::m365_naming_line(enabled), [this] { toggle_m365_naming(); });
  m365_item_->set_checked(enabled);
  check_item_ =
      MenuItem::item(menu_text::naming_check_line(false), [this] { check_naming_setup(); });
  // Needs no lock, since no worker has been given the state yet.
  state_->reading = read_naming_health(ctx_.deps().naming);
}

menu_text::NamingHealth NamingItems::naming_health() const {
  std::lock_guard lock(state_->mu);
  return state_->reading.health;
}

bool NamingItems::checking() const {
  std::lock_guard lock(state_->mu);
  return state_->check.checking;
}

void NamingItems::refresh_local_health() {
  std::optional<bool> connected;
  std::uint64_t serial = 0;
  {
    std::lock_guard lock(state_->mu);
    connected = state_->connected;
    serial = state_->reading_serial;
  }
  HealthReading reading = read_naming_health(ctx_.deps().naming, connected);
  std::lock_guard lock(state_->mu);
  // Example: the read began at serial 4 and a check's worker stored its reading meanwhile, making
  // it 5. The local reading is then dropped, because it was computed from an older value of
  // connected.
  if (state_->reading_serial != serial) return;
  state_->reading = std::move(reading);
  ++state_->reading_serial;
}

void NamingItems::toggle_m365_naming() {
  // The check mark, not the saved setting, holds the current state, so it is changed only after
  // consent has been given.
  const bool wanted = !m365_item_->checked();
  if (wanted) {
    try {
      ctx_.shell().activate();
    } catch (...) {
    }
    const auto& texts = texts::platform_texts();
    const AlertSpec consent{M365_CONSENT_TITLE,
                            texts::join_lines(texts.m365_consent_paragraphs, "\n\n"),
                            {M365_CONSENT_TURN_ON, M365_CONSENT_CANCEL}};
    // Position 0 is the turn-on button. Any other answer leaves the item, the setting and the
    // health as they were. Turning the opt-in off asks nothing.
    if (ctx_.shell().alert(consent) != 0) return;
  }
  m365_item_->set_checked(wanted);
  m365_item_->set_title(menu_text::m365_naming_line(wanted));
  try {
    config::save(config::CLAUDE_NAMING_KEY, wanted);
  } catch (const std::exception& e) {
    // The check mark stands for this session; the setting decides at the next launch.
    support::log_error("saving the Microsoft 365 naming setting failed: ", e.what());
  } catch (...) {
  }
  {
    std::lock_guard lock(state_->mu);
    // With the last probe's answer gone, the refresh below passes nullopt, and the opt-in and the
    // CLI's presence count again.
    state_->connected.reset();
    ++state_->reading_serial;
  }
  refresh_local_health();
  ctx_.notify("Pelloran", wanted ? M365_ENABLED_NOTE : texts::platform_texts().m365_disabled_note);
  ctx_.request_render();
}

void NamingItems::check_naming_setup() {
  const TrayDeps& deps = ctx_.deps();
  std::uint64_t serial = 0;
  {
    std::lock_guard lock(state_->mu);
    // Tested and set under one lock, so a second click cannot start a second worker. The start
    // time stored with the flag is what check_wedged measures from.
    if (state_->check.checking) return;
    state_->check = CheckInFlight{true, deps.clocks.monotonic(), false};
    serial = ++state_->check_serial;
  }
  render_naming_check();

  // The worker holds copies only: it may outlive the tray (a probe takes up to a minute).
  auto work = [state = state_, naming = deps.naming, notify = deps.notify,
               post = ctx_.main_poster(), ctx = &ctx_, serial] {
    menu_text::Notice notice;
    try {
      const std::optional<bool> answer = naming::calendar_access_ok(naming);
      // No answer from the probe counts as not connected for the health, while the report gets the
      // raw answer and can tell the two apart.
      const bool connected = answer.value_or(false);
      HealthReading reading = compute_health(naming, connected);
      notice =
          menu_text::naming_setup_report(answer, reading.health, config::claude_naming_enabled());
      // Held to the end of the try block, then taken again below for the flag. The two scopes must
      // stay separate, because std::mutex cannot be locked twice by one thread. The reading is
      // stored before the flag clears, so whoever sees the check finished also sees its result.
      std::lock_guard lock(state->mu);
      state->reading = std::move(reading);
      state->connected = connected;
      ++state->reading_serial;
    } catch (...) {
      notice = {NAMING_CHECK_FAILED_TITLE, failure_text(std::current_exception())};
    }
    {
      std::lock_guard lock(state->mu);
      // Example: check 1 is released by the watchdog and a click starts check 2. When worker 1
      // ends at last, 1 differs from 2 and the flag stays set for worker 2.
      if (state->check_serial == serial) state->check.checking = false;
    }
    post_banner(notify, notice);
    // The worker only carries the ctx pointer; it is followed in the posted task, on the main
    // thread where the menu items belong.
    post([ctx] { ctx->render_now(); });
  };
  try {
    ctx_.start_worker(std::move(work));
  } catch (const std::exception& e) {
    support::log_error("cannot start the naming check: ", e.what());
    {
      std::lock_guard lock(state_->mu);
      // With no worker running, nothing else would clear the flag before the watchdog does, and
      // the item would stay disabled until then.
      state_->check.checking = false;
    }
    render_naming_check();
  }
}

void NamingItems::render_naming_check() {
  const bool in_flight = checking();
  const std::string line = menu_text::naming_check_line(in_flight);
  // Empty until the first render, and an empty optional differs from any string, so the first call
  // always sets the title. The enabled state below works the same way.
  if (last_naming_check_line_ != line) {
    check_item_->set_title(line);
    last_naming_check_line_ = line;
  }
  if (last_naming_check_enabled_ != !in_flight) {
    set_item_enabled(*check_item_, !in_flight);
    last_naming_check_enabled_ = !in_flight;
  }
}

void NamingItems::render_naming_warning() {
  const menu_text::NamingHealth health = naming_health();
  const std::optional<std::string> line = menu_text::naming_warn_line(health);
  if (last_warn_line_ != line) {
    // Without a line the row is only hidden and keeps its old title, which is replaced when a line
    // returns.
    if (line) warn_item_->set_title(*line);
    set_item_hidden(warn_item_.get(), !line);
    last_warn_line_ = line;
  }
  const bool clickable = menu_text::naming_warn_clickable(health);
  if (last_warn_clickable_ != clickable) {
    if (clickable) {
      warn_item_->set_action([this] { open_calendar_privacy(); });
    } else {
      warn_item_->set_action(nullptr);
    }
    last_warn_clickable_ = clickable;
  }
}

void NamingItems::open_calendar_privacy() {
  const TrayDeps& deps = ctx_.deps();
  // Where the way to a calendar is not one settings pane, the click first says what the ways
  // are, and opens what the user picks.
  const auto& help = texts::platform_texts().calendar_help_lines;
  if (!help.empty()) {
    const bool has_app = !calendar_app_command().empty();
    AlertSpec spec{CALENDAR_HELP_TITLE, texts::join_lines(help), {}};
    if (has_app) spec.buttons.emplace_back(OPEN_CALENDAR_BUTTON);
    spec.buttons.emplace_back(OPEN_SETTINGS_FILE_BUTTON);
    spec.buttons.emplace_back("Close");
    ctx_.shell().activate();
    std::size_t answer = ctx_.shell().alert(spec);
    if (!has_app) ++answer;  // the same answers whether or not a calendar app is offered
    if (answer == 1) open_settings_file();
    // With a calendar app the buttons are 0 calendar, 1 settings file, 2 close. Without one they
    // are 0 settings file and 1 close, which the increment turns into 1 and 2. Only 0 goes on to
    // start the app.
    if (answer != 0) return;
  }
  // Also reached directly when the platform has no help lines, so the command may be empty; the
  // settings folder is opened then.
  try {
    const std::vector<std::string> command = calendar_app_command();
    if (!command.empty()) {
      support::ProcessSpec spec;
      spec.argv = command;
      // The app runs in its own session with its output uncollected, since nothing here waits for
      // it.
      spec.new_session = true;
      spec.capture_output = false;
      support::ProcessRunner& runner =
          deps.runner != nullptr ? *deps.runner : support::system_runner();
      (void)runner.spawn_detached(spec);
      return;
    }
  } catch (const std::exception& e) {
    // An app that cannot be started leaves the settings folder as the way to a calendar.
    support::log_error("cannot start the calendar app: ", e.what());
  }
  const std::string folder = config_path().parent_path().string();
  deps.desktop->open(folder);
}

// The settings file in the user's editor; its folder when there is no file yet.
void NamingItems::open_settings_file() {
  const fs::path file = config_path();
  // With an error_code a missing file gives false and no exception, and the folder is opened.
  std::error_code ec;
  ctx_.deps().desktop->open(fs::is_regular_file(file, ec) ? file.string()
                                                          : file.parent_path().string());
}

void NamingItems::poll_health() {
  bool pending = false;
  {
    std::lock_guard lock(state_->mu);
    pending = state_->reading.pending;
  }
  // Called after the lock is released, because the refresh takes it itself. Once a reading comes
  // back not pending, later polls stop here without reading the health again.
  if (pending) refresh_local_health();
}

bool NamingItems::check_wedged(double now) {
  bool released = false;
  {
    std::lock_guard lock(state_->mu);
    released = release_if_wedged(state_->check, now, NAMING_CHECK_TIMEOUT_S);
  }
  // Rendering has to wait until the lock is gone, because render_naming_check locks the same mutex
  // through checking(). The worker is not stopped by the release; it may still finish and post its
  // banner.
  if (released) render_naming_check();
  return released;
}

}  // namespace pelloran::tray
