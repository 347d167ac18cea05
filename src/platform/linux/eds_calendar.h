#pragma once
// Evolution Data Server: the calendar store behind GNOME Calendar, Evolution and GNOME
// Online Accounts (Google, Microsoft 365 and Exchange, CalDAV). Every enabled calendar
// source in the source registry is asked for its occurrences in the window, with EDS's own
// recurrence expansion.
//
// libecal and the GLib stack under it are loaded with dlopen on first use, not linked: the
// tray must start and name recordings without EDS, and every other process never needs it.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/calendar_events.h"

namespace pelloran::platform {

inline constexpr const char* LIBECAL_LIBRARY = "libecal-2.0.so.2";

class EdsCalendarStore final : public calendar_events::CalendarStore {
 public:
  explicit EdsCalendarStore(std::string library = LIBECAL_LIBRARY);
  ~EdsCalendarStore() override;
  EdsCalendarStore(const EdsCalendarStore&) = delete;
  EdsCalendarStore& operator=(const EdsCalendarStore&) = delete;

  // "authorized" when the source registry answers by the deadline; "unavailable" when
  // libecal cannot be loaded, there is no session bus or the registry does not answer.
  std::string query_authorization(double deadline) noexcept override;
  // The occurrences of every enabled calendar source that intersect [from, to]. A source
  // that cannot be opened is left out; what the sources gave by the deadline is returned.
  std::vector<calendar_events::CalendarEvent> events_between(double from, double to,
                                                             double deadline) noexcept override;

  // Why the library could not be loaded (empty once it is, or before the first call).
  std::string load_error();

  // The functions taken from the loaded library.
  struct Api;

 private:
  const Api* api() noexcept;

  std::string library_;
  std::once_flag load_once_;
  std::unique_ptr<Api> api_;
  std::string load_error_;
};

}  // namespace pelloran::platform
