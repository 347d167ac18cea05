/*
 * Turns snapshots of recording, job, setup and naming state into menu titles and notification
 * texts. status_line tests its conditions in order of precedence and hands running jobs to
 * processing_line, which averages their estimates with mean_half_even and passes a single job's
 * name through shorten. The checklist and the naming warning are layered the same way:
 * setup_checklist uses setup_permission_row, and naming_warn_clickable judges the line that
 * naming_warn_line lets through. No function keeps anything between calls, so changed input is the
 * only reason for a changed text.
 */
#include "core/menu/menu_text.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/paths.h"
#include "support/unicode.h"

namespace pelloran::menu_text {

namespace {

const std::string kApp = APP_NAME;

// Beyond this a clock text is meaningless anyway; the cap keeps the integer conversion defined.
constexpr double kElapsedCapS = 1e15;

// Mean of `sum / n` rounded to the nearest integer, halves to the even neighbour. Integer
// arithmetic, so a mean of exactly x.5 is recognised whatever n is.
long long mean_half_even(long long sum, long long n) {
  // Needs n > 0 and a sum that is not negative. For 3 / 2, q is 1 and the remainder an exact half,
  // so odd q rises to 2; for 5 / 2, q is already even and stays 2.
  long long q = sum / n;
  const long long twice_r = 2 * (sum % n);
  if (twice_r > n || (twice_r == n && q % 2 != 0)) ++q;
  return q;
}

// "-<digits>" or nothing: what may follow ".corrupt" in a backup's name (the settings store
// names a second, different backup "config.json.corrupt-<unix time>").
bool is_backup_suffix(std::string_view rest) {
  // Accepts "" and "-2"; rejects a lone "-" and ".bak".
  if (rest.empty()) return true;
  if (rest.size() < 2 || rest.front() != '-') return false;
  return std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string fmt_elapsed(double seconds) {
  // Must come before the clamp: NaN passes through std::clamp unchanged, and converting it to an
  // integer is undefined.
  if (!std::isfinite(seconds)) return "0:00";
  // The conversion drops the fraction, so 59.9 reads "0:59"; 3725 splits into 1, 2 and 5 and reads
  // "1:02:05".
  const auto total = static_cast<int64_t>(std::clamp(seconds, 0.0, kElapsedCapS));
  const int64_t h = total / 3600;
  const int64_t m = total / 60 % 60;
  const int64_t s = total % 60;
  char buf[48];
  if (h == 0) {
    std::snprintf(buf, sizeof buf, "%lld:%02lld", static_cast<long long>(m),
                  static_cast<long long>(s));
  } else {
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(h),
                  static_cast<long long>(m), static_cast<long long>(s));
  }
  return buf;
}

std::string shorten(std::string_view name, std::size_t limit) {
  // Valid UTF-8 from here on, so a control character is either one byte (C0, DEL) or the
  // pair C2 80..C2 9F (C1); 0xC2 never occurs as a continuation byte.
  const std::string clean = support::sanitize_utf8(name);
  std::string spaced;
  spaced.reserve(clean.size());
  bool in_run = false;
  for (std::size_t i = 0; i < clean.size();) {
    const auto c = static_cast<unsigned char>(clean[i]);
    std::size_t control_len = 0;
    if (c < 0x20 || c == 0x7f) {
      control_len = 1;
    } else if (c == 0xc2 && i + 1 < clean.size()) {
      const auto next = static_cast<unsigned char>(clean[i + 1]);
      if (next >= 0x80 && next <= 0x9f) control_len = 2;
    }
    if (control_len > 0) {
      // Only the first control character of a run writes a space, so "a\r\n\tb" becomes "a b".
      // Ordinary spaces take the other branch, are all kept and end the run.
      if (!in_run) spaced += ' ';
      in_run = true;
      i += control_len;
    } else {
      // Copies one byte at a time; the bytes of a multi-byte character follow each other through
      // this branch, so it stays whole.
      spaced += clean[i];
      in_run = false;
      ++i;
    }
  }
  // Trimmed before measuring, so spaces left by control characters at the ends do not use up the
  // limit.
  std::string line = support::trim(spaced);
  if (support::codepoint_length(line) <= limit) return line;
  // Without this, `limit - 1` below would wrap round to a huge unsigned value.
  if (limit == 0) return {};
  // One code point is given up for the ellipsis: a limit of 44 keeps 43 and adds "…".
  return support::truncate_codepoints(line, limit - 1) + "\u2026";
}

// Does not filter by itself: the caller must pass running jobs only, as status_line does. The
// check for an empty list also keeps the mean from dividing by zero.
std::string processing_line(std::span<const job_status::TranscribeJob> running, double now) {
  if (running.empty()) return kApp + ": Ready";
  long long sum = 0;
  for (const auto& job : running) sum += job_status::estimate_pct(job, now);
  const auto n = static_cast<long long>(running.size());
  const std::string pct = std::to_string(mean_half_even(sum, n)) + "%";
  if (n == 1) {
    return kApp + ": Processing, " + shorten(running.front().file, PROGRESS_NAME_LIMIT) +
           " \u2014 " + pct;
  }
  return kApp + ": Processing " + std::to_string(n) + " files \u2014 " + pct;
}

std::string status_line(const StatusLineInput& in, const texts::PlatformTexts& texts) {
  if (in.rec_state == RecState::starting) return kApp + ": Starting recording\u2026";
  if (in.rec_state == RecState::recording)
    return kApp + ": Recording, " + fmt_elapsed(in.rec_elapsed);
  if (in.rec_state == RecState::stopping) return kApp + ": Saving recording\u2026";
  // Same words as for `stopping` above, so the title stays put when one state gives way to the
  // other.
  if (in.saving == 1) return kApp + ": Saving recording\u2026";
  if (in.saving > 1) return kApp + ": Saving " + std::to_string(in.saving) + " recordings\u2026";

  // Copied into a vector because processing_line takes a contiguous span, while running jobs may
  // lie scattered among the others.
  std::vector<job_status::TranscribeJob> running;
  for (const auto& job : in.jobs) {
    if (job.is_running()) running.push_back(job);
  }
  if (!running.empty()) return processing_line(running, in.now);

  if (!in.has_key) return "Add your AssemblyAI key to get started\u2026";
  if (!in.has_ffmpeg && !in.frozen) return texts.audio_engine_missing_line;
  return kApp + ": Ready";
}

std::string transcribing_line(std::size_t n) {
  if (n == 1) return "Transcribing 1 file\u2026";
  return "Transcribing " + std::to_string(n) + " files\u2026";
}

std::string record_line(RecState state, double elapsed, double state_elapsed,
                        const texts::PlatformTexts& texts) {
  // `state_elapsed` matters only in this branch and `elapsed` only in the next; the hint appears
  // from exactly 3 s on.
  if (state == RecState::starting) {
    return state_elapsed >= PERMISSION_WAIT_HINT_S ? texts.record_waiting_permission_line
                                                   : "\u22ef Starting recording\u2026";
  }
  if (state == RecState::recording) return "\u25a0 Stop Recording \u00b7 " + fmt_elapsed(elapsed);
  if (state == RecState::stopping) return "\u22ef Saving recording\u2026";
  return "\u25cf Start Meeting Recording";
}

std::string float_button_line(bool enabled) {
  return kApp + (enabled ? " Button: Enabled" : " Button: Disabled");
}

SetupRow setup_permission_row(std::optional<bool> permission, const texts::PlatformTexts& texts) {
  // Tests whether an answer is known, not what it is. Unknown and denied both leave the row
  // unticked and differ only in title.
  if (!permission) return {texts.permission_row_unknown, 0};
  if (*permission) return {"2. Recording Permissions", 1};
  return {texts.permission_row_denied, 0};
}

std::optional<std::string> naming_warn_line(const std::optional<NamingHealth>& health) {
  if (!health || health->level == HEALTH_OK || health->line.empty() ||
      health->line == HEALTH_LINE_CALENDAR) {
    return std::nullopt;
  }
  return health->line;
}

bool naming_warn_clickable(const std::optional<NamingHealth>& health,
                           const texts::PlatformTexts& texts) {
  // Compares the text and not the level, so `texts` must be the same table the health line was
  // taken from, or nothing matches.
  const auto line = naming_warn_line(health);
  return line && (*line == texts.health_line_none || *line == texts.health_line_m365_only);
}

std::string naming_check_line(bool checking) {
  return checking ? "Checking naming setup\u2026" : "Check Naming Setup\u2026";
}

std::string m365_naming_line(bool enabled) {
  return enabled ? "Name Recordings from Microsoft 365: On"
                 : "Name Recordings from Microsoft 365: Off";
}

Notice naming_setup_report(std::optional<bool> connected, const NamingHealth& health, bool enabled,
                           const texts::PlatformTexts& texts) {
  // Three outcomes: no value means nothing was contacted, and only then does `enabled` count; true
  // and false are the answer of a check that ran.
  if (!connected) {
    if (!enabled) {
      return {"Naming setup",
              "Microsoft 365 naming is off, so nothing was contacted. " +
                  (health.line.empty() ? std::string(HEALTH_LINE_CALENDAR) : health.line)};
    }
    return {"Naming setup \u2014 Claude Code isn't installed", texts.naming_report_claude_missing};
  }
  if (*connected) {
    return {"Naming setup \u2014 Microsoft 365 connected",
            health.line.empty() ? "Recordings will be named after your meetings." : health.line};
  }
  const std::string title = "Naming setup \u2014 Microsoft 365 not signed in";
  // Level "none" gets the missing-calendar line; any other level gets the sign-in text.
  if (health.level == HEALTH_NONE) return {title, texts.health_line_none};
  return {title, texts.naming_report_not_signed_in};
}

SetupChecklist setup_checklist(bool has_key, std::optional<bool> permission, bool transcript_seen,
                               const texts::PlatformTexts& texts) {
  SetupChecklist c;
  c.key_tick = has_key;
  c.permission = setup_permission_row(permission, texts);
  c.try_tick = transcript_seen;
  const int done = int{c.key_tick} + c.permission.tick + int{c.try_tick};
  c.header = "Set up " + kApp + " \u2014 " + std::to_string(done) + " of 3 done";
  // Not the same as 3 of 3: with a key, a transcript and unknown permission the header says "2 of
  // 3 done" and this is true.
  c.complete = has_key && transcript_seen;
  return c;
}

Notice login_item_failure(bool enable, std::string_view error_output,
                          const texts::PlatformTexts& texts) {
  const std::string verb = enable ? "add " + kApp + " to" : "remove " + kApp + " from";
  const std::string err = support::trim(error_output);
  // Only a platform whose login items answer to a permission can refuse (macOS Automation
  // access to System Events: error -1743 or "not authorized").
  const bool can_refuse = *texts.login_item_refused_title != '\0';
  // The code is searched in the output as it stands, the words in a lower-case copy, so "Not
  // Authorized" matches too. An empty refusal title switches the whole branch off.
  if (can_refuse && (err.find("-1743") != std::string::npos ||
                     support::to_lower(err).find("not authorized") != std::string::npos)) {
    return {texts.login_item_refused_title,
            texts::fill(texts.login_item_refused_message, {{"verb", verb}})};
  }
  // Output made only of control characters shortens to nothing; an empty "()" helps no one.
  const std::string detail = shorten(err, LOGIN_DETAIL_LIMIT);
  // The space before the bracket belongs to the filled-in value, so a message without detail has
  // no stray gap.
  return {"Launch at Login \u2014 didn't take",
          texts::fill(texts.login_item_failed_message,
                      {{"verb", verb}, {"detail", detail.empty() ? "" : " (" + detail + ")"}})};
}

Notice corrupt_config_message(std::string_view backup) {
  const std::string file = std::filesystem::path(backup).filename().string();
  std::string name = file;
  const std::size_t at = file.rfind(".corrupt");
  // Both "config.json.corrupt" and "config.json.corrupt-2" give "config.json". With any other
  // ending the full file name stands for both, and `at > 0` keeps a file called just ".corrupt"
  // from yielding an empty name.
  if (at != std::string::npos && at > 0 &&
      is_backup_suffix(std::string_view(file).substr(at + std::string_view(".corrupt").size()))) {
    name = file.substr(0, at);
  }
  return {kApp + " \u2014 your settings file was damaged",
          kApp + " couldn't read " + name + " and kept a copy at " + file +
              ", then started fresh. Your recordings and transcripts are untouched."};
}

bool macos_supports_recording(std::string_view product_version) {
  // Without a dot, find returns npos and substr takes the whole text, so "15" works like "15.0.1".
  std::string_view major = product_version.substr(0, product_version.find('.'));
  // Read the way a decimal integer parser would: surrounding blanks and a sign allowed.
  constexpr std::string_view kBlanks = " \t\n\r\f\v";
  const std::size_t first = major.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return false;
  major = major.substr(first, major.find_last_not_of(kBlanks) - first + 1);
  bool negative = false;
  if (major.front() == '+' || major.front() == '-') {
    negative = major.front() == '-';
    major.remove_prefix(1);
  }
  // A sign with no digits after it ends here.
  if (major.empty()) return false;
  long long value = 0;
  for (char c : major) {
    if (c < '0' || c > '9') return false;
    // Capped after each digit, so a long number cannot overflow, yet the loop still reads to the
    // end and rejects a later non-digit. "015" counts as 15.
    value = std::min(value * 10 + (c - '0'), 1'000'000LL);  // saturate: only >= 15 matters
  }
  return !negative && value >= 15;
}

}  // namespace pelloran::menu_text
