#pragma once
// The naming settings items: the Microsoft 365 opt-in toggle with its consent alert, "Check
// Naming Setup…" with the connector probe on a worker, and the naming warning at the top of
// the menu, drawn from the naming health the tray keeps for them.
//
// The health is computed from local signals only (the calendar's status, the opt-in, whether
// the `claude` command exists): at construction, after the toggle and after a check. Only
// the check item's worker starts the CLI (`claude mcp list`), and only on the user's click.
//
// Threads: the items, the toggle and the renders belong to the main thread. The check worker
// writes the health and the in-flight flag in a state record it shares with the controller
// under one mutex, so a worker that outlives the tray writes into memory that still exists.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/menu/menu_text.h"
#include "core/naming/naming_chain.h"
#include "tray/shell.h"

namespace pelloran::tray {

class TrayContext;

inline constexpr const char* M365_CONSENT_TITLE =
    "Send meeting lookups to Anthropic and Microsoft?";
inline constexpr const char* M365_CONSENT_TURN_ON = "Turn On";
// The health line's explanation (where the platform has one) and its buttons.
inline constexpr const char* CALENDAR_HELP_TITLE = "Name recordings after your meetings";
inline constexpr const char* OPEN_CALENDAR_BUTTON = "Open Calendar";
inline constexpr const char* OPEN_SETTINGS_FILE_BUTTON = "Open Settings File";
inline constexpr const char* M365_CONSENT_CANCEL = "Cancel";
inline constexpr const char* M365_ENABLED_NOTE =
    "Recordings will be named from your Microsoft 365 calendar. Settings \u25b8 Check Naming "
    "Setup\u2026 confirms the connector is signed in.";
inline constexpr const char* NAMING_CHECK_FAILED_TITLE = "Naming setup \u2014 check didn't finish";
// The failure text of a check that did not finish is cut to this many characters.
inline constexpr std::size_t NAMING_CHECK_FAILURE_CHARS = 180;

// A naming health and whether it was read before the calendar's status was known.
struct HealthReading {
  menu_text::NamingHealth health{std::string(menu_text::HEALTH_OK), ""};
  // The calendar still said "not_determined". Where the status comes from a worker (the
  // desktop calendars), that is "not known yet": the health is read again at the next poll.
  bool pending = false;
};

// The naming health with `connected` as the probe found it (nullopt: the opt-in and the
// CLI's presence stand in for it). From local signals only; never starts a child process.
// ("ok", "") when it fails, which shows no warning.
HealthReading read_naming_health(const naming::NamingDeps& deps,
                                 std::optional<bool> connected = std::nullopt) noexcept;

// "{kind}: {message}" of a failure, the kind being the error's type without its namespaces
// ("runtime_error: …"); cut to `limit` characters.
std::string failure_text(const std::exception_ptr& error,
                         std::size_t limit = NAMING_CHECK_FAILURE_CHARS) noexcept;

// The command that a click on the calendar warning runs: the first of the platform's calendar
// apps whose program is on PATH, split into words; empty when none is.
std::vector<std::string> calendar_app_command();

class NamingItems {
 public:
  explicit NamingItems(TrayContext& ctx);
  NamingItems(const NamingItems&) = delete;
  NamingItems& operator=(const NamingItems&) = delete;

  // Row 4: hidden until there is something to warn about.
  MenuItemPtr warn_item() const { return warn_item_; }
  // Settings: the opt-in toggle and "Check Naming Setup…".
  MenuItemPtr m365_item() const { return m365_item_; }
  MenuItemPtr check_item() const { return check_item_; }

  // Menu action: turns the opt-in on (after the consent alert) or off.
  void toggle_m365_naming();
  // Menu action: probes the connector on a worker; nothing while a check is in flight.
  void check_naming_setup();
  // Main thread, every render: the check item's title and whether it can be clicked.
  void render_naming_check();
  // Main thread, every recording render: the warning's line, visibility and click.
  void render_naming_warning();
  // Action of the warning when it is about the calendar: starts the user's calendar app
  // (detached), else opens the settings folder.
  void open_calendar_privacy();
  void open_settings_file();
  // Main thread, every poll: the local health again while the calendar's status was not
  // known when it was last read.
  void poll_health();
  // Main thread, every poll: releases a check in flight for longer than the watchdog allows
  // and restores its item, without a notification. True when it did.
  bool check_wedged(double now);

  // The cached health and the in-flight flag, as the renders read them.
  menu_text::NamingHealth naming_health() const;
  bool checking() const;

  // What a check worker and the controller share.
  struct State;

 private:
  // The local health, stored (keeping `connected` as the last check found it).
  void refresh_local_health();

  TrayContext& ctx_;
  std::shared_ptr<State> state_;

  // Main thread only.
  MenuItemPtr warn_item_;
  MenuItemPtr m365_item_;
  MenuItemPtr check_item_;
  std::optional<std::optional<std::string>> last_warn_line_;
  std::optional<bool> last_warn_clickable_;
  std::optional<std::string> last_naming_check_line_;
  std::optional<bool> last_naming_check_enabled_;
};

}  // namespace pelloran::tray
