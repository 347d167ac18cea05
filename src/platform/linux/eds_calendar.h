#pragma once
// Evolution Data Server: the calendar store behind GNOME Calendar, Evolution and GNOME
// Online Accounts (Google, Microsoft 365 and Exchange, CalDAV). Every enabled calendar
// source in the source registry is asked for its occurrences in the window, with EDS's own
// recurrence expansion.
//
// libecal and the GLib stack under it are loaded with dlopen when a lookup first needs them,
// not linked: the tray must start and name recordings without EDS, and every other process
// never needs it. The status is asked of the session bus alone, so a tray that only shows
// whether a calendar is there keeps neither libecal nor a registry connection resident.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/naming/calendar_events.h"

namespace pelloran::platform {

inline constexpr const char* LIBECAL_LIBRARY = "libecal-2.0.so.2";
// The source registry's name on the session bus.
inline constexpr const char* EDS_REGISTRY_NAME = "org.gnome.evolution.dataserver.Sources5";

class EdsCalendarStore final : public calendar_events::CalendarStore {
 public:
  explicit EdsCalendarStore(std::string library = LIBECAL_LIBRARY);
  ~EdsCalendarStore() override;
  EdsCalendarStore(const EdsCalendarStore&) = delete;
  EdsCalendarStore& operator=(const EdsCalendarStore&) = delete;

  // "authorized" when the source registry answers on the session bus by the deadline, or is
  // not running and the bus would start it on demand; "unavailable" when libecal is not
  // installed (or a lookup found that it does not load), there is no session bus, or the
  // registry is neither running nor startable or does not answer. Loads nothing.
  std::string query_authorization(double deadline) noexcept override;
  // The occurrences of every enabled calendar source that intersect [from, to]. A source
  // that cannot be opened is left out; what the sources gave by the deadline is returned.
  // libecal is loaded here, and only when the status above is "authorized".
  std::vector<calendar_events::CalendarEvent> events_between(double from, double to,
                                                             double deadline) noexcept override;

  // Why the library could not be loaded (empty once it is, or before the first call).
  std::string load_error();

  // The functions taken from the loaded library.
  struct Api;

 private:
  const Api* api() noexcept;
  // Loads libecal and resolves the Api (once, from api()); on failure sets load_error_.
  void load();

  // Whether libecal is there to load: found on disk until a load was tried, then its outcome.
  bool library_available() noexcept;

  std::string library_;
  std::once_flag load_once_;
  // 0 before the load was tried, then LOADED or FAILED (read without the once flag).
  std::atomic<int> load_state_{0};
  std::unique_ptr<Api> api_;
  std::string load_error_;
};

}  // namespace pelloran::platform
