#include "core/naming/naming_chain.h"

#include <csignal>
#include <cstdio>
#include <exception>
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

constexpr const char* WEEKDAYS[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                    "Thursday", "Friday", "Saturday"};
constexpr std::string_view TICK = "\u2714";

void log_line(const NamingDeps& deps, std::string_view message) noexcept {
  _log(message, deps.clock);
}

std::optional<std::string> find_claude(const NamingDeps& deps) {
  return deps.find_claude ? deps.find_claude() : claude_bin();
}

support::ProcessRunner& runner_of(const NamingDeps& deps) {
  return deps.runner ? *deps.runner : support::system_runner();
}

std::string setting_or(const char* key, const char* fallback) {
  std::string value = config::text_from(config::load(), key);
  return value.empty() ? std::string(fallback) : value;
}

// A run of the CLI in its own empty folder, without the transcription key in its
// environment, in a session of its own so a time-out also ends the connectors it started.
support::ProcessSpec claude_spec(const std::string& bin, std::vector<std::string> args,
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

bool is_regular_file(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

// Days since 1970-01-01 of a proleptic Gregorian date.
long long days_from_civil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

const char* weekday_name(const std::tm& moment) {
  const long long days =
      days_from_civil(moment.tm_year + 1900LL, static_cast<unsigned>(moment.tm_mon + 1),
                      static_cast<unsigned>(moment.tm_mday));
  // 1970-01-01 was a Thursday.
  return WEEKDAYS[static_cast<std::size_t>(((days % 7) + 11) % 7)];
}

struct Normalized {
  std::time_t epoch;
  long gmtoff;
};

// `moment` read as local time. A hand-made record whose daylight-saving flag is wrong for its
// date would shift the hour, so then the zone's rules decide instead.
std::optional<Normalized> normalize_local(const std::tm& moment) {
  for (const int isdst : {moment.tm_isdst, -1}) {
    std::tm t = moment;
    t.tm_isdst = isdst;
    const std::time_t epoch = std::mktime(&t);
    if (epoch == static_cast<std::time_t>(-1)) continue;
    if (t.tm_hour == moment.tm_hour && t.tm_min == moment.tm_min && t.tm_mday == moment.tm_mday) {
      return Normalized{epoch, t.tm_gmtoff};
    }
  }
  return std::nullopt;
}

double epoch_of(const std::tm& moment, const NamingDeps& deps) {
  const auto n = normalize_local(moment);
  return n ? static_cast<double>(n->epoch) : deps.clock();
}

std::string two_digits(int value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d", value);
  return buf;
}

std::string hour_minute(const std::tm& moment) {
  return two_digits(moment.tm_hour) + ":" + two_digits(moment.tm_min);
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
    dir = ensure_config_dir() / CLAUDE_WORKDIR_NAME;
    std::error_code ec;
    std::filesystem::create_directory(dir, ec);
    support::chmod_quiet(dir, CONFIG_DIR_MODE);
  } catch (...) {
  }
  return dir;
}

bool claude_naming_ready(const NamingDeps& deps) {
  // The opt-in first: an installed CLI is not consent, and nothing is looked for without it.
  return config::claude_naming_enabled() && find_claude(deps).has_value();
}

// ---- the trigger and the prompt ----

std::optional<std::string> safe_trigger(const std::optional<std::string>& trigger,
                                        std::span<const std::string> labels) {
  if (!trigger || trigger->empty()) return std::nullopt;
  for (const std::string& label : labels) {
    if (label == *trigger) return trigger;
  }
  return std::nullopt;
}

std::string utc_offset_text(const std::tm& moment) {
  const auto n = normalize_local(moment);
  if (!n) return "local time";
  const long offset = n->gmtoff;
  const long magnitude = offset < 0 ? -offset : offset;
  const auto minutes = static_cast<int>(magnitude / 60);
  return std::string("UTC") + (offset < 0 ? "-" : "+") + two_digits(minutes / 60) + ":" +
         two_digits(minutes % 60);
}

std::string naming_prompt(const std::vector<std::string>& tags, const std::tm& moment,
                          const std::optional<std::string>& trigger) {
  char date[32];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", moment.tm_year + 1900, moment.tm_mon + 1,
                moment.tm_mday);
  const std::string offset = utc_offset_text(moment);
  std::string tag_list;
  for (const std::string& tag : tags) {
    if (!tag_list.empty()) tag_list += ", ";
    tag_list += tag;
  }
  if (tag_list.empty()) tag_list = "(no list configured)";

  std::string p;
  p += "You are naming a meeting recording file. My local time now: " + std::string(date) + " " +
       hour_minute(moment) + " (" + weekday_name(moment) + "), timezone " + offset + ".\n";
  if (trigger) {
    p += "Context: this recording started automatically because a " + *trigger +
         " call is in progress.\n";
  }
  p += "1. Use the outlook_calendar_search tool to find the calendar event I am in right now. "
       "CAREFUL WITH TIMEZONES: the tool may report event times in UTC or another zone \u2014 "
       "convert every event time to my timezone (" +
       offset +
       ") before comparing. After conversion the event must OVERLAP the current time, or start "
       "within the next 10 minutes. Ignore all-day events, events I have declined, and "
       "reminder/placeholder entries. If several qualify, prefer an accepted meeting with other "
       "attendees, then the most recently started one.\n";
  p += "2. If NO event qualifies, this is an unscheduled call: reply with \"title\": \"\" and "
       "\"meeting_title\": null. Do NOT borrow the name of a nearby past or future event, and do "
       "NOT invent a name.\n";
  p += "3. Otherwise compress the event's title into a short filename slug: PascalCase, 2-4 "
       "words, at most " +
       std::to_string(MAX_TITLE_CHARS) +
       " characters, letters and digits only, drop filler words like weekly/sync/call.\n";
  p += "4. Project tag. Known projects: " + tag_list +
       ". Use one only if it clearly matches the meeting; otherwise use \"\".\n";
  p += "Reply with ONLY this JSON, no prose, no code fences:\n";
  p += "{\"project\": \"...\", \"title\": \"...\", \"meeting_title\": \"<the raw calendar title, "
       "or null if no meeting qualifies>\", \"meeting_start\": \"<that event's start in MY "
       "timezone, e.g. 14:00, or null>\"}";
  return p;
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
  ClaudeReply reply;
  const std::string text = support::trim(out);
  const std::optional<json> envelope = support::parse_json(text.empty() ? "{}" : text);
  if (!envelope || !envelope->is_object()) return reply;
  const auto flag = envelope->find("is_error");
  if (flag != envelope->end() && support::json_truthy(*flag)) {
    reply.kind = ClaudeReply::Kind::error_envelope;
    return reply;
  }
  reply.kind = ClaudeReply::Kind::answered;
  const std::string result = field_of(*envelope, "result").value_or(std::string());
  if (const std::optional<json> object = reply_object(result)) {
    reply.name = name_of(*object);
    reply.meeting_title = field_of(*object, "meeting_title");
    reply.meeting_start = field_of(*object, "meeting_start");
  }
  return reply;
}

bool looks_like_time(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (text.empty() || text.size() > 40) return false;
  Cursor c{text};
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
    if (!second || *second > 60) return false;
    if (c.eat('.') && !c.number(1, 9)) return false;
  }
  if (c.done()) return true;
  const std::size_t before_space = c.i;
  c.eat(' ');
  if (c.word("AM") || c.word("PM") || c.word("am") || c.word("pm") || c.word("a.m.") ||
      c.word("p.m.")) {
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

// ---- the sources and the chain ----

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

std::optional<RecordingName> m365_name(const std::tm& moment,
                                       const std::optional<std::string>& trigger,
                                       const NamingDeps& deps, const texts::PlatformTexts& texts) {
  if (!config::claude_naming_enabled()) {
    log_line(deps, texts.m365_off_log);
    return std::nullopt;
  }
  const std::optional<std::string> bin = find_claude(deps);
  if (!bin) {
    log_line(deps, "M365: claude CLI not installed \u2014 skipping");
    return std::nullopt;
  }

  support::ProcessResult result;
  try {
    support::ProcessSpec spec =
        claude_spec(*bin,
                    naming_arguments(config::naming_model(),
                                     setting_or(M365_CALENDAR_TOOL_KEY, M365_CALENDAR_TOOL)),
                    deps.naming_timeout_s);
    spec.stdin_text = naming_prompt(config::projects(), moment, trigger);
    result = runner_of(deps).run(spec);
  } catch (const std::exception&) {
    result.timed_out = true;  // not started: the same outcome as a time-out
  }
  if (result.timed_out) {
    log_line(deps, "M365: claude call failed or timed out");
    return std::nullopt;
  }
  if (result.exit_code != 0) {
    // A signal reads as minus its number, as a script's return code would.
    const int status = result.term_signal != 0 ? -result.term_signal : result.exit_code;
    log_line(deps, "M365: claude exited " + std::to_string(status));
    return std::nullopt;
  }

  const ClaudeReply reply = read_claude_output(result.out);
  switch (reply.kind) {
    case ClaudeReply::Kind::unparseable:
      log_line(deps, "M365: unparseable claude output");
      return std::nullopt;
    case ClaudeReply::Kind::error_envelope:
      log_line(deps, "M365: claude returned an error envelope");
      return std::nullopt;
    case ClaudeReply::Kind::answered:
      break;
  }
  log_line(deps, m365_outcome_line(reply));
  return reply.name;
}

std::optional<RecordingName> calendar_name(const std::tm& moment, const NamingDeps& deps) {
  std::optional<std::string> title;
  try {
    if (deps.calendar.title_at) title = deps.calendar.title_at(epoch_of(moment, deps));
  } catch (...) {
    return std::nullopt;  // a broken calendar reads as none, without a line
  }
  if (!title || support::is_blank(*title)) {
    log_line(deps, "Calendar: no event covering now");
    return std::nullopt;
  }
  RecordingName name{project_for_title(*title), pascal_case_title(*title), true};
  // The slug spells the subject out anyway, so it is logged as it is.
  log_line(deps, "Calendar \u2192 " +
                     (name.project.empty() ? std::string("(no tag)") : name.project) + " / " +
                     name.title);
  return name;
}

std::optional<RecordingName> ai_name(const std::tm& moment,
                                     const std::optional<std::string>& trigger,
                                     const NamingDeps& deps) noexcept {
  try {
    const std::optional<std::string> safe = safe_trigger(trigger, deps.app_labels);
    std::string source;
    if (!trigger || trigger->empty()) {
      source = "manual";
    } else if (safe) {
      source = "auto (" + *safe + " call)";
    } else {
      source = "auto (unrecognised source \u2014 label withheld)";
    }
    log_line(deps, "NAMING start \u2014 " + source + " recording at " + hour_minute(moment));

    std::optional<RecordingName> name = m365_name(moment, safe, deps);
    if (!name) name = calendar_name(moment, deps);
    if (!name) {
      log_line(deps, "NAMING result: no smart source \u2014 deterministic fallback");
      return std::nullopt;
    }
    // A project the user picked by hand wins over any guess.
    std::string sticky = sanitize_component(config::last_project(), MAX_PROJECT_CHARS);
    if (!sticky.empty()) name->project = std::move(sticky);
    log_line(deps, "NAMING result: " + name->filename(moment));
    return name;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<RecordingName> ai_name(const std::optional<std::string>& trigger,
                                     const NamingDeps& deps) noexcept {
  std::tm moment{};
  try {
    const auto now = static_cast<std::time_t>(deps.clock());
    if (!localtime_r(&now, &moment)) return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
  return ai_name(moment, trigger, deps);
}

// ---- the connector probe and the health ----

bool parse_mcp_list(std::string_view output, std::string_view server) {
  if (server.empty()) return false;
  std::size_t begin = 0;
  while (begin <= output.size()) {
    std::size_t end = output.find('\n', begin);
    if (end == std::string_view::npos) end = output.size();
    const std::string_view line = output.substr(begin, end - begin);
    if (line.find(server) != std::string_view::npos) {
      if (line.find(TICK) != std::string_view::npos) return true;
      const std::string lower = support::to_lower(line);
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

std::optional<bool> calendar_access_ok(const NamingDeps& deps) {
  try {
    if (!config::claude_naming_enabled()) return std::nullopt;
    const std::optional<std::string> bin = find_claude(deps);
    if (!bin) return std::nullopt;
    const support::ProcessSpec spec = claude_spec(*bin, {"mcp", "list"}, deps.probe_timeout_s);
    const support::ProcessResult result = runner_of(deps).run(spec);
    if (result.timed_out) return false;
    // The exit status says nothing about this one connector; its line does.
    return parse_mcp_list(result.out, setting_or(M365_SERVER_KEY, M365_SERVER));
  } catch (...) {
    return false;
  }
}

menu_text::NamingHealth naming_health(std::optional<bool> connected, const NamingDeps& deps,
                                      const texts::PlatformTexts& texts) {
  const bool m365 = connected ? *connected : claude_naming_ready(deps);
  std::string status(CALENDAR_UNAVAILABLE);
  try {
    if (deps.calendar.status) status = deps.calendar.status();
  } catch (...) {
    status = CALENDAR_UNAVAILABLE;
  }
  // "not_determined" counts as ready: the access prompt comes at the first lookup.
  const bool calendar = status == CALENDAR_AUTHORIZED || status == CALENDAR_NOT_DETERMINED;
  using menu_text::NamingHealth;
  if (m365 && calendar) return NamingHealth{std::string(menu_text::HEALTH_OK), ""};
  if (calendar) {
    return NamingHealth{std::string(menu_text::HEALTH_FALLBACK),
                        std::string(menu_text::HEALTH_LINE_CALENDAR)};
  }
  if (m365) {
    return NamingHealth{std::string(menu_text::HEALTH_FALLBACK),
                        status == CALENDAR_UNAVAILABLE ? std::string(menu_text::HEALTH_LINE_M365)
                                                       : std::string(texts.health_line_m365_only)};
  }
  return NamingHealth{std::string(menu_text::HEALTH_NONE), texts.health_line_none};
}

}  // namespace pelloran::naming
