#pragma once
// The text pre-selection of an iCalendar file, which needs no libical.
//
// libical turns every line of a file into a tree of components, most of a lookup's cost for a
// year's calendar. Only events near the window and recurring ones can matter, so the text is
// cut down first: a single event (no RRULE, RDATE, EXRULE or RECURRENCE-ID) whose plain DTSTART
// and DTEND or DURATION put it more than a day away from the window is left out. A day covers
// any zone's offset; whatever the scan does not understand (a folded or odd value, two
// starts) is kept for libical to read.

#include <string>
#include <string_view>

namespace pelloran::platform {

// `text` without the single events that cannot touch [from, to] (seconds since the epoch);
// everything else, byte for byte.
std::string ics_preselect(std::string_view text, double from, double to);

// Whether two ASCII words are the same, whatever their case (iCalendar names and values).
bool ascii_same_word(std::string_view a, std::string_view b);

}  // namespace pelloran::platform
