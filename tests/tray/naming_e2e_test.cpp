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
#include "private_pulse.h"
#include "qt_desktop.h"
#include "support/clock.h"
#include "support/json.h"
#include "test_env.h"

namespace pelloran {
namespace {

namespace fs = std::filesystem;
using support::json;
using testing::CHANGE_DEADLINE_S;
using testing::Child;
using testing::EXIT_DEADLINE_S;
using testing::ITEM_DEADLINE_S;
using testing::QtDesktop;
using testing::TestEnv;
using testing::wait_until;

constexpr const char* START_ROW = "\u25cf Start Meeting Recording";
constexpr const char* STOP_ROW = "\u25a0 Stop Recording";
constexpr const char* MEETING = "Monthly budget call with ACME";
constexpr const char* LINE_NONE =
    "\u26a0 Add a calendar (GNOME Calendar, Evolution, or \"calendar_files\" in config.json) to "
    "name recordings after your meetings";
// Long enough for both tracks to hold sound; the name does not depend on it.
constexpr int MEETING_S = 3;
constexpr double READY_DEADLINE_S = 60;
// Mixed, named (the lookup runs while recording; the save waits 5 s more at most) and moved.
constexpr double SAVE_DEADLINE_S = 60;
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

std::vector<fs::path> files_matching(const fs::path& dir, const std::regex& pattern) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (std::regex_match(e.path().filename().string(), pattern)) out.push_back(e.path());
  }
  return out;
}

// The messages of the naming log, without their time stamps.
std::vector<std::string> naming_log() {
  std::vector<std::string> out;
  std::istringstream in(testing::slurp(naming::naming_log_path()));
  static const std::regex stamped(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (.*))");
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    out.push_back(std::regex_match(line, m, stamped) ? m[1].str() : "(unstamped) " + line);
  }
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

class NamingEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : keystore::KEY_VARIABLE_NAMES) env_.set(name, std::nullopt);
    env_.set(run_driver::DRYRUN_ENV, "1");
    env_.set("GSETTINGS_BACKEND", "memory");
    pulse_ = std::make_unique<testing::PrivatePulse>(env_);
    ASSERT_TRUE(pulse_->ready()) << pulse_->why();
    desktop_ = std::make_unique<QtDesktop>(env_);
    desktop_->start_tray_host();
    notes_ = env_.root() / "notifications.jsonl";
    notifier_ = std::make_unique<Child>(
        std::vector<std::string>{
            "/usr/bin/python3",
            (fs::path(PELLORAN_TEST_INTEGRATION_DIR) / "fake_notification_server.py").string(),
            "--out", notes_.string()},
        env_.root() / "notification-server.log");
    ASSERT_TRUE(wait_until([] { return testing::name_has_owner("org.freedesktop.Notifications"); },
                           ITEM_DEADLINE_S));
    recordings_ = config::recording_dir();
  }

  void TearDown() override {
    if (tray_ && tray_->running()) {
      tray_->signal(SIGTERM);
      (void)tray_->wait_exit(EXIT_DEADLINE_S);
    }
  }

  // Starts one EDS service on the private bus and waits until it owns `name`.
  void start_eds_service(const std::vector<std::string>& argv, const std::string& name) {
    services_.push_back(std::make_unique<Child>(
        argv, env_.root() / (fs::path(argv[0]).filename().string() + ".log")));
    ASSERT_TRUE(wait_until([&] { return testing::name_has_owner(name); }, SERVICE_DEADLINE_S))
        << name << " did not start: " << services_.back()->output();
  }

  void start_tray() {
    desktop_->forget_items();
    tray_ = std::make_unique<Child>(
        std::vector<std::string>{(testing::bin_dir() / "pelloran").string()},
        env_.root() / "tray.log");
    bus_ = desktop_->wait_for_item(ITEM_DEADLINE_S);
    ASSERT_FALSE(bus_.empty()) << "no status item registered\n" << tray_->output();
  }

  json row_starting(const std::string& prefix) const {
    std::function<json(const json&)> walk = [&](const json& rows) -> json {
      for (const auto& r : rows) {
        if (r["label"].get<std::string>().rfind(prefix, 0) == 0) return r;
        if (json hit = walk(r["children"]); !hit.is_null()) return hit;
      }
      return nullptr;
    };
    return walk(desktop_->rows(bus_));
  }

  bool wait_for_enabled_row(const std::string& prefix, double seconds) const {
    return wait_until(
        [&] {
          const json r = row_starting(prefix);
          return !r.is_null() && r["enabled"] == true && r["visible"] == true;
        },
        seconds);
  }

  // The menu's fourth row: the naming warning.
  json warning_row() const {
    const json rows = desktop_->rows(bus_);
    return rows.size() > 3 ? rows[3] : json();
  }

  std::string status_line() const {
    const json rows = desktop_->rows(bus_);
    return rows.empty() ? "" : rows[0]["label"].get<std::string>();
  }

  static int shown_seconds(const std::string& line) {
    std::smatch m;
    static const std::regex shown("Pelloran: Recording, (\\d+):(\\d\\d)");
    if (!std::regex_match(line, m, shown)) return -1;
    return std::stoi(m[1]) * 60 + std::stoi(m[2]);
  }

  void click(const std::string& label) const {
    const auto r = desktop_->menu(bus_, {"click", label});
    ASSERT_EQ(r.status, 0) << label << ": " << r.err;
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

  fs::path wait_for_recording(const std::regex& pattern) const {
    std::vector<fs::path> found;
    wait_until(
        [&] {
          found = files_matching(recordings_, pattern);
          return !found.empty();
        },
        SAVE_DEADLINE_S);
    EXPECT_EQ(found.size(), 1u) << "in " << recordings_;
    return found.empty() ? fs::path() : found.front();
  }

  bool has_banner(const std::string& summary, const std::string& body) const {
    return wait_until(
        [&] {
          std::istringstream in(testing::slurp(notes_));
          for (std::string line; std::getline(in, line);) {
            const auto b = support::parse_json(line);
            if (b && (*b)["summary"] == summary && (*b)["body"] == body) return true;
          }
          return false;
        },
        CHANGE_DEADLINE_S);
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

  TestEnv env_;
  std::unique_ptr<testing::PrivatePulse> pulse_;
  std::unique_ptr<QtDesktop> desktop_;
  std::unique_ptr<Child> notifier_;
  std::vector<std::unique_ptr<Child>> services_;
  std::unique_ptr<Child> tray_;  // ends before the services, the desktop and the sound server
  fs::path notes_;
  fs::path recordings_;
  std::string bus_;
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
  // A click starts the calendar app, detached: in a session other than the tray's.
  click(LINE_NONE);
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
