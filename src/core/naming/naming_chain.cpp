/*
 * Picks a name for a recording by asking sources in a fixed order: a headless CLI run that
 * searches the Outlook calendar, then the calendar hook in NamingDeps, and nullopt when neither
 * gives a name. ai_name() filters the trigger once and hands on only the filtered form, so the
 * prompt and the log carry the same vetted label. A source reports failure as nullopt, which is
 * what moves the chain to the next one. The connector probe and the health summary share the
 * opt-in check and the CLI lookup with the chain, so they judge the same setup it would use.
 */
#include "core/naming/naming_chain.h"

#include <csignal>
#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>

#include "core/config.h"
#include "core/keystore.h"
#include "core/naming/claude_cli.h"
#include "core/paths.h"
#include "support/clock.h"
#include "support/fs.h"
#include "support/json.h"
#include "support/unicode.h"

namespace pelloran::naming {

namespace {

using support::json;

// Indexed by weekday_name() with 0 as Sunday, so the order is part of its arithmetic.
constexpr const char* WEEKDAYS[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                    "Thursday", "Friday", "Saturday"};

void log_line(const NamingDeps& deps, std::string_view message) noexcept {
  append_naming_log(message, deps.clock);
}

std::optional<std::string> find_claude(const NamingDeps& deps) {
  return deps.find_claude ? deps.find_claude() : claude_bin();
}

// The result is a reference to the caller's runner when one is set, so that runner has to outlive
// the call.
support::ProcessRunner& runner_of(const NamingDeps& deps) {
  return deps.runner ? *deps.runner : support::system_runner();
}

// An empty value in the settings counts as unset and gives the fallback.
std::string setting_or(const char* key, const char* fallback) {
  std::string value = config::text_from(config::load(), key);
  return value.empty() ? std::string(fallback) : value;
}

// Works the day out from the date fields instead of reading tm_wday, which a hand-made record may
// leave unset. Day 0 gives (0 + 11) % 7 = 4, Thursday. Adding 11 (4 for Thursday plus 7) also
// keeps the index non-negative before 1970: day -1 gives (-1 + 11) % 7 = 3, Wednesday.
const char* weekday_name(const std::tm& moment) {
  const long long days =
      support::days_from_civil(moment.tm_year + 1900LL, static_cast<unsigned>(moment.tm_mon + 1),
                               static_cast<unsigned>(moment.tm_mday));
  // 1970-01-01 was a Thursday.
  return WEEKDAYS[static_cast<std::size_t>(((days % 7) + 11) % 7)];
}

// Both values come from the same mktime() pass, so the offset is the one in force at that epoch.
struct Normalized {
  std::time_t epoch;
  long gmtoff;
};

// `moment` read as local time. A hand-made record whose daylight-saving flag is wrong for its
// date would shift the hour, so then the zone's rules decide instead.
std::optional<Normalized> normalize_local(const std::tm& moment) {
  // The record's own flag goes first because it tells apart the two readings of an hour that
  // repeats when clocks go back; -1 would leave that choice to the C library.
  for (const int isdst : {moment.tm_isdst, -1}) {
    // mktime() rewrites its argument, so each pass works on a fresh copy and `moment` stays
    // available for the comparison below.
    std::tm t = moment;
    t.tm_isdst = isdst;
    const std::time_t epoch = std::mktime(&t);
    if (epoch == static_cast<std::time_t>(-1)) continue;
    // Unchanged fields mean the flag fitted the date. A July 14:00 marked as standard time in a
    // zone with summer time comes back as 15:00, fails here and is retried with -1. A local time
    // skipped when clocks go forward, such as 02:30, matches on neither pass and ends as nullopt.
    if (t.tm_hour == moment.tm_hour && t.tm_min == moment.tm_min && t.tm_mday == moment.tm_mday) {
      return Normalized{epoch, t.tm_gmtoff};
    }
  }
  return std::nullopt;
}

// A moment that cannot be placed on the time line is replaced by the current time, so the calendar
// is still asked about something sensible for a recording in progress.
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

}  // namespace

bool claude_naming_ready(const NamingDeps& deps) {
  // The opt-in first: an installed CLI is not consent, and nothing is looked for without it.
  return config::claude_naming_enabled() && find_claude(deps).has_value();
}

// ---- the trigger and the prompt ----

std::optional<std::string> safe_trigger(const std::optional<std::string>& trigger,
                                        std::span<const std::string> labels) {
  // An empty trigger is treated like a missing one, even if the labels contain an empty string.
  if (!trigger || trigger->empty()) return std::nullopt;
  for (const std::string& label : labels) {
    // The comparison is exact: a label that differs in case or has a trailing space is withheld.
    if (label == *trigger) return trigger;
  }
  return std::nullopt;
}

std::string utc_offset_text(const std::tm& moment) {
  const auto n = normalize_local(moment);
  if (!n) return "local time";
  const long offset = n->gmtoff;
  // The sign is taken off before dividing, otherwise both the hours and the minutes would come out
  // negative. An offset of -12600 seconds gives 210 minutes and so "UTC-03:30".
  const long magnitude = offset < 0 ? -offset : offset;
  const auto minutes = static_cast<int>(magnitude / 60);
  return std::string("UTC") + (offset < 0 ? "-" : "+") + two_digits(minutes / 60) + ":" +
         two_digits(minutes % 60);
}

// Puts `trigger` into the text as it is, so callers must have passed it through safe_trigger()
// first. The keys named in the reply format are the ones the reply readers look for; changing one
// here means changing it there too.
std::string naming_prompt(const std::vector<std::string>& tags, const std::tm& moment,
                          const std::optional<std::string>& trigger) {
  char date[32];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", moment.tm_year + 1900, moment.tm_mon + 1,
                moment.tm_mday);
  // Stated next to the clock time and again in step 1, so the conversion rule names the same zone
  // as the time it is compared with.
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

// ---- the sources and the chain ----

std::optional<RecordingName> m365_name(const std::tm& moment,
                                       const std::optional<std::string>& trigger,
                                       const NamingDeps& deps, const texts::PlatformTexts& texts) {
  // Checked before the CLI is looked for, so without the opt-in this source starts no process and
  // sends nothing.
  if (!config::claude_naming_enabled()) {
    log_line(deps, texts.m365_off_log);
    return std::nullopt;
  }
  const std::optional<std::string> bin = find_claude(deps);
  if (!bin) {
    log_line(deps, "M365: claude CLI not installed \u2014 skipping");
    return std::nullopt;
  }

  // Declared outside the try block so that a failed start and a finished run are judged by the
  // same checks below.
  support::ProcessResult result;
  try {
    support::ProcessSpec spec = claude_process_spec(
        *bin,
        naming_arguments(config::naming_model(),
                         setting_or(M365_CALENDAR_TOOL_KEY, M365_CALENDAR_TOOL)),
        deps.naming_timeout_s);
    // The prompt travels over standard input, which keeps the project tags and the call label out
    // of the argument list.
    spec.stdin_text = naming_prompt(config::projects(), moment, trigger);
    result = runner_of(deps).run(spec);
  } catch (const std::exception&) {
    result.timed_out = true;  // not started: the same outcome as a time-out
  }
  // Has to come before the exit code and the output are looked at: after an exception this flag is
  // the one field that was set, and the rest describes no run.
  if (result.timed_out) {
    log_line(deps, "M365: claude call failed or timed out");
    return std::nullopt;
  }
  if (result.exit_code != 0) {
    // A signal reads as minus its number, as a script's return code would.
    const int status = result.term_signal != 0 ? -result.term_signal : result.exit_code;
    // A run ended by signal 9 is logged as "claude exited -9", one that returned 1 as "claude
    // exited 1".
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
    // An answered reply may still lack a name, when no event qualified. It gets its outcome line
    // and returns nullopt, and the chain goes on to the calendar.
    case ClaudeReply::Kind::answered:
      break;
  }
  log_line(deps, m365_outcome_line(reply));
  return reply.name;
}

// Covers both the lookup and its failures: an unset hook, a missing title and a blank title share
// one log line, and nullopt ends the chain's search.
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
  // The project is matched on the raw title because the slug no longer has word boundaries. With a
  // tag "ACME EU", the title "ACME EU: weekly budget" gives the project "ACME_EU" and, before the
  // length limit, the title "ACMEEUBudget".
  RecordingName name{project_for_title(*title), pascal_case_title(*title), true};
  // The slug spells the subject out anyway, so it is logged as it is.
  log_line(deps, "Calendar \u2192 " +
                     (name.project.empty() ? std::string("(no tag)") : name.project) + " / " +
                     name.title);
  return name;
}

// The whole body sits in one try block because the function is noexcept: an exception from the
// settings or from building a string would otherwise end the program. It costs the smart name
// instead.
std::optional<RecordingName> ai_name(const std::tm& moment,
                                     const std::optional<std::string>& trigger,
                                     const NamingDeps& deps) noexcept {
  try {
    const std::optional<std::string> safe = safe_trigger(trigger, deps.app_labels);
    std::string source;
    // Tests the unfiltered trigger, because after filtering a withheld label and a manual start
    // would look the same. The log keeps the two apart without showing the withheld text.
    if (!trigger || trigger->empty()) {
      source = "manual";
    } else if (safe) {
      source = "auto (" + *safe + " call)";
    } else {
      source = "auto (unrecognised source \u2014 label withheld)";
    }
    log_line(deps, "NAMING start \u2014 " + source + " recording at " + hour_minute(moment));

    // Gets the filtered trigger, never the original, since this call puts it in a prompt that
    // leaves the computer.
    std::optional<RecordingName> name = m365_name(moment, safe, deps);
    // Asked only when the first source gave no name, so a calendar access prompt cannot appear
    // after a successful CLI run.
    if (!name) name = calendar_name(moment, deps);
    if (!name) {
      log_line(deps, "NAMING result: no smart source \u2014 deterministic fallback");
      return std::nullopt;
    }
    // A project the user picked by hand wins over any guess.
    std::string sticky = sanitize_component(config::last_project(), MAX_PROJECT_CHARS);
    // Replaces the project alone; the title found by the source stays. It happens before the
    // result is logged, so the log shows the name as returned.
    if (!sticky.empty()) name->project = std::move(sticky);
    log_line(deps, "NAMING result: " + name->filename(moment));
    return name;
  } catch (...) {
    return std::nullopt;
  }
}

// Reads the clock once for the moment, so the prompt, the calendar lookup and the file name's time
// stamp all refer to the same minute.
std::optional<RecordingName> ai_name(const std::optional<std::string>& trigger,
                                     const NamingDeps& deps) noexcept {
  std::tm moment{};
  try {
    // The clock is a replaceable function and may throw, so it is called inside the try block.
    const auto now = static_cast<std::time_t>(deps.clock());
    if (!localtime_r(&now, &moment)) return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
  // Picks the overload that takes a moment, so this is not a recursion.
  return ai_name(moment, trigger, deps);
}

// ---- the connector probe and the health ----

std::optional<bool> calendar_access_ok(const NamingDeps& deps) {
  // The two negative results differ: nullopt means the probe did not run, false means it was
  // attempted and gave no working connection. An exception counts as false, even one raised before
  // the CLI starts.
  try {
    if (!config::claude_naming_enabled()) return std::nullopt;
    const std::optional<std::string> bin = find_claude(deps);
    if (!bin) return std::nullopt;
    const support::ProcessSpec spec =
        claude_process_spec(*bin, {"mcp", "list"}, deps.probe_timeout_s);
    const support::ProcessResult result = runner_of(deps).run(spec);
    // Output cut off by the limit is not parsed, since the connector's line may be missing from
    // it.
    if (result.timed_out) return false;
    // The exit status says nothing about this one connector; its line does.
    return parse_mcp_list(result.out, setting_or(M365_SERVER_KEY, M365_SERVER));
  } catch (...) {
    return false;
  }
}

menu_text::NamingHealth naming_health(std::optional<bool> connected, const NamingDeps& deps,
                                      const texts::PlatformTexts& texts) {
  // A probe result replaces the local check completely, so a false one turns this source off even
  // with the opt-in on and the CLI installed.
  const bool m365 = connected ? *connected : claude_naming_ready(deps);
  // Stays in force when no status hook is set.
  std::string status(CALENDAR_UNAVAILABLE);
  try {
    if (deps.calendar.status) status = deps.calendar.status();
  } catch (...) {
    status = CALENDAR_UNAVAILABLE;
  }
  // "not_determined" counts as ready: the access prompt comes at the first lookup.
  const bool calendar = status == CALENDAR_AUTHORIZED || status == CALENDAR_NOT_DETERMINED;
  using menu_text::NamingHealth;
  // The sources are tested from both, to one, to none, so the later branches can rely on the other
  // source being out.
  if (m365 && calendar) return NamingHealth{std::string(menu_text::HEALTH_OK), ""};
  if (calendar) {
    return NamingHealth{std::string(menu_text::HEALTH_FALLBACK),
                        std::string(menu_text::HEALTH_LINE_CALENDAR)};
  }
  if (m365) {
    // A missing calendar gets the general line. Any other status here, such as "denied" or
    // "restricted", means a calendar exists but cannot be read, and gets the platform's own
    // wording.
    return NamingHealth{std::string(menu_text::HEALTH_FALLBACK),
                        status == CALENDAR_UNAVAILABLE ? std::string(menu_text::HEALTH_LINE_M365)
                                                       : std::string(texts.health_line_m365_only)};
  }
  return NamingHealth{std::string(menu_text::HEALTH_NONE), texts.health_line_none};
}

}  // namespace pelloran::naming
