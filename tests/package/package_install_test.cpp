// The package installed on this machine, as a user installs it: `apt-get install ./pelloran_….deb`,
// then the installed program from /usr/bin in installed mode (its command line, the file-manager
// entry it writes, its tray under Xvfb recording a meeting through the installed capture helper
// with a private PulseAudio), then a purge that must leave none of its files behind. The three
// steps are separate ctest tests (install, installed checks, purge as the cleanup that runs even
// when a check failed). Installing needs root or sudo without a password; without either, each
// step is skipped and says why.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "child.h"
#include "core/config.h"
#include "core/keystore.h"
#include "core/paths.h"
#include "core/setup/quick_action.h"
#include "core/startup.h"
#include "core/transcribe/run_driver.h"
#include "package_files.h"
#include "private_pulse.h"
#include "qt_desktop.h"
#include "support/clock.h"
#include "support/json.h"
#include "test_env.h"

namespace pelloran {
namespace {

namespace fs = std::filesystem;
using support::json;
using testing::run_command;
using testing::slurp;
using testing::wait_until;

constexpr const char* INSTALLED_PROGRAM = "/usr/bin/pelloran";
constexpr const char* INSTALLED_HELPER = "/usr/libexec/pelloran/pelloran-rec";
constexpr const char* START_ROW = "\u25cf Start Meeting Recording";
constexpr const char* STOP_ROW = "\u25a0 Stop Recording";
constexpr const char* LOGIN_ROW = "Launch at Login";
// apt waits this long for another package manager (another engineer's, an upgrade) to finish.
constexpr const char* DPKG_LOCK_WAIT_S = "600";
// The helper's READY, and a saved recording's mixdown and transcription child: seconds.
constexpr double READY_DEADLINE_S = 60;
constexpr double SAVE_DEADLINE_S = 60;
constexpr int MEETING_S = 2;

// The command prefix that runs a command as root, or nullopt when this user cannot.
std::optional<std::vector<std::string>> as_root() {
  if (::geteuid() == 0) return std::vector<std::string>{};
  if (run_command({"sudo", "-n", "true"}, 30).status == 0) {
    return std::vector<std::string>{"sudo", "-n"};
  }
  return std::nullopt;
}

testing::RunResult run_as_root(const std::vector<std::string>& prefix,
                               const std::vector<std::string>& argv, double seconds) {
  std::vector<std::string> full = prefix;
  full.insert(full.end(), argv.begin(), argv.end());
  return run_command(full, seconds);
}

// "install ok installed 1.4.0-1" while the package is installed.
std::string installed_status() {
  return run_command({"dpkg-query", "-W", "-f=${Status} ${Version}", "pelloran"}, 60).out;
}

constexpr const char* NO_ROOT_TEXT =
    "installing a package needs root or sudo without a password; run the package tests as root "
    "to install, check and remove it";

TEST(PackageInstall, AptInstallsIt) {
  const auto root = as_root();
  if (!root) GTEST_SKIP() << NO_ROOT_TEXT;
  const fs::path deb = testing::package_deb();
  ASSERT_FALSE(deb.empty());
  testing::TestEnv env;
  env.set("DEBIAN_FRONTEND", "noninteractive");
  const auto r = run_as_root(*root,
                             {"apt-get", "install", "-y", "-q", "-o",
                              std::string("DPkg::Lock::Timeout=") + DPKG_LOCK_WAIT_S, deb.string()},
                             900);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(installed_status(), "install ok installed " + testing::control_field(deb, "Version"));
  // The desktop's trigger registered the menu entry for the media types it opens.
  const std::string cache = slurp("/usr/share/applications/mimeinfo.cache");
  EXPECT_TRUE(std::regex_search(cache, std::regex("\naudio/mpeg=[^\n]*pelloran\\.desktop")))
      << cache;
}

// The checks below run only while the package built here is the one installed.
class Installed : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path deb = testing::package_deb();
    ASSERT_FALSE(deb.empty());
    const std::string want = "install ok installed " + testing::control_field(deb, "Version");
    if (installed_status() != want) {
      GTEST_SKIP() << "the package is not installed (" << installed_status()
                   << "): package.install did not run or was skipped";
    }
  }
};

TEST_F(Installed, CommandLineRunsFromUsrBinInInstalledMode) {
  testing::TestEnv env;
  env.set("DISPLAY", std::nullopt);
  env.set("WAYLAND_DISPLAY", std::nullopt);
  env.set("QT_QPA_PLATFORM", std::nullopt);

  const auto version = run_command({INSTALLED_PROGRAM, "--transcribe", "--version"}, 60);
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_EQ(version.out, std::string(APP_NAME) + " " + VERSION + "\n");

  // With no selector it becomes the installed tray, which finds no display here: the words
  // come from pelloran-tray, so `pelloran` found it in /usr/libexec/pelloran.
  const auto tray = run_command({INSTALLED_PROGRAM}, 60);
  EXPECT_EQ(tray.status, 1);
  EXPECT_EQ(tray.err, std::string(startup::NO_DISPLAY_TEXT) + "\n");

  // The file-manager entry names the installed program, with no checkout to point at.
  const auto install = run_command({INSTALLED_PROGRAM, "--install-quick-action", "--all"}, 60);
  ASSERT_EQ(install.status, 0) << install.out << install.err;
  const fs::path script =
      quick_action::entry_path(quick_action::FileManager::nautilus, env.root() / "data");
  const auto embedded =
      quick_action::script_of_entry(quick_action::FileManager::nautilus, slurp(script));
  ASSERT_TRUE(embedded) << slurp(script);
  EXPECT_EQ(quick_action::embedded_exe(*embedded), std::optional<std::string>(INSTALLED_PROGRAM));
  EXPECT_EQ(embedded->find(REPO_ROOT_ENV), std::string::npos) << *embedded;
}

// The children of `pid` (any thread's) whose command name is `comm`.
std::vector<pid_t> children_named(pid_t pid, const std::string& comm) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::istringstream kids(slurp(task.path() / "children"));
    for (pid_t kid; kids >> kid;) {
      if (slurp("/proc/" + std::to_string(kid) + "/comm") == comm + "\n") out.push_back(kid);
    }
  }
  return out;
}

class InstalledTray : public Installed {
 protected:
  void SetUp() override {
    Installed::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* name : keystore::KEY_VARIABLE_NAMES) env_.set(name, std::nullopt);
    // The transcription child writes its stub transcript without a key or a network.
    env_.set(run_driver::DRYRUN_ENV, "1");
    config::save(config::FIRST_RUN_DONE_KEY, true);
    pulse_ = std::make_unique<testing::PrivatePulse>(env_);
    ASSERT_TRUE(pulse_->ready()) << pulse_->why();
    desktop_ = std::make_unique<testing::QtDesktop>(env_);
    desktop_->start_tray_host();
    notifier_ = std::make_unique<testing::Child>(
        std::vector<std::string>{
            "/usr/bin/python3",
            (fs::path(PELLORAN_TEST_INTEGRATION_DIR) / "fake_notification_server.py").string(),
            "--out", (env_.root() / "notifications.jsonl").string()},
        env_.root() / "notification-server.log");
    ASSERT_TRUE(wait_until([] { return testing::name_has_owner("org.freedesktop.Notifications"); },
                           testing::ITEM_DEADLINE_S));
  }

  void TearDown() override {
    if (tray_ && tray_->running()) {
      tray_->signal(SIGTERM);
      (void)tray_->wait_exit(testing::EXIT_DEADLINE_S);
    }
  }

  json row(const std::string& label) const {
    const json rows = desktop_->rows(bus_);
    const json* r = testing::find_row(rows, label);
    return r ? *r : json(nullptr);
  }

  bool wait_for_enabled(const std::string& label) const {
    return wait_until(
        [&] {
          const json r = row(label);
          return !r.is_null() && r["enabled"] == true && r["visible"] == true;
        },
        testing::ITEM_DEADLINE_S);
  }

  std::string status_line() const {
    const json rows = desktop_->rows(bus_);
    return rows.empty() ? "" : rows[0]["label"].get<std::string>();
  }

  void click(const std::string& label) const {
    const auto r = desktop_->menu(bus_, {"click", label});
    ASSERT_EQ(r.status, 0) << label << ": " << r.err;
  }

  testing::TestEnv env_;
  std::unique_ptr<testing::PrivatePulse> pulse_;
  std::unique_ptr<testing::QtDesktop> desktop_;
  std::unique_ptr<testing::Child> notifier_;
  std::unique_ptr<testing::Child> tray_;  // ends before the desktop and the sound server
  std::string bus_;
};

TEST_F(InstalledTray, StartsInInstalledModeAndRecordsThroughTheInstalledHelper) {
  tray_ = std::make_unique<testing::Child>(std::vector<std::string>{INSTALLED_PROGRAM},
                                           env_.root() / "tray.log");
  bus_ = desktop_->wait_for_item(testing::ITEM_DEADLINE_S);
  ASSERT_FALSE(bus_.empty()) << "no status item registered\n" << tray_->output();

  // Installed mode: Launch at Login is offered, and turning it on starts the installed program.
  ASSERT_TRUE(wait_for_enabled(LOGIN_ROW)) << desktop_->rows(bus_).dump(1);
  click(LOGIN_ROW);
  const fs::path autostart = env_.root() / "config" / "autostart" / "pelloran.desktop";
  EXPECT_TRUE(wait_until([&] { return !slurp(autostart).empty(); }, testing::CHANGE_DEADLINE_S));
  EXPECT_NE(slurp(autostart).find(std::string("\nExec=") + INSTALLED_PROGRAM + "\n"),
            std::string::npos)
      << slurp(autostart);

  ASSERT_TRUE(wait_for_enabled(START_ROW)) << desktop_->rows(bus_).dump(1) << tray_->output();
  click(START_ROW);
  static const std::regex shown("Pelloran: Recording, (\\d+):(\\d\\d)");
  std::smatch m;
  std::string line;
  ASSERT_TRUE(wait_until(
      [&] {
        line = status_line();
        return std::regex_match(line, m, shown) && std::stoi(m[2]) >= MEETING_S;
      },
      READY_DEADLINE_S))
      << line << '\n'
      << tray_->output();
  // The helper recording now is the installed one, found beside the installed tray.
  const auto helpers = children_named(tray_->pid(), "pelloran-rec");
  ASSERT_EQ(helpers.size(), 1u) << tray_->output();
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(helpers.front()) + "/exe", ec),
            fs::path(INSTALLED_HELPER));

  click(STOP_ROW);
  const fs::path recordings = config::recording_dir();
  fs::path saved;
  ASSERT_TRUE(wait_until(
      [&] {
        for (const auto& e : fs::directory_iterator(recordings, ec)) {
          if (std::regex_match(e.path().filename().string(),
                               std::regex("Recording-\\d{8}-\\d{4}\\.m4a"))) {
            saved = e.path();
          }
        }
        return !saved.empty();
      },
      SAVE_DEADLINE_S))
      << tray_->output();
  // Transcribed by the installed command line, which the tray started as /usr/bin/pelloran.
  fs::path txt = saved;
  txt.replace_extension(".txt");
  EXPECT_TRUE(wait_until([&] { return slurp(txt) == run_driver::DRY_RUN_STUB; }, SAVE_DEADLINE_S))
      << slurp(transcribe_log_path());
}

TEST(PackageInstall, PurgeRemovesEveryFile) {
  const auto root = as_root();
  if (!root) GTEST_SKIP() << NO_ROOT_TEXT;
  const fs::path deb = testing::package_deb();
  ASSERT_FALSE(deb.empty());
  if (installed_status().rfind("install ok installed", 0) == 0) {
    const auto r = run_as_root(*root,
                               {"apt-get", "purge", "-y", "-q", "-o",
                                std::string("DPkg::Lock::Timeout=") + DPKG_LOCK_WAIT_S, "pelloran"},
                               900);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  EXPECT_EQ(installed_status().find("installed"), std::string::npos) << installed_status();
  // Every file of the package is gone, and so is every folder that only the package had.
  for (const auto& e : testing::deb_entries(deb)) {
    const bool own_folder = e.is_dir() && e.path.find("pelloran") != std::string::npos;
    if (!e.is_file() && !own_folder) continue;
    std::error_code ec;
    EXPECT_FALSE(fs::exists(fs::symlink_status(e.path, ec))) << e.path;
  }
}

}  // namespace
}  // namespace pelloran
