// The real `pelloran` on a private X server and session bus with a tray host and the
// accessibility bus: a fresh HOME gets the welcome, the checklist and the settings items read
// back over D-Bus, Launch at Login writing and removing the autostart entry, and the update
// dialog for a newer version from a local HTTPS site. Dialogs are read and pressed as a
// screen reader would.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/config.h"
#include "core/keystore.h"
#include "core/setup/update_check.h"
#include "fake_update_site.h"
#include "platform/linux/xdg_autostart.h"
#include "qt_desktop.h"
#include "support/process.h"
#include "test_env.h"

namespace pelloran {
namespace {

namespace fs = std::filesystem;
using support::json;
using testing::CHANGE_DEADLINE_S;
using testing::Child;
using testing::find_row;
using testing::ITEM_DEADLINE_S;
using testing::QtDesktop;
using testing::TestEnv;
using testing::wait_until;

// Drives the tray purely from outside, as a separate process started on a desktop that SetUp
// prepares. A test first saves settings, sets variables or adds routes, and only then calls
// start_tray, which launches the program and keeps its bus name in bus_. The menu helpers need
// that name, so they come after start_tray. Menu rows are read over the bus with row, while
// dialogs are found and pressed through the accessibility helper with shown and press. Since the
// tray reacts in its own time, changes are waited for against a deadline.
class SetupEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // Unset so that a key in the environment of whoever runs the tests cannot reach the tray; the
    // welcome and the missing-key status row depend on there being none.
    for (const char* name : keystore::KEY_VARIABLE_NAMES) env_.set(name, std::nullopt);
    desktop_ = std::make_unique<QtDesktop>(env_);
    desktop_->start_tray_host();
    desktop_->start_accessibility();
    site_ = std::make_unique<testing::FakeUpdateSite>(
        env_.root() / "site", fs::path(PELLORAN_TEST_INTEGRATION_DIR) / "fake_update_site.py");
    // The site must be up by now, as its CA file and connect address are asked of it. The
    // variables go in before start_tray because a child gets its environment at launch.
    env_.set("PELLORAN_TEST_UPDATE_SITE", testing::TEST_SITE);
    env_.set("PELLORAN_TEST_UPDATE_CA_FILE", site_->ca_file().string());
    env_.set("PELLORAN_TEST_UPDATE_CONNECT_TO", site_->connect_to_env());
  }

  void start_tray() {
    // Forgets earlier items before the launch, so the wait below answers for this tray.
    desktop_->forget_items();
    tray_ = std::make_unique<Child>(
        std::vector<std::string>{(testing::bin_dir() / "pelloran").string()},
        env_.root() / "tray.log");
    bus_ = desktop_->wait_for_item(ITEM_DEADLINE_S);
    ASSERT_FALSE(bus_.empty()) << "no status item registered\n" << tray_->output();
  }
  // Waits for `text` in a shown window; the accessible's name, or "" when it never shows.
  std::string shown(const std::string& text) const {
    // Blocks for up to ITEM_DEADLINE_S. The whole accessible name comes back, not just `text`, so
    // a caller can find a dialog by one phrase and search the rest of its wording.
    const auto r = desktop_->a11y({"has", text, std::to_string(ITEM_DEADLINE_S)});
    return r.status == 0 ? r.out : "";
  }
  bool press(const std::string& button) const {
    return desktop_->a11y({"press", button}).status == 0;
  }
  // find_row points into the local `rows`, so the row is returned as a copy. A label that is
  // absent gives a null json, which callers check with is_null.
  json row(const std::string& label) const {
    const json rows = desktop_->rows(bus_);
    const json* r = find_row(rows, label);
    return r ? *r : json();
  }

  // Members are destroyed in reverse order: the tray goes before the site and the desktop it uses,
  // and the environment goes last.
  TestEnv env_;
  std::unique_ptr<QtDesktop> desktop_;
  std::unique_ptr<testing::FakeUpdateSite> site_;
  std::unique_ptr<Child> tray_;
  std::string bus_;
};

// Leaves FIRST_RUN_DONE_KEY unsaved, unlike the other tests; that is what brings up the welcome.
TEST_F(SetupEndToEnd, AFreshHomeIsWelcomedAndShownTheChecklist) {
  start_tray();
  // No key anywhere: the first probe finds none and the welcome follows.
  const std::string welcome = shown("Welcome to Pelloran");
  ASSERT_FALSE(welcome.empty()) << tray_->output();
  EXPECT_FALSE(shown("Two quick steps:").empty());
  EXPECT_FALSE(shown("2. Install the file manager right-click shortcut").empty());
  ASSERT_TRUE(press("Later"));

  // The count is part of the label, so a step wrongly taken as done would change it and this wait
  // would time out.
  EXPECT_TRUE(desktop_->wait_for_row(bus_, "Set up Pelloran \u2014 0 of 3 done", "visible", true,
                                     CHANGE_DEADLINE_S));
  const json checklist = row("Set up Pelloran \u2014 0 of 3 done");
  ASSERT_FALSE(checklist.is_null()) << desktop_->rows(bus_).dump(1);
  // Comparing the whole list also catches an extra, missing or reordered step.
  EXPECT_EQ(
      testing::row_labels(checklist["children"]),
      (std::vector<std::string>{"1. AssemblyAI Key\u2026",
                                "2. Recording Permissions \u2014 checked on the first recording",
                                "3. Try It \u2014 Transcribe a File\u2026"}));
  // A build tree is not an installed program: Launch at Login says so and is greyed.
  const json login = row("Launch at Login (install app first)");
  // This test does not set PELLORAN_APP_PATH; the next one does, and gets the plain, enabled row.
  ASSERT_FALSE(login.is_null());
  EXPECT_EQ(login["enabled"], false);
  EXPECT_FALSE(row("Set Recording Folder\u2026").is_null());
  // The status line leads to the missing key.
  const json status = row("Add your AssemblyAI key to get started\u2026");
  ASSERT_FALSE(status.is_null()) << desktop_->rows(bus_).dump(1);
  EXPECT_EQ(status["enabled"], true);
}

TEST_F(SetupEndToEnd, LaunchAtLoginWritesTheAutostartEntryForTheLaunchersProgram) {
  // Saved before the launch so that no welcome dialog opens over the menu checks.
  config::save(config::FIRST_RUN_DONE_KEY, true);
  const std::string program = (testing::bin_dir() / "pelloran").string();
  env_.set("PELLORAN_APP_PATH", program);
  start_tray();
  const fs::path entry = env_.root() / "config" / "autostart" / "pelloran.desktop";

  ASSERT_TRUE(desktop_->wait_for_row(bus_, "Launch at Login", "enabled", true, CHANGE_DEADLINE_S));
  // Compared with 1, the dbusmenu value for "on", since an unticked row may report another value
  // than 0.
  EXPECT_NE(row("Launch at Login")["toggle_state"], 1);
  ASSERT_EQ(desktop_->menu(bus_, {"click", "Launch at Login"}).status, 0);
  // The tray writes the file after the click has returned. This one is fatal because the parsing
  // below needs the file.
  ASSERT_TRUE(wait_until([&] { return fs::exists(entry); }, CHANGE_DEADLINE_S)) << tray_->output();
  EXPECT_TRUE(
      desktop_->wait_for_row(bus_, "Launch at Login", "toggle_state", 1, CHANGE_DEADLINE_S));
  EXPECT_EQ(platform::parse_autostart_entry(testing::slurp(entry)).program, program);
  // The validator is optional, and without it this check is skipped. It can print warnings and
  // still exit with 0, so the output must be empty too.
  if (support::find_executable("desktop-file-validate")) {
    const auto v = testing::run_command({"desktop-file-validate", entry.string()});
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    EXPECT_EQ(v.out + v.err, "");
  }

  // A second click on the same row turns it off, which deletes the entry rather than marking it
  // disabled.
  ASSERT_EQ(desktop_->menu(bus_, {"click", "Launch at Login"}).status, 0);
  EXPECT_TRUE(wait_until([&] { return !fs::exists(entry); }, CHANGE_DEADLINE_S));
  EXPECT_TRUE(
      wait_until([&] { return row("Launch at Login")["toggle_state"] != 1; }, CHANGE_DEADLINE_S));
}

TEST_F(SetupEndToEnd, ANewerVersionOpensTheDownloadDialog) {
  config::save(config::FIRST_RUN_DONE_KEY, true);
  // The route is in place before the tray starts. 1.5.0 is above the 1.4.0 that the dialog reports
  // as running, so the check has something to offer.
  site_->route(
      "pelloran.test/version.json",
      {{"status", 200}, {"body", R"({"version": "1.5.0", "url": "https://pelloran.test/download",
                             "notes": "https://www.pelloran.test/notes/1.5.0"})"}});
  start_tray();
  ASSERT_EQ(desktop_->menu(bus_, {"click", "Check for Updates"}).status, 0);
  // Found by its release notes line; the returned text also holds the sentence checked next.
  const std::string dialog = shown("Release notes: https://www.pelloran.test/notes/1.5.0");
  ASSERT_FALSE(dialog.empty()) << tray_->output();
  EXPECT_NE(dialog.find("You're running 1.4.0. Download opens the Pelloran download page in your "
                        "browser; Pelloran never installs anything on its own."),
            std::string::npos)
      << dialog;
  EXPECT_FALSE(shown("Pelloran 1.5.0 is available").empty());
  ASSERT_TRUE(press("Later"));
  // The test works out the log path in its own process, which shares the tray's environment and so
  // reaches the same file.
  EXPECT_TRUE(wait_until(
      [] {
        return testing::slurp(updates::updates_log_path())
                   .find("LATER \u2014 user dismissed the update dialog") != std::string::npos;
      },
      CHANGE_DEADLINE_S))
      << testing::slurp(updates::updates_log_path());
  EXPECT_TRUE(
      desktop_->wait_for_row(bus_, "Check for Updates\u2026", "enabled", true, CHANGE_DEADLINE_S));
}

}  // namespace
}  // namespace pelloran
