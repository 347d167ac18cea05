#pragma once
// Smart names: the chain that names a recording while it runs. First the Microsoft 365 path
// (after the user's opt-in only), which runs the Claude Code CLI headless and asks it to find
// the current meeting in the user's Outlook calendar; then the user's own calendar; otherwise
// nothing, and the caller uses fallback_name(). Also the connector probe behind "Check Naming
// Setup…" and the naming health shown in the menu.
//
// Every step logs one line to the naming log. A meeting subject reaches the log only as its
// redact() fingerprint; the slug made from it is written in clear.

#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/menu/menu_text.h"
#include "core/naming/claude_cli.h"
#include "core/naming/recording_name.h"
#include "support/clock.h"
#include "support/process.h"
#include "texts/texts.h"

namespace pelloran::naming {

// Calendar authorization texts.
inline constexpr std::string_view CALENDAR_AUTHORIZED = "authorized";
inline constexpr std::string_view CALENDAR_NOT_DETERMINED = "not_determined";
inline constexpr std::string_view CALENDAR_DENIED = "denied";
inline constexpr std::string_view CALENDAR_RESTRICTED = "restricted";
inline constexpr std::string_view CALENDAR_UNAVAILABLE = "unavailable";

// The user's own calendar, as the naming chain and the naming health see it.
struct CalendarSource {
  // The title of the event covering `when_s` (seconds since the epoch), or nullopt when none
  // does. May block (an access prompt); runs on the naming worker only. Unset: no calendar.
  std::function<std::optional<std::string>(double when_s)> title_at;
  // The authorization text (CALENDAR_*). Must never block. Unset: "unavailable".
  std::function<std::string()> status;
};

// What the chain and the probe reach outside themselves. Every member has the real default.
struct NamingDeps {
  // Runs the CLI. Null: the system runner.
  support::ProcessRunner* runner = nullptr;
  CalendarSource calendar;
  // The labels meeting sense produces for a trigger (its closed vocabulary). A trigger that is
  // not one of them is withheld; empty: every trigger is withheld.
  std::vector<std::string> app_labels;
  // Finds the CLI. Unset: claude_bin().
  std::function<std::optional<std::string>()> find_claude;
  // Time of the log lines, and "now" for the chain without a moment.
  support::WallClock clock = support::wall_now;
  double naming_timeout_s = NAMING_TIMEOUT_S;
  double probe_timeout_s = PROBE_TIMEOUT_S;
};

// The opt-in is on and the CLI is found. Starts nothing.
bool claude_naming_ready(const NamingDeps& deps = {});

// The trigger when it is one of `labels` exactly, else nullopt: only labels meeting sense
// itself makes may leave the computer or reach a log, never calendar text.
std::optional<std::string> safe_trigger(const std::optional<std::string>& trigger,
                                        std::span<const std::string> labels);

// The prompt that asks the CLI for the meeting at `moment` (local time): the time with its
// weekday and UTC offset, the context line only with a (filtered) trigger, the project tags.
std::string naming_prompt(const std::vector<std::string>& tags, const std::tm& moment,
                          const std::optional<std::string>& trigger);
// The offset of `moment` as "UTC+01:00"; "local time" when it cannot be determined.
std::string utc_offset_text(const std::tm& moment);

// The Microsoft 365 source: nullopt (with one log line saying why) unless the opt-in is on,
// the CLI runs within the limit, exits 0 and replies with a usable title.
std::optional<RecordingName> m365_name(const std::tm& moment,
                                       const std::optional<std::string>& safe_trigger,
                                       const NamingDeps& deps = {},
                                       const texts::PlatformTexts& texts = texts::platform_texts());
// The calendar source: the event covering `moment`, its project tag matched against the
// "projects" setting and its title made PascalCase; nullopt when there is none.
std::optional<RecordingName> calendar_name(const std::tm& moment, const NamingDeps& deps = {});

// The chain: logs its start, tries Microsoft 365 then the calendar, lets a sticky
// "last_project" replace the project, logs the result. nullopt: use fallback_name(). Blocks for
// up to about NAMING_TIMEOUT_S. Never throws.
std::optional<RecordingName> ai_name(const std::tm& moment,
                                     const std::optional<std::string>& trigger,
                                     const NamingDeps& deps = {}) noexcept;
// The same at the deps' clock's now.
std::optional<RecordingName> ai_name(const std::optional<std::string>& trigger,
                                     const NamingDeps& deps = {}) noexcept;

// The connector probe: nullopt when the opt-in is off or there is no CLI (nothing started);
// false when `claude mcp list` cannot be started or outlives its limit; else its verdict.
// Contacts every connector the CLI has: run it only on the user's click.
std::optional<bool> calendar_access_ok(const NamingDeps& deps = {});

// Where recording names can come from, from local signals only (never a child process):
// `connected` as the probe found it, or, when not given, claude_naming_ready(); and the
// calendar's authorization status.
menu_text::NamingHealth naming_health(std::optional<bool> connected = std::nullopt,
                                      const NamingDeps& deps = {},
                                      const texts::PlatformTexts& texts = texts::platform_texts());

}  // namespace pelloran::naming
