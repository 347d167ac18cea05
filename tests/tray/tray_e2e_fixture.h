#pragma once
// The real tray end to end, as a user meets it: the built `pelloran` (it becomes pelloran-tray)
// on a private X server and session bus with a stand-in tray host and notification service, and
// a private PulseAudio. The menu is read and clicked over dbusmenu; the banners are the
// notification stand-in's record. Each test derives from TrayEndToEnd and adds what its feature
// needs (a calendar service, a recovery offer, first-run settings).

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "child.h"
#include "core/config.h"
#include "core/keystore.h"
#include "core/transcribe/run_driver.h"
#include "private_bus.h"
#include "private_pulse.h"
#include "qt_desktop.h"
#include "support/json.h"
#include "test_env.h"

namespace pelloran::testing {

inline constexpr const char* START_ROW = "\u25cf Start Meeting Recording";
inline constexpr const char* STOP_ROW = "\u25a0 Stop Recording";
// The helper's READY comes within a second or two; a loaded machine under ASan takes longer.
inline constexpr double READY_DEADLINE_S = 60;
// A saved recording is mixed, moved and its transcription child run: seconds, not minutes.
inline constexpr double SAVE_DEADLINE_S = 60;

// The files in `dir` whose whole name matches `pattern`.
inline std::vector<std::filesystem::path> files_matching(const std::filesystem::path& dir,
                                                         const std::regex& pattern) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (std::regex_match(e.path().filename().string(), pattern)) out.push_back(e.path());
  }
  return out;
}

class TrayEndToEnd : public ::testing::Test {
 protected:
  using json = support::json;

  void SetUp() override {
    for (const char* name : keystore::KEY_VARIABLE_NAMES) env_.set(name, std::nullopt);
    // The transcription child writes its stub transcript without a key or a network.
    env_.set(run_driver::DRYRUN_ENV, "1");
    pulse_ = std::make_unique<PrivatePulse>(env_);
    ASSERT_TRUE(pulse_->ready()) << pulse_->why();
    desktop_ = std::make_unique<QtDesktop>(env_);
    desktop_->start_tray_host();
    notes_ = env_.root() / "notifications.jsonl";
    notifier_ = std::make_unique<Child>(
        std::vector<std::string>{
            "/usr/bin/python3",
            (std::filesystem::path(PELLORAN_TEST_INTEGRATION_DIR) / "fake_notification_server.py")
                .string(),
            "--out", notes_.string()},
        env_.root() / "notification-server.log");
    ASSERT_TRUE(wait_until([] { return name_has_owner("org.freedesktop.Notifications"); },
                           ITEM_DEADLINE_S));
    recordings_ = config::recording_dir();
  }

  void TearDown() override {
    // A tray left running by a failed check quits as a user's would, so its helper stops too.
    if (tray_ && tray_->running()) {
      tray_->signal(SIGTERM);
      (void)tray_->wait_exit(EXIT_DEADLINE_S);
    }
  }

  // Starts `pelloran` and waits for its status item; each launch logs to tray-N.log.
  void start_tray() {
    desktop_->forget_items();
    tray_ = std::make_unique<Child>(std::vector<std::string>{(bin_dir() / "pelloran").string()},
                                    env_.root() / ("tray-" + std::to_string(++launches_) + ".log"));
    bus_ = desktop_->wait_for_item(ITEM_DEADLINE_S);
    ASSERT_FALSE(bus_.empty()) << "no status item registered\n" << tray_->output();
  }

  // The first row whose label starts with `prefix`, anywhere in the menu; null when none.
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

  std::string status_line() const {
    const json rows = desktop_->rows(bus_);
    return rows.empty() ? "" : rows[0]["label"].get<std::string>();
  }

  // Seconds shown by a "Pelloran: Recording, M:SS" status line; -1 for any other line.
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

  // The notifications posted so far, oldest first.
  std::vector<json> banners() const {
    std::vector<json> out;
    std::istringstream in(slurp(notes_));
    for (std::string line; std::getline(in, line);) {
      if (auto j = support::parse_json(line)) out.push_back(*j);
    }
    return out;
  }

  // Whether the banner was posted, waiting a little for one a worker is about to post.
  bool has_banner(const std::string& summary, const std::string& body) const {
    return wait_until(
        [&] {
          for (const auto& b : banners()) {
            if (b["summary"] == summary && b["body"] == body) return true;
          }
          return false;
        },
        CHANGE_DEADLINE_S);
  }

  std::string banner_dump() const { return slurp(notes_); }

  // The one file in the recordings folder matching `pattern`, once there is one.
  std::filesystem::path wait_for_recording(const std::regex& pattern) const {
    std::vector<std::filesystem::path> found;
    wait_until(
        [&] {
          found = files_matching(recordings_, pattern);
          return !found.empty();
        },
        SAVE_DEADLINE_S);
    EXPECT_EQ(found.size(), 1u) << "in " << recordings_;
    return found.empty() ? std::filesystem::path() : found.front();
  }

  TestEnv env_;
  std::unique_ptr<PrivatePulse> pulse_;
  std::unique_ptr<QtDesktop> desktop_;
  std::unique_ptr<Child> notifier_;
  std::unique_ptr<Child> tray_;  // ends before the desktop and the sound server it uses
  std::filesystem::path notes_;
  std::filesystem::path recordings_;
  std::string bus_;
  int launches_ = 0;
};

}  // namespace pelloran::testing
