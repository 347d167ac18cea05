// Recording from the menu as a user does it: the real `pelloran` (it becomes pelloran-tray) and
// the real capture helper, on a private X server and session bus with a stand-in tray host and
// notification service, and a private PulseAudio with one tone playing through the speakers
// and another into the microphone. The menu is read and clicked over dbusmenu, the recovery
// alert is read and pressed through the accessibility bus, and what lands on disk (the
// recording, its history line, its dry-run transcript) is checked with ffprobe and the
// product's own readers.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/keystore.h"
#include "core/paths.h"
#include "core/transcribe/history.h"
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
using testing::exited_zero;
using testing::files_matching;
using testing::ITEM_DEADLINE_S;
using testing::QtDesktop;
using testing::READY_DEADLINE_S;
using testing::SAVE_DEADLINE_S;
using testing::START_ROW;
using testing::STOP_ROW;
using testing::TestEnv;
using testing::wait_until;

// How long each meeting lasts: enough for the elapsed time to tick visibly and for both
// tracks to hold a few seconds of tone.
constexpr int MEETING_S = 3;
// The recovery offer comes at the first poll after the start-up sweep.
constexpr double OFFER_DEADLINE_S = 60;
// A recording's length may differ from the wall time between READY and the stop by the
// encoders' start and end, and by how late the test saw each moment.
constexpr double DURATION_SLACK_S = 2;

// Local "YYYYMMDD-HHMM" of a wall-clock time.
std::string minute_stamp(double wall) {
  const auto t = static_cast<std::time_t>(wall);
  std::tm local{};
  ::localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M", &local);
  return buf;
}

// Every minute stamp from `from` to `to`.
std::set<std::string> minute_stamps(double from, double to) {
  std::set<std::string> out;
  for (double t = std::floor(from / 60) * 60; t <= to; t += 60) out.insert(minute_stamp(t));
  out.insert(minute_stamp(to));
  return out;
}

struct Media {
  std::string codec;
  int channels = 0;
  double duration = 0;
};

Media probe(const fs::path& file) {
  const auto r = testing::run_command(
      {"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
       "stream=codec_name,channels:format=duration", "-of", "json", file.string()},
      60);
  Media m;
  const json info = support::parse_json(r.out).value_or(json::object());
  if (!info.contains("streams") || info["streams"].empty()) return m;
  m.codec = info["streams"][0].value("codec_name", "");
  m.channels = info["streams"][0].value("channels", 0);
  m.duration = std::atof(info["format"].value("duration", "0").c_str());
  return m;
}

// The history line that records `media`, or nullopt.
std::optional<history::Entry> history_line_for(const fs::path& media) {
  std::istringstream in(testing::slurp(history::history_path()));
  for (std::string line; std::getline(in, line);) {
    if (auto e = history::parse_line(line); e && e->media == media.string()) return e;
  }
  return std::nullopt;
}

// The child processes of `pid` whose command name is `comm`.
std::vector<pid_t> children_named(pid_t pid, const std::string& comm) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::istringstream kids(testing::slurp(task.path() / "children"));
    for (pid_t kid; kids >> kid;) {
      if (testing::slurp("/proc/" + std::to_string(kid) + "/comm") == comm + "\n") {
        out.push_back(kid);
      }
    }
  }
  return out;
}

// Gone, or a zombie waiting for its reaper.
bool process_gone(pid_t pid) {
  const std::string stat = testing::slurp("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
}

// Sets the modification time of `dir` and of everything directly in it `seconds` back.
void age(const fs::path& dir, double seconds) {
  const double then = support::wall_now() - seconds;
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(then);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    ASSERT_EQ(::utimensat(AT_FDCWD, e.path().c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << e.path();
  }
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.c_str(), times, 0), 0) << dir;
}

class RecordingEndToEnd : public testing::TrayEndToEnd {
 protected:
  void SetUp() override {
    // Past the first run: no welcome (modal, ahead of the poll's other work) for a missing key.
    config::save(config::FIRST_RUN_DONE_KEY, true);
    TrayEndToEnd::SetUp();
  }

  // Clicks the record item and waits for the recording to run; the wall time at which the
  // status line first showed it, or nullopt (with the failure added) when it did not.
  std::optional<double> start_recording() {
    if (!wait_for_enabled_row(START_ROW, ITEM_DEADLINE_S)) {
      ADD_FAILURE() << "no enabled record item\n"
                    << desktop_->rows(bus_).dump(1) << tray_->output();
      return std::nullopt;
    }
    click(START_ROW);
    double seen = 0;
    const bool recording = wait_until(
        [&] {
          if (shown_seconds(status_line()) < 0) return false;
          seen = support::wall_now();
          return true;
        },
        READY_DEADLINE_S);
    if (!recording) {
      ADD_FAILURE() << "not recording: " << status_line() << '\n' << tray_->output();
      return std::nullopt;
    }
    return seen;
  }

  // Waits while the meeting goes on until the status line has shown `seconds` of it.
  void record_for(int seconds) const {
    std::string line;
    const bool ticked = wait_until(
        [&] {
          line = status_line();
          return shown_seconds(line) >= seconds;
        },
        READY_DEADLINE_S);
    ASSERT_TRUE(ticked) << line << '\n' << tray_->output();
  }

  // The recording's dry-run transcript beside it, written by a `pelloran --transcribe` child.
  void expect_transcribed(const fs::path& media) const {
    fs::path txt = media;
    txt.replace_extension(".txt");
    EXPECT_TRUE(wait_until([&] { return testing::slurp(txt) == run_driver::DRY_RUN_STUB; },
                           SAVE_DEADLINE_S))
        << txt << ": " << testing::slurp(txt);
    // Only the transcription command line logs this (just after it wrote the transcript); the
    // tray executable given --transcribe would have started a second tray instead.
    const std::string line = "[dry-run] " + media.string() + " \u2192 " + txt.string() + "\n";
    EXPECT_TRUE(wait_until(
        [&] { return testing::slurp(transcribe_log_path()).find(line) != std::string::npos; },
        CHANGE_DEADLINE_S))
        << testing::slurp(transcribe_log_path());
  }

  // Scratch folders left in the test's temporary folder.
  std::vector<fs::path> scratch_dirs() const {
    return files_matching(env_.tmp(), std::regex("pelloran-rec-.*"));
  }
};

TEST_F(RecordingEndToEnd, StartThenStopSavesNamesListsAndTranscribesTheMeeting) {
  start_tray();
  const double clicked = support::wall_now();
  const auto recording_seen = start_recording();
  ASSERT_TRUE(recording_seen);
  // The record item became the stop item, and the elapsed time ticks in both rows.
  EXPECT_TRUE(wait_for_enabled_row(std::string(STOP_ROW) + " \u00b7 0:0", CHANGE_DEADLINE_S))
      << desktop_->rows(bus_).dump(1);
  record_for(MEETING_S);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(has_banner("Pelloran", "Recording \u2014 system audio + your microphone."))
      << banner_dump();

  const double stop_clicked = support::wall_now();
  click(STOP_ROW);
  EXPECT_TRUE(wait_for_enabled_row(START_ROW, CHANGE_DEADLINE_S)) << desktop_->rows(bus_).dump(1);

  const fs::path saved = wait_for_recording(std::regex("Recording-\\d{8}-\\d{4}\\.m4a"));
  ASSERT_FALSE(saved.empty()) << banner_dump() << tray_->output();
  // Named for the minute the start click was taken up.
  const std::string stamp = saved.stem().string().substr(std::string("Recording-").size());
  EXPECT_TRUE(minute_stamps(clicked, *recording_seen).count(stamp)) << saved;
  const Media media = probe(saved);
  EXPECT_EQ(media.codec, "aac");
  EXPECT_EQ(media.channels, 1);
  // The recording ran from READY (before the status line showed it) to the stop.
  EXPECT_GE(media.duration, stop_clicked - *recording_seen - DURATION_SLACK_S);
  EXPECT_LE(media.duration, stop_clicked - clicked + DURATION_SLACK_S);

  // The file is published first; the history line and the clean-up follow on the same worker.
  std::optional<history::Entry> line;
  EXPECT_TRUE(
      wait_until([&] { return (line = history_line_for(saved)).has_value(); }, CHANGE_DEADLINE_S));
  ASSERT_TRUE(line) << testing::slurp(history::history_path());
  EXPECT_EQ(line->output, std::nullopt);
  EXPECT_TRUE(has_banner(
      "Pelloran \u2014 recording saved",
      saved.filename().string() + " \u2014 transcribing now\u2026 (named without calendar)"))
      << banner_dump();
  expect_transcribed(saved);
  EXPECT_TRUE(wait_until([&] { return scratch_dirs().empty(); }, CHANGE_DEADLINE_S));
  // The History submenu lists it at the next poll.
  EXPECT_TRUE(wait_until(
      [&] {
        const json menu = desktop_->rows(bus_);
        const json* h = testing::find_row(menu, "History");
        return h != nullptr && !(*h)["children"].empty() &&
               (*h)["children"][0]["label"] == saved.filename().string();
      },
      CHANGE_DEADLINE_S))
      << desktop_->rows(bus_).dump(1);
}

TEST_F(RecordingEndToEnd, AKilledTrayLeavesFinishedTracksThatTheNextLaunchRecovers) {
  desktop_->start_accessibility();
  start_tray();
  ASSERT_TRUE(start_recording());
  record_for(MEETING_S);
  ASSERT_FALSE(HasFatalFailure());
  const auto helpers = children_named(tray_->pid(), "pelloran-rec");
  ASSERT_EQ(helpers.size(), 1u);

  tray_->signal(SIGKILL);
  ASSERT_TRUE(tray_->wait_exit(EXIT_DEADLINE_S));
  // The helper notices it lost its parent and finalises both tracks by itself.
  EXPECT_TRUE(wait_until([&] { return process_gone(helpers[0]); }, EXIT_DEADLINE_S));
  const auto left = scratch_dirs();
  ASSERT_EQ(left.size(), 1u);
  for (const char* track : {"system.m4a", "mic.m4a"}) {
    SCOPED_TRACE(track);
    const Media m = probe(left[0] / track);
    EXPECT_EQ(m.codec, "aac");
    EXPECT_GE(m.duration, MEETING_S - DURATION_SLACK_S);
  }
  // The next launch comes five minutes later: a folder touched in the last two minutes may
  // still belong to a live recording and is left alone.
  const double finished = support::wall_now() - 300;
  age(left[0], 300);
  ASSERT_FALSE(HasFatalFailure());

  start_tray();
  const auto offer =
      desktop_->a11y({"has", "Recover your last recording?", std::to_string(OFFER_DEADLINE_S)});
  ASSERT_EQ(offer.status, 0) << offer.err << tray_->output();
  const auto says = desktop_->a11y({"has",
                                    "that was never saved. Save it to your recordings "
                                    "folder and transcribe it?"});
  EXPECT_EQ(says.status, 0) << says.err;
  EXPECT_EQ(desktop_->a11y({"press", "Save Recording"}).status, 0);

  const fs::path recovered = wait_for_recording(std::regex("Recovered-\\d{8}-\\d{4}\\.m4a"));
  ASSERT_FALSE(recovered.empty()) << banner_dump() << tray_->output();
  // Its start is estimated back from when the tracks were finished, by their length.
  const std::string stamp = recovered.stem().string().substr(std::string("Recovered-").size());
  EXPECT_TRUE(minute_stamps(finished - 120, finished + 1).count(stamp)) << recovered;
  const Media media = probe(recovered);
  EXPECT_EQ(media.codec, "aac");
  EXPECT_EQ(media.channels, 1);
  EXPECT_GE(media.duration, MEETING_S - DURATION_SLACK_S);
  EXPECT_TRUE(has_banner("Pelloran \u2014 recording saved",
                         recovered.filename().string() + " \u2014 transcribing now\u2026"))
      << banner_dump();
  expect_transcribed(recovered);
  EXPECT_TRUE(wait_until([&] { return scratch_dirs().empty(); }, CHANGE_DEADLINE_S));

  tray_->signal(SIGTERM);
  EXPECT_TRUE(exited_zero(tray_->wait_exit(EXIT_DEADLINE_S))) << tray_->output();
}

TEST_F(RecordingEndToEnd, QuitOrSigtermWhileRecordingSavesTheMeetingThenExitsWithStatusZero) {
  // Quit from the menu, and SIGTERM as a logout sends it.
  const std::regex recording("Recording-\\d{8}-\\d{4}(-\\d+)?\\.m4a");
  for (const std::string way : {"Quit Pelloran", "SIGTERM"}) {
    SCOPED_TRACE(way);
    const auto before = files_matching(recordings_, recording);
    env_.write_file(notes_, "");  // this way's banners only
    start_tray();
    ASSERT_TRUE(start_recording());
    record_for(MEETING_S);
    ASSERT_FALSE(HasFatalFailure());
    const auto helpers = children_named(tray_->pid(), "pelloran-rec");
    ASSERT_EQ(helpers.size(), 1u);

    if (way == "SIGTERM") {
      tray_->signal(SIGTERM);
    } else {
      // The reply to the click may or may not leave before the process ends.
      desktop_->menu(bus_, {"click", "Quit Pelloran"});
    }
    const auto status = tray_->wait_exit(SAVE_DEADLINE_S);
    EXPECT_TRUE(exited_zero(status)) << (status ? *status : -1) << '\n' << tray_->output();

    // Saved before the exit: the file, its history line and no scratch folder are all there
    // the moment the process is gone.
    std::vector<fs::path> saved;
    for (const auto& f : files_matching(recordings_, recording)) {
      if (std::find(before.begin(), before.end(), f) == before.end()) saved.push_back(f);
    }
    ASSERT_EQ(saved.size(), 1u) << banner_dump() << tray_->output();
    EXPECT_TRUE(history_line_for(saved[0])) << testing::slurp(history::history_path());
    EXPECT_TRUE(scratch_dirs().empty());
    EXPECT_TRUE(process_gone(helpers[0]));
    const Media media = probe(saved[0]);
    EXPECT_EQ(media.channels, 1);
    EXPECT_GE(media.duration, MEETING_S - DURATION_SLACK_S);
    EXPECT_TRUE(has_banner("Pelloran", "Saving your recording before quitting\u2026"))
        << banner_dump();
    EXPECT_TRUE(has_banner(
        "Pelloran \u2014 recording saved",
        saved[0].filename().string() + " \u2014 transcribing now\u2026 (named without calendar)"))
        << banner_dump();
    // The transcription child outlives the tray.
    expect_transcribed(saved[0]);
  }
}

}  // namespace
}  // namespace pelloran
