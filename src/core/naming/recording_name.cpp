/*
 * Turns free text into parts of a recording's file name and writes the naming log. Titles and
 * project tags pass through sanitize_component(), which makes them fit for a file name, and
 * RecordingName::filename() joins the parts with the local start time. Title shortening and tag
 * matching share one notion of a word character, so they agree on where words begin and end.
 * Matching and cleaning work on decoded code points rather than bytes, which keeps limits and cuts
 * from splitting a character.
 */
#include "core/naming/recording_name.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <iterator>
#include <utility>

#include "core/config.h"
#include "core/paths.h"
#include "support/sha256.h"
#include "support/unicode.h"

namespace pelloran::naming {

namespace {

// Compared with a word's lower-case form.
constexpr std::array<std::u32string_view, 21> FILLER_WORDS = {
    U"weekly",  U"daily", U"biweekly", U"monthly", U"recurring", U"sync",    U"call",
    U"meeting", U"meet",  U"catchup",  U"checkin", U"standup",   U"session", U"the",
    U"a",       U"an",    U"and",      U"with",    U"for",       U"of",      U"on"};

// The underscore joins words: "Q3_Review" is one word, and a tag "Q3" does not match inside it.
bool is_word_char(char32_t c) {
  return c == U'_' || support::is_letter_or_number(c);
}

// Tab and the vertical bar are listed by hand because Unicode classes them as a control character
// and a symbol, outside punctuation and separators. The dot and the underscore are punctuation as
// well, so sanitize_component() has to test for them before calling this.
bool becomes_underscore(char32_t c) {
  switch (c) {
    case U' ':
    case U'-':
    case U'\t':
    case U'/':
    case U'\\':
    case U':':
    case U'|':
      return true;
    default:
      return support::is_punctuation_or_separator(c);
  }
}

bool is_dot_or_underscore(char32_t c) {
  return c == U'.' || c == U'_';
}

void strip_end(std::u32string& s) {
  while (!s.empty() && is_dot_or_underscore(s.back())) s.pop_back();
}

std::u32string lower(std::u32string_view word) {
  std::u32string out;
  out.reserve(word.size());
  for (char32_t c : word) out.push_back(support::simple_lower(c));
  return out;
}

bool is_filler(std::u32string_view word) {
  const std::u32string low = lower(word);
  return std::find(FILLER_WORDS.begin(), FILLER_WORDS.end(), low) != FILLER_WORDS.end();
}

// Has cased letters and none of them lower-case ("ACME", "Q3").
bool is_all_upper(std::u32string_view word) {
  bool cased = false;
  for (char32_t c : word) {
    const std::string_view cat = support::general_category(c);
    // One lower-case letter settles it, so "ACMEs" is not an acronym and gets capitalised as
    // "Acmes".
    if (cat == "Ll") return false;
    if (cat == "Lu" || cat == "Lt") cased = true;
  }
  // Words without cased letters, such as "2026", give false and pass through capitalized()
  // unchanged.
  return cased;
}

// Lowers everything after the first letter, so "roadMap" becomes "Roadmap".
std::u32string capitalized(std::u32string_view word) {
  std::u32string out = lower(word);
  if (!out.empty()) out[0] = support::simple_upper(word[0]);
  return out;
}

}  // namespace

// Project "ACME" and title "Budget" at 14:05 on 14 March 2026 give "ACME-Budget-20260314-1405"
// plus the extension. An empty part drops out together with its hyphen. Sanitised parts contain no
// hyphen of their own, so hyphens mark only the joints.
std::string RecordingName::filename(const std::tm& local_start, std::string_view extension) const {
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d", local_start.tm_year + 1900,
                local_start.tm_mon + 1, local_start.tm_mday, local_start.tm_hour,
                local_start.tm_min);
  std::string out;
  for (const std::string_view part : {std::string_view(project), std::string_view(title)}) {
    if (part.empty()) continue;
    out.append(part);
    out.push_back('-');
  }
  out.append(stamp);
  out.append(extension);
  return out;
}

// Keeps letters, numbers, dots and underscores, turns separators into single underscores and drops
// the rest. "../a: b." first becomes ".._a_b." and then, with its ends stripped, "a_b", so the
// result holds no path separator and does not start with a dot. It can be empty, which callers
// must allow for.
std::string sanitize_component(std::string_view text, std::size_t limit) {
  const std::u32string in = support::decode_utf8(support::nfc(text));
  std::u32string out;
  out.reserve(in.size());
  for (char32_t c : in) {
    char32_t kept;
    if (c == U'.' || c == U'_' || support::is_letter_or_number(c)) {
      kept = c;
    } else if (becomes_underscore(c)) {
      kept = U'_';
    } else {
      continue;
    }
    // Compares with what was written, not with the input, so a dropped character between two
    // separators does not leave a double underscore.
    if (kept == U'_' && !out.empty() && out.back() == U'_') continue;
    out.push_back(kept);
  }
  const auto first = std::find_if_not(out.begin(), out.end(), is_dot_or_underscore);
  out.erase(out.begin(), first);
  strip_end(out);
  // The limit counts code points, not bytes. The cut can expose a new trailing dot or underscore,
  // hence the second strip: "Ab_cd" cut to 3 is "Ab_" and ends as "Ab".
  if (out.size() > limit) {
    out.resize(limit);
    strip_end(out);
  }
  return support::encode_utf8(out);
}

// Splits the title into words, drops the fillers and joins the rest: "Weekly sync with ACME:
// budget review" becomes "ACMEBudgetReview" before the limit applies.
std::string pascal_case_title(std::string_view raw, std::size_t limit) {
  // Composed first, so a letter written with a combining accent stays one word character
  // instead of splitting its word at the accent.
  const std::u32string text = support::decode_utf8(support::nfc(raw));
  // The words are views into `text`, which therefore must stay alive and unchanged until they are
  // joined.
  std::vector<std::u32string_view> words;
  const std::u32string_view view(text);
  std::size_t i = 0;
  while (i < view.size()) {
    while (i < view.size() && !is_word_char(view[i])) ++i;
    const std::size_t begin = i;
    while (i < view.size() && is_word_char(view[i])) ++i;
    if (i > begin) words.push_back(view.substr(begin, i - begin));
  }
  std::vector<std::u32string_view> kept;
  std::copy_if(words.begin(), words.end(), std::back_inserter(kept),
               [](std::u32string_view w) { return !is_filler(w); });
  // A title made of fillers alone keeps them all, so "Weekly sync" gives "WeeklySync" rather than
  // the fallback title.
  if (kept.empty()) kept = words;

  std::u32string joined;
  for (const std::u32string_view word : kept) {
    if (is_all_upper(word)) {
      joined.append(word);
    } else {
      joined.append(capitalized(word));
    }
  }
  std::string slug = sanitize_component(support::encode_utf8(joined), limit);
  // Reached with an empty slug when the title has no usable characters, such as "!!!".
  return slug.empty() ? std::string(FALLBACK_TITLE) : slug;
}

std::string project_for_title(std::string_view title, const std::vector<std::string>& tags) {
  // Longest first, so "ACME EU" wins over its prefix "ACME"; stable for equal lengths.
  std::vector<std::pair<std::u32string, const std::string*>> ordered;
  ordered.reserve(tags.size());
  for (const std::string& tag : tags) {
    // Empty tags are skipped because an empty search text would be found at every position. The
    // pointer refers to the caller's list, which outlives this call.
    if (!tag.empty()) ordered.emplace_back(support::decode_utf8(tag), &tag);
  }
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });

  // Simple case mapping is one code point to one, so positions in the lower-case copy
  // are positions in the title.
  const std::u32string text = support::decode_utf8(title);
  const std::u32string text_lower = lower(text);
  for (const auto& [tag, original] : ordered) {
    const std::u32string needle = lower(tag);
    // Moves on by one position after a hit inside a longer word: in "ACMEX ACME" the tag "ACME"
    // fails at 0 because of the X and matches at 6.
    for (std::size_t pos = text_lower.find(needle); pos != std::u32string::npos;
         pos = text_lower.find(needle, pos + 1)) {
      const std::size_t end = pos + needle.size();
      const bool starts_word = pos == 0 || !is_word_char(text[pos - 1]);
      const bool ends_word = end == text.size() || !is_word_char(text[end]);
      // Returns the tag in its configured spelling, whatever case the title used.
      if (starts_word && ends_word) return sanitize_component(*original, MAX_PROJECT_CHARS);
    }
  }
  return {};
}

std::string project_for_title(std::string_view title) {
  return project_for_title(title, config::projects());
}

RecordingName fallback_name(std::string_view meeting_title) {
  return RecordingName{sanitize_component(config::last_project(), MAX_PROJECT_CHARS),
                       pascal_case_title(meeting_title), false};
}

// Equal titles give equal fingerprints, so log lines about one meeting can be matched without
// showing its subject. "Budget" is logged as eight hex digits followed by "(6 chars)".
std::string redact(std::string_view text) {
  if (text.empty()) return REDACTED_NONE;
  const std::string clean = support::sanitize_utf8(text);
  return "sha256:" + support::sha256_hex(clean).substr(0, 8) + " (" +
         std::to_string(support::codepoint_length(clean)) + " chars)";
}

fs::path naming_log_path() {
  return config_dir() / NAMING_LOG_NAME;
}

// Failures are swallowed because logging must not disturb naming. The clock is called inside the
// try block as it may throw too.
void append_naming_log(std::string_view message, const support::WallClock& clock) noexcept {
  try {
    support::append_log_line(naming_log_path(), support::stamped_log_line(clock(), message));
  } catch (...) {
  }
}

void log_saved(std::string_view filename, const support::WallClock& clock) noexcept {
  // Needs a try block of its own: the message is built before append_naming_log() is entered, and
  // that allocation can throw.
  try {
    append_naming_log("SAVED as " + std::string(filename), clock);
  } catch (...) {
  }
}

}  // namespace pelloran::naming
