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
#include "core/naming/recording_name.h"
#include "support/clock.h"
#include "support/process.h"
#include "texts/texts.h"

namespace pelloran::naming {

// Limit of one naming call of the CLI.
inline constexpr double NAMING_TIMEOUT_S = 120;
// Limit of the connector probe (`claude mcp list`), which contacts every configured connector.
inline constexpr double PROBE_TIMEOUT_S = 60;
// Folder in the per-user folder that the CLI runs in. It is empty and used for nothing else,
// so the CLI's project discovery has nothing to walk through.
inline constexpr const char* CLAUDE_WORKDIR_NAME = "claude-work";
// Where the CLI is looked for after the setting and the search path ("~" is the home folder).
inline constexpr std::string_view KNOWN_CLAUDE_LOCATIONS[] = {
    "/opt/homebrew/bin/claude", "/usr/local/bin/claude", "~/.local/bin/claude"};

// How `claude mcp list` names the Microsoft 365 connector of a claude.ai account, and that
// connector's calendar search tool as the CLI names connector tools. Both can be overridden
// in config.json (keys below) should the service rename them.
inline constexpr const char* M365_SERVER = "claude.ai Microsoft 365";
inline constexpr const char* M365_CALENDAR_TOOL =
    "mcp__claude_ai_Microsoft_365__outlook_calendar_search";
inline constexpr const char* M365_SERVER_KEY = "m365_server";
inline constexpr const char* M365_CALENDAR_TOOL_KEY = "m365_calendar_tool";
// The built-in tool that lets the model load the connector tool's schema on demand.
inline constexpr const char* TOOL_SEARCH = "ToolSearch";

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

// The CLI: the "claude_cli" setting ("~" expanded) when it names a regular file, else `claude`
// on the search path, else the first of `known` ("~" expanded) that is a regular file, else
// nullopt. Starts nothing.
std::optional<std::string> claude_bin(
    std::span<const std::string_view> known = KNOWN_CLAUDE_LOCATIONS);
// The CLI's working folder, created (0700) if missing. Never fails; the path even then.
std::filesystem::path claude_workdir() noexcept;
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

// The name in a model reply: the JSON object between the first "{" and the last "}", its
// "title" sanitised to MAX_TITLE_CHARS (empty: nullopt), its "project" to MAX_PROJECT_CHARS;
// ai true. nullopt when there is no object.
std::optional<RecordingName> parse_ai_reply(std::string_view reply);
// A key of that object as text; nullopt when there is no object, or the value is missing,
// null, false, zero, empty, or a list or an object.
std::optional<std::string> reply_field(std::string_view reply, std::string_view key);
std::optional<std::string> raw_meeting_title(std::string_view reply);

// What one naming call of the CLI printed, read. The parser of the CLI's standard output.
struct ClaudeReply {
  enum class Kind {
    unparseable,     // not a JSON object
    error_envelope,  // "is_error" was true
    answered,        // a reply to read (possibly without a name)
  };
  Kind kind = Kind::unparseable;
  std::optional<RecordingName> name;
  std::optional<std::string> meeting_title;  // the raw calendar title: log it redacted only
  std::optional<std::string> meeting_start;
};
// Standard output of `claude -p --output-format json` (empty reads as "{}"). Never throws.
ClaudeReply read_claude_output(std::string_view out);
// The naming-log line for an answered reply: the name with the redacted event title and its
// start, or that no event qualified.
std::string m365_outcome_line(const ClaudeReply& reply);
// True for a start time as a model writes one ("14:00", "2:30 PM", "2026-03-14T14:00:00+01:00"):
// text that cannot spell a meeting subject out.
bool looks_like_time(std::string_view text);
// `start` as the log may keep it: "?" when absent, the text when it looks like a time, its
// redact() fingerprint otherwise.
std::string loggable_start(const std::optional<std::string>& start);

// The arguments of one naming call (after the program): print mode, model, JSON output, the
// calendar tool and ToolSearch pre-approved, ToolSearch the only built-in tool, and every
// other tool refused without asking.
std::vector<std::string> naming_arguments(const std::string& model,
                                          const std::string& calendar_tool);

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

// Whether the `M365_SERVER` line of `claude mcp list` output says connected (a tick, or the
// word "connected" that is not "disconnected" or "not connected"). No line: false.
bool parse_mcp_list(std::string_view output, std::string_view server = M365_SERVER);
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
