// Auto-record as a user meets it: the real `pelloran` (it becomes pelloran-tray) on a private
// X server and session bus with a stand-in tray host and notification service, over a private
// sound server (PulseAudio, then PipeWire with its pulse server) with the real capture helper.
// The user ticks "Start meeting recording automatically"; a fake Zoom (parec under the name
// `zoom`) captures from the microphone and the tray records by itself; the fake Zoom goes and
// the tray stops, saves the recording and says why in meeting-sense.log. Then the sound server
// restarts, and auto-record comes back by itself.
//
// The loop's times are the fast mode's (PELLORAN_SENSE_FAST=1: poll 1 s, debounce 2 s, end
// grace 6 s); the deadlines below only bound waits on a loaded machine under ASan.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "qt_desktop.h"
#include "sound_server.h"
#include "support/json.h"
#include "support/process.h"
#include "test_env.h"

namespace pelloran {
namespace {

namespace fs = std::filesystem;
using support::json;
using testing::Child;
using testing::EXIT_DEADLINE_S;
using testing::exited_zero;
using testing::ITEM_DEADLINE_S;
using testing::QtDesktop;
using testing::SoundKind;
using testing::SoundServer;
using testing::TestEnv;
using testing::wait_until;

// A meeting goes live 2 s after it is first seen and ends 6 s after it was last seen; a poll
// is 1 s. These bound the waits for those moments and for the helper and the mixdown.
constexpr double SENSE_DEADLINE_S = 60;
constexpr const char* AUTO_RECORD_LINE = "Start meeting recording automatically";
constexpr const char* IDLE_RECORD_LINE = "\u25cf Start Meeting Recording";
constexpr const char* STOP_RECORD_PREFIX = "\u25a0 Stop Recording";
constexpr const char* SENSE_ON_LINE =
    "SENSE on \u2014 watching the microphone (poll 1s, debounce app 2s / browser 6s, end grace "
    "6s)";

// The log's messages, without their time stamps.
std::vector<std::string> log_messages(const fs::path& log) {
  return pelloran::testing::log_messages(log);
}

// The elapsed seconds a "■ Stop Recording · M:SS" row shows; -1 for any other row.
int shown_seconds(const std::string& row) {
  const std::size_t dot = row.find("\u00b7 ");
  if (row.rfind(STOP_RECORD_PREFIX, 0) != 0 || dot == std::string::npos) return -1;
  const std::string clock = row.substr(dot + std::string("\u00b7 ").size());
  const std::size_t colon = clock.find(':');
  if (colon == std::string::npos) return -1;
  try {
    return std::stoi(clock.substr(0, colon)) * 60 + std::stoi(clock.substr(colon + 1));
  } catch (...) {
    return -1;
  }
}

// True when `want` occurs in `lines` in this order (other lines may come between).
bool in_order(const std::vector<std::string>& lines, const std::vector<std::string>& want) {
  auto at = lines.begin();
  for (const std::string& w : want) {
    at = std::find(at, lines.end(), w);
    if (at == lines.end()) return false;
    ++at;
  }
  return true;
}

// One desktop (X server, bus, tray host, notification service) for the whole binary; each
// test brings its own sound server, folders and tray.
class SenseEndToEnd : public ::testing::TestWithParam<SoundKind> {
 protected:
  static void SetUpTestSuite() {
    env_ = new TestEnv();
    desktop_ = new QtDesktop(*env_);
    desktop_->start_tray_host();
    notes_path_ = env_->root() / "notifications.jsonl";
    notes_ = new Child(
        {"/usr/bin/python3",
         (fs::path(PELLORAN_TEST_INTEGRATION_DIR) / "fake_notification_server.py").string(),
         "--out", notes_path_.string()},
        env_->root() / "notifications.log");
    wait_until([] { return testing::name_has_owner("org.freedesktop.Notifications"); },
               ITEM_DEADLINE_S);
  }
  static void TearDownTestSuite() {
    delete notes_;
    delete desktop_;
    delete env_;
  }

  void SetUp() override {
    const std::string missing = testing::missing_sound_program(GetParam());
    if (!missing.empty()) GTEST_SKIP() << missing << " is not installed";
    ASSERT_TRUE(testing::name_has_owner("org.freedesktop.Notifications"));
    // Folders of this test's own, on the shared desktop.
    dir_ = env_->root() / testing::sound_kind_name(GetParam());
    for (const char* sub : {"home", "config", "cache", "data", "tmp", "repo"}) {
      fs::create_directories(dir_ / sub);
    }
    env_->set("HOME", (dir_ / "home").string());
    env_->set("XDG_CONFIG_HOME", (dir_ / "config").string());
    env_->set("XDG_CACHE_HOME", (dir_ / "cache").string());
    env_->set("XDG_DATA_HOME", (dir_ / "data").string());
    env_->set("TMPDIR", (dir_ / "tmp").string());
    env_->set("PELLORAN_REPO_ROOT", (dir_ / "repo").string());
    env_->set("PELLORAN_SENSE_FAST", "1");
    env_->set("PELLORAN_TRANSCRIBE_DRYRUN", "1");
    notes_seen_ = testing::slurp(notes_path_).size();

    server_ = std::make_unique<SoundServer>(*env_, GetParam(), /*own_bus=*/false);
    ASSERT_TRUE(server_->ready()) << server_->why();
    // The meeting application: parec under the name of Zoom's binary, so the sound server
    // reports application.process.binary = "zoom" as it would for Zoom itself.
    zoom_ = dir_ / "bin" / "zoom";
    fs::create_directories(zoom_.parent_path());
    fs::copy_file(*support::find_executable("parec"), zoom_);
  }

  void TearDown() override {
    tray_.reset();
    players_.clear();
    server_.reset();
    env_->set("PELLORAN_SENSE_FAST", std::nullopt);
    env_->set("PELLORAN_TRANSCRIBE_DRYRUN", std::nullopt);
  }

  std::string label(std::size_t row) const {
    const json rows = desktop_->rows(bus_);
    return rows.size() > row ? rows[row]["label"].get<std::string>() : "";
  }
  bool row_starts_with(std::size_t row, const std::string& prefix, double seconds) const {
    return wait_until([&] { return label(row).rfind(prefix, 0) == 0; }, seconds);
  }
  // The banners posted since this test began, as "summary: body".
  std::vector<std::string> banners() const {
    std::vector<std::string> out;
    const std::string text = testing::slurp(notes_path_).substr(notes_seen_);
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      const auto note = support::parse_json(text.substr(start, nl - start));
      if (note) {
        out.push_back((*note)["summary"].get<std::string>() + ": " +
                      (*note)["body"].get<std::string>());
      }
    }
    return out;
  }
  bool banner_shown(const std::string& banner, double seconds) const {
    return wait_until(
        [&] {
          const auto all = banners();
          return std::find(all.begin(), all.end(), banner) != all.end();
        },
        seconds);
  }
  fs::path sense_log() const { return dir_ / "config" / "Pelloran" / "meeting-sense.log"; }
  // Waits until the sense log holds `line` at least `times` times.
  bool log_has(const std::string& line, long times) const {
    return wait_until(
        [&] {
          const auto lines = log_messages(sense_log());
          return std::count(lines.begin(), lines.end(), line) >= times;
        },
        SENSE_DEADLINE_S);
  }
  std::vector<fs::path> recordings() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_ / "home" / "Videos" / "Pelloran", ec)) {
      if (e.path().extension() == ".m4a") out.push_back(e.path());
    }
    return out;
  }
  // A tone played into `sink` for as long as the test runs.
  void play(const std::string& sink, int hz) {
    players_.push_back(std::make_unique<Child>(
        std::vector<std::string>{"ffmpeg", "-nostdin", "-v", "error", "-re", "-f", "lavfi", "-i",
                                 "sine=frequency=" + std::to_string(hz) + ":duration=600", "-f",
                                 "pulse", "-device", sink, "tone"},
        dir_ / ("tone-" + sink + ".log")));
  }

  static TestEnv* env_;
  static QtDesktop* desktop_;
  static Child* notes_;
  static fs::path notes_path_;

  fs::path dir_;
  std::size_t notes_seen_ = 0;
  std::unique_ptr<SoundServer> server_;
  fs::path zoom_;
  std::vector<std::unique_ptr<Child>> players_;
  std::unique_ptr<Child> tray_;  // ends before the sound server it records from
  std::string bus_;
};

TestEnv* SenseEndToEnd::env_ = nullptr;
QtDesktop* SenseEndToEnd::desktop_ = nullptr;
Child* SenseEndToEnd::notes_ = nullptr;
fs::path SenseEndToEnd::notes_path_;

TEST_P(SenseEndToEnd, AZoomCallIsRecordedAndSavedByItself) {
  play("speakers", 440);  // the meeting's sound
  play("micfeed", 660);   // the user's voice, heard by the microphone "mic"

  desktop_->forget_items();
  tray_ = std::make_unique<Child>(
      std::vector<std::string>{(testing::bin_dir() / "pelloran").string()}, dir_ / "tray.log");
  bus_ = desktop_->wait_for_item(ITEM_DEADLINE_S);
  ASSERT_FALSE(bus_.empty()) << "no status item registered\n" << tray_->output();
  ASSERT_TRUE(row_starts_with(6, IDLE_RECORD_LINE, ITEM_DEADLINE_S)) << label(6);

  // The user turns auto-record on.
  ASSERT_EQ(desktop_->menu(bus_, {"click", AUTO_RECORD_LINE}).status, 0);
  ASSERT_TRUE(desktop_->wait_for_row(bus_, AUTO_RECORD_LINE, "toggle_state", 1, ITEM_DEADLINE_S));
  ASSERT_TRUE(log_has("MIC []", 1)) << testing::slurp(sense_log()) << tray_->output();

  // A Zoom call begins (under another name than parec, the tool needs -r to record): the tray
  // records by itself, and its menu says so.
  auto zoom = std::make_unique<Child>(
      std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" -r -d mic >/dev/null", zoom_.string()},
      dir_ / "zoom.log");
  ASSERT_TRUE(row_starts_with(6, STOP_RECORD_PREFIX, SENSE_DEADLINE_S))
      << label(6) << '\n'
      << testing::slurp(sense_log()) << tray_->output() << "zoom: " << zoom->output()
      << testing::run_command({"pactl", "list", "source-outputs"}).out;
  EXPECT_TRUE(
      wait_until([&] { return label(0).rfind("Pelloran: Recording, ", 0) == 0; }, SENSE_DEADLINE_S))
      << label(0);
  EXPECT_TRUE(banner_shown("Pelloran: Recording \u201cZoom\u201d \u2014 started automatically.",
                           SENSE_DEADLINE_S))
      << ::testing::PrintToString(banners());
  // A few seconds of meeting.
  ASSERT_TRUE(wait_until([&] { return shown_seconds(label(6)) >= 3; }, SENSE_DEADLINE_S))
      << label(6);

  // The call ends: after the grace the tray stops, saves the recording and says why.
  zoom->signal(SIGKILL);
  (void)zoom->wait_exit(EXIT_DEADLINE_S);
  ASSERT_TRUE(row_starts_with(6, IDLE_RECORD_LINE, SENSE_DEADLINE_S))
      << label(6) << '\n'
      << testing::slurp(sense_log()) << tray_->output();
  EXPECT_TRUE(
      banner_shown("Pelloran: Meeting ended \u2014 saving the recording.", SENSE_DEADLINE_S))
      << ::testing::PrintToString(banners());
  ASSERT_TRUE(wait_until([&] { return !recordings().empty(); }, SENSE_DEADLINE_S))
      << ::testing::PrintToString(banners()) << tray_->output();
  const fs::path saved = recordings().front();
  EXPECT_EQ(saved.filename().string().rfind("Zoom-", 0), 0U) << saved;
  EXPECT_GT(fs::file_size(saved), 1000U);
  EXPECT_TRUE(wait_until(
      [&] {
        const auto all = banners();
        return std::any_of(all.begin(), all.end(), [&](const std::string& b) {
          return b.rfind("Pelloran \u2014 recording saved: " + saved.filename().string(), 0) == 0;
        });
      },
      SENSE_DEADLINE_S))
      << ::testing::PrintToString(banners());

  // The evidence: the start and the stop with their reasons. Our own helper's capture, which
  // ran meanwhile, never shows as holding the microphone.
  ASSERT_TRUE(log_has("RELEASED \u2014 recorded call let go; sense re-armed", 1));
  const std::vector<std::string> lines = log_messages(sense_log());
  EXPECT_TRUE(in_order(lines, {SENSE_ON_LINE, "MIC []", "MIC ['us.zoom.xos']", "LIVE #1 via Zoom",
                               "START #1 \u2014 recording Zoom", "MIC []", "END #1",
                               "AUTO-STOP \u2014 the call released the microphone",
                               "BOUNDARY \u2014 recording stopped; muting [] until it releases",
                               "RELEASED \u2014 recorded call let go; sense re-armed"}))
      << ::testing::PrintToString(lines);
  for (const std::string& line : lines) {
    if (line.rfind("MIC ", 0) == 0) {
      EXPECT_TRUE(line == "MIC []" || line == "MIC ['us.zoom.xos']") << line;
    }
  }

  // The sound server restarts: the loop says it lost the microphone and ends, and the tray
  // starts it again once the server is back, without the user touching auto-record.
  server_->crash();
  ASSERT_TRUE(log_has("SENSE off \u2014 mic-activity API unavailable on this computer", 1));
  server_->start();
  ASSERT_TRUE(server_->ready()) << server_->why();
  EXPECT_TRUE(log_has(SENSE_ON_LINE, 2)) << testing::slurp(sense_log()) << tray_->output();
  EXPECT_TRUE(log_has("MIC []", 3)) << testing::slurp(sense_log());
  EXPECT_TRUE(desktop_->wait_for_row(bus_, AUTO_RECORD_LINE, "toggle_state", 1, ITEM_DEADLINE_S));

  tray_->signal(SIGTERM);
  const auto status = tray_->wait_exit(EXIT_DEADLINE_S);
  EXPECT_TRUE(exited_zero(status)) << tray_->output();
}

INSTANTIATE_TEST_SUITE_P(Servers, SenseEndToEnd,
                         ::testing::Values(SoundKind::pulseaudio, SoundKind::pipewire),
                         [](const ::testing::TestParamInfo<SoundKind>& info) {
                           return testing::sound_kind_name(info.param);
                         });

}  // namespace
}  // namespace pelloran
