/*
 * Builds the list of calendar sources for the platform, wraps it in one merged store and can
 * install that store for the whole process.
 */
#include "platform/calendar_store_ports.h"

#include <utility>
#include <vector>

#ifndef __APPLE__
#include "platform/linux/eds_calendar.h"
#include "platform/linux/ics_calendar.h"
#endif

namespace pelloran::platform {

std::shared_ptr<calendar_events::CalendarStore> make_calendar_store(
    const std::string& eds_library) {
  std::vector<std::shared_ptr<calendar_events::CalendarStore>> sources;
#ifndef __APPLE__
  sources.push_back(
      std::make_shared<EdsCalendarStore>(eds_library.empty() ? LIBECAL_LIBRARY : eds_library));
  sources.push_back(std::make_shared<IcsCalendarStore>());
#else
  (void)eds_library;
#endif
  // With no sources, as on macOS, the caller still gets a store object and need not test for null.
  return std::make_shared<calendar_events::MergedCalendarStore>(std::move(sources));
}

void install_calendar_store() noexcept {
  try {
    calendar_events::set_calendar_store(make_calendar_store());
  } catch (...) {
    // Without a store every lookup gives nothing and the names fall back.
  }
}

}  // namespace pelloran::platform
