// The real `pelloran` with no arguments (it becomes pelloran-tray) in a fresh HOME without a
// key, on a private X server and session bus with a stand-in tray host: its menu read back
// and clicked over D-Bus, a job status file picked up by the poll, and how it ends.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/keystore.h"
#include "core/transcribe/job_status.h"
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
using testing::exited_zero;
using testing::find_row;
using testing::ITEM_DEADLINE_S;
using testing::QtDesktop;
using testing::TestEnv;
using testing::wait_until;

// A status file shows at the next 3-second poll (the scenario tests prove "one poll" with a
// driven clock); here the deadline only bounds a wait on a loaded machine under ASan.
constexpr double POLL_DEADLINE_S = 15;
constexpr const char* ADD_KEY_LINE = "Add your AssemblyAI key to get started\u2026";

class TrayEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : keystore::KEY_VARIABLE_NAMES) env_.set(name, std::nullopt);
    desktop_ = std::make_unique<QtDesktop>(env_);
    desktop_->start_tray_host();
  }

  void start_tray(const std::vector<std::string>& args = {}) {
    tray_.reset();
    desktop_->forget_items();
    std::vector<std::string> argv{(testing::bin_dir() / "pelloran").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    tray_ = std::make_unique<Child>(argv, env_.root() / "tray.log");
    bus_ = desktop_->wait_for_item(ITEM_DEADLINE_S);
    ASSERT_FALSE(bus_.empty()) << "no status item registered\n" << tray_->output();
  }

  // The status line (row 1) as the panel shows it.
  std::string status_line() const {
    const json rows = desktop_->rows(bus_);
    return rows.empty() ? "" : rows[0]["label"].get<std::string>();
  }

  bool wait_for_status_line(const std::string& want, double seconds) const {
    return wait_until([&] { return status_line() == want; }, seconds);
  }

  TestEnv env_;
  std::unique_ptr<QtDesktop> desktop_;
  std::unique_ptr<Child> secrets_;
  std::unique_ptr<Child> tray_;  // ends before the desktop it runs on
  std::string bus_;
};

TEST_F(TrayEndToEnd, AFreshStartShowsEveryRowThenAsksForTheKey) {
  // A key store that answers only when told to: the tray shows its first menu meanwhile.
  secrets_ = std::make_unique<Child>(
      std::vector<std::string>{"/usr/bin/python3",
                               (testing::scripts_dir() / "stalled_secrets.py").string()},
      env_.root() / "secrets.log");
  ASSERT_TRUE(wait_until([] { return testing::name_has_owner("org.freedesktop.secrets"); },
                         ITEM_DEADLINE_S));
  start_tray();
  const json menu = desktop_->rows(bus_);
  const std::vector<std::string> want{"Starting\u2026",
                                      "1. Recordings are named after your calendar meetings",
                                      "2. You can transcribe existing files (right-click menu)",
                                      "",  // the naming warning, hidden
                                      "Set up Pelloran \u2014 0 of 3 done",
                                      "---",
                                      "\u25cf Start Meeting Recording",
                                      "---",
                                      "History",
                                      "Recordings Folder",
                                      "---",
                                      "Pelloran Button: Disabled",
                                      "Start meeting recording automatically",
                                      "---",
                                      "Settings",
                                      "Version 1.4.0",
                                      "---",
                                      "Quit Pelloran"};
  const auto got = testing::row_labels(menu);
  ASSERT_EQ(got.size(), want.size()) << menu.dump(1);
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i + 1));
    if (want[i].empty()) {
      EXPECT_EQ(menu[i]["visible"], false) << got[i];
    } else {
      EXPECT_EQ(got[i], want[i]);
      EXPECT_EQ(menu[i]["visible"], true);
    }
  }
  const json* history = find_row(menu, "History");
  ASSERT_NE(history, nullptr);
  EXPECT_EQ(json(testing::row_labels((*history)["children"])), json({"No recordings yet"}));
  // Toggles read as toggles over dbusmenu while they are off (an empty check box a tray host
  // draws), and nothing else does.
  std::map<std::string, std::pair<std::string, int>> toggles;
  std::function<void(const json&)> walk = [&](const json& rows) {
    for (const json& r : rows) {
      if (!r["toggle_type"].get<std::string>().empty()) {
        toggles[r["label"].get<std::string>()] = {r["toggle_type"], r["toggle_state"]};
      }
      if (r.contains("children")) walk(r["children"]);
    }
  };
  walk(menu);
  for (const char* off :
       {"Pelloran Button: Disabled", "Start meeting recording automatically",
        "Launch at Login (install app first)", "Name Recordings from Microsoft 365: Off"}) {
    SCOPED_TRACE(off);
    ASSERT_TRUE(toggles.count(off)) << menu.dump(1);
    EXPECT_EQ(toggles[off], (std::pair<std::string, int>{"checkmark", 0}));
  }
  for (const char* plain : {"Recordings Folder", "Quit Pelloran", "Settings", "History"}) {
    EXPECT_FALSE(toggles.count(plain)) << plain;
  }

  secrets_->signal(SIGUSR1);
  EXPECT_TRUE(wait_for_status_line(ADD_KEY_LINE, CHANGE_DEADLINE_S)) << status_line() << '\n'
                                                                     << tray_->output();
}

TEST_F(TrayEndToEnd, AJobStatusFileShowsWithinOnePoll) {
  start_tray();
  ASSERT_TRUE(wait_for_status_line(ADD_KEY_LINE, ITEM_DEADLINE_S)) << status_line();
  const fs::path dir = env_.root() / "config" / "Pelloran" / "state" / "transcribe";
  fs::create_directories(dir);
  job_status::TranscribeJob job;
  job.id = "job-1";
  job.file = "meeting.m4a";
  job.phase = job_status::PHASE_UPLOADING;
  const double now = support::wall_now();
  job.started_at = job.phase_at = job.updated_at = now;
  job.path = (env_.home() / "meeting.m4a").string();
  job_status::write(job, dir);
  ASSERT_TRUE(fs::exists(dir / "job-1.json"));
  EXPECT_TRUE(wait_for_status_line("Pelloran: Processing, meeting.m4a \u2014 20%", POLL_DEADLINE_S))
      << status_line() << '\n'
      << tray_->output();
}

TEST_F(TrayEndToEnd, TheMenuRendersWhileTheSecretStoreHoldsTheKeyDialogsLookup) {
  // The key turns up in the checkout's .env.local, which is read after the store has answered.
  env_.write_file(env_.root() / "repo" / ".env.local", "ASSEMBLYAI_API_KEY=sk-from-env-file\n");
  desktop_->start_accessibility();
  secrets_ = std::make_unique<Child>(
      std::vector<std::string>{"/usr/bin/python3",
                               (testing::scripts_dir() / "stalled_secrets.py").string()},
      env_.root() / "secrets.log");
  ASSERT_TRUE(wait_until([] { return testing::name_has_owner("org.freedesktop.secrets"); },
                         ITEM_DEADLINE_S));
  start_tray();

  // Settings ▸ Set AssemblyAI API Key…, then "I Have a Key" in the alert. The click returns
  // when the alert is answered.
  Child clicker({"/usr/bin/python3", (testing::scripts_dir() / "menu.py").string(), bus_, "click",
                 "Set AssemblyAI API Key"},
                env_.root() / "click.log");
  const auto alert = desktop_->a11y({"has", "Connect AssemblyAI", std::to_string(ITEM_DEADLINE_S)});
  ASSERT_EQ(alert.status, 0) << alert.err << tray_->output();
  const auto pressed = desktop_->a11y({"press", "I Have a Key"});
  ASSERT_EQ(pressed.status, 0) << pressed.err;
  EXPECT_TRUE(exited_zero(clicker.wait_exit(CHANGE_DEADLINE_S))) << clicker.output();

  // The store holds the lookup; the polls go on and show a job that starts meanwhile.
  const fs::path dir = env_.root() / "config" / "Pelloran" / "state" / "transcribe";
  fs::create_directories(dir);
  job_status::TranscribeJob job;
  job.id = "job-1";
  job.file = "standup.m4a";
  job.phase = job_status::PHASE_UPLOADING;
  const double now = support::wall_now();
  job.started_at = job.phase_at = job.updated_at = now;
  job.path = (env_.home() / "standup.m4a").string();
  job_status::write(job, dir);
  EXPECT_TRUE(wait_for_status_line("Pelloran: Processing, standup.m4a \u2014 20%", POLL_DEADLINE_S))
      << status_line() << '\n'
      << tray_->output();
  EXPECT_NE(desktop_->a11y({"has", "Paste your AssemblyAI API key"}).status, 0)
      << "the key window opened before the store answered";

  // Once the store answers, the window opens and says that a key is set.
  secrets_->signal(SIGUSR1);
  const auto hint =
      desktop_->a11y({"has", "A key is already set", std::to_string(ITEM_DEADLINE_S)});
  EXPECT_EQ(hint.status, 0) << hint.err << tray_->output();
  EXPECT_NE(hint.out.find("Paste your AssemblyAI API key \u2014 it's on the front page of your "
                          "AssemblyAI dashboard.\nA key is already set \u2014 leave blank to keep "
                          "it."),
            std::string::npos)
      << hint.out;
}

// "Transcribe with Pelloran" picked from a launcher passes no files: `pelloran --pick-files`
// opens the running tray's file picker and ends, or, with no tray running, starts the tray with
// its picker open.
TEST_F(TrayEndToEnd, PickFilesOpensTheRunningTraysPickerOrStartsOneWithIt) {
  desktop_->start_accessibility();
  constexpr const char* PICKER = "Choose audio or video files to transcribe";
  // No tray yet: this start becomes the tray, picker open.
  start_tray({"--pick-files"});
  auto shown = desktop_->a11y({"has", PICKER, std::to_string(ITEM_DEADLINE_S)});
  ASSERT_EQ(shown.status, 0) << shown.err << tray_->output();
  EXPECT_EQ(desktop_->a11y({"press", "Cancel"}).status, 0);
  ASSERT_TRUE(wait_until(
      [&] {
        return desktop_->a11y({"has", PICKER, "0"}).status != 0;
      },
      CHANGE_DEADLINE_S));

  // A tray runs: the second start asks it and ends at once, without a second icon.
  Child asker({(testing::bin_dir() / "pelloran").string(), "--pick-files"},
              env_.root() / "asker.log");
  const auto status = asker.wait_exit(EXIT_DEADLINE_S);
  EXPECT_TRUE(status && *status == 0) << asker.output();
  shown = desktop_->a11y({"has", PICKER, std::to_string(ITEM_DEADLINE_S)});
  ASSERT_EQ(shown.status, 0) << shown.err << tray_->output();
  EXPECT_EQ(desktop_->a11y({"press", "Cancel"}).status, 0);
  EXPECT_FALSE(tray_->wait_exit(0.5).has_value()) << "the running tray goes on";
}

TEST_F(TrayEndToEnd, SigtermAndQuitEndWithStatusZeroWithinASecond) {
  const char* ways[] = {"SIGTERM", "Quit Pelloran"};
  for (const std::string way : ways) {
    SCOPED_TRACE(way);
    start_tray();
    if (way == "SIGTERM") {
      tray_->signal(SIGTERM);
    } else {
      // The reply to the click may or may not leave before the process ends.
      desktop_->menu(bus_, {"click", "Quit Pelloran"});
    }
    const auto status = tray_->wait_exit(EXIT_DEADLINE_S);
    EXPECT_TRUE(exited_zero(status)) << (status ? *status : -1) << '\n' << tray_->output();
  }
}

// The command-line paths never load Qt: only the tray executable links it.
TEST(PelloranExecutables, OnlyTheTrayLoadsQt) {
  TestEnv env;
  struct Case {
    const char* exe;
    bool links_qt;
  };
  for (const Case c : {Case{"pelloran", false}, Case{"pelloran-tray", true}}) {
    SCOPED_TRACE(c.exe);
    const auto elf = testing::run_command({"readelf", "-d", (testing::bin_dir() / c.exe).string()});
    ASSERT_EQ(elf.status, 0) << elf.err;
    ASSERT_NE(elf.out.find("(NEEDED)"), std::string::npos);
    EXPECT_EQ(elf.out.find("libQt6") != std::string::npos, c.links_qt) << elf.out;
  }
  // What the dynamic loader really loads for a command-line run.
  env.set("LD_DEBUG", "libs");
  const auto run = testing::run_command(
      {(testing::bin_dir() / "pelloran").string(), "--transcribe", "--version"});
  env.set("LD_DEBUG", std::nullopt);
  EXPECT_EQ(run.status, 0) << run.err;
  ASSERT_NE(run.err.find("libc.so"), std::string::npos) << "the loader printed nothing";
  EXPECT_EQ(run.err.find("libQt"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace pelloran
