// Asks this platform's calendar store, in a process of its own (so each run gets its own
// session bus connection), about one moment, and prints what it answered:
//   status <authorization>
//   event <start> <end> <all_day> <status> <availability> <title>   (each in the window)
//   winner <title> | winner none
//   libecal loaded | libecal not loaded   (whether the process holds libecal at the end)
//   libical loaded | libical not loaded   (and libical)
// Usage: calendar_probe [--library NAME] [--eds-only] [--timeout S] MOMENT
//   --library NAME  libecal's name (one that does not load: Evolution Data Server missing)
//   --eds-only      Evolution Data Server alone, without the "calendar_files" setting
//   --lookup-only   only the lookup (on its worker, under the time-out): the winner line
//   --status-only   only the status line, as the tray asks it at start

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "core/naming/calendar_events.h"
#include "platform/calendar_store_ports.h"
#include "platform/linux/eds_calendar.h"
#include "platform/linux/libical_api.h"
#include "support/clock.h"

// The source registry's D-Bus object manager keeps a few small blocks per registry made; it
// is Evolution Data Server's own (in its thread), and it is reported at exit. GLib is built
// without frame pointers: only the slow unwinder reaches the frame that names it.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:e_dbus_object_manager_client_new_for_bus_sync\n";
}
extern "C" const char* __asan_default_options() {
  return "fast_unwind_on_malloc=0";
}

int main(int argc, char** argv) {
  namespace ce = pelloran::calendar_events;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string library;
  bool eds_only = false;
  bool lookup_only = false;
  bool status_only = false;
  double timeout_s = ce::REQUEST_TIMEOUT_S;
  double moment = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--library" && i + 1 < argc) {
      library = argv[++i];
    } else if (arg == "--eds-only") {
      eds_only = true;
    } else if (arg == "--lookup-only") {
      lookup_only = true;
    } else if (arg == "--status-only") {
      status_only = true;
    } else if (arg == "--timeout" && i + 1 < argc) {
      timeout_s = std::atof(argv[++i]);
    } else {
      moment = std::atof(arg.c_str());
    }
  }

  std::shared_ptr<ce::CalendarStore> store;
  if (eds_only) {
    store = std::make_shared<pelloran::platform::EdsCalendarStore>(
        library.empty() ? pelloran::platform::LIBECAL_LIBRARY : library);
  } else {
    store = pelloran::platform::make_calendar_store(library);
  }
  const std::string libecal = library.empty() ? pelloran::platform::LIBECAL_LIBRARY : library;
  // Whether this process holds libecal and libical now (RTLD_NOLOAD finds a library only
  // when it is loaded).
  const auto report_libraries = [&libecal] {
    const std::pair<const char*, std::string> libraries[] = {
        {"libecal", libecal}, {"libical", pelloran::platform::libical::LIBICAL_LIBRARY}};
    for (const auto& [label, file] : libraries) {
      void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
      std::printf("%s %s\n", label, handle != nullptr ? "loaded" : "not loaded");
      if (handle != nullptr) ::dlclose(handle);
    }
  };
  if (status_only) {
    const double deadline = pelloran::support::monotonic_now() + timeout_s;
    std::printf("status %s\n", store->query_authorization(deadline).c_str());
    report_libraries();
    return 0;
  }
  if (!lookup_only) {
    const double deadline = pelloran::support::monotonic_now() + timeout_s;
    std::printf("status %s\n", store->query_authorization(deadline).c_str());
    for (const auto& e : store->events_between(moment - ce::LOOKUP_WINDOW_S,
                                               moment + ce::LOOKUP_WINDOW_S, deadline)) {
      std::printf("event %.0f %.0f %d %d %d %s\n", e.start, e.end, e.all_day ? 1 : 0, e.status,
                  e.availability, e.title.c_str());
    }
  }
  const auto winner = ce::current_event_title(moment, store, timeout_s);
  std::printf("winner %s\n", winner ? winner->c_str() : "none");
  report_libraries();
  return 0;
}
