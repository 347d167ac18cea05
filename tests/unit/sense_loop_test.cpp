// The auto-record loop with every outside part faked: a scripted microphone, a clock the
// test advances one poll at a time, a recording control that records what it was asked,
// and a calendar that counts its lookups. The evidence is the real meeting-sense log.

#include "core/sense/sense_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "child.h"
#include "core/naming/recording_name.h"
#include "test_env.h"

namespace pelloran::sense_loop {
namespace {

using testing::slurp;
using testing::TestEnv;

// Bundle ids are in lower case, the form that fake_bundles_from_text also produces. The loop
// reports them under family labels such as Zoom, Teams and Chrome.
const std::string ZOOM = "us.zoom.xos";
const std::string TEAMS = "com.microsoft.teams2";
const std::string CHROME = "com.google.chrome";

// Compared with the log word for word, and the source of the times expected below. In normal mode
// an app seen at 2 goes live at 8, and a call last held at 20 ends at 50.
const char* const NORMAL_ON =
    "SENSE on — watching the microphone (poll 2s, debounce app 6s / browser 30s, end grace 30s)";
const char* const FAST_ON =
    "SENSE on — watching the microphone (poll 1s, debounce app 2s / browser 6s, end grace 6s)";

// The log's messages, without their time stamps.
std::vector<std::string> messages(const fs::path& log) {
  return pelloran::testing::log_messages(log);
}

// The loop, its fakes, and a clock that moves only when the loop waits for its next poll.
// Times are seconds since the run started; the first poll is at one poll period.
class Harness {
 public:
  // One request to start a recording, with the run's clock at the moment it was made, so a test
  // can check the debounce to the second.
  struct Start {
    double t;
    std::string title;
    std::string trigger;
  };

  // Both variables are cleared so that values from the surrounding shell cannot change the mode or
  // add a staged call. Tests may set them after construction, because the loop reads them when it
  // runs.
  Harness() : log_path(env.root() / "config" / "Pelloran" / SENSE_LOG_NAME) {
    env.set(SENSE_FAST_ENV, std::nullopt);
    env.set(SENSE_FAKE_FILE_ENV, std::nullopt);
    SenseLoopDeps deps;
    // No value means the microphone cannot be watched at all, which ends the loop. An empty set
    // only means that nobody holds it.
    deps.probe = [this]() -> std::optional<BundleSet> {
      if (probe_fails_at && t >= *probe_fails_at) return std::nullopt;
      return mic ? mic(t) : BundleSet{};
    };
    // Counting the calls lets tests see how often the loop really asks, apart from answers it
    // reuses. An unset event stands for a calendar with nothing to offer.
    deps.calendar = [this](double) {
      ++calendar_calls;
      return event;
    };
    deps.recording.state = [this] {
      if (state_throws) throw std::runtime_error("state is gone");
      return state;
    };
    deps.recording.recording_is_ours = [this] { return ours; };
    // The state changes before this returns, so the next pass already finds a recording in flight
    // that belongs to auto-record.
    deps.recording.start = [this](const std::string& title, const std::string& trigger) {
      starts.push_back({t, title, trigger});
      // What the control does on its own thread: a recording that auto-record owns.
      state = RecState::recording;
      ours = true;
    };
    // Goes through the same path as a stop by hand, interrupt included. That is why the log shows
    // a BOUNDARY line after each AUTO-STOP.
    deps.recording.stop_if_ours = [this] {
      stops.push_back(t);
      stop_recording();
    };
    // Both clocks are a fixed base plus t and so advance together. run_until sets t back to 0, so
    // a second run on the same harness sees them start over from the base.
    deps.clocks.monotonic = [this] { return 5000.0 + t; };
    deps.clocks.wall = [this] { return 1.8e9 + t; };
    deps.log_path = log_path;
    // The fakes capture this, so the harness must stay where it was built for as long as the loop
    // exists.
    loop = std::make_unique<SenseLoop>(std::move(deps));
  }

  // Every recording stop, by hand or automatic, ends with the interrupt.
  void stop_recording() {
    // The state turns idle and unowned before the interrupt, so a pass that acts on the interrupt
    // never sees the old recording still running.
    state = RecState::idle;
    ours = false;
    loop->interrupt();
  }

  // Runs the loop until the clock would pass `end` (relative to this run's start); why the
  // run ended.
  LoopEnd run_until(double end) {
    t = 0;
    // The loop calls this instead of sleeping, and a result of true tells it to stop. With a
    // period of 2 and an end of 56, the last pass runs at 56.
    return loop->run([this, end](double period) {
      // The small margin keeps rounding in the summed periods from cutting off the pass that falls
      // exactly on the end.
      if (t + period > end + 1e-9) return true;
      t += period;
      // Runs after the clock has moved but before the pass, so a change made here at 20 is what
      // the pass at 20 sees.
      if (before_pass) before_pass(t);
      return false;
    });
  }

  std::vector<std::string> lines() const { return messages(log_path); }

  TestEnv env;
  fs::path log_path;
  double t = 0;
  std::function<BundleSet(double)> mic;
  std::function<void(double)> before_pass;
  std::optional<double> probe_fails_at;
  std::optional<CalendarAnswer> event;
  int calendar_calls = 0;
  RecState state = RecState::idle;
  bool ours = false;
  bool state_throws = false;
  std::vector<Start> starts;
  std::vector<double> stops;
  // Declared last and therefore destroyed first, while the fakes and the log path it uses still
  // exist.
  std::unique_ptr<SenseLoop> loop;
};

// Both limits count as held. With 2 to 20 and a poll every two seconds, the first poll without the
// call is at 22.
BundleSet holds_between(double t, double from, double to, const BundleSet& who) {
  return t >= from && t <= to ? who : BundleSet{};
}

TEST(SenseLoopTest, AZoomCallIsRecordedFromLiveToEndAndTheBoundaryReleasesAtOnce) {
  Harness h;
  h.mic = [](double t) { return holds_between(t, 2, 20, {ZOOM}); };
  EXPECT_EQ(h.run_until(56), LoopEnd::stopped);
  // The boundary mutes an empty list because Zoom had let go long before the stop at 50. With
  // nothing held, the release follows at once.
  EXPECT_EQ(h.lines(), (std::vector<std::string>{
                           NORMAL_ON,
                           "MIC ['us.zoom.xos']",
                           "LIVE #1 via Zoom",
                           "START #1 — recording Zoom",
                           "MIC []",
                           "END #1",
                           "AUTO-STOP — the call released the microphone",
                           "BOUNDARY — recording stopped; muting [] until it releases",
                           "RELEASED — recorded call let go; sense re-armed",
                           "SENSE stopped",
                       }));
  ASSERT_EQ(h.starts.size(), 1U);
  EXPECT_EQ(h.starts[0].t, 8);  // first seen at 2, held six seconds
  EXPECT_EQ(h.starts[0].title, "Zoom");
  EXPECT_EQ(h.starts[0].trigger, "Zoom");
  // Last held at 20: the grace ends at the first poll at or after 50.
  EXPECT_EQ(h.stops, (std::vector<double>{50}));
  // A loop still waiting here would mute the next call although nothing is left to wait for.
  EXPECT_FALSE(h.loop->awaiting_release());
}

TEST(SenseLoopTest, AManualStopMidCallMutesThatCallUntilItLetsGo) {
  Harness h;
  // The gap between 40 and 50 is what lifts the mute. Without it, the Zoom call from 50 on would
  // count as the one the user stopped.
  h.mic = [](double t) {
    if (t <= 40) return BundleSet{ZOOM};
    if (t >= 50 && t <= 70) return BundleSet{ZOOM};
    return BundleSet{};
  };
  h.before_pass = [&h](double t) {
    // The exact comparison is sound because t is a sum of whole periods of 2.
    if (t == 20) h.stop_recording();  // the user clicks stop
  };
  h.run_until(80);
  const std::vector<std::string> lines = h.lines();
  // MIC lines follow the real microphone, not the muted view: nothing changes there at the
  // boundary, and "MIC []" comes only when Zoom lets go. Meeting #2 is not ended, since its grace
  // would run to 100 and the run stops at 80.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       NORMAL_ON,
                       "MIC ['us.zoom.xos']",
                       "LIVE #1 via Zoom",
                       "START #1 — recording Zoom",
                       "BOUNDARY — recording stopped; muting ['Zoom'] until it releases",
                       "RELEASED — recorded call let go; sense re-armed",
                       "MIC []",
                       "MIC ['us.zoom.xos']",
                       "LIVE #2 via Zoom",
                       "START #2 — recording Zoom",
                       "MIC []",
                       "SENSE stopped",
                   }));
  ASSERT_EQ(h.starts.size(), 2U);
  // The second call is seen at 50 and needs the full six seconds again, so the earlier debounce
  // does not carry over.
  EXPECT_EQ(h.starts[1].t, 56);
  // No END line for the stopped meeting, and nothing stopped automatically.
  EXPECT_TRUE(h.stops.empty());
}

TEST(SenseLoopTest, ACallInAnotherAppStartsNormallyWhileTheStoppedOneIsMuted) {
  Harness h;
  // Zoom never lets go, so the boundary from the stop at 20 stays open to the end while Teams is
  // still judged on its own.
  h.mic = [](double t) {
    if (t < 30) return BundleSet{ZOOM};
    return BundleSet{ZOOM, TEAMS};
  };
  h.before_pass = [&h](double t) {
    if (t == 20) h.stop_recording();
  };
  h.run_until(40);
  EXPECT_TRUE(h.loop->awaiting_release());
  // Only the call that was held at the stop is muted. Teams joined at 30 and is not added to the
  // list.
  EXPECT_EQ(h.loop->held(), (LabelSet{"Zoom"}));
  ASSERT_EQ(h.starts.size(), 2U);
  EXPECT_EQ(h.starts[1].trigger, "Teams");
  EXPECT_EQ(h.starts[1].t, 36);  // Teams from 30, six seconds
  const std::vector<std::string> lines = h.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "LIVE #2 via Teams"), lines.end());
}

TEST(SenseLoopTest, ARecordingAlreadyInFlightCoversTheMeetingAndIsNeverStopped) {
  Harness h;
  h.state = RecState::recording;  // started by hand, not ours
  h.mic = [](double t) { return holds_between(t, 2, 10, {ZOOM}); };
  h.run_until(60);
  // END comes at 40, thirty seconds after the last hold at 10, but no AUTO-STOP follows because
  // the recording is not ours.
  EXPECT_EQ(h.lines(), (std::vector<std::string>{
                           NORMAL_ON,
                           "MIC ['us.zoom.xos']",
                           "LIVE #1 via Zoom",
                           "COVERED #1 — recording already in flight (recording)",
                           "MIC []",
                           "END #1",
                           "SENSE stopped",
                       }));
  EXPECT_TRUE(h.starts.empty());
  EXPECT_TRUE(h.stops.empty());
  // A covered meeting starts nothing, so it needs no title and the calendar is left alone.
  EXPECT_EQ(h.calendar_calls, 0);
}

TEST(SenseLoopTest, EveryStateButIdleCoversAndEachMeetingIsActedOnOnce) {
  for (RecState state : {RecState::starting, RecState::stopping}) {
    Harness h;
    h.state = state;
    h.mic = [](double) { return BundleSet{ZOOM}; };
    h.run_until(30);
    const std::vector<std::string> lines = h.lines();
    // The call goes live at 8 and is still held at 30, so many passes see the same busy state. A
    // count of exactly one shows that a meeting is handled once and not on each pass.
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         std::string("COVERED #1 — recording already in flight (") +
                             std::string(rec_state_name(state)) + ")"),
              1);
    EXPECT_TRUE(h.starts.empty());
  }
}

TEST(SenseLoopTest, ACalendarTitleStartsTheRecordingButOnlyItsFingerprintIsLogged) {
  Harness h;
  h.event = CalendarAnswer{"evt@1", "Budget review with ACME", 1.8e9 + 3600};
  h.mic = [](double t) { return holds_between(t, 2, 100, {ZOOM}); };
  h.run_until(10);
  ASSERT_EQ(h.starts.size(), 1U);
  EXPECT_EQ(h.starts[0].title, "Budget review with ACME");
  // The calendar replaces only the title; the trigger still names the app that held the
  // microphone.
  EXPECT_EQ(h.starts[0].trigger, "Zoom");
  const std::vector<std::string> lines = h.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "START #1 — recording " + naming::redact("Budget review with ACME")),
            lines.end());
  // Searches the whole file, so the title may not slip into any other line either.
  EXPECT_EQ(slurp(h.log_path).find("Budget"), std::string::npos);
}

TEST(SenseLoopTest, ABrowserAloneAsksTheCalendarAtMostOnceAMinute) {
  {
    Harness h;
    // A calendar event makes a browser's microphone use credible as a meeting, which shortens its
    // debounce from thirty seconds to six.
    h.event = CalendarAnswer{"evt@1", "Standup", 0};
    h.mic = [](double t) { return holds_between(t, 2, 1000, {CHROME}); };
    h.run_until(10);
    ASSERT_EQ(h.starts.size(), 1U);
    EXPECT_EQ(h.starts[0].t, 8);  // witnessed: six seconds
    EXPECT_EQ(h.starts[0].title, "Standup");
    EXPECT_EQ(h.starts[0].trigger, "Chrome meeting");
    EXPECT_EQ(h.calendar_calls, 1);  // the witness's answer served the start too
  }
  {
    Harness h;
    h.mic = [](double t) { return holds_between(t, 2, 1000, {CHROME}); };
    h.run_until(40);
    ASSERT_EQ(h.starts.size(), 1U);
    EXPECT_EQ(h.starts[0].t, 32);  // no witness: thirty seconds
    // With no event to name the meeting, the family's label serves as the title.
    EXPECT_EQ(h.starts[0].title, "Chrome meeting");
    // Asked at 4 (the first pass after the browser was seen), then served from the cache.
    EXPECT_EQ(h.calendar_calls, 1);
  }
  {
    // Browsers that keep failing to go live keep asking, once a minute at most.
    Harness h;
    h.mic = [](double t) {
      // Out of each 20 seconds only the poll at 18 finds the microphone free, for example at 18
      // and 38. The longest hold, 20 to 36, is 16 seconds and never reaches the 30 a browser
      // needs.
      return static_cast<int>(t) % 20 < 18 ? BundleSet{CHROME} : BundleSet{};
    };
    h.run_until(200);
    EXPECT_TRUE(h.starts.empty());
    // One question a minute from about 4 gives 4, 64, 124 and 184 within the 200 seconds, so at
    // most four. Asking again for each new hold would give about ten.
    EXPECT_GE(h.calendar_calls, 3);
    EXPECT_LE(h.calendar_calls, 4);
  }
}

TEST(SenseLoopTest, AnUnavailableProbeEndsTheLoop) {
  Harness h;
  // The very first probe already reports failure, so the run ends long before the 20 seconds are
  // up.
  h.probe_fails_at = 0;
  EXPECT_EQ(h.run_until(20), LoopEnd::unavailable);
  // The stopped line is written on this path too, so each run in the log has a closing line
  // whatever ended it.
  EXPECT_EQ(h.lines(), (std::vector<std::string>{
                           NORMAL_ON, "SENSE off — mic-activity API unavailable on this computer",
                           "SENSE stopped"}));
}

TEST(SenseLoopTest, AFailureInsideAPassEndsTheLoopWithTheCrashedLine) {
  Harness h;
  h.mic = [](double) { return BundleSet{ZOOM}; };
  // The state is needed once Zoom goes live, and the exception is then raised inside the pass. run
  // has to catch it and report crashed instead of letting it out.
  h.state_throws = true;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(h.run_until(60), LoopEnd::crashed);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The exception's own text goes to stderr, while the log gets the fixed crashed line.
  EXPECT_NE(err.find("state is gone"), std::string::npos);
  const std::vector<std::string> lines = h.lines();
  ASSERT_GE(lines.size(), 2U);
  EXPECT_EQ(lines[lines.size() - 2], SENSE_CRASHED_LINE);
  EXPECT_EQ(lines.back(), SENSE_STOPPED_LINE);
  EXPECT_FALSE(h.loop->running());
}

TEST(SenseLoopTest, FastModeAndTheStagedCallFile) {
  Harness h;
  h.env.set(SENSE_FAST_ENV, "1");
  const fs::path fake = h.env.write_file(h.env.root() / "fake-mic", " US.Zoom.XOS , ");
  h.env.set(SENSE_FAKE_FILE_ENV, fake.string());
  // The staged call is added to what the probe reports and does not replace it, so the MIC line
  // lists both holders.
  h.mic = [](double) { return BundleSet{""}; };
  h.before_pass = [&](double t) {
    // The file is emptied before the pass at 5, so 4 is the last poll that finds the call. The
    // fast grace of six seconds then ends at 10.
    if (t == 5) h.env.write_file(fake, "");  // the staged call ends
  };
  h.run_until(14);
  EXPECT_EQ(h.lines(), (std::vector<std::string>{
                           FAST_ON,
                           "MIC ['', 'us.zoom.xos']",
                           "LIVE #1 via Zoom",
                           "START #1 — recording Zoom",
                           "MIC ['']",
                           "END #1",
                           "AUTO-STOP — the call released the microphone",
                           "BOUNDARY — recording stopped; muting [] until it releases",
                           "RELEASED — recorded call let go; sense re-armed",
                           "SENSE stopped",
                       }));
  ASSERT_EQ(h.starts.size(), 1U);
  EXPECT_EQ(h.starts[0].t, 3);                    // first seen at 1, two seconds
  EXPECT_EQ(h.stops, (std::vector<double>{10}));  // last held at 4, six seconds
}

TEST(SenseLoopTest, EachRunNumbersItsMeetingsAfreshAndAStopWhileOffIsConsumedNext) {
  Harness h;
  h.mic = [](double t) { return holds_between(t, 2, 20, {ZOOM}); };
  h.run_until(60);
  ASSERT_EQ(h.starts.size(), 1U);
  // Auto-record off, a recording stopped meanwhile, back on during a Teams call.
  h.stop_recording();
  // Teams already holds the microphone when the run begins, so the pending stop finds it on the
  // first pass.
  h.mic = [](double t) { return holds_between(t, 0, 40, {TEAMS}); };
  h.run_until(20);
  std::vector<std::string> second_run;
  const std::vector<std::string> all = h.lines();
  // Starting one past the beginning skips the first run's own line, so this finds the start of the
  // second run.
  auto on = std::find(all.begin() + 1, all.end(), NORMAL_ON);
  ASSERT_NE(on, all.end());
  second_run.assign(on, all.end());
  // The stop made while the loop was off is handled before the first MIC line. Whatever holds the
  // microphone at that moment is muted, here Teams, although the earlier recording was of Zoom.
  EXPECT_EQ(second_run, (std::vector<std::string>{
                            NORMAL_ON,
                            "BOUNDARY — recording stopped; muting ['Teams'] until it releases",
                            "MIC ['com.microsoft.teams2']",
                            "SENSE stopped",
                        }));
  EXPECT_EQ(h.starts.size(), 1U);
  // The muted Teams call lets go; the next Teams call is meeting #1 of this run.
  h.mic = [](double t) { return t >= 4 ? BundleSet{TEAMS} : BundleSet{}; };
  h.run_until(12);
  const std::vector<std::string> third = h.lines();
  // Searching the whole log is enough: the first run's #1 was Zoom and the second run had no
  // meeting, so this line can only come from the third.
  EXPECT_NE(std::find(third.begin(), third.end(), "LIVE #1 via Teams"), third.end());
  EXPECT_NE(std::find(third.begin(), third.end(), "START #1 — recording Teams"), third.end());
  EXPECT_EQ(h.starts.size(), 2U);
}

// ---- the worker thread ----

TEST(SenseLoopThreadTest, StartIsIdempotentAndAStopWithdrawnInTimeKeepsTheWorker) {
  Harness h;
  h.env.set(SENSE_FAST_ENV, "1");
  // Atomic because the probe runs on the worker thread while the test reads the count.
  std::atomic<int> polls{0};
  h.mic = [&polls](double) {
    ++polls;
    return BundleSet{};
  };
  h.loop->start();
  // A second start with a worker already running must not create another; the count of open runs
  // below would catch it.
  h.loop->start();
  ASSERT_TRUE(testing::wait_until([&] { return polls.load() >= 1; }, 10));
  EXPECT_TRUE(h.loop->running());
  // Each turn races the withdrawal against the worker noticing the stop. It may keep its run or
  // end it and begin a new one, but running() has to be true either way.
  for (int i = 0; i < 20; ++i) {
    h.loop->request_stop();
    h.loop->start();
    EXPECT_TRUE(h.loop->running());
  }
  h.loop->request_stop();
  ASSERT_TRUE(h.loop->wait_stopped(10));
  h.loop->start();
  h.loop->request_stop();
  ASSERT_TRUE(h.loop->wait_stopped(10));
  // Joining first means the log is complete and nobody writes to it while it is read.
  h.loop.reset();  // joins the worker
  // However the races went, every run that began has ended, one at a time.
  const std::vector<std::string> lines = messages(h.log_path);
  // Goes up at each ON line and down at each stopped line. It must be 0 whenever a run begins, or
  // two runs overlapped, and 0 at the end, or one never closed.
  int open = 0;
  for (const std::string& line : lines) {
    if (line == FAST_ON) {
      EXPECT_EQ(open, 0) << "two workers ran at once";
      ++open;
    } else if (line == SENSE_STOPPED_LINE) {
      --open;
    }
  }
  EXPECT_EQ(open, 0);
  // Two runs are certain, the first and the one started after wait_stopped. The loop in between
  // may add more, depending on timing, so the exact number is not checked.
  EXPECT_GE(std::count(lines.begin(), lines.end(), std::string(FAST_ON)), 2);
}

TEST(SenseLoopThreadTest, TurningSenseOffLeavesARunningAutoRecordingAlone) {
  Harness h;
  h.env.set(SENSE_FAST_ENV, "1");
  std::atomic<bool> started{false};
  // Real clocks this time: the worker really waits its poll periods.
  SenseLoopDeps deps;
  deps.probe = [] { return std::optional<BundleSet>(BundleSet{ZOOM}); };
  deps.calendar = [](double) { return std::optional<CalendarAnswer>(); };
  // The state follows the same flag that start sets, so the loop sees its own recording in flight
  // when the stop request arrives.
  deps.recording.state = [&] { return started ? RecState::recording : RecState::idle; };
  deps.recording.recording_is_ours = [&] { return started.load(); };
  deps.recording.start = [&](const std::string&, const std::string&) { started = true; };
  std::atomic<int> stops{0};
  deps.recording.stop_if_ours = [&] { ++stops; };
  deps.log_path = h.log_path;
  // Declared after the variables its callbacks capture, so it is destroyed before them.
  SenseLoop loop(std::move(deps));
  loop.start();
  // The wait covers the real fast-mode delay: the first poll after one second and then two seconds
  // of debounce.
  ASSERT_TRUE(testing::wait_until([&] { return started.load(); }, 20));
  loop.request_stop();
  ASSERT_TRUE(loop.wait_stopped(10));
  EXPECT_EQ(stops.load(), 0);
  // Polls for the closing line, so the test does not depend on it being in the file at the moment
  // wait_stopped returns.
  EXPECT_TRUE(testing::wait_until(
      [&] {
        const std::vector<std::string> lines = messages(h.log_path);
        return !lines.empty() && lines.back() == SENSE_STOPPED_LINE;
      },
      10));
}

// What the tray gives the loop: the recording control's own stop flag, a mode of its own and
// a listener for why each run ended.
TEST(SenseLoopThreadTest, TheTraysFlagModeAndEndListenerAreTheOnesUsed) {
  Harness h;
  h.env.set(SENSE_FAST_ENV, "1");  // overridden by the given mode
  std::atomic<bool> stop_flag{false};
  std::atomic<int> polls{0};
  std::atomic<bool> unavailable{false};
  // Guards the list of endings, which the worker appends to and the test reads.
  std::mutex mu;
  std::vector<LoopEnd> ends;
  SenseLoopDeps deps;
  deps.probe = [&]() -> std::optional<BundleSet> {
    ++polls;
    if (unavailable) return std::nullopt;
    return BundleSet{ZOOM};
  };
  deps.recording.state = [] { return RecState::idle; };
  deps.recording.recording_is_ours = [] { return false; };
  deps.recording.start = [](const std::string&, const std::string&) {};
  deps.recording.stop_if_ours = [] {};
  deps.log_path = h.log_path;
  // The loop is given a pointer, so the flag has to outlive it.
  deps.interrupt_flag = &stop_flag;
  // A poll of 0.01 seconds keeps the real waiting short. Debounces of 600 seconds keep Zoom from
  // going live during the test, so the boundary alone is exercised.
  deps.mode = SenseMode{0.01, SenseTimings{600, 600, 600, 600}};
  deps.on_end = [&](LoopEnd end) {
    std::lock_guard lock(mu);
    ends.push_back(end);
  };
  SenseLoop loop(std::move(deps));
  // Returns a copy taken under the lock, so the caller can examine it while the worker goes on.
  const auto ended = [&] {
    std::lock_guard lock(mu);
    return ends;
  };

  const std::string boundary = "BOUNDARY — recording stopped; muting ['Zoom'] until it releases";
  const auto boundaries = [&] {
    const std::vector<std::string> lines = messages(h.log_path);
    return std::count(lines.begin(), lines.end(), boundary);
  };

  loop.start();
  ASSERT_TRUE(testing::wait_until([&] { return polls.load() >= 2; }, 10));
  stop_flag = true;  // a recording stopped, told through the control's flag
  ASSERT_TRUE(testing::wait_until([&] { return boundaries() == 1; }, 10));
  // The BOUNDARY line is already in the log, so the flag must have been cleared by then. Left set,
  // it would open a new boundary on each pass.
  EXPECT_FALSE(stop_flag.load()) << "consumed";
  loop.interrupt();  // the loop's own entry sets that same flag
  // A second stop is reported again although the first boundary is still waiting for Zoom to let
  // go.
  ASSERT_TRUE(testing::wait_until([&] { return boundaries() == 2; }, 10));
  loop.request_stop();
  ASSERT_TRUE(testing::wait_until([&] { return ended().size() == 1; }, 10));
  EXPECT_EQ(ended(), std::vector<LoopEnd>{LoopEnd::stopped});

  // The same loop object is started again after its first run has ended, and this time the probe
  // fails at once. The listener is told of each ending separately.
  unavailable = true;
  loop.start();
  ASSERT_TRUE(testing::wait_until([&] { return ended().size() == 2; }, 10));
  EXPECT_EQ(ended().back(), LoopEnd::unavailable);
  const std::vector<std::string> lines = messages(h.log_path);
  // The given mode wins over the fast setting in the environment, and a fractional poll is printed
  // as 0.01.
  EXPECT_EQ(lines.front(),
            "SENSE on — watching the microphone (poll 0.01s, debounce app 600s / browser 600s, "
            "end grace 600s)");
  EXPECT_EQ(lines.back(), SENSE_STOPPED_LINE);
}

// ---- the pure pieces ----

TEST(SenseModeTest, OnlyExactlyOneSelectsFastMode) {
  struct Case {
    // Optional, so that an unset variable and one set to an empty value are separate cases.
    std::optional<std::string> env;
    bool fast;
  };
  // Only the exact text "1" counts. It is not trimmed, so " 1" leaves normal mode on, unlike the
  // staged call file, whose entries are trimmed.
  const Case cases[] = {{"1", true},     {"0", false},  {"", false},
                        {"true", false}, {" 1", false}, {std::nullopt, false}};
  for (const Case& c : cases) {
    const SenseMode mode = sense_mode(c.env);
    SCOPED_TRACE(c.env.value_or("(unset)"));
    EXPECT_EQ(sense_on_line(mode), c.fast ? FAST_ON : NORMAL_ON);
    // The ON line does not show the shorter browser debounce, so it is checked by itself.
    EXPECT_EQ(mode.timings.browser_cal_debounce_s, c.fast ? 2.0 : 6.0);
  }
}

TEST(SenseBoundaryTest, MutesOnlyTheHeldFamiliesAndOnlyWhileOneStillHolds) {
  struct Case {
    const char* name;
    bool awaiting;
    BundleSet snapshot;
    LabelSet held;
    bool still;
    BundleSet feed;
  };
  // Muting works by family: ZOOM with ".helper" added still counts as Zoom and is held back, while
  // apps outside the held families pass. Once no held family is left in the snapshot, the whole
  // snapshot goes through. In the last case Teams is held but absent, so only Zoom and Chrome are
  // removed.
  const Case cases[] = {
      {"not awaiting: unchanged", false, {ZOOM, TEAMS}, {"Zoom"}, false, {ZOOM, TEAMS}},
      {"the held call still holds: muted, others pass",
       true,
       {ZOOM, ZOOM + ".helper", TEAMS, "", "com.example.dictation"},
       {"Zoom"},
       true,
       {TEAMS, "", "com.example.dictation"}},
      {"the held call let go: released", true, {TEAMS}, {"Zoom"}, false, {TEAMS}},
      {"nothing was held: released at once", true, {ZOOM}, {}, false, {ZOOM}},
      {"only the families still holding are muted",
       true,
       {ZOOM, CHROME},
       {"Zoom", "Teams", "Chrome"},
       true,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first result says whether to go on waiting, the second is what the meeting detection
    // gets to see in this pass.
    auto [still, feed] = sense_boundary(c.awaiting, c.snapshot, c.held);
    EXPECT_EQ(still, c.still);
    EXPECT_EQ(feed, c.feed);
  }
}

TEST(SenseFakeBundlesTest, CommaSeparatedTrimmedLowerCasedAndReadAfreshEachTime) {
  EXPECT_EQ(fake_bundles_from_text(" US.Zoom.XOS , "), (BundleSet{ZOOM}));
  // Line breaks are trimmed like spaces, and the empty item between the two commas is dropped.
  EXPECT_EQ(fake_bundles_from_text("a,,B ,\n c\n"), (BundleSet{"a", "b", "c"}));
  EXPECT_TRUE(fake_bundles_from_text("").empty());
  EXPECT_TRUE(fake_bundles_from_text(" , ,").empty());

  TestEnv env;
  env.set(SENSE_FAKE_FILE_ENV, std::nullopt);
  EXPECT_TRUE(sense_fake_bundles().empty());
  env.set(SENSE_FAKE_FILE_ENV, "");
  EXPECT_TRUE(sense_fake_bundles().empty());
  // A path that cannot be read counts as no staged call and does not raise an error, the same as
  // an unset variable.
  env.set(SENSE_FAKE_FILE_ENV, (env.root() / "missing").string());
  EXPECT_TRUE(sense_fake_bundles().empty());
  env.set(SENSE_FAKE_FILE_ENV, env.root().string());  // a folder cannot be read
  EXPECT_TRUE(sense_fake_bundles().empty());
  const fs::path file = env.write_file(env.root() / "fake", "Zoom.Test");
  env.set(SENSE_FAKE_FILE_ENV, file.string());
  EXPECT_EQ(sense_fake_bundles(), (BundleSet{"zoom.test"}));
  // Rewriting the file under the same path shows that nothing is cached. The fast-mode test relies
  // on this to end its staged call.
  env.write_file(file, "other");
  EXPECT_EQ(sense_fake_bundles(), (BundleSet{"other"}));
}

TEST(SenseLogTest, ListsAndStampedLinesBesideTheSettings) {
  EXPECT_EQ(list_text({}), "[]");
  // Entries are printed in sorted order, not in the order given, so equal sets give the same log
  // text.
  EXPECT_EQ(list_text({ZOOM, ""}), "['', 'us.zoom.xos']");
  EXPECT_EQ(list_text({"Zoom", "Teams"}), "['Teams', 'Zoom']");

  TestEnv env;
  EXPECT_EQ(sense_log_path(), env.root() / "config" / "Pelloran" / "meeting-sense.log");
  // The clock is passed in, so the line does not depend on the time of the test run.
  log_sense("MIC []", sense_log_path(), [] { return 0.0; });
  const std::string text = slurp(sense_log_path());
  // The stamp is 19 characters and a space follows it, which makes 20. The message "MIC []" and
  // its newline add 7. Only the shape of the stamp is checked, not the time it shows.
  ASSERT_EQ(text.size(), 20U + 7U);
  EXPECT_EQ(text.substr(19), " MIC []\n");
  EXPECT_EQ(text[4], '-');
  EXPECT_EQ(text[13], ':');
  // A log that cannot be written never fails the loop.
  fs::create_directories(env.root() / "dir-log");
  // A folder stands at the log's path, so it cannot be opened for writing, and the line is dropped
  // without an exception.
  EXPECT_NO_THROW(log_sense("x", env.root() / "dir-log"));
}

}  // namespace
}  // namespace pelloran::sense_loop
