// Recordings named after the meeting, as a user gets them: the real `pelloran` tray and capture
// helper on a private desktop and PulseAudio (as in the recording end-to-end test), a meeting
// in the user's calendar (an iCalendar file named in the settings, or a local calendar of a
// real Evolution Data Server on the private session bus), a recording started and stopped
// from the menu over dbusmenu, and the saved file's name and the naming log checked. Without
// any calendar the menu says how to add one and the recording gets the fallback name.

#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/keystore.h"
#include "core/naming/recording_name.h"
#include "core/transcribe/run_driver.h"
#include "support/clock.h"
#include "support/json.h"
#include "test_env.h"
#include "tray_e2e_fixture.h"

namespace pelloran {
namespace {

namespace fs = std::filesystem;
using support::json;
using testing::CHANGE_DEADLINE_S;
using testing::Child;
using testing::EXIT_DEADLINE_S;
using testing::files_matching;
using testing::ITEM_DEADLINE_S;
using testing::QtDesktop;
using testing::READY_DEADLINE_S;
using testing::SAVE_DEADLINE_S;
using testing::START_ROW;
using testing::STOP_ROW;
using testing::TestEnv;
using testing::wait_until;

constexpr const char* MEETING = "Monthly budget call with ACME";
constexpr const char* LINE_NONE = "\u26a0 Add a calendar to name recordings after meetings\u2026";
// Long enough for both tracks to hold sound; the name does not depend on it.
constexpr int MEETING_S = 3;
// The EDS services own their names within a few seconds; a loaded machine takes longer.
constexpr double SERVICE_DEADLINE_S = 30;

std::string minute_stamp(double wall) {
  const auto t = static_cast<std::time_t>(wall);
  std::tm local{};
  ::localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M", &local);
  return buf;
}

std::set<std::string> minute_stamps(double from, double to) {
  std::set<std::string> out;
  for (double t = std::floor(from / 60) * 60; t <= to; t += 60) out.insert(minute_stamp(t));
  out.insert(minute_stamp(to));
  return out;
}

// An iCalendar time in UTC.
std::string ical_utc(double wall) {
  const auto t = static_cast<std::time_t>(wall);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &utc);
  return buf;
}

// A calendar with the budget call from half an hour ago to an hour and a half from now, and a
// lunch that ended before it began.
std::string calendar_with_the_meeting() {
  const double now = support::wall_now();
  std::string text =
      "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//Pelloran tests//EN\n"
      "BEGIN:VEVENT\nUID:budget@pelloran.test\nDTSTAMP:" +
      ical_utc(now - 86400) + "\nDTSTART:" + ical_utc(now - 1800) +
      "\nDTEND:" + ical_utc(now + 5400) + "\nSUMMARY:" + MEETING +
      "\nEND:VEVENT\n"
      "BEGIN:VEVENT\nUID:lunch@pelloran.test\nDTSTAMP:" +
      ical_utc(now - 86400) + "\nDTSTART:" + ical_utc(now - 7200) +
      "\nDTEND:" + ical_utc(now - 3600) + "\nSUMMARY:Lunch\nEND:VEVENT\nEND:VCALENDAR\n";
  std::string crlf;
  for (const char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  return crlf;
}

// The session id of a process (field 6 of its stat line); -1 when it cannot be read.
pid_t session_of(pid_t pid) {
  const std::string stat = testing::slurp("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string state;
  pid_t parent = 0, group = 0, session = -1;
  fields >> state >> parent >> group >> session;
  return session;
}

// The messages of the naming log, without their time stamps.
std::vector<std::string> naming_log() {
  return pelloran::testing::log_messages(naming::naming_log_path());
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

class NamingEndToEnd : public testing::TrayEndToEnd {
 protected:
  void SetUp() override {
    env_.set("GSETTINGS_BACKEND", "memory");
    TrayEndToEnd::SetUp();
  }

  // Starts one EDS service on the private bus and waits until it owns `name`.
  void start_eds_service(const std::vector<std::string>& argv, const std::string& name) {
    services_.push_back(std::make_unique<Child>(
        argv, env_.root() / (fs::path(argv[0]).filename().string() + ".log")));
    ASSERT_TRUE(wait_until([&] { return testing::name_has_owner(name); }, SERVICE_DEADLINE_S))
        << name << " did not start: " << services_.back()->output();
  }

  // The menu's fourth row: the naming warning.
  json warning_row() const {
    const json rows = desktop_->rows(bus_);
    return rows.size() > 3 ? rows[3] : json();
  }

  // Records a meeting of MEETING_S from the menu: start, wait, stop. The wall times of the
  // start click and of the first status line that showed the recording.
  std::optional<std::pair<double, double>> record_a_meeting() {
    if (!wait_for_enabled_row(START_ROW, ITEM_DEADLINE_S)) {
      ADD_FAILURE() << "no enabled record item\n"
                    << desktop_->rows(bus_).dump(1) << tray_->output();
      return std::nullopt;
    }
    const double clicked = support::wall_now();
    click(START_ROW);
    double seen = 0;
    if (!wait_until(
            [&] {
              if (shown_seconds(status_line()) < 0) return false;
              seen = support::wall_now();
              return true;
            },
            READY_DEADLINE_S)) {
      ADD_FAILURE() << "not recording: " << status_line() << '\n' << tray_->output();
      return std::nullopt;
    }
    if (!wait_until([&] { return shown_seconds(status_line()) >= MEETING_S; }, READY_DEADLINE_S)) {
      ADD_FAILURE() << "the recording did not run: " << status_line() << '\n' << tray_->output();
      return std::nullopt;
    }
    click(STOP_ROW);
    return std::pair{clicked, seen};
  }

  // A recording of the budget call is saved under the meeting's name, which the log explains.
  void expect_named_after_the_meeting() {
    const auto times = record_a_meeting();
    ASSERT_TRUE(times);
    const fs::path saved = wait_for_recording(std::regex("ACME-BudgetACME-\\d{8}-\\d{4}\\.m4a"));
    ASSERT_FALSE(saved.empty()) << testing::slurp(notes_) << joined(naming_log())
                                << tray_->output();
    const std::string name = saved.filename().string();
    const std::string stamp = name.substr(std::string("ACME-BudgetACME-").size(), 13);
    EXPECT_TRUE(minute_stamps(times->first, times->second).count(stamp)) << name;

    const std::vector<std::string> log = naming_log();
    std::vector<std::string> want = {
        "NAMING start \u2014 manual recording at " + stamp.substr(9, 2) + ":" + stamp.substr(11, 2),
        "M365: not enabled (Settings \u25b8) \u2014 nothing left this computer",
        "Calendar \u2192 ACME / BudgetACME",
        "NAMING result: " + name,
        "SAVED as " + name,
    };
    EXPECT_EQ(log, want);
    // Named from the calendar: the banner does not say otherwise.
    EXPECT_TRUE(
        has_banner("Pelloran \u2014 recording saved", name + " \u2014 transcribing now\u2026"))
        << testing::slurp(notes_);
  }

  void TearDown() override {
    TrayEndToEnd::TearDown();  // the tray quits before the services it uses
    services_.clear();
  }

  std::vector<std::unique_ptr<Child>> services_;
};

TEST_F(NamingEndToEnd, AMeetingInACalendarFileNamesTheRecording) {
  env_.write_file(env_.home() / "calendars" / "work.ics", calendar_with_the_meeting());
  config::save(config::PROJECTS_KEY, json::array({"ACME"}));
  config::save(config::CALENDAR_FILES_KEY, json::array({"~/calendars/work.ics"}));
  start_tray();
  ASSERT_FALSE(HasFatalFailure());
  expect_named_after_the_meeting();
  // A calendar is there: nothing to warn about.
  EXPECT_EQ(warning_row()["visible"], false) << warning_row().dump();
}

TEST_F(NamingEndToEnd, AMeetingInEvolutionDataServerNamesTheRecording) {
  // A local calendar with the meeting, dropped in before the services start.
  env_.write_file(env_.root() / "config" / "evolution" / "sources" / "pelloran-work.source",
                  "[Data Source]\nDisplayName=Work\nEnabled=true\nParent=local-stub\n\n"
                  "[Calendar]\nBackendName=local\nSelected=true\n");
  env_.write_file(
      env_.root() / "data" / "evolution" / "calendar" / "pelloran-work" / "calendar.ics",
      calendar_with_the_meeting());
  start_eds_service({"/usr/libexec/evolution-source-registry"},
                    "org.gnome.evolution.dataserver.Sources5");
  // Without service activation a factory must not quit when its last client leaves; the
  // calendar of birthdays reads the address book.
  start_eds_service({"/usr/libexec/evolution-calendar-factory", "--keep-running"},
                    "org.gnome.evolution.dataserver.Calendar8");
  start_eds_service({"/usr/libexec/evolution-addressbook-factory", "--keep-running"},
                    "org.gnome.evolution.dataserver.AddressBook10");
  ASSERT_FALSE(HasFatalFailure());
  config::save(config::PROJECTS_KEY, json::array({"ACME"}));
  start_tray();
  ASSERT_FALSE(HasFatalFailure());
  expect_named_after_the_meeting();
  EXPECT_EQ(warning_row()["visible"], false) << warning_row().dump();
}

TEST_F(NamingEndToEnd, WithoutACalendarTheMenuSaysHowToAddOneAndTheNameFallsBack) {
  config::save(config::PROJECTS_KEY, json::array({"ACME"}));
  // GNOME Calendar, as far as the tray can tell: it notes its process and session ids.
  const fs::path apps = env_.root() / "apps";
  const fs::path started = env_.root() / "gnome-calendar-started";
  fs::permissions(env_.write_file(apps / "gnome-calendar",
                                  "#!/bin/sh\necho \"$$ $(cut -d' ' -f6 /proc/$$/stat)\" >'" +
                                      started.string() + "'\n"),
                  fs::perms::owner_all);
  env_.set("PATH", apps.string() + ":" + std::getenv("PATH"));
  desktop_->start_accessibility();
  start_tray();
  ASSERT_FALSE(HasFatalFailure());
  // Shown once the calendars have answered that there are none, and clickable.
  EXPECT_TRUE(wait_until(
      [&] {
        const json row = warning_row();
        return !row.is_null() && row["label"] == LINE_NONE && row["visible"] == true &&
               row["enabled"] == true;
      },
      CHANGE_DEADLINE_S))
      << desktop_->rows(bus_).dump(1);
  // A click says what the ways to a calendar are; "Open Calendar" starts the calendar app,
  // detached: in a session other than the tray's.
  click(LINE_NONE);
  const auto told = desktop_->a11y(
      {"has", "Name recordings after your meetings", std::to_string(CHANGE_DEADLINE_S)});
  ASSERT_EQ(told.status, 0) << told.err << tray_->output();
  EXPECT_EQ(desktop_->a11y({"has", "calendar_files"}).status, 0);
  ASSERT_EQ(desktop_->a11y({"press", "Open Calendar"}).status, 0);
  ASSERT_TRUE(wait_until([&] { return !testing::slurp(started).empty(); }, CHANGE_DEADLINE_S))
      << tray_->output();
  std::istringstream ids(testing::slurp(started));
  pid_t pid = 0, session = 0;
  ids >> pid >> session;
  EXPECT_NE(session, session_of(tray_->pid())) << "app " << pid;

  const auto times = record_a_meeting();
  ASSERT_TRUE(times);
  const fs::path saved = wait_for_recording(std::regex("Recording-\\d{8}-\\d{4}\\.m4a"));
  ASSERT_FALSE(saved.empty()) << testing::slurp(notes_) << joined(naming_log()) << tray_->output();
  const std::string name = saved.filename().string();
  EXPECT_TRUE(minute_stamps(times->first, times->second).count(name.substr(10, 13))) << name;
  const std::vector<std::string> log = naming_log();
  ASSERT_EQ(log.size(), 5u) << joined(log);
  EXPECT_EQ(log[2], "Calendar: no event covering now");
  EXPECT_EQ(log[3], "NAMING result: no smart source \u2014 deterministic fallback");
  EXPECT_EQ(log[4], "SAVED as " + name);
  EXPECT_TRUE(has_banner("Pelloran \u2014 recording saved",
                         name + " \u2014 transcribing now\u2026 (named without calendar)"))
      << testing::slurp(notes_);
}

}  // namespace
}  // namespace pelloran
