/*
 * Thins out iCalendar text before parse_ics_events hands it to libical, by cutting out VEVENT
 * blocks whose dates clearly miss the window. One pass over the lines gathers a few facts about
 * the current block, and at its END line those facts decide whether it goes. Comparison is by
 * whole days with time zones ignored, so a block near the window stays and the exact test is left
 * to the later stage. Doubt also keeps a block: recurring events, overrides and values the small
 * parsers here reject go through untouched.
 */
#include "platform/linux/ics_preselect.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>
#include <utility>

#include "support/clock.h"

namespace pelloran::platform {

bool ascii_same_word(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, which a plain char holding a UTF-8 byte can
           // have.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

namespace {

constexpr double DAY_S = 86400;

// A content line's property name (up to ";" or ":").
std::string_view property_name(std::string_view line) {
  const auto end = line.find_first_of(";:");
  return end == std::string_view::npos ? line : line.substr(0, end);
}

// The value after the parameters, skipping quoted parameter values.
std::optional<std::string_view> property_value(std::string_view line) {
  // A quoted parameter may contain a colon: in DTSTART;TZID="a:b":20240131 the value starts after
  // the second unquoted-side colon, not inside the quotes.
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') quoted = !quoted;
    if (line[i] == ':' && !quoted) return line.substr(i + 1);
  }
  return std::nullopt;
}

bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The caller passes digits only, and at most nine of them, so the int cannot overflow.
int number(std::string_view s) {
  int n = 0;
  for (const char c : s) n = n * 10 + (c - '0');
  return n;
}

// A DATE or DATE-TIME value as (day number, seconds into that day).
std::optional<std::pair<long long, long long>> plain_time(std::string_view v) {
  // The UTC mark is dropped and a TZID is never looked at; the spare day in may_touch absorbs the
  // zone offset.
  if (!v.empty() && v.back() == 'Z') v.remove_suffix(1);
  if (v.size() != 8 && v.size() != 15) return std::nullopt;
  if (!digits(v.substr(0, 8))) return std::nullopt;
  long long seconds = 0;
  if (v.size() == 15) {
    if (v[8] != 'T' || !digits(v.substr(9))) return std::nullopt;
    // 20240131T093000 gives 9 * 3600 + 30 * 60 = 34200 seconds.
    seconds =
        number(v.substr(9, 2)) * 3600LL + number(v.substr(11, 2)) * 60LL + number(v.substr(13, 2));
  }
  const int month = number(v.substr(4, 2)), mday = number(v.substr(6, 2));
  if (month < 1 || month > 12 || mday < 1 || mday > 31) return std::nullopt;
  return std::make_pair(support::days_from_civil(number(v.substr(0, 4)), month, mday), seconds);
}

// A non-negative DURATION ("P1W", "P2D", "PT1H30M", "P1DT2H") in seconds.
std::optional<long long> plain_duration(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty() || v.front() != 'P') return std::nullopt;
  v.remove_prefix(1);
  long long total = 0;
  bool in_time = false;
  std::size_t i = 0;
  while (i < v.size()) {
    if (v[i] == 'T') {
      in_time = true;
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < v.size() && v[j] >= '0' && v[j] <= '9') ++j;
    // Rejects a unit without a number, a number without a unit, and more digits than number() can
    // hold.
    if (j == i || j == v.size() || j - i > 9) return std::nullopt;
    const long long n = number(v.substr(i, j - i));
    switch (v[j]) {
      case 'W':
        total += n * 7 * 86400;
        break;
      case 'D':
        total += n * 86400;
        break;
      case 'H':
        if (!in_time) return std::nullopt;
        total += n * 3600;
        break;
      case 'M':
        if (!in_time) return std::nullopt;
        total += n * 60;
        break;
      case 'S':
        if (!in_time) return std::nullopt;
        total += n;
        break;
      default:
        return std::nullopt;
    }
    i = j + 1;
  }
  return total;
}

// What the scan learnt of one VEVENT. Plain fields: a day number and the seconds into it.
struct BlockFacts {
  bool recurring = false;
  // Set when a date or length could not be read; may_touch then keeps the block.
  bool unsure = false;
  int starts = 0;
  long long start_day = 0;
  long long start_second = 0;
  bool has_end = false;
  long long end_day = 0;
  bool has_duration = false;
  long long duration_s = 0;

  void property(std::string_view line, bool folded) {
    const std::string_view name = property_name(line);
    // The name alone settles these, so their values are never parsed. An override must stay even
    // when it lies outside the window, because parse_ics_events uses it to drop the occurrence it
    // replaces.
    if (ascii_same_word(name, "RRULE") || ascii_same_word(name, "RDATE") ||
        ascii_same_word(name, "EXRULE") || ascii_same_word(name, "RECURRENCE-ID")) {
      recurring = true;
      return;
    }
    const bool is_start = ascii_same_word(name, "DTSTART");
    const bool is_end = ascii_same_word(name, "DTEND");
    const bool is_duration = ascii_same_word(name, "DURATION");
    if (!is_start && !is_end && !is_duration) return;
    const auto value = property_value(line);
    // A folded value continues on the next line, so only part of it is visible here.
    if (folded || !value) {
      unsure = true;
      return;
    }
    if (is_start) {
      ++starts;
      const auto t = plain_time(*value);
      if (t) {
        start_day = t->first;
        start_second = t->second;
      } else {
        unsure = true;
      }
    } else if (is_end) {
      const auto t = plain_time(*value);
      if (t) {
        has_end = true;
        end_day = t->first;
      } else {
        unsure = true;
      }
    } else {
      const auto d = plain_duration(*value);
      if (d) {
        has_duration = true;
        duration_s = *d;
      } else {
        unsure = true;
      }
    }
  }

  // Whether the event may touch the days from `first_day` to `last_day`.
  bool may_touch(long long first_day, long long last_day) const {
    // A missing or repeated DTSTART leaves no single day to compare.
    if (recurring || unsure || starts != 1) return true;
    long long last = start_day + 1;
    if (has_end) {
      last = end_day;
    } else if (has_duration) {
      // A start at 23:00 lasting PT2H gives (82800 + 7200) / 86400 = 1, so the event reaches the
      // next day.
      last = start_day + (start_second + duration_s) / 86400;
    }
    last = std::max(last, start_day);
    // One day of slack on each side covers zone offsets. With a window on day 100 alone, an event
    // starting on day 101 is kept and one starting on day 102 is cut.
    return start_day - 1 <= last_day && last + 1 >= first_day;
  }
};

}  // namespace

std::string ics_preselect(std::string_view text, double from, double to) {
  // floor keeps times before 1970 on the right day: -1 second belongs to day -1, where truncation
  // would give 0.
  const long long first_day = static_cast<long long>(std::floor(from / DAY_S));
  const long long last_day = static_cast<long long>(std::floor(to / DAY_S));
  std::string out;
  out.reserve(text.size() / 8);
  std::size_t kept_from = 0;    // start of the text not yet copied
  std::size_t block_start = 0;  // where the current VEVENT began
  int depth = 0;                // nesting inside the current VEVENT
  BlockFacts facts;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    const std::size_t next = eol == std::string_view::npos ? text.size() : eol + 1;
    std::string_view line =
        text.substr(pos, (eol == std::string_view::npos ? text.size() : eol) - pos);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    const bool folded = next < text.size() && (text[next] == ' ' || text[next] == '\t');
    const bool content = !line.empty() && line.front() != ' ' && line.front() != '\t';
    if (content && ascii_same_word(property_name(line), "BEGIN")) {
      const auto value = property_value(line);
      if (depth == 0 && value && ascii_same_word(*value, "VEVENT")) {
        block_start = pos;
        facts = BlockFacts{};
        depth = 1;
      } else if (depth > 0) {
        // Nested components such as VALARM are counted so that their END does not close the event.
        ++depth;
      }
    } else if (content && depth > 0 && ascii_same_word(property_name(line), "END")) {
      if (--depth == 0 && !facts.may_touch(first_day, last_day)) {
        // Copies everything since the last cut up to this block, then resumes after its END line;
        // kept blocks need no copy of their own.
        out.append(text.substr(kept_from, block_start - kept_from));
        kept_from = next;
      }
    } else if (content && depth == 1) {
      // Only the event's own lines count; an alarm's DURATION sits at depth 2 and is passed over.
      facts.property(line, folded);
    }
    pos = next;
  }
  // Also carries along a VEVENT that never reached its END, since cuts happen only there.
  out.append(text.substr(kept_from));
  return out;
}

}  // namespace pelloran::platform
