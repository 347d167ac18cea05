#pragma once
// The calendars this platform reads for the calendar lookup.

#include <memory>
#include <string>

#include "core/naming/calendar_events.h"

namespace pelloran::platform {

// Linux: Evolution Data Server (libecal loaded by the first lookup that finds its registry on
// the session bus; the status alone loads nothing) followed by the iCalendar files of the
// "calendar_files" setting (read afresh by every lookup), merged. macOS: none (EventKit is
// not built), so every lookup gives nothing. Never fails; loads and reads nothing itself.
// `eds_library` replaces libecal's name (tests: a name that does not load).
std::shared_ptr<calendar_events::CalendarStore> make_calendar_store(
    const std::string& eds_library = {});

// Installs make_calendar_store() as the process's calendar store. Never fails. For the tray
// alone: the command line never looks a meeting up.
void install_calendar_store() noexcept;

}  // namespace pelloran::platform
