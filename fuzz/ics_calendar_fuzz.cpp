// Calendar file bytes → parse_ics_events over a two-minute window and over a week, then the
// winner and its event info. Checks: nothing outside the window is listed, every span is a
// real one, texts are valid UTF-8, and picking a winner never fails.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <libical/ical.h>

#include "core/naming/calendar_events.h"
#include "platform/linux/ics_calendar.h"
#include "support/unicode.h"

namespace {

namespace ce = pelloran::calendar_events;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// 2026-03-09 09:35 UTC, a Monday morning.
constexpr double MOMENT = 1773048900;

void check_window(std::string_view text, double from, double to) {
  const auto events = pelloran::platform::parse_ics_events(text, from, to);
  if (!events) return;
  for (const auto& e : *events) {
    check(std::isfinite(e.start) && std::isfinite(e.end));
    check(ce::overlaps(e.start, e.end, from, to));
    check(pelloran::support::is_valid_utf8(e.title));
    check(pelloran::support::is_valid_utf8(e.identifier));
  }
  if (const auto winner = ce::pick_winner(*events)) {
    const ce::EventInfo info = ce::event_info((*events)[*winner]);
    check(!info.title.empty());
    check(pelloran::support::is_valid_utf8(info.id));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_window(text, MOMENT - ce::LOOKUP_WINDOW_S, MOMENT + ce::LOOKUP_WINDOW_S);
  check_window(text, MOMENT - 3 * 86400, MOMENT + 4 * 86400);
  // libical keeps recent temporary strings in a ring until it wraps; emptied here, an input
  // ends with what it started with, and the leak check runs only when something leaked.
  icalmemory_free_ring();
  return 0;
}
