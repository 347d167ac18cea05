#pragma once
// The real tray on a private X server for the icon and floating-button tests: `pelloran` and
// `pelloran-tray` linked into an installed-looking folder beside a fake capture helper (so a
// click records without a sound server), settings written before the start, and what the
// tests read back from X: windows by name, their geometry and properties, and screen pixels.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/keystore.h"
#include "core/transcribe/job_status.h"
#include "qt_desktop.h"
#include "support/clock.h"
#include "support/json.h"
#include "test_env.h"

namespace pelloran::testing {

namespace fs = std::filesystem;
using support::json;

// The tray reads a status file at its next 3-second poll; the deadline bounds a wait on a
// loaded machine under ASan.
inline constexpr double POLL_DEADLINE_S = 15;
inline constexpr const char* BUTTON_TITLE = "^Pelloran Button$";

struct WindowGeometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool viewable = false;
};

// A region of the screen as RGB bytes.
struct Grab {
  int width = 0, height = 0;
  std::string rgb;
  // Pixels near the recording red.
  int red() const {
    int n = 0;
    for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) {
      const auto r = static_cast<unsigned char>(rgb[i]);
      const auto g = static_cast<unsigned char>(rgb[i + 1]);
      const auto b = static_cast<unsigned char>(rgb[i + 2]);
      n += r > 170 && g < 80 && b < 80;
    }
    return n;
  }
};

class QtTrayTest : public ::testing::Test {
 protected:
  // The display server the test runs on; Xvfb unless a test says otherwise.
  virtual DesktopKind desktop_kind() const { return DesktopKind::xvfb; }

  void SetUp() override {
    for (const char* name : keystore::KEY_VARIABLE_NAMES) env_.set(name, std::nullopt);
    desktop_ = std::make_unique<QtDesktop>(env_, desktop_kind());
    install_app();
    write_settings(json::object());
  }
  void TearDown() override { stop_tray(); }

  fs::path app_bin() const { return env_.root() / "app" / "bin"; }
  fs::path config_file() const { return env_.root() / "config" / "Pelloran" / "config.json"; }
  fs::path frames_dir() const { return env_.root() / "cache" / "Pelloran" / "discicon-v3"; }
  fs::path status_dir() const {
    return env_.root() / "config" / "Pelloran" / "state" / "transcribe";
  }

  // The built executables, linked (not copied) into a folder of their own: run from there they
  // are an installed copy, which finds its capture helper beside itself.
  void install_app() {
    fs::create_directories(app_bin());
    for (const char* exe : {"pelloran", "pelloran-tray"}) {
      std::error_code ec;
      fs::create_hard_link(bin_dir() / exe, app_bin() / exe, ec);
      if (ec) fs::copy_file(bin_dir() / exe, app_bin() / exe);
    }
    // Says READY, stops at SIGINT, and goes when the tray goes.
    const fs::path helper =
        env_.write_file(app_bin() / "pelloran-rec",
                        "#!/bin/sh\n"
                        "[ \"$1\" = --dir ] && [ -d \"$2\" ] || exit 2\n"
                        "trap 'echo DONE; exit 0' INT TERM\n"
                        "echo READY\n"
                        "while kill -0 \"$PPID\" 2>/dev/null; do sleep 0.1; done\n");
    fs::permissions(helper, fs::perms::owner_all);
  }

  // Past the first run unless a test says otherwise: the welcome is modal and would take the
  // focus and the poll ahead of what these tests watch.
  void write_settings(json settings) const {
    if (!settings.contains(config::FIRST_RUN_DONE_KEY)) settings[config::FIRST_RUN_DONE_KEY] = true;
    env_.write_file(config_file(), settings.dump());
  }
  json settings() const {
    return support::parse_json(slurp(config_file())).value_or(json::object());
  }

  // Starts `pelloran` (no arguments); with a tray host, waits for its status item.
  void start_tray(bool expect_item = true) {
    stop_tray();
    desktop_->forget_items();
    tray_ = std::make_unique<Child>(std::vector<std::string>{(app_bin() / "pelloran").string()},
                                    env_.root() / "tray.log");
    if (!expect_item) return;
    bus_ = desktop_->wait_for_item(ITEM_DEADLINE_S);
    ASSERT_FALSE(bus_.empty()) << "no status item registered\n" << tray_->output();
  }
  void stop_tray() {
    if (!tray_) return;
    tray_->signal(SIGTERM);
    EXPECT_TRUE(exited_zero(tray_->wait_exit(EXIT_DEADLINE_S))) << tray_->output();
    tray_.reset();
  }
  std::string tray_log() const { return tray_ ? tray_->output() : ""; }

  // A running transcription as its process writes it.
  void write_job(const std::string& state) const {
    fs::create_directories(status_dir());
    job_status::TranscribeJob job;
    job.id = "job-1";
    job.file = "meeting.m4a";
    job.phase =
        state == job_status::STATE_RUNNING ? job_status::PHASE_UPLOADING : job_status::PHASE_DONE;
    job.state = state;
    const double now = support::wall_now();
    job.started_at = job.phase_at = job.updated_at = now;
    job.path = (env_.home() / "meeting.m4a").string();
    if (state == job_status::STATE_DONE) job.output = (env_.home() / "meeting.txt").string();
    job_status::write(job, status_dir());
  }

  bool click_menu(const std::string& label) const {
    return desktop_->menu(bus_, {"click", label}).status == 0;
  }
  std::string status_line() const {
    const json rows = desktop_->rows(bus_);
    return rows.empty() ? "" : rows[0]["label"].get<std::string>();
  }
  bool wait_for_status_line_prefix(const std::string& prefix, double seconds) const {
    return wait_until([&] { return status_line().rfind(prefix, 0) == 0; }, seconds);
  }

  // The first window whose name matches `pattern` within `seconds`; "" when none.
  static std::string find_window(const std::string& pattern, double seconds) {
    std::string id;
    wait_until(
        [&] {
          const auto r = run_command({"xdotool", "search", "--name", pattern});
          if (r.status != 0 || r.out.empty()) return false;
          id = r.out.substr(0, r.out.find('\n'));
          return true;
        },
        seconds);
    return id;
  }
  static WindowGeometry geometry(const std::string& window) {
    WindowGeometry g;
    const auto r = run_command({"xwininfo", "-id", window});
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
      auto value = [&](const char* key, int& out) {
        const auto at = line.find(key);
        if (at != std::string::npos) out = std::stoi(line.substr(at + std::string(key).size()));
      };
      value("Absolute upper-left X:", g.x);
      value("Absolute upper-left Y:", g.y);
      value("Width:", g.width);
      value("Height:", g.height);
      if (line.find("Map State: IsViewable") != std::string::npos) g.viewable = true;
    }
    return g;
  }
  // A region of the screen, or an empty grab when ffmpeg cannot take it.
  Grab grab(int x, int y, int width, int height) const {
    const auto r =
        run_command({"ffmpeg", "-loglevel", "error", "-f", "x11grab", "-video_size",
                     std::to_string(width) + "x" + std::to_string(height), "-i",
                     desktop_->display() + "+" + std::to_string(x) + "," + std::to_string(y),
                     "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    if (r.status != 0) return {};
    return {width, height, r.out};
  }

  TestEnv env_;
  std::unique_ptr<QtDesktop> desktop_;
  std::unique_ptr<Child> tray_;  // ends before the desktop it runs on
  std::string bus_;
};

}  // namespace pelloran::testing
