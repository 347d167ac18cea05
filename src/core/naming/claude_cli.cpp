/*
 * Finds the `claude` program, prepares how it is started and reads what it prints. The path from
 * claude_bin and arguments such as those of naming_arguments go into claude_process_spec; the
 * printed text goes to read_claude_output, which opens an outer JSON envelope and then the object
 * inside its result text. The reply helpers share one route, from the braces in a text to a
 * checked object to single fields. The rest turns a reply into a log line and judges whether a
 * server is listed as connected.
 */
#include "core/naming/claude_cli.h"

#include <csignal>
#include <system_error>
#include <utility>

#include "core/config.h"
#include "core/keystore.h"
#include "core/paths.h"
#include "support/fs.h"
#include "support/json.h"
#include "support/unicode.h"

namespace pelloran::naming {

namespace {

using support::json;

constexpr std::string_view TICK = "\u2714";

bool is_regular_file(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

// A JSON value as the text a name or a log may use: strings as they are, numbers and
// literals in their JSON form; nothing for null, false, zero, empty text, lists and objects
// (a title is never a structure, and a deep one would only cost stack to print).
std::optional<std::string> scalar_text(const json& value) {
  if (!support::json_truthy(value) || value.is_structured()) return std::nullopt;
  return support::json_as_text(value);
}

// The JSON object in a model reply: from the first "{" to the last "}", so code fences and
// stray prose around it do not matter.
std::optional<json> reply_object(std::string_view reply) {
  const std::size_t first = reply.find('{');
  const std::size_t last = reply.rfind('}');
  // Also refuses a text such as "} then {", where the last closing brace stands before the first
  // opening one.
  if (first == std::string_view::npos || last == std::string_view::npos || last < first) {
    return std::nullopt;
  }
  std::optional<json> parsed = support::parse_json(reply.substr(first, last - first + 1));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed;
}

std::optional<std::string> field_of(const json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  return scalar_text(*it);
}

std::optional<RecordingName> name_of(const json& object) {
  std::string title =
      sanitize_component(field_of(object, "title").value_or(std::string()), MAX_TITLE_CHARS);
  // A name needs a title that survives sanitizing; a missing project is kept as empty text, which
  // m365_outcome_line shows as "(no tag)".
  if (title.empty()) return std::nullopt;
  std::string project =
      sanitize_component(field_of(object, "project").value_or(std::string()), MAX_PROJECT_CHARS);
  return RecordingName{std::move(project), std::move(title), true};
}

// ---- a small reader for looks_like_time ----

struct Cursor {
  std::string_view s;
  std::size_t i = 0;

  bool done() const { return i == s.size(); }
  bool eat(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  // Between `min` and `max` decimal digits, as a number.
  std::optional<int> number(std::size_t min, std::size_t max) {
    // Stops after `max` digits: with (2, 2), "305" gives 30 and leaves the 5. Digits stay consumed
    // even when there are too few, so callers must give up on nullopt. No call here asks for more
    // than nine digits, which an int holds.
    std::size_t n = 0;
    int value = 0;
    while (n < max && i < s.size() && s[i] >= '0' && s[i] <= '9') {
      value = value * 10 + (s[i] - '0');
      ++i;
      ++n;
    }
    if (n < min) return std::nullopt;
    return value;
  }
  bool word(std::string_view w) {
    if (s.substr(i, w.size()) != w) return false;
    i += w.size();
    return true;
  }
};

bool read_date(Cursor& c) {
  const auto y = c.number(4, 4);
  if (!y || !c.eat('-')) return false;
  const auto m = c.number(2, 2);
  if (!m || *m < 1 || *m > 12 || !c.eat('-')) return false;
  const auto d = c.number(2, 2);
  return d && *d >= 1 && *d <= 31;
}

// "Z", "UTC", "GMT", optionally followed by an offset, or an offset alone: +01, +0100, +01:00.
bool read_zone(Cursor& c) {
  if (c.eat('Z')) return true;
  const bool named = c.word("UTC") || c.word("GMT");
  if (c.i < c.s.size() && (c.s[c.i] == '+' || c.s[c.i] == '-')) {
    ++c.i;
    // In "+0530" the hour takes 05, no colon follows but a digit does, so the minutes take 30.
    // "+1" ends after the hour, while "+01:" fails because a colon obliges two minute digits.
    const auto h = c.number(1, 2);
    if (!h || *h > 14) return false;
    const bool colon = c.eat(':');
    if (colon || (c.i < c.s.size() && c.s[c.i] >= '0' && c.s[c.i] <= '9')) {
      const auto m = c.number(2, 2);
      if (!m || *m > 59) return false;
    }
    return true;
  }
  return named;
}

}  // namespace

// ---- finding the CLI ----

std::optional<std::string> claude_bin(std::span<const std::string_view> known) {
  const std::string home = home_dir().string();
  const std::string setting = config::claude_cli();
  // A setting that does not name a regular file is passed over, and the search goes on with
  // find_executable and then the known places in their order.
  if (!setting.empty()) {
    std::string path = support::expand_user(setting, home);
    if (is_regular_file(path)) return path;
  }
  if (auto found = support::find_executable("claude")) return found;
  for (const std::string_view place : known) {
    std::string path = support::expand_user(std::string(place), home);
    if (is_regular_file(path)) return path;
  }
  return std::nullopt;
}

std::filesystem::path claude_workdir() noexcept {
  std::filesystem::path dir;
  try {
    // If the config folder cannot be had, `dir` stays empty, and claude_process_spec refuses to
    // build a spec from that.
    dir = ensure_config_dir() / CLAUDE_WORKDIR_NAME;
    std::error_code ec;
    std::filesystem::create_directory(dir, ec);
    support::chmod_quiet(dir, CONFIG_DIR_MODE);
  } catch (...) {
  }
  return dir;
}

support::ProcessSpec claude_process_spec(const std::string& bin, std::vector<std::string> args,
                                         double timeout_s) {
  support::ProcessSpec spec;
  spec.argv.reserve(args.size() + 1);
  spec.argv.push_back(bin);
  for (std::string& arg : args) spec.argv.push_back(std::move(arg));
  for (const char* name : keystore::KEY_VARIABLE_NAMES) spec.env[name] = std::nullopt;
  const std::filesystem::path dir = claude_workdir();
  // Never in the caller's own folder, which the CLI would walk through.
  if (dir.empty()) throw support::SpawnError("no working folder for claude");
  spec.cwd = dir.string();
  spec.timeout_s = timeout_s;
  spec.new_session = true;
  spec.parent_death_signal = SIGTERM;
  return spec;
}

// The json output format gives the envelope that read_claude_output expects. ToolSearch stands in
// both lists: --tools makes it available, --allowedTools approves it, and without the approval
// dontAsk would refuse it.
std::vector<std::string> naming_arguments(const std::string& model,
                                          const std::string& calendar_tool) {
  // --allowedTools only pre-approves; on its own it would leave every other tool within reach
  // of a prompt injected through a meeting subject. --tools leaves ToolSearch as the only
  // built-in tool, and dontAsk refuses whatever was not pre-approved instead of asking.
  return {"-p",
          "--model",
          model,
          "--output-format",
          "json",
          "--allowedTools",
          calendar_tool + "," + TOOL_SEARCH,
          "--tools",
          TOOL_SEARCH,
          "--permission-mode",
          "dontAsk"};
}

// ---- reading replies ----

std::optional<RecordingName> parse_ai_reply(std::string_view reply) {
  const std::optional<json> object = reply_object(reply);
  if (!object) return std::nullopt;
  return name_of(*object);
}

std::optional<std::string> reply_field(std::string_view reply, std::string_view key) {
  const std::optional<json> object = reply_object(reply);
  if (!object) return std::nullopt;
  return field_of(*object, key);
}

std::optional<std::string> raw_meeting_title(std::string_view reply) {
  return reply_field(reply, "meeting_title");
}

ClaudeReply read_claude_output(std::string_view out) {
  // The envelope's "result" is itself text that holds the model's object. For a result of Here:
  // {"title": "Sync"} reply_object cuts out the braces and name_of takes the title. Empty output
  // is read as {}, so it ends as answered without a name; output that is not an object keeps the
  // kind that `reply` starts with.
  ClaudeReply reply;
  const std::string text = support::trim(out);
  const std::optional<json> envelope = support::parse_json(text.empty() ? "{}" : text);
  if (!envelope || !envelope->is_object()) return reply;
  // Checked before the result, so the text of an error is never read as a name.
  const auto flag = envelope->find("is_error");
  if (flag != envelope->end() && support::json_truthy(*flag)) {
    reply.kind = ClaudeReply::Kind::error_envelope;
    return reply;
  }
  reply.kind = ClaudeReply::Kind::answered;
  const std::string result = field_of(*envelope, "result").value_or(std::string());
  if (const std::optional<json> object = reply_object(result)) {
    reply.name = name_of(*object);
    // Filled even when there is no usable name, so the log line can still refer to the event that
    // did not qualify.
    reply.meeting_title = field_of(*object, "meeting_title");
    reply.meeting_start = field_of(*object, "meeting_start");
  }
  return reply;
}

// The whole text must be a clock time with optional date, AM or PM and zone, because
// loggable_start puts accepted text into the log unchanged. "2:30 PM GMT+1" passes; "14:30 in room
// 4" does not, since what follows the time is no zone.
bool looks_like_time(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (text.empty() || text.size() > 40) return false;
  Cursor c{text};
  // A dash as the fifth character announces a date, which must then be followed by a time;
  // "2024-05-06" alone is refused.
  if (text.size() >= 10 && text[4] == '-') {
    if (!read_date(c)) return false;
    if (!c.eat('T') && !c.eat(' ')) return false;
  }
  const auto hour = c.number(1, 2);
  if (!hour || *hour > 23 || !c.eat(':')) return false;
  const auto minute = c.number(2, 2);
  if (!minute || *minute > 59) return false;
  if (c.eat(':')) {
    const auto second = c.number(2, 2);
    // 60 leaves room for a leap second.
    if (!second || *second > 60) return false;
    if (c.eat('.') && !c.number(1, 9)) return false;
  }
  if (c.done()) return true;
  const std::size_t before_space = c.i;
  c.eat(' ');
  if (c.word("AM") || c.word("PM") || c.word("am") || c.word("pm") || c.word("a.m.") ||
      c.word("p.m.")) {
    // The 12-hour clock has no 0 and nothing past 12, so "0:15 am" and "13:00 PM" are refused.
    if (*hour < 1 || *hour > 12) return false;
    if (c.done()) return true;
    c.eat(' ');
  } else {
    c.i = before_space;
    c.eat(' ');
  }
  return read_zone(c) && c.done();
}

std::string loggable_start(const std::optional<std::string>& start) {
  if (!start) return "?";
  return looks_like_time(*start) ? *start : redact(*start);
}

std::string m365_outcome_line(const ClaudeReply& reply) {
  const std::string title = redact(reply.meeting_title.value_or(std::string()));
  if (!reply.name) return "M365: no qualifying Outlook event (meeting_title=" + title + ")";
  const RecordingName& name = *reply.name;
  return "M365 \u2192 " + (name.project.empty() ? std::string("(no tag)") : name.project) + " / " +
         name.title + "  [Outlook event: " + title + " @ " + loggable_start(reply.meeting_start) +
         " local]";
}

bool parse_mcp_list(std::string_view output, std::string_view server) {
  // An empty name would be found in the first line and let that line decide.
  if (server.empty()) return false;
  std::size_t begin = 0;
  // Equality admits the empty piece after a final line break; the last piece sets `begin` to size
  // + 1, which ends the loop.
  while (begin <= output.size()) {
    std::size_t end = output.find('\n', begin);
    if (end == std::string_view::npos) end = output.size();
    const std::string_view line = output.substr(begin, end - begin);
    if (line.find(server) != std::string_view::npos) {
      // The first line that contains the name decides the result: a tick settles it, otherwise the
      // words do.
      if (line.find(TICK) != std::string_view::npos) return true;
      const std::string lower = support::to_lower(line);
      // Further occurrences are tried because an early one may be negated: in "disconnected, now
      // connected" the first follows "dis" and is skipped, the second follows "now " and counts.
      for (std::size_t at = lower.find("connected"); at != std::string::npos;
           at = lower.find("connected", at + 1)) {
        const std::string_view before = std::string_view(lower).substr(0, at);
        const bool negated = before.ends_with("dis") || before.ends_with("un") ||
                             before.ends_with("not ") || before.ends_with("not_");
        if (!negated) return true;
      }
      return false;
    }
    begin = end + 1;
  }
  return false;
}

}  // namespace pelloran::naming
