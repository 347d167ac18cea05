#include "platform/linux/ics_calendar.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <ctime>
#include <memory>
#include <set>
#include <system_error>
#include <tuple>
#include <utility>

#include "core/config.h"
#include "core/naming/recording_name.h"
#include "platform/linux/ics_preselect.h"
#include "platform/linux/libical_api.h"
#include "support/clock.h"
#include "support/fs.h"
#include "support/unicode.h"

namespace pelloran::platform {

namespace ce = calendar_events;
using ce::CalendarEvent;

namespace {

constexpr double DAY_S = 86400;
// Where the zone data that time zones without a VTIMEZONE are looked up in calls its ids.
constexpr std::string_view FREEASSOCIATION_PREFIX = "/freeassociation.sourceforge.net/";

struct ComponentFree {
  void operator()(icalcomponent* c) const noexcept { libical::icalcomponent_free(c); }
};
using ComponentPtr = std::unique_ptr<icalcomponent, ComponentFree>;

// libical aborts on some errors when its build makes them fatal; a calendar file must not
// end the process.
void make_errors_nonfatal() noexcept {
  static const bool done = [] {
    libical::icalerror_set_errors_are_fatal(0);
    return true;
  }();
  (void)done;
}

// Local time of a wall-clock reading (fields may overflow; mktime carries them).
double local_epoch(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return static_cast<double>(std::mktime(&tm));
}

// Days since 1970-01-01 of a calendar date, whatever its zone.
long long day_number(const icaltimetype& t) {
  return support::days_from_civil(t.year, static_cast<unsigned>(t.month),
                                  static_cast<unsigned>(t.day));
}

// A zone id that may name a file under the system's zone folder: only the characters zone
// names use, no "..", not absolute. libical opens the file a name gives it.
bool safe_zone_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '/') return false;
  if (name.find("..") != std::string_view::npos) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '+' || c == '/';
  });
}

// The zone a TZID names: a VTIMEZONE of the calendar that holds `component`, else the
// system's zone of that name.
icaltimezone* zone_for(icalcomponent* component, const char* tzid) {
  if (tzid == nullptr || *tzid == '\0') return nullptr;
  for (icalcomponent* c = component; c != nullptr; c = libical::icalcomponent_get_parent(c)) {
    if (icaltimezone* zone = libical::icalcomponent_get_timezone(c, tzid)) return zone;
  }
  const std::string_view id(tzid);
  if (id.substr(0, FREEASSOCIATION_PREFIX.size()) == FREEASSOCIATION_PREFIX) {
    const std::string_view rest = id.substr(FREEASSOCIATION_PREFIX.size());
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos || !safe_zone_name(rest.substr(slash + 1))) return nullptr;
    return libical::icaltimezone_get_builtin_timezone_from_tzid(tzid);
  }
  if (!safe_zone_name(id)) return nullptr;
  return libical::icaltimezone_get_builtin_timezone(tzid);
}

// A property's time with its TZID resolved (libical leaves RECURRENCE-ID and EXDATE
// without their zone). A zone that cannot be found leaves the time floating.
icaltimetype resolved_time(icalcomponent* component, icalproperty* property, icaltimetype value) {
  if (value.is_date || libical::icaltime_is_utc(value)) return value;
  icalparameter* param = libical::icalproperty_get_first_parameter(property, ICAL_TZID_PARAMETER);
  if (param == nullptr) return value;
  if (icaltimezone* zone = zone_for(component, libical::icalparameter_get_tzid(param))) {
    value.zone = zone;
  }
  return value;
}

bool usable(const icaltimetype& t) {
  return !libical::icaltime_is_null_time(t) && libical::icaltime_is_valid_time(t) && t.year > 0 &&
         t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= 31;
}

// DTSTART and the length of an event: whole days for an all-day event, seconds otherwise.
struct Base {
  icaltimetype start_time{};
  double start = 0;
  bool all_day = false;
  long long days = 1;
  double length_s = 0;
};

std::optional<Base> base_of(icalcomponent* event) {
  icalproperty* start_prop =
      libical::icalcomponent_get_first_property(event, ICAL_DTSTART_PROPERTY);
  if (start_prop == nullptr) return std::nullopt;
  Base base;
  base.start_time = resolved_time(event, start_prop, libical::icalproperty_get_dtstart(start_prop));
  if (!usable(base.start_time)) return std::nullopt;
  const auto start = ical_time_to_epoch(base.start_time);
  if (!start) return std::nullopt;
  base.start = *start;
  base.all_day = base.start_time.is_date != 0;

  icalproperty* end_prop = libical::icalcomponent_get_first_property(event, ICAL_DTEND_PROPERTY);
  icalproperty* duration_prop =
      libical::icalcomponent_get_first_property(event, ICAL_DURATION_PROPERTY);
  if (end_prop != nullptr) {
    const icaltimetype end =
        resolved_time(event, end_prop, libical::icalproperty_get_dtend(end_prop));
    if (usable(end)) {
      if (base.all_day) {
        base.days = day_number(end) - day_number(base.start_time);
      } else if (const auto end_s = ical_time_to_epoch(end)) {
        base.length_s = *end_s - base.start;
      }
    }
  } else if (duration_prop != nullptr) {
    const icaldurationtype d = libical::icalproperty_get_duration(duration_prop);
    if (base.all_day) {
      base.days = d.is_neg ? 0 : static_cast<long long>(d.weeks) * 7 + d.days;
    } else {
      base.length_s = libical::icaldurationtype_as_int(d);
    }
  }
  base.days = std::max(base.days, 1LL);
  base.length_s = std::max(base.length_s, 0.0);
  return base;
}

// The span of the occurrence that starts at `start_time` (in the event's own frame).
std::optional<std::pair<double, double>> span_at(const Base& base, const icaltimetype& start_time) {
  if (base.all_day) {
    const double start = local_epoch(start_time.year, start_time.month, start_time.day);
    const double end = local_epoch(start_time.year, start_time.month,
                                   start_time.day + static_cast<int>(base.days));
    return std::make_pair(start, end);
  }
  const auto start = ical_time_to_epoch(start_time);
  if (!start) return std::nullopt;
  return std::make_pair(*start, *start + base.length_s);
}

double frequency_s(icalrecurrencetype_frequency freq) {
  switch (freq) {
    case ICAL_SECONDLY_RECURRENCE:
      return 1;
    case ICAL_MINUTELY_RECURRENCE:
      return 60;
    case ICAL_HOURLY_RECURRENCE:
      return 3600;
    case ICAL_DAILY_RECURRENCE:
      return DAY_S;
    case ICAL_WEEKLY_RECURRENCE:
      return 7 * DAY_S;
    case ICAL_MONTHLY_RECURRENCE:
      return 28 * DAY_S;
    case ICAL_YEARLY_RECURRENCE:
      return 365 * DAY_S;
    default:
      return 0;
  }
}

template <std::size_t N>
double listed(const short (&values)[N]) {
  std::size_t n = 0;
  while (n < N && values[n] != ICAL_RECURRENCE_ARRAY_MAX) ++n;
  return static_cast<double>(std::max<std::size_t>(n, 1));
}

// Whether expanding the event's rules up to the window would take more steps than a
// lookup should spend: from DTSTART when a rule counts its occurrences, else across the
// window, times what the BY lists multiply each step into.
bool too_dense(icalcomponent* event, const Base& base, double from, double to) {
  for (icalproperty* p = libical::icalcomponent_get_first_property(event, ICAL_RRULE_PROPERTY);
       p != nullptr; p = libical::icalcomponent_get_next_property(event, ICAL_RRULE_PROPERTY)) {
    const icalrecurrencetype rule = libical::icalproperty_get_rrule(p);
    const double step = frequency_s(rule.freq) * std::max<short>(rule.interval, 1);
    if (step <= 0) continue;
    const double per_step = listed(rule.by_second) * listed(rule.by_minute) * listed(rule.by_hour) *
                            listed(rule.by_day) * listed(rule.by_month_day) *
                            listed(rule.by_year_day) * listed(rule.by_week_no) *
                            listed(rule.by_month);
    const double span = rule.count > 0 ? to + 2 * DAY_S - base.start
                                       : to - from + 2 * DAY_S + base.length_s +
                                             static_cast<double>(base.days) * DAY_S;
    if (std::max(span, 0.0) / step * per_step > ICS_MAX_RECURRENCE_STEPS) return true;
  }
  return false;
}

bool has_recurrence(icalcomponent* event) {
  return libical::icalcomponent_get_first_property(event, ICAL_RRULE_PROPERTY) != nullptr ||
         libical::icalcomponent_get_first_property(event, ICAL_RDATE_PROPERTY) != nullptr;
}

struct Expansion {
  const Base* base;
  const icaltimezone* libical_zone;  // the frame libical's spans are in
  std::vector<icaltimetype> starts;
};

// libical reports each occurrence as a span of UTC seconds that it computed from DTSTART's
// wall-clock fields in DTSTART's zone, or as UTC when it found none (dates and floating
// times). Read back in that same frame, the span gives the occurrence's own wall-clock
// fields, which then get the event's real zone (or the local one).
void collect_start(icalcomponent* /*component*/, icaltime_span* span, void* data) {
  auto* expansion = static_cast<Expansion*>(data);
  icaltimetype t = libical::icaltime_from_timet_with_zone(
      span->start, expansion->base->all_day ? 1 : 0, expansion->libical_zone);
  t.zone = expansion->base->all_day ? nullptr : expansion->base->start_time.zone;
  expansion->starts.push_back(t);
}

int status_of(icalcomponent* event) {
  switch (libical::icalcomponent_get_status(event)) {
    case ICAL_STATUS_TENTATIVE:
      return ce::STATUS_TENTATIVE;
    case ICAL_STATUS_CONFIRMED:
      return ce::STATUS_CONFIRMED;
    case ICAL_STATUS_CANCELLED:
      return ce::STATUS_CANCELED;
    default:
      return ce::STATUS_NONE;
  }
}

// Outlook's busy status when the event carries one (its exports do), else TRANSP.
int availability_of(icalcomponent* event) {
  for (icalproperty* p = libical::icalcomponent_get_first_property(event, ICAL_X_PROPERTY);
       p != nullptr; p = libical::icalcomponent_get_next_property(event, ICAL_X_PROPERTY)) {
    const char* name = libical::icalproperty_get_x_name(p);
    if (name == nullptr || !ascii_same_word(name, "X-MICROSOFT-CDO-BUSYSTATUS")) continue;
    const char* value = libical::icalproperty_get_x(p);
    const std::string_view v = value ? value : "";
    if (ascii_same_word(v, "FREE")) return ce::AVAILABILITY_FREE;
    if (ascii_same_word(v, "TENTATIVE")) return ce::AVAILABILITY_TENTATIVE;
    if (ascii_same_word(v, "OOF")) return ce::AVAILABILITY_UNAVAILABLE;
    if (ascii_same_word(v, "BUSY")) return ce::AVAILABILITY_BUSY;
  }
  icalproperty* transp = libical::icalcomponent_get_first_property(event, ICAL_TRANSP_PROPERTY);
  if (transp != nullptr) {
    const icalproperty_transp t = libical::icalproperty_get_transp(transp);
    if (t == ICAL_TRANSP_TRANSPARENT || t == ICAL_TRANSP_TRANSPARENTNOCONFLICT) {
      return ce::AVAILABILITY_FREE;
    }
  }
  return ce::AVAILABILITY_BUSY;
}

// The VEVENTs of every calendar in a parsed file, in file order.
std::vector<icalcomponent*> events_of(icalcomponent* root) {
  std::vector<icalcomponent*> calendars;
  switch (libical::icalcomponent_isa(root)) {
    case ICAL_VEVENT_COMPONENT:
      return {root};
    case ICAL_VCALENDAR_COMPONENT:
      calendars.push_back(root);
      break;
    case ICAL_XROOT_COMPONENT:
      for (icalcomponent* c =
               libical::icalcomponent_get_first_component(root, ICAL_VCALENDAR_COMPONENT);
           c != nullptr;
           c = libical::icalcomponent_get_next_component(root, ICAL_VCALENDAR_COMPONENT)) {
        calendars.push_back(c);
      }
      break;
    default:
      break;
  }
  std::vector<icalcomponent*> events;
  for (icalcomponent* calendar : calendars) {
    for (icalcomponent* e =
             libical::icalcomponent_get_first_component(calendar, ICAL_VEVENT_COMPONENT);
         e != nullptr;
         e = libical::icalcomponent_get_next_component(calendar, ICAL_VEVENT_COMPONENT)) {
      events.push_back(e);
    }
  }
  return events;
}

std::string uid_of(icalcomponent* event) {
  const char* uid = libical::icalcomponent_get_uid(event);
  return uid ? uid : "";
}

// The start an override's RECURRENCE-ID names, in seconds; a DATE names local midnight.
std::optional<double> recurrence_id_of(icalcomponent* event) {
  icalproperty* p = libical::icalcomponent_get_first_property(event, ICAL_RECURRENCEID_PROPERTY);
  if (p == nullptr) return std::nullopt;
  const icaltimetype t = resolved_time(event, p, libical::icalproperty_get_recurrenceid(p));
  if (!usable(t)) return std::nullopt;
  return ical_time_to_epoch(t);
}

void add_if_inside(std::vector<CalendarEvent>& out, icalcomponent* event,
                   const std::pair<double, double>& span, double from, double to) {
  if (!ce::overlaps(span.first, span.second, from, to)) return;
  out.push_back(event_of_component(event, span.first, span.second));
}

template <std::size_t N>
bool has_values(const short (&values)[N]) {
  return values[0] != ICAL_RECURRENCE_ARRAY_MAX;
}

// libical counts a COUNT rule's occurrences one step at a time from DTSTART, years of steps
// for an old daily meeting. A plain daily or weekly rule (no BY parts) ends at a wall-clock
// time known in advance; given as UNTIL instead, libical starts right at the window.
void bound_counted_rules(icalcomponent* event) {
  const icaltimetype start = libical::icalcomponent_get_dtstart(event);
  if (!usable(start)) return;
  for (icalproperty* p = libical::icalcomponent_get_first_property(event, ICAL_RRULE_PROPERTY);
       p != nullptr; p = libical::icalcomponent_get_next_property(event, ICAL_RRULE_PROPERTY)) {
    icalrecurrencetype rule = libical::icalproperty_get_rrule(p);
    if (rule.count <= 0) continue;
    if (rule.freq != ICAL_DAILY_RECURRENCE && rule.freq != ICAL_WEEKLY_RECURRENCE) continue;
    if (has_values(rule.by_second) || has_values(rule.by_minute) || has_values(rule.by_hour) ||
        has_values(rule.by_day) || has_values(rule.by_month_day) || has_values(rule.by_year_day) ||
        has_values(rule.by_week_no) || has_values(rule.by_month) || has_values(rule.by_set_pos)) {
      continue;
    }
    const long long days = static_cast<long long>(rule.count - 1) *
                           std::max<short>(rule.interval, 1) *
                           (rule.freq == ICAL_WEEKLY_RECURRENCE ? 7 : 1);
    if (days > 200000) continue;
    icaltimetype last = start;
    libical::icaltime_adjust(&last, static_cast<int>(days), 0, 0, 0);
    if (!last.is_date && last.zone != nullptr) {
      last = libical::icaltime_convert_to_zone(last, libical::icaltimezone_get_utc_timezone());
    }
    rule.count = 0;
    rule.until = last;
    libical::icalproperty_set_rrule(p, rule);
  }
}

void expand(icalcomponent* event, const Base& base, const std::set<double>& replaced, double from,
            double to, std::vector<CalendarEvent>& out) {
  bound_counted_rules(event);
  if (too_dense(event, base, from, to)) return;
  // libical's frame is off from the real one by at most a zone's offset for dates and
  // floating times, and its spans of all-day occurrences are a second short of a day: a day
  // on either side covers both.
  const double reach = DAY_S + static_cast<double>(base.days) * DAY_S;
  icaltimezone* utc = libical::icaltimezone_get_utc_timezone();
  const icaltimetype window_start =
      libical::icaltime_from_timet_with_zone(static_cast<time_t>(std::floor(from - reach)), 0, utc);
  const icaltimetype window_end =
      libical::icaltime_from_timet_with_zone(static_cast<time_t>(std::ceil(to + reach)), 0, utc);

  const icaltimetype libical_start = libical::icalcomponent_get_dtstart(event);
  Expansion expansion{&base, libical_start.zone ? libical_start.zone : utc, {}};
  libical::icalcomponent_foreach_recurrence(event, window_start, window_end, collect_start,
                                            &expansion);

  // libical has already left out the EXDATEs (their TZIDs resolved).
  std::set<double> seen;
  for (const icaltimetype& start_time : expansion.starts) {
    const auto span = span_at(base, start_time);
    if (!span || !seen.insert(span->first).second) continue;
    if (replaced.count(span->first)) continue;
    add_if_inside(out, event, *span, from, to);
  }
}

}  // namespace

std::optional<double> ical_time_to_epoch(const icaltimetype& time) noexcept {
  if (!libical::load() || !usable(time)) return std::nullopt;
  if (time.is_date) return local_epoch(time.year, time.month, time.day);
  if (time.zone != nullptr) {
    return static_cast<double>(libical::icaltime_as_timet_with_zone(time, time.zone));
  }
  return local_epoch(time.year, time.month, time.day, time.hour, time.minute, time.second);
}

CalendarEvent event_of_component(icalcomponent* component, double start, double end) {
  CalendarEvent event;
  event.start = start;
  event.end = end;
  if (!libical::load()) return event;
  event.identifier = support::sanitize_utf8(uid_of(component));
  const char* summary = libical::icalcomponent_get_summary(component);
  event.title = summary ? support::sanitize_utf8(summary) : "";
  icalproperty* start_prop =
      libical::icalcomponent_get_first_property(component, ICAL_DTSTART_PROPERTY);
  event.all_day =
      start_prop != nullptr && libical::icalproperty_get_dtstart(start_prop).is_date != 0;
  event.status = status_of(component);
  event.availability = availability_of(component);
  return event;
}

std::optional<std::vector<CalendarEvent>> parse_ics_events(std::string_view text, double from,
                                                           double to) noexcept {
  try {
    if (!libical::load()) return std::nullopt;
    make_errors_nonfatal();
    const std::string buffer = ics_preselect(text, from, to);
    ComponentPtr root(libical::icalparser_parse_string(buffer.c_str()));
    if (!root) return std::nullopt;
    const icalcomponent_kind kind = libical::icalcomponent_isa(root.get());
    if (kind != ICAL_VCALENDAR_COMPONENT && kind != ICAL_VEVENT_COMPONENT &&
        kind != ICAL_XROOT_COMPONENT) {
      return std::nullopt;
    }
    const std::vector<icalcomponent*> events = events_of(root.get());

    // The starts each override replaces, by UID.
    std::map<std::string, std::set<double>> replaced;
    for (icalcomponent* event : events) {
      if (const auto rid = recurrence_id_of(event)) replaced[uid_of(event)].insert(*rid);
    }

    std::vector<CalendarEvent> out;
    const std::set<double> none;
    for (icalcomponent* event : events) {
      const auto base = base_of(event);
      if (!base) continue;
      const bool is_override =
          libical::icalcomponent_get_first_property(event, ICAL_RECURRENCEID_PROPERTY) != nullptr;
      if (!is_override && has_recurrence(event)) {
        const auto it = replaced.find(uid_of(event));
        expand(event, *base, it == replaced.end() ? none : it->second, from, to, out);
      } else if (const auto span = span_at(*base, base->start_time)) {
        add_if_inside(out, event, *span, from, to);
      }
    }
    return out;
  } catch (...) {
    return std::nullopt;
  }
}

std::vector<fs::path> ics_files_of(const fs::path& configured) {
  std::vector<fs::path> files;
  try {
    std::error_code ec;
    if (fs::is_regular_file(configured, ec)) return {configured};
    if (!fs::is_directory(configured, ec)) return files;
    const auto is_ics = [](const fs::directory_entry& entry) {
      std::error_code e;
      return entry.is_regular_file(e) && entry.path().extension() == ".ics";
    };
    for (const auto& entry : fs::directory_iterator(configured, ec)) {
      if (is_ics(entry)) {
        files.push_back(entry.path());
      } else if (std::error_code e; entry.is_directory(e)) {
        for (const auto& inner : fs::directory_iterator(entry.path(), e)) {
          if (is_ics(inner)) files.push_back(inner.path());
        }
      }
    }
    std::sort(files.begin(), files.end());
  } catch (...) {
    // A folder that changes or vanishes while it is listed gives what was found.
  }
  return files;
}

IcsCalendarStore::IcsCalendarStore(PathsFn paths, LogFn log)
    : paths_(std::move(paths)), log_(std::move(log)) {
  if (!paths_) paths_ = [] { return config::calendar_files(); };
  if (!log_) log_ = [](std::string_view line) { naming::append_naming_log(line); };
}

std::string IcsCalendarStore::query_authorization(double /*deadline*/) noexcept {
  try {
    for (const auto& path : paths_()) {
      if (support::exists_quiet(path)) return ce::AUTH_AUTHORIZED;
    }
  } catch (...) {
  }
  return ce::AUTH_UNAVAILABLE;
}

std::vector<CalendarEvent> IcsCalendarStore::events_between(double from, double to,
                                                            double deadline) noexcept {
  std::vector<CalendarEvent> events;
  try {
    if (!libical::load()) {
      for (const auto& configured : paths_()) {
        skipped(configured, "libical cannot be loaded: " + libical::load_error());
      }
      return events;
    }
    for (const auto& configured : paths_()) {
      if (!support::exists_quiet(configured)) {
        skipped(configured, "not found");
        continue;
      }
      for (const auto& file : ics_files_of(configured)) {
        if (support::monotonic_now() > deadline) return events;
        std::error_code ec;
        const auto size = fs::file_size(file, ec);
        if (!ec && size > ICS_MAX_FILE_BYTES) {
          skipped(file, "larger than " + std::to_string(ICS_MAX_FILE_BYTES >> 20) + " MiB");
          continue;
        }
        int err = 0;
        const auto text = support::read_file(file, &err);
        if (!text) {
          skipped(file,
                  "cannot be read: " + std::error_code(err, std::generic_category()).message());
          continue;
        }
        auto found = parse_ics_events(*text, from, to);
        if (!found) {
          skipped(file, "not an iCalendar file");
          continue;
        }
        readable(file);
        events.insert(events.end(), std::make_move_iterator(found->begin()),
                      std::make_move_iterator(found->end()));
      }
    }
  } catch (...) {
    // What was read so far stands.
  }
  return events;
}

void IcsCalendarStore::skipped(const fs::path& file, const std::string& reason) noexcept {
  try {
    // The same file skipped for the same reason is logged again only once it has changed.
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    const auto mtime = fs::last_write_time(file, ec).time_since_epoch().count();
    const std::string key = reason + "|" + std::to_string(size) + "|" + std::to_string(mtime);
    {
      std::lock_guard<std::mutex> lock(logged_mutex_);
      auto [it, fresh] = logged_.try_emplace(file.string(), key);
      if (!fresh) {
        if (it->second == key) return;
        it->second = key;
      }
    }
    log_("Calendar file skipped: " + file.string() + " (" + reason + ")");
  } catch (...) {
  }
}

void IcsCalendarStore::readable(const fs::path& file) noexcept {
  try {
    std::lock_guard<std::mutex> lock(logged_mutex_);
    logged_.erase(file.string());
  } catch (...) {
  }
}

}  // namespace pelloran::platform
