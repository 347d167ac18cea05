#pragma once
// libical's functions as the calendar ports call them, resolved from the library loaded on
// first use instead of linked. Linked, libical is mapped and relocated at the start of every
// process that holds the calendar code (the tray), though only a lookup of a calendar file
// (or one through Evolution Data Server, which loads it anyway) ever calls it.
//
// The pointers carry libical's own names in their own namespace: `libical::icalcomponent_free`
// reads as the call it is. Call load() first; until it returns true they are null.

#include <libical/ical.h>

#include <string>

// Every libical function the ports call.
#define PELLORAN_LIBICAL_FUNCTIONS(X)            \
  X(icalcomponent_foreach_recurrence)            \
  X(icalcomponent_free)                          \
  X(icalcomponent_get_dtstart)                   \
  X(icalcomponent_get_first_component)           \
  X(icalcomponent_get_first_property)            \
  X(icalcomponent_get_next_component)            \
  X(icalcomponent_get_next_property)             \
  X(icalcomponent_get_parent)                    \
  X(icalcomponent_get_status)                    \
  X(icalcomponent_get_summary)                   \
  X(icalcomponent_get_timezone)                  \
  X(icalcomponent_get_uid)                       \
  X(icalcomponent_isa)                           \
  X(icaldurationtype_as_int)                     \
  X(icalerror_set_errors_are_fatal)              \
  X(icalparameter_get_tzid)                      \
  X(icalparser_parse_string)                     \
  X(icalproperty_get_dtend)                      \
  X(icalproperty_get_dtstart)                    \
  X(icalproperty_get_duration)                   \
  X(icalproperty_get_first_parameter)            \
  X(icalproperty_get_recurrenceid)               \
  X(icalproperty_get_rrule)                      \
  X(icalproperty_get_transp)                     \
  X(icalproperty_get_x)                          \
  X(icalproperty_get_x_name)                     \
  X(icalproperty_set_rrule)                      \
  X(icaltime_adjust)                             \
  X(icaltime_as_timet_with_zone)                 \
  X(icaltime_convert_to_zone)                    \
  X(icaltime_from_timet_with_zone)               \
  X(icaltime_is_null_time)                       \
  X(icaltime_is_utc)                             \
  X(icaltime_is_valid_time)                      \
  X(icaltimezone_get_builtin_timezone)           \
  X(icaltimezone_get_builtin_timezone_from_tzid) \
  X(icaltimezone_get_utc_timezone)

namespace pelloran::platform::libical {

inline constexpr const char* LIBICAL_LIBRARY = "libical.so.3";

// A declarator cannot be parenthesised: `name` is a plain identifier here.
// NOLINTNEXTLINE(bugprone-macro-parentheses)
#define PELLORAN_LIBICAL_POINTER(name) extern decltype(&::name) name;
PELLORAN_LIBICAL_FUNCTIONS(PELLORAN_LIBICAL_POINTER)
#undef PELLORAN_LIBICAL_POINTER

// Loads libical once and resolves every function above; true when they may be called. Safe
// from any thread; never throws.
bool load() noexcept;
// Why libical could not be loaded; empty once it is (or before the first load()).
std::string load_error();

}  // namespace pelloran::platform::libical
