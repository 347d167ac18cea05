// Resident set of a process that reads the calendar, without and with Evolution Data Server
// loaded: `calendar_eds_rss files` does one lookup over the "calendar_files" setting alone
// (libecal never loaded), `calendar_eds_rss eds` asks EDS for its status and does the same
// lookup through the merged store. Each then idles a second and prints "rss_kib N"; with a
// count after the moment it then does that many more lookups and prints the size again.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "core/naming/calendar_events.h"
#include "platform/calendar_store_ports.h"
#include "platform/linux/ics_calendar.h"
#include "support/clock.h"

namespace {

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pelloran;
  const bool eds = argc > 1 && std::strcmp(argv[1], "eds") == 0;
  const double moment = argc > 2 ? std::atof(argv[2]) : support::wall_now();
  std::shared_ptr<calendar_events::CalendarStore> store =
      eds ? platform::make_calendar_store() : std::make_shared<platform::IcsCalendarStore>();
  if (eds) {
    std::printf("status %s\n", store->query_authorization(support::monotonic_now() + 10).c_str());
  }
  const auto title = calendar_events::current_event_title(moment, store);
  std::printf("winner %s\n", title ? title->c_str() : "none");
  ::sleep(1);
  std::printf("rss_kib %ld\n", rss_kib());
  // Later lookups (meeting sense asks once a minute) must not make it grow.
  const int more = argc > 3 ? std::atoi(argv[3]) : 0;
  for (int i = 0; i < more; ++i) calendar_events::current_event_title(moment, store);
  if (more > 0) std::printf("rss_kib_after %d %ld\n", more, rss_kib());
  return 0;
}
