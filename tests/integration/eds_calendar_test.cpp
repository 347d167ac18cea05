// The calendar lookup against a real Evolution Data Server: its source registry and calendar
// factory on a private session bus with a private HOME, local calendars dropped in as
// .source files and calendar.ics data before they start. EDS expands the recurrences (a
// weekly meeting across daylight saving, a moved, a cancelled and an excluded occurrence);
// all-day and floating events come back in local time; a disabled calendar is not read.
// Without EDS (a library that does not load, no session bus, a bus without the registry, a
// registry that never answers) the status is "unavailable" and iCalendar files still work.
// The status is asked of the bus alone: only a lookup with a registry to ask loads libecal.

#include "platform/linux/eds_calendar.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "child.h"
#include "core/config.h"
#include "core/naming/calendar_events.h"
#include "platform/calendar_store_ports.h"
#include "private_bus.h"
#include "support/json.h"
#include "test_env.h"

// The source registry's D-Bus object manager keeps a few small blocks per registry made; it
// is Evolution Data Server's own (in its thread), and it is reported at exit. GLib is built
// without frame pointers: only the slow unwinder reaches the frame that names it.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:e_dbus_object_manager_client_new_for_bus_sync\n";
}
extern "C" const char* __asan_default_options() {
  return "fast_unwind_on_malloc=0";
}

namespace {

namespace ce = pelloran::calendar_events;
namespace fs = std::filesystem;
using ce::CalendarEvent;
using pelloran::platform::EdsCalendarStore;
using pelloran::testing::Child;
using pelloran::testing::PrivateBus;
using pelloran::testing::run_command;
using pelloran::testing::slurp;
using pelloran::testing::source_dir;
using pelloran::testing::TestEnv;

constexpr const char* REGISTRY_NAME = "org.gnome.evolution.dataserver.Sources5";
constexpr const char* FACTORY_NAME = "org.gnome.evolution.dataserver.Calendar8";
// The calendar of birthdays reads the address book.
constexpr const char* ADDRESS_BOOK_NAME = "org.gnome.evolution.dataserver.AddressBook10";
// Floating and all-day times are read in this zone, for EDS and for the test alike.
constexpr const char* LOCAL_ZONE = "America/New_York";

fs::path fixture(const std::string& name) {
  return source_dir() / "tests" / "fixtures" / "ics" / name;
}

fs::path tool(const std::string& name) {
  return fs::path(PELLORAN_TEST_TOOLS_DIR) / name;
}

double utc(int year, int month, int day, int hour = 0, int minute = 0) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  return static_cast<double>(::timegm(&tm));
}

double local(int year, int month, int day, int hour = 0, int minute = 0) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_isdst = -1;
  return static_cast<double>(std::mktime(&tm));
}

std::string crlf(const std::string& lines) {
  std::string out;
  for (const char c : lines) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// A local calendar: its .source file and the data its backend reads.
void add_local_calendar(const TestEnv& env, const std::string& uid, const std::string& name,
                        bool enabled, const std::string& ics) {
  env.write_file(env.root() / "config" / "evolution" / "sources" / (uid + ".source"),
                 "[Data Source]\nDisplayName=" + name +
                     "\nEnabled=" + (enabled ? "true" : "false") +
                     "\nParent=local-stub\n\n[Calendar]\nBackendName=local\nSelected=true\n");
  env.write_file(env.root() / "data" / "evolution" / "calendar" / uid / "calendar.ics", ics);
}

// One private desktop per test process: GLib keeps one session bus connection for the life
// of a process, so every test in it talks to the same bus, registry and factory.
class EdsWorld {
 public:
  EdsWorld() : bus_(env_) {
    env_.set("TZ", LOCAL_ZONE);
    ::tzset();
    env_.set("GSETTINGS_BACKEND", "memory");
    if (!bus_.started()) {
      why_ = "no private bus: " + bus_.why();
      return;
    }
    // The built-in personal calendar, and three of our own.
    env_.write_file(env_.root() / "data" / "evolution" / "calendar" / "system" / "calendar.ics",
                    slurp(fixture("weekly_dst.ics")));
    add_local_calendar(env_, "pelloran-team", "Team", true,
                       slurp(fixture("recurrence_exceptions.ics")));
    add_local_calendar(env_, "pelloran-days", "Days", true, slurp(fixture("all_day.ics")));
    add_local_calendar(env_, "pelloran-floating", "Errands", true,
                       crlf("BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//Pelloran tests//EN\n"
                            "BEGIN:VEVENT\nUID:dentist@pelloran.test\n"
                            "DTSTAMP:20260301T000000Z\nDTSTART:20260311T150000\n"
                            "DTEND:20260311T160000\nSUMMARY:Dentist\nEND:VEVENT\n"
                            "END:VCALENDAR\n"));
    add_local_calendar(env_, "pelloran-archive", "Archive", false,
                       slurp(fixture("overlapping.ics")));

    registry_ = bus_.start_service({"/usr/libexec/evolution-source-registry"}, REGISTRY_NAME,
                                   "registry.log");
    if (!registry_) {
      why_ = bus_.why();
      return;
    }
    // Without service activation a factory must not quit when its last client leaves.
    factory_ = bus_.start_service({"/usr/libexec/evolution-calendar-factory", "--keep-running"},
                                  FACTORY_NAME, "factory.log");
    if (!factory_) {
      why_ = bus_.why();
      return;
    }
    address_book_ =
        bus_.start_service({"/usr/libexec/evolution-addressbook-factory", "--keep-running"},
                           ADDRESS_BOOK_NAME, "address-book.log");
    if (!address_book_) why_ = bus_.why();
  }

  bool ready() const { return why_.empty(); }
  const std::string& why() const { return why_; }
  TestEnv& env() { return env_; }

 private:
  TestEnv env_;
  PrivateBus bus_;
  std::unique_ptr<Child> registry_;
  std::unique_ptr<Child> factory_;
  std::unique_ptr<Child> address_book_;
  std::string why_;
};

std::unique_ptr<EdsWorld>& world_slot() {
  static std::unique_ptr<EdsWorld> world;
  return world;
}

EdsWorld& world() {
  if (!world_slot()) world_slot() = std::make_unique<EdsWorld>();
  return *world_slot();
}

class EdsWorldEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { world_slot().reset(); }
};
const auto* const registered = ::testing::AddGlobalTestEnvironment(new EdsWorldEnvironment);

#define REQUIRE_EDS()                              \
  do {                                             \
    ASSERT_TRUE(world().ready()) << world().why(); \
  } while (false)

// The EDS store of this process (one, as the tray has one).
std::shared_ptr<EdsCalendarStore> eds() {
  static auto store = std::make_shared<EdsCalendarStore>();
  return store;
}

double soon() {
  return pelloran::support::monotonic_now() + 30;
}

const CalendarEvent* find(const std::vector<CalendarEvent>& events, const std::string& title) {
  for (const auto& e : events) {
    if (e.title == title) return &e;
  }
  return nullptr;
}

TEST(EdsCalendar, StatusIsAuthorizedWhenTheRegistryAnswers) {
  REQUIRE_EDS();
  EXPECT_EQ(eds()->query_authorization(soon()), "authorized");
}

TEST(EdsCalendar, RecurrencesExpandedByEds) {
  REQUIRE_EDS();
  struct Case {
    const char* name;
    double moment;
    std::optional<std::string> winner;
  };
  const std::vector<Case> cases = {
      {"an ordinary Monday", utc(2026, 3, 2, 8, 35), "Daily standup"},
      {"Tuesday's slot, moved away", utc(2026, 3, 3, 8, 35), std::nullopt},
      {"Tuesday, where it moved to", utc(2026, 3, 3, 13, 5), "Standup (moved)"},
      {"Wednesday, cancelled", utc(2026, 3, 4, 8, 35), std::nullopt},
      {"Thursday, excluded", utc(2026, 3, 5, 8, 35), std::nullopt},
      {"Friday goes on", utc(2026, 3, 6, 8, 35), "Daily standup"},
      {"Berlin, winter time", utc(2026, 3, 24, 9, 30), "Weekly design sync"},
      {"Berlin, summer time", utc(2026, 3, 31, 8, 30), "Weekly design sync"},
      {"Berlin, summer time, an hour late", utc(2026, 3, 31, 9, 30), std::nullopt},
      {"New York, EDT", utc(2026, 3, 9, 13, 10), "New York standup"},
      {"New York, past its COUNT", utc(2026, 5, 11, 13, 10), std::nullopt},
      {"only in the disabled calendar", utc(2026, 3, 9, 9, 35), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ce::current_event_title(c.moment, eds(), 30), c.winner);
  }

  const auto moved = ce::current_event_info(utc(2026, 3, 3, 13, 5), eds(), 30);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->id, "daily-standup@pelloran.test@1772542800");
  EXPECT_EQ(moved->end, utc(2026, 3, 3, 13, 15));
  EXPECT_TRUE(eds()->events_between(utc(2026, 3, 9, 9, 34), utc(2026, 3, 9, 9, 36), soon()).empty())
      << "a disabled calendar is not read";
}

TEST(EdsCalendar, AllDayAndFloatingEventsAreLocal) {
  REQUIRE_EDS();
  const double evening = local(2026, 3, 16, 23, 30);
  const auto events = eds()->events_between(evening - 60, evening + 60, soon());
  const CalendarEvent* offsite = find(events, "Team offsite");
  ASSERT_NE(offsite, nullptr);
  EXPECT_TRUE(offsite->all_day);
  EXPECT_EQ(offsite->start, local(2026, 3, 16));
  EXPECT_EQ(offsite->end, local(2026, 3, 17));
  EXPECT_EQ(ce::current_event_title(evening, eds(), 30), std::nullopt);

  const double dentist = utc(2026, 3, 11, 19);  // 15:00 in New York, on daylight time
  const auto floating = eds()->events_between(dentist + 540, dentist + 660, soon());
  const CalendarEvent* d = find(floating, "Dentist");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->start, dentist);
  EXPECT_EQ(d->end, dentist + 3600);
}

TEST(EdsCalendar, MergedWithTheConfiguredFiles) {
  REQUIRE_EDS();
  const fs::path file = world().env().write_file(world().env().home() / "cal" / "work.ics",
                                                 slurp(fixture("overlapping.ics")));
  pelloran::config::save(pelloran::config::CALENDAR_FILES_KEY,
                         pelloran::support::ordered_json::array({"~/cal/work.ics"}));
  auto store = pelloran::platform::make_calendar_store();
  EXPECT_EQ(store->query_authorization(soon()), "authorized");
  EXPECT_EQ(ce::current_event_title(utc(2026, 3, 9, 9, 35), store, 30), "Design crit")
      << "from the file";
  EXPECT_EQ(ce::current_event_title(utc(2026, 3, 2, 8, 35), store, 30), "Daily standup")
      << "from EDS";
  pelloran::config::remove_key(pelloran::config::CALENDAR_FILES_KEY);
  fs::remove(file);
}

TEST(EdsCalendar, LibraryThatDoesNotLoadIsUnavailable) {
  REQUIRE_EDS();  // a registry that answers: only the library is wrong
  EdsCalendarStore missing("libecal-does-not-exist.so.9");
  EXPECT_EQ(missing.query_authorization(soon()), "unavailable");
  EXPECT_TRUE(missing.events_between(utc(2026, 3, 2), utc(2026, 3, 3), soon()).empty());
  EXPECT_NE(missing.load_error().find("libecal-does-not-exist.so.9"), std::string::npos)
      << missing.load_error();

  // A file that is there but is no library: the status cannot tell before a lookup tries
  // to load it, and says so from then on.
  const fs::path fake =
      world().env().write_file(world().env().root() / "fake-lib" / "libecal-2.0.so.2", "text\n");
  EdsCalendarStore broken(fake.string());
  EXPECT_TRUE(broken.events_between(utc(2026, 3, 2), utc(2026, 3, 3), soon()).empty());
  EXPECT_EQ(broken.query_authorization(soon()), "unavailable");
  EXPECT_FALSE(broken.load_error().empty());
}

struct Probe {
  int status = -1;
  std::string status_text;
  std::vector<std::string> events;
  std::string winner;
  bool libecal_loaded = false;
  bool libical_loaded = false;
};

Probe probe(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {tool("calendar_probe").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto run = run_command(argv, 60);
  Probe p;
  p.status = run.status;
  std::istringstream lines(run.out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("status ", 0) == 0) p.status_text = line.substr(7);
    if (line.rfind("event ", 0) == 0) p.events.push_back(line.substr(6));
    if (line.rfind("winner ", 0) == 0) p.winner = line.substr(7);
    if (line == "libecal loaded") p.libecal_loaded = true;
    if (line == "libical loaded") p.libical_loaded = true;
  }
  return p;
}

std::string moment_text(double moment) {
  return std::to_string(static_cast<long long>(moment));
}

TEST(EdsCalendar, WithoutEdsTheFilesStillName) {
  // A process of its own with a fresh private world: no session bus at all.
  TestEnv env;
  const std::string monday = moment_text(utc(2026, 3, 9, 9, 35));

  Probe p = probe({"--library", "libecal-does-not-exist.so.9", monday});
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.status_text, "unavailable") << "no EDS and no files";
  EXPECT_EQ(p.winner, "none");

  env.write_file(env.home() / "cal" / "work.ics", slurp(fixture("overlapping.ics")));
  pelloran::config::save(pelloran::config::CALENDAR_FILES_KEY,
                         pelloran::support::ordered_json::array({"~/cal/work.ics"}));
  // The status only looks whether the file is there; the lookup loads libical to read it.
  p = probe({"--library", "libecal-does-not-exist.so.9", "--status-only", monday});
  EXPECT_EQ(p.status_text, "authorized");
  EXPECT_FALSE(p.libical_loaded);
  p = probe({"--library", "libecal-does-not-exist.so.9", monday});
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.status_text, "authorized");
  EXPECT_EQ(p.events.size(), 2u);
  EXPECT_EQ(p.winner, "Design crit");
  EXPECT_TRUE(p.libical_loaded);

  p = probe({"--eds-only", monday});
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.status_text, "unavailable") << "EDS installed, no session bus";
}

TEST(EdsCalendar, BusWithoutTheRegistryOrWithOneThatNeverAnswers) {
  TestEnv env;
  PrivateBus bus(env);
  ASSERT_TRUE(bus.started()) << bus.why();
  const std::string monday = moment_text(utc(2026, 3, 2, 8, 35));

  Probe p = probe({"--eds-only", "--timeout", "5", monday});
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.status_text, "unavailable") << "nothing owns the registry's name";
  EXPECT_EQ(p.winner, "none");
  EXPECT_FALSE(p.libecal_loaded) << "no registry to ask: nothing to load libecal for";

  // A registry that takes every call and answers none: the lookup gives up at its time-out
  // (the process would otherwise wait for D-Bus's own 25 s limit, then be killed at 60 s).
  auto silent = bus.start_service(
      {"/usr/bin/python3",
       (fs::path(PELLORAN_TEST_SCRIPTS_DIR) / "silent_dbus_service.py").string(), REGISTRY_NAME},
      REGISTRY_NAME, "silent.log");
  ASSERT_NE(silent, nullptr) << bus.why();
  p = probe({"--eds-only", "--lookup-only", "--timeout", "2", monday});
  EXPECT_EQ(p.status, 0) << "ended by itself, not killed";
  EXPECT_EQ(p.winner, "none");
  p = probe({"--eds-only", "--status-only", "--timeout", "2", monday});
  EXPECT_EQ(p.status, 0) << "ended by itself, not killed";
  EXPECT_EQ(p.status_text, "unavailable") << "a registry that never answers";
}

TEST(EdsCalendar, RegistryTheBusStartsOnDemandCountsWithoutBeingStarted) {
  // A desktop where EDS is installed but not running: the bus would start the registry for
  // the first call. The status counts it, and starts nothing itself.
  TestEnv env;
  const fs::path started = env.root() / "registry-started";
  const fs::path registry = env.write_file(env.root() / "fake-registry.sh",
                                           "#!/bin/sh\ntouch '" + started.string() + "'\n");
  fs::permissions(registry, fs::perms::owner_all);
  const fs::path services = env.root() / "services";
  env.write_file(
      services / (std::string(REGISTRY_NAME) + ".service"),
      "[D-BUS Service]\nName=" + std::string(REGISTRY_NAME) + "\nExec=" + registry.string() + "\n");
  PrivateBus bus(env, services);
  ASSERT_TRUE(bus.started()) << bus.why();

  const Probe p = probe({"--eds-only", "--status-only", "--timeout", "5", "0"});
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.status_text, "authorized");
  EXPECT_FALSE(p.libecal_loaded);
  EXPECT_FALSE(fs::exists(started)) << "the status started the registry";
  EXPECT_FALSE(bus.name_has_owner(REGISTRY_NAME));
}

TEST(EdsCalendar, ProbeProcessSeesTheSharedDesktop) {
  REQUIRE_EDS();
  const std::string tuesday = moment_text(utc(2026, 3, 3, 13, 5));
  // The status as the tray asks it at start: from the bus, with libecal left unloaded.
  Probe p = probe({"--eds-only", "--status-only", tuesday});
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.status_text, "authorized");
  EXPECT_FALSE(p.libecal_loaded) << "the status alone loaded libecal";

  p = probe({"--eds-only", tuesday});
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.status_text, "authorized");
  ASSERT_EQ(p.events.size(), 1u);
  EXPECT_EQ(p.winner, "Standup (moved)");
  EXPECT_TRUE(p.libecal_loaded);
}

}  // namespace
