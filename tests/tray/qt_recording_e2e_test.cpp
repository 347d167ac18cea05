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
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/keystore.h"
#include "core/paths.h"
#include "core/record/recording_session.h"
#include "core/transcribe/history.h"
#include "core/transcribe/run_driver.h"
#include "support/clock.h"
#include "support/json.h"
#include "test_env.h"
#include "texts/texts.h"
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

// The loudest moment of `file` between `from_s` and `to_s` in a narrow band around `hz`, in dB:
// whether a side's tone (the meeting's 440 Hz, the user's 660 Hz) is in the mix then.
double band_peak_db(const fs::path& file, double from_s, double to_s, int hz) {
  const auto r = testing::run_command(
      {"ffmpeg", "-nostdin", "-hide_banner", "-ss", std::to_string(from_s), "-t",
       std::to_string(to_s - from_s), "-i", file.string(), "-af",
       "bandpass=f=" + std::to_string(hz) + ":width_type=h:w=60,volumedetect", "-f", "null", "-"},
      60);
  std::smatch m;
  if (!std::regex_search(r.err, m, std::regex("max_volume: (-?[0-9.]+|-inf) dB"))) return -200;
  return m[1] == "-inf" ? -200 : std::stod(m[1]);
}

// Watches the children of a process that run a program by name, from construction to
// command_lines(): what each was asked to do.
class ChildWatch {
 public:
  ChildWatch(pid_t parent, std::string comm)
      : thread_([this, parent, comm = std::move(comm)] {
          while (!stop_) {
            for (pid_t kid : children_named(parent, comm)) {
              std::string cmdline = testing::slurp("/proc/" + std::to_string(kid) + "/cmdline");
              std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
              std::lock_guard lock(mu_);
              seen_[kid] = cmdline;
            }
            ::usleep(5 * 1000);
          }
        }) {}
  ~ChildWatch() { stop(); }
  ChildWatch(const ChildWatch&) = delete;
  ChildWatch& operator=(const ChildWatch&) = delete;
  std::vector<std::string> command_lines() {
    stop();
    std::vector<std::string> out;
    for (const auto& [pid, line] : seen_) out.push_back(line);
    return out;
  }

 private:
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::map<pid_t, std::string> seen_;
  std::thread thread_;
};

class RecordingEndToEnd : public testing::TrayEndToEnd {
 protected:
  void SetUp() override {
    // Past the first run: no welcome (modal, ahead of the poll's other work) for a missing key.
    config::save(config::FIRST_RUN_DONE_KEY, true);
    TrayEndToEnd::SetUp();
  }

  // Clicks the record item and waits for the recording to run; the monotonic time at which the
  // status line first showed it (durations are measured on that clock, so a step of the wall
  // clock on a busy machine cannot fail a test), or nullopt (with the failure added) when it did
  // not.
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
          seen = support::monotonic_now();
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

  // The first banner with this summary, once there is one (waiting up to `seconds`).
  std::optional<json> wait_banner(const std::string& summary, double seconds) const {
    std::optional<json> found;
    wait_until(
        [&] {
          for (const auto& b : banners()) {
            if (b["summary"] == summary) {
              found = b;
              return true;
            }
          }
          return false;
        },
        seconds);
    return found;
  }
  std::size_t count_banners(const std::string& summary) const {
    const auto all = banners();
    return static_cast<std::size_t>(std::count_if(
        all.begin(), all.end(), [&](const json& b) { return b["summary"] == summary; }));
  }
};

TEST_F(RecordingEndToEnd, StartThenStopSavesNamesListsAndTranscribesTheMeeting) {
  start_tray();
  const double clicked_wall = support::wall_now();
  const double clicked = support::monotonic_now();
  const auto recording_seen = start_recording();
  ASSERT_TRUE(recording_seen);
  const double seen_wall = support::wall_now();
  // The record item became the stop item, and the elapsed time ticks in both rows.
  EXPECT_TRUE(wait_for_enabled_row(std::string(STOP_ROW) + " \u00b7 0:0", CHANGE_DEADLINE_S))
      << desktop_->rows(bus_).dump(1);
  record_for(MEETING_S);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(has_banner("Pelloran", "Recording \u2014 system audio + your microphone."))
      << banner_dump();

  const double stop_clicked = support::monotonic_now();
  click(STOP_ROW);
  EXPECT_TRUE(wait_for_enabled_row(START_ROW, CHANGE_DEADLINE_S)) << desktop_->rows(bus_).dump(1);

  const fs::path saved = wait_for_recording(std::regex("Recording-\\d{8}-\\d{4}\\.m4a"));
  ASSERT_FALSE(saved.empty()) << banner_dump() << tray_->output();
  // Named for the minute the start click was taken up.
  const std::string stamp = saved.stem().string().substr(std::string("Recording-").size());
  EXPECT_TRUE(minute_stamps(clicked_wall, seen_wall).count(stamp)) << saved;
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

// A two-minute meeting whose sound goes to another device (the speakers play nothing) while the
// user talks: at two minutes one banner asks about it, with the sound settings' button. Stop
// then saves the mix made during the meeting: no mixdown runs after the click.
TEST_F(RecordingEndToEnd, ALongMeetingIsSavedAtStopWithoutAMixdownAndASilentOutputIsTold) {
  pulse_->silence_speakers();
  start_tray();
  const auto recording_seen = start_recording();
  ASSERT_TRUE(recording_seen);
  const std::string silent = "Pelloran \u2014 the meeting is silent";
  const auto told = wait_banner(silent, 150);
  ASSERT_TRUE(told) << banner_dump() << tray_->output();
  const double told_at = support::monotonic_now() - *recording_seen;
  EXPECT_GE(told_at, 115) << "two minutes of silence, not less";
  EXPECT_EQ((*told)["body"],
            "Pelloran hears you but not the meeting \u2014 is its sound going to another device?");
  EXPECT_EQ((*told)["actions"], json::array({"pelloran.sound.settings", "Open Sound Settings"}));
  record_for(125);
  ASSERT_FALSE(HasFatalFailure());

  ChildWatch mixdown(tray_->pid(), "ffmpeg");
  const double stop_clicked = support::monotonic_now();
  click(STOP_ROW);
  const fs::path saved = wait_for_recording(std::regex("Recording-\\d{8}-\\d{4}\\.m4a"));
  const double saved_after = support::monotonic_now() - stop_clicked;
  ASSERT_FALSE(saved.empty()) << banner_dump() << tray_->output();
  // The live mix is checked (decoded to its end), never mixed again.
  for (const std::string& line : mixdown.command_lines()) {
    EXPECT_EQ(line.find("-filter_complex"), std::string::npos) << "a mixdown ran: " << line;
  }
  std::cerr << "stop to saved (debug build, sanitizers): " << saved_after << " s\n";
  const Media media = probe(saved);
  EXPECT_EQ(media.channels, 1);
  EXPECT_GE(media.duration, stop_clicked - *recording_seen - DURATION_SLACK_S);
  EXPECT_EQ(count_banners(silent), 1u) << banner_dump();
  EXPECT_EQ(count_banners("Pelloran \u2014 your microphone is silent"), 0u) << banner_dump();
}

// The microphone unplugged mid-meeting: the banner comes at that moment, the menu goes on
// counting (the meeting's side is still recorded), the microphone is taken up again when it is
// back, and Stop saves one recording of the whole meeting that says which stretch lacks it.
TEST_F(RecordingEndToEnd, AMicrophoneUnpluggedMidMeetingIsToldAndTheWholeMeetingSaved) {
  start_tray();
  const auto recording_seen = start_recording();
  ASSERT_TRUE(recording_seen);
  record_for(4);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(pulse_->unplug_microphone());
  const double unplugged = support::monotonic_now();
  const std::string stopped = "Pelloran \u2014 your microphone stopped recording";
  const auto told = wait_banner(stopped, CHANGE_DEADLINE_S);
  ASSERT_TRUE(told) << banner_dump() << tray_->output();
  EXPECT_LT(support::monotonic_now() - unplugged, 5) << "told at the moment of the loss";
  EXPECT_NE((*told)["body"].get<std::string>().find(texts::linux_texts().mic_lost_goes_on),
            std::string::npos)
      << (*told)["body"];
  record_for(8);  // still recording, and the time still counts
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(pulse_->plug_in_microphone());
  record_for(12);
  ASSERT_FALSE(HasFatalFailure());

  const double stop_clicked = support::monotonic_now();
  click(STOP_ROW);
  const fs::path saved = wait_for_recording(std::regex("Recording-\\d{8}-\\d{4}\\.m4a"));
  ASSERT_FALSE(saved.empty()) << banner_dump() << tray_->output();
  const Media media = probe(saved);
  EXPECT_GE(media.duration, stop_clicked - *recording_seen - DURATION_SLACK_S);
  // The user's tone is in the mix before the unplug and after the return.
  EXPECT_GT(band_peak_db(saved, 0.5, 3, 660), -40);
  EXPECT_GT(band_peak_db(saved, media.duration - 2.5, media.duration - 0.5, 660), -40);
  EXPECT_GT(band_peak_db(saved, 5, 7, 440), -40) << "the meeting's side went on";
  const auto done = wait_banner("Pelloran \u2014 recording saved", CHANGE_DEADLINE_S);
  ASSERT_TRUE(done) << banner_dump();
  EXPECT_TRUE(
      std::regex_search((*done)["body"].get<std::string>(),
                        std::regex("Your microphone is missing from 0:0\\d to 0:\\d\\d\\.")))
      << (*done)["body"];
  EXPECT_EQ(count_banners(stopped), 1u) << banner_dump();
}

// The sound server crashes and comes back two seconds later (an update, a restart): one
// recording, with both sides before and after the gap, and a menu that never stops counting.
TEST_F(RecordingEndToEnd, ASoundServerRestartMidMeetingLeavesOneRecordingWithBothSides) {
  start_tray();
  const auto recording_seen = start_recording();
  ASSERT_TRUE(recording_seen);
  record_for(4);
  ASSERT_FALSE(HasFatalFailure());
  const std::string status_before = status_line();
  ASSERT_TRUE(pulse_->restart(2)) << pulse_->why();
  EXPECT_GE(shown_seconds(status_line()), shown_seconds(status_before)) << status_line();
  ASSERT_TRUE(wait_banner("Pelloran \u2014 the sound server went away", CHANGE_DEADLINE_S))
      << banner_dump() << tray_->output();
  // A fresh null sink renders nothing for its first two seconds.
  record_for(16);
  ASSERT_FALSE(HasFatalFailure());

  const double stop_clicked = support::monotonic_now();
  click(STOP_ROW);
  const fs::path saved = wait_for_recording(std::regex("Recording-\\d{8}-\\d{4}\\.m4a"));
  ASSERT_FALSE(saved.empty()) << banner_dump() << tray_->output();
  const Media media = probe(saved);
  EXPECT_GE(media.duration, stop_clicked - *recording_seen - DURATION_SLACK_S);
  for (int hz : {440, 660}) {
    SCOPED_TRACE(hz);
    EXPECT_GT(band_peak_db(saved, 0.5, 3, hz), -40) << "before the gap";
    EXPECT_GT(band_peak_db(saved, media.duration - 3, media.duration - 0.5, hz), -40)
        << "after the gap";
  }
  EXPECT_EQ(files_matching(recordings_, std::regex(".*\\.m4a")).size(), 1u);
}

// Bytes an unprivileged writer may still use on the disk holding `path`.
std::uint64_t usable_on(const fs::path& path) {
  struct statvfs v {};
  if (::statvfs(path.c_str(), &v) != 0) return 0;
  return static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize;
}

// The scratch folder's disk fills up, with the real helper on a small tmpfs: during the
// meeting (the capture ends, the disk is named, the menu leaves the recording at once, and the
// recording is saved once space is freed), then just before a Stop (64 KiB left). Nothing
// unreadable is ever published and no audio is lost, in one session of the tray.
TEST_F(RecordingEndToEnd, ADiskThatFillsUpLosesNothingAndPublishesNothingUnreadable) {
  const fs::path small = env_.root() / "small-disk";
  fs::create_directories(small);
  if (::geteuid() != 0 || testing::run_command({"mount", "-t", "tmpfs", "-o", "size=210m,mode=700",
                                                "tmpfs", small.string()})
                                  .status != 0) {
    GTEST_SKIP() << "a small disk needs a tmpfs mount, which needs root";
  }
  struct Unmount {
    fs::path at;
    ~Unmount() { testing::run_command({"umount", "-l", at.string()}); }
  } unmount{small};
  const fs::path filler = small / "filler";
  // Takes all but `left` bytes of the disk (all of it for 0: written until the disk refuses).
  const auto fill_leaving = [&](std::uint64_t left) {
    if (left == 0) {
      testing::run_command({"sh", "-c", "cat /dev/zero > '" + filler.string() + "'"}, 60);
      return usable_on(small) == 0;
    }
    const std::uint64_t usable = usable_on(small);
    return usable > left &&
           testing::run_command({"fallocate", "-l", std::to_string(usable - left), filler.string()})
                   .status == 0;
  };
  const auto scratch = [&] { return files_matching(small, std::regex("pelloran-rec-.*")); };
  const std::regex recording("Recording-\\d{8}-\\d{4}(-\\d+)?\\.m4a");
  const auto published = [&] { return files_matching(recordings_, recording); };
  // Only the tray records there: the test's own tools keep their temporary folder.
  env_.set("TMPDIR", small.string());
  start_tray();
  env_.set("TMPDIR", env_.tmp().string());

  // During the meeting.
  auto seen = start_recording();
  ASSERT_TRUE(seen);
  record_for(4);
  ASSERT_FALSE(HasFatalFailure());
  const double filled_at = support::monotonic_now();
  ASSERT_TRUE(fill_leaving(0));
  EXPECT_TRUE(wait_for_enabled_row(START_ROW, CHANGE_DEADLINE_S))
      << "the menu left the dead recording\n"
      << desktop_->rows(bus_).dump(1) << tray_->output();
  EXPECT_TRUE(
      has_banner("Pelloran \u2014 the recorder stopped unexpectedly", recorder::DISK_FULL_MESSAGE))
      << banner_dump();
  EXPECT_TRUE(published().empty());
  ASSERT_EQ(scratch().size(), 1u) << "the tracks are kept";
  ::usleep(3 * 1000 * 1000);
  EXPECT_TRUE(published().empty()) << "nothing is saved while the disk is full";
  fs::remove(filler);
  const fs::path first = wait_for_recording(recording);
  ASSERT_FALSE(first.empty()) << banner_dump() << tray_->output();
  EXPECT_GE(probe(first).duration, filled_at - *seen - DURATION_SLACK_S);
  EXPECT_TRUE(wait_until([&] { return scratch().empty(); }, CHANGE_DEADLINE_S));

  // Just before a Stop: 64 KiB left.
  env_.write_file(notes_, "");
  seen = start_recording();
  ASSERT_TRUE(seen);
  record_for(4);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(fill_leaving(64 * 1024));
  const double stop_clicked = support::monotonic_now();
  click(STOP_ROW);
  EXPECT_TRUE(wait_for_enabled_row(START_ROW, CHANGE_DEADLINE_S)) << desktop_->rows(bus_).dump(1);
  // Saved at once (the live mix was complete) or kept until there is room: either way whatever
  // is published plays to the end, and the disk is named when the save has to wait.
  wait_until([&] { return published().size() == 2 || !scratch().empty(); }, SAVE_DEADLINE_S);
  ::usleep(2 * 1000 * 1000);
  const bool kept = published().size() == 1;
  if (kept) {
    EXPECT_TRUE(has_banner("Pelloran \u2014 recording failed", recorder::DISK_FULL_MESSAGE) ||
                has_banner("Pelloran \u2014 the recorder stopped unexpectedly",
                           recorder::DISK_FULL_MESSAGE))
        << banner_dump();
  }
  fs::remove(filler);
  ASSERT_TRUE(wait_until([&] { return published().size() == 2; }, SAVE_DEADLINE_S))
      << banner_dump() << tray_->output();
  std::cerr << "64 KiB left at the stop: " << (kept ? "kept, saved once freed" : "saved at once")
            << "\n";
  for (const auto& f : published()) {
    if (f == first) continue;
    const Media media = probe(f);
    EXPECT_EQ(media.codec, "aac");
    EXPECT_GE(media.duration, stop_clicked - *seen - DURATION_SLACK_S) << "nothing lost";
    const auto decoded = testing::run_command(
        {"ffmpeg", "-nostdin", "-v", "error", "-xerror", "-i", f.string(), "-f", "null", "-"}, 60);
    EXPECT_EQ(decoded.status, 0) << "decodes to the end: " << decoded.err;
  }
}

}  // namespace
}  // namespace pelloran
