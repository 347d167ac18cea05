#pragma once
// The Claude Code CLI as the naming chain calls it: where the CLI is, how one run of it is set
// up (its own empty folder, no transcription key, a session of its own), the arguments of a
// naming call, and the readers of what it prints (the naming reply, `claude mcp list`).

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/naming/recording_name.h"
#include "support/process.h"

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

// The CLI: the "claude_cli" setting ("~" expanded) when it names a regular file, else `claude`
// on the search path, else the first of `known` ("~" expanded) that is a regular file, else
// nullopt. Starts nothing.
std::optional<std::string> claude_bin(
    std::span<const std::string_view> known = KNOWN_CLAUDE_LOCATIONS);
// The CLI's working folder, created (0700) if missing. Never fails; the path even then.
std::filesystem::path claude_workdir() noexcept;

// A run of the CLI `bin` with `args` in its own empty folder, without the transcription key in
// its environment, in a session of its own so a time-out also ends the connectors it started.
// Throws SpawnError when there is no working folder.
support::ProcessSpec claude_process_spec(const std::string& bin, std::vector<std::string> args,
                                         double timeout_s);

// The arguments of one naming call (after the program): print mode, model, JSON output, the
// calendar tool and ToolSearch pre-approved, ToolSearch the only built-in tool, and every
// other tool refused without asking.
std::vector<std::string> naming_arguments(const std::string& model,
                                          const std::string& calendar_tool);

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

// Whether the `M365_SERVER` line of `claude mcp list` output says connected (a tick, or the
// word "connected" that is not "disconnected" or "not connected"). No line: false.
bool parse_mcp_list(std::string_view output, std::string_view server = M365_SERVER);

}  // namespace pelloran::naming
