#pragma once
// Calendar lookup: the event that covers a moment. A store (one per calendar system, a
// platform port) lists the occurrences around the moment; this module asks it on a worker
// under a time-out and picks the one that names a recording or witnesses a meeting.
//
// Nothing here throws: a store that cannot be reached, answers too late or holds a broken
// event reads as "no event". The status query that the menu shows never blocks.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/clock.h"

namespace pelloran::calendar_events {

// How long a lookup waits for its store (and, where a store asks the user for access, for
// the answer).
inline constexpr double REQUEST_TIMEOUT_S = 10.0;
// A lookup fetches the events that intersect this many seconds before and after the moment.
inline constexpr double LOOKUP_WINDOW_S = 60.0;
// How long authorization_status() serves an answer before it refreshes it on a worker.
inline constexpr double STATUS_TTL_S = 30.0;

// Availability and status of an event, numbered as EventKit numbers them; other stores map
// theirs onto these.
inline constexpr int AVAILABILITY_BUSY = 0;
inline constexpr int AVAILABILITY_FREE = 1;
inline constexpr int AVAILABILITY_TENTATIVE = 2;
inline constexpr int AVAILABILITY_UNAVAILABLE = 3;
inline constexpr int STATUS_NONE = 0;
inline constexpr int STATUS_CONFIRMED = 1;
inline constexpr int STATUS_TENTATIVE = 2;
inline constexpr int STATUS_CANCELED = 3;

// Access to the calendar, as text.
inline constexpr const char* AUTH_NOT_DETERMINED = "not_determined";
inline constexpr const char* AUTH_RESTRICTED = "restricted";
inline constexpr const char* AUTH_DENIED = "denied";
inline constexpr const char* AUTH_AUTHORIZED = "authorized";
inline constexpr const char* AUTH_UNAVAILABLE = "unavailable";

// EventKit's numeric authorization status as text: 0 not_determined, 1 restricted,
// 2 denied, 3 authorized (full access); write-only access (4) and anything else: denied.
std::string authorization_text(long status) noexcept;

// One occurrence as a store reports it. Times are seconds since the Unix epoch.
struct CalendarEvent {
  // The event's identifier, shared by the occurrences of a recurring event; may be empty.
  std::string identifier;
  // As stored, untrimmed; may be empty.
  std::string title;
  double start = 0;
  double end = 0;
  bool all_day = false;
  int status = STATUS_NONE;
  int availability = AVAILABILITY_BUSY;

  bool operator==(const CalendarEvent&) const = default;
};

// What meeting sense receives about the winning event.
struct EventInfo {
  // identifier (or, without one, the title) + "@" + the occurrence's start in whole seconds:
  // distinct per occurrence, stable across lookups of the same one.
  std::string id;
  // The trimmed title.
  std::string title;
  // The occurrence's end.
  double end = 0;

  bool operator==(const EventInfo&) const = default;
};

// A calendar system. Implementations never throw and are safe to call from several threads
// at once; every call may block until `deadline` (monotonic seconds) and so runs on workers.
class CalendarStore {
 public:
  virtual ~CalendarStore() = default;
  // One of the AUTH_ texts, asked now.
  virtual std::string query_authorization(double deadline) noexcept = 0;
  // Asks the user for access; true when it was granted by `deadline`. A store that cannot
  // ask never grants.
  virtual bool request_access(double deadline) noexcept;
  // The occurrences that intersect [from, to], in the store's order; empty when there are
  // none or the store could not answer.
  virtual std::vector<CalendarEvent> events_between(double from, double to,
                                                    double deadline) noexcept = 0;
};

// Several calendar systems seen as one: every source is asked at once, and the answers that
// arrive by the deadline are joined in source order (a slow source costs only its own
// events). Authorized when any source is; otherwise the most hopeful of their answers.
class MergedCalendarStore final : public CalendarStore {
 public:
  explicit MergedCalendarStore(std::vector<std::shared_ptr<CalendarStore>> sources);
  std::string query_authorization(double deadline) noexcept override;
  bool request_access(double deadline) noexcept override;
  std::vector<CalendarEvent> events_between(double from, double to,
                                            double deadline) noexcept override;

 private:
  std::vector<std::shared_ptr<CalendarStore>> sources_;
};

// ---- pure rules ----

// Whether an occurrence from `start` to `end` intersects [from, to]. One without length
// intersects when its start lies inside.
bool overlaps(double start, double end, double from, double to) noexcept;
// Free or tentative availability, or tentative status.
bool is_soft(const CalendarEvent& event) noexcept;
// Whether the winner may be this event: not all-day, not canceled, a non-blank title.
bool may_win(const CalendarEvent& event) noexcept;
// The index of the winning event: among those that may win, a solid one before a soft one,
// then the latest start; on equal terms the first. nullopt when none may win.
std::optional<std::size_t> pick_winner(const std::vector<CalendarEvent>& events) noexcept;
// The record meeting sense keeps of `event`.
EventInfo event_info(const CalendarEvent& event);
// The most hopeful of several stores' answers: authorized, then not_determined, denied,
// restricted, unavailable. Unknown texts count as unavailable; no answers: unavailable.
std::string merge_authorization(const std::vector<std::string>& statuses);

// ---- the process's store ----

// A status that never blocks its reader: the last answer of `store`, refreshed on a worker
// when it is older than `ttl_s`. Until the first answer arrives it reads "not_determined"
// (not known yet, so no warning is shown).
class AuthorizationCache {
 public:
  AuthorizationCache(std::shared_ptr<CalendarStore> store, double ttl_s = STATUS_TTL_S,
                     double query_timeout_s = REQUEST_TIMEOUT_S,
                     support::MonotonicClock clock = support::monotonic_now);
  // The last answer; starts a refresh when it is stale and none is running.
  std::string status() noexcept;
  // An answer that a lookup got on its own; it counts as fresh.
  void note(const std::string& status) noexcept;

  struct State;

 private:
  std::shared_ptr<CalendarStore> store_;
  std::shared_ptr<State> state_;
};

// Installs the store that lookups without a store of their own, and authorization_status,
// use (nullptr: none, every lookup gives nothing).
void set_calendar_store(std::shared_ptr<CalendarStore> store) noexcept;
std::shared_ptr<CalendarStore> calendar_store() noexcept;

// The installed store's status from the cache above: never blocks, safe from any thread.
// "unavailable" when no store is installed.
std::string authorization_status() noexcept;

// The trimmed title of the event that covers `moment` (seconds since the epoch, default
// now), or nullopt. Asks `store` (default the installed one) on a worker and gives up
// after `timeout_s`. For workers only: it blocks.
std::optional<std::string> current_event_title(std::optional<double> moment = std::nullopt,
                                               std::shared_ptr<CalendarStore> store = nullptr,
                                               double timeout_s = REQUEST_TIMEOUT_S) noexcept;
// The same lookup, giving the winner's event info.
std::optional<EventInfo> current_event_info(std::optional<double> moment = std::nullopt,
                                            std::shared_ptr<CalendarStore> store = nullptr,
                                            double timeout_s = REQUEST_TIMEOUT_S) noexcept;

}  // namespace pelloran::calendar_events
