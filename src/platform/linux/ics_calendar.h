#pragma once
// iCalendar files through libical: the .ics files and vdir folders (one .ics per event, as
// khal and vdirsyncer keep them) that the "calendar_files" setting lists.
//
// libical expands the recurrences and leaves out their EXDATEs; what it gets wrong is done
// here: an occurrence that a RECURRENCE-ID override replaces is dropped from its master (the
// override stands in its place, and its RECURRENCE-ID's TZID is resolved against the file's
// time zones or the system's), and all-day and floating times are local days and local
// wall-clock times, not UTC.
//
// libical itself is loaded by the first lookup (platform/linux/libical_api.h); without it no
// file can be read, and each configured file is logged as skipped.

#include <libical/ical.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/naming/calendar_events.h"

namespace pelloran::platform {

namespace fs = std::filesystem;

// A calendar file larger than this is skipped (a year of a busy calendar is a few MiB).
inline constexpr std::uintmax_t ICS_MAX_FILE_BYTES = 32u << 20;
// A recurrence rule that would need more steps than this to reach the window is not
// expanded: no meeting repeats that densely, and a hostile rule must not stall a lookup.
inline constexpr double ICS_MAX_RECURRENCE_STEPS = 200000;

// The occurrences in iCalendar `text` that intersect [from, to] (seconds since the epoch),
// in file order; an event that cannot be read (no usable start, a runaway rule) is left
// out. nullopt when the text is not an iCalendar object at all, or libical cannot be loaded.
// Never throws.
std::optional<std::vector<calendar_events::CalendarEvent>> parse_ics_events(std::string_view text,
                                                                            double from,
                                                                            double to) noexcept;

// Seconds since the epoch of an iCalendar time: a date is local midnight of that day, a
// floating time is local wall-clock time, a time with a zone (UTC included) is exact.
// nullopt for the null time or an invalid one (and without libical).
std::optional<double> ical_time_to_epoch(const icaltimetype& time) noexcept;

// An occurrence of `component` (a VEVENT) from `start` to `end`: its UID, SUMMARY, all-day
// flag (a DATE start), STATUS and availability (TRANSP, or Outlook's busy status).
calendar_events::CalendarEvent event_of_component(icalcomponent* component, double start,
                                                  double end);

// The files that one configured path stands for: the path itself when it is a file; for a
// folder, the .ics files in it and in its immediate subfolders (a vdir, or a folder of
// vdirs), sorted. Never throws; empty when nothing is there.
std::vector<fs::path> ics_files_of(const fs::path& configured);

class IcsCalendarStore final : public calendar_events::CalendarStore {
 public:
  using PathsFn = std::function<std::vector<fs::path>()>;
  using LogFn = std::function<void(std::string_view)>;

  // `paths` gives the configured files and folders afresh for every call (default: the
  // setting); `log` takes one line per skipped file (default: the naming log).
  explicit IcsCalendarStore(PathsFn paths = {}, LogFn log = {});

  // Authorized when a configured path exists, else unavailable.
  std::string query_authorization(double deadline) noexcept override;
  // Every configured file's occurrences in the window. A file that cannot be read or parsed
  // is skipped with one log line (again only when its reason or the file changes).
  std::vector<calendar_events::CalendarEvent> events_between(double from, double to,
                                                             double deadline) noexcept override;

 private:
  void skipped(const fs::path& file, const std::string& reason) noexcept;
  void readable(const fs::path& file) noexcept;

  PathsFn paths_;
  LogFn log_;
  std::mutex logged_mutex_;
  // The last reason logged for each file that was skipped.
  std::map<std::string, std::string> logged_;
};

}  // namespace pelloran::platform
