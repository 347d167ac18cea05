// Meeting sense inside the tray: the auto-record item, the loop it starts and stops, automatic
// starts and stops through the recording control with real sessions and fake helpers, the
// stop boundary fed by a stop click, quitting, and the loop coming back after the sound server
// did. The microphone is a fake probe the test sets; the loop polls it every few milliseconds
// while the kernel's clock is the test's, so a meeting's seconds pass only when the test says.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/naming/recording_name.h"
#include "core/notify.h"
#include "core/record/recording_rules.h"
#include "core/sense/sense_loop.h"
#include "recording_fixture.h"
#include "texts/texts.h"
#include "tray/sense_items.h"

namespace pelloran::tray::testing {
namespace {

namespace rules = recording_rules;
using mic_activity::Bundles;
using pelloran::testing::slurp;

const Bundles NOBODY = {};
const Bundles ZOOM = {"us.zoom.xos"};
const std::string MIC_NOBODY = "MIC []";
const std::string MIC_ZOOM = "MIC ['us.zoom.xos']";
const char* const SENSE_ON =
    "SENSE on \u2014 watching the microphone (poll 0.01s, debounce app 2s / browser 6s, end "
    "grace 6s)";

// What the fake microphone says, shared by every probe the tray makes.
struct Microphone {
  std::mutex mu;
  std::optional<Bundles> answer = Bundles{};
  int calls = 0;
  int probes_made = 0;

  void set(std::optional<Bundles> a) {
    std::lock_guard lock(mu);
    answer = std::move(a);
  }
  int polls() {
    std::lock_guard lock(mu);
    return calls;
  }
};

class FakeProbe final : public mic_activity::MicActivityProbe {
 public:
  explicit FakeProbe(std::shared_ptr<Microphone> mic) : mic_(std::move(mic)) {}
  std::optional<Bundles> active_input_bundles() noexcept override {
    std::lock_guard lock(mic_->mu);
    ++mic_->calls;
    return mic_->answer;
  }

 private:
  std::shared_ptr<Microphone> mic_;
};

class SenseScenario : public RecordingScenario {
 protected:
  SenseScenario() { helper(recording_helper({"system.m4a", "mic.m4a"})); }

  void start_tray() {
    TrayDeps d = deps();
    d.rec_supported = rec_supported;
    d.mic_probe = [m = mic] {
      {
        std::lock_guard lock(m->mu);
        ++m->probes_made;
      }
      return std::make_unique<FakeProbe>(m);
    };
    // The real poll is seconds; here the loop looks often and the kernel's time is the test's.
    d.sense_mode = sense_loop::SenseMode{0.01, sense_loop::SENSE_FAST_TIMINGS};
    d.sense_revive_s = sense_loop::SENSE_POLL_S;
    d.sense_calendar = [this](double) {
      std::lock_guard lock(mu);
      return event;
    };
    tray = std::make_unique<PelloranTray>(shell, d);
    drain();
  }

  SenseItems& sense() { return tray->sense(); }
  MenuItemPtr auto_item() const { return shell.root->children()[12]; }

  // The sense log's messages, without their time stamps.
  static std::vector<std::string> lines() {
    return pelloran::testing::log_messages(sense_loop::sense_log_path());
  }
  // The same with repeats in a row shown once: the loop asks for an automatic stop at every
  // pass until the main thread has carried it out, and here passes come every few ms.
  static std::vector<std::string> distinct_lines() {
    std::vector<std::string> out;
    for (const std::string& l : lines()) {
      if (out.empty() || out.back() != l) out.push_back(l);
    }
    return out;
  }
  static int count(const std::string& line) {
    const auto all = lines();
    return static_cast<int>(std::count(all.begin(), all.end(), line));
  }
  // Drains the main queue until `line` has been logged `times` times.
  bool wait_line(const std::string& line, int times = 1) {
    return eventually([&] { return count(line) >= times; });
  }
  // Lets the loop make a few passes over what the microphone says now.
  bool let_loop_poll() {
    const int seen = mic->polls();
    return eventually([&] { return mic->polls() >= seen + 3; });
  }

  // The meeting app holds the microphone for the app debounce: an automatic recording runs.
  void zoom_call_recorded() {
    ASSERT_TRUE(wait_line(MIC_NOBODY));
    const int seen = count(MIC_ZOOM);
    mic->set(ZOOM);
    ASSERT_TRUE(wait_line(MIC_ZOOM, seen + 1));
    advance(sense_loop::SENSE_FAST_TIMINGS.app_debounce_s);
    ASSERT_TRUE(wait_state(RecState::recording)) << ::testing::PrintToString(lines());
  }

  // The user stops the recording. The item takes clicks once the menu shows the recording,
  // which comes a render after the state changed.
  void click_stop() {
    ASSERT_TRUE(eventually(
        [&] { return record_enabled() && record_title().rfind("\u25a0 Stop Recording", 0) == 0; }));
    click_record();
  }

  std::shared_ptr<Microphone> mic = std::make_shared<Microphone>();
  std::optional<sense_loop::CalendarAnswer> event;  // under mu
  bool rec_supported = true;
};

TEST_F(SenseScenario, AMeetingIsRecordedFromItsStartToItsEndAndSaved) {
  config::save(config::AUTO_RECORD_KEY, true);
  start_tray();
  EXPECT_TRUE(auto_item()->checked());
  EXPECT_TRUE(auto_item()->has_action());

  zoom_call_recorded();
  std::tm started{};
  const std::time_t t = static_cast<std::time_t>(wall.load());
  ::localtime_r(&t, &started);
  const std::string expected_file = naming::fallback_name("Zoom").filename(started);
  // The start worker posts its banner just after the state changed.
  const std::string started_text = "Recording \u201cZoom\u201d \u2014 started automatically.";
  ASSERT_TRUE(eventually([&] {
    const auto b = banner("Pelloran");
    return b && b->text == started_text;
  })) << ::testing::PrintToString(banners().size());
  EXPECT_EQ(banner("Pelloran")->kind, notify::KIND_RECORDING);
  advance(1);
  EXPECT_EQ(record_title(), "\u25a0 Stop Recording \u00b7 0:01") << "the menu says it records";

  // The call ends: after the end grace the recording stops by itself and is saved.
  mic->set(NOBODY);
  ASSERT_TRUE(wait_line(MIC_NOBODY, 2));
  advance(sense_loop::SENSE_FAST_TIMINGS.end_grace_s);
  ASSERT_TRUE(wait_banner(rules::TITLE_SAVED)) << ::testing::PrintToString(lines());
  ASSERT_TRUE(wait_line(sense_loop::SENSE_RELEASED_LINE));
  EXPECT_EQ(tray->rec_state(), RecState::idle);
  auto ended = banner("Pelloran");
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->text, MEETING_ENDED_MESSAGE);
  EXPECT_EQ(ended->kind, "");
  EXPECT_EQ(saved_files(), std::vector<std::string>{expected_file});
  EXPECT_EQ(distinct_lines(), (std::vector<std::string>{
                                  SENSE_ON, MIC_NOBODY, MIC_ZOOM, "LIVE #1 via Zoom",
                                  "START #1 \u2014 recording Zoom", MIC_NOBODY, "END #1",
                                  sense_loop::SENSE_AUTO_STOP_LINE,
                                  "BOUNDARY \u2014 recording stopped; muting [] until it releases",
                                  sense_loop::SENSE_RELEASED_LINE}));
}

// The calendar's title names the recording on this computer (banner, file name), while the log
// keeps only its fingerprint and the naming path gets the app's label.
TEST_F(SenseScenario, ACalendarEventTitlesTheAutomaticRecording) {
  {
    std::lock_guard lock(mu);
    event = sense_loop::CalendarAnswer{"ev-1@1800000000", "Budget review", 1.9e9};
  }
  config::save(config::AUTO_RECORD_KEY, true);
  start_tray();
  zoom_call_recorded();
  ASSERT_TRUE(eventually([&] {
    const auto b = banner("Pelloran");
    return b && b->text == "Recording \u201cBudget review\u201d \u2014 started automatically.";
  }));
  EXPECT_EQ(count("START #1 \u2014 recording " + naming::redact("Budget review")), 1)
      << ::testing::PrintToString(lines());
  const RecordingSnapshot s = tray->recording().snapshot();
  ASSERT_TRUE(s.job);
  EXPECT_EQ(s.job->auto_title, "Budget review");
  EXPECT_EQ(s.job->auto_trigger, "Zoom");
  EXPECT_TRUE(tray->recording().is_auto_job(s.job));
  std::tm started{};
  const std::time_t t = static_cast<std::time_t>(wall.load());
  ::localtime_r(&t, &started);
  click_stop();
  ASSERT_TRUE(wait_banner(rules::TITLE_SAVED));
  EXPECT_EQ(saved_files(),
            std::vector<std::string>{naming::fallback_name("Budget review").filename(started)});
}

TEST_F(SenseScenario, AStopClickMidCallMutesThatCallUntilItLetsGo) {
  config::save(config::AUTO_RECORD_KEY, true);
  start_tray();
  zoom_call_recorded();

  click_stop();  // the user stops the automatic recording while Zoom still holds the mic
  ASSERT_TRUE(wait_state(RecState::idle));
  ASSERT_TRUE(wait_line("BOUNDARY \u2014 recording stopped; muting ['Zoom'] until it releases"));
  for (int i = 0; i < 3; ++i) {
    advance(sense_loop::SENSE_FAST_TIMINGS.app_debounce_s * 2);
    ASSERT_TRUE(let_loop_poll());
  }
  EXPECT_EQ(tray->rec_state(), RecState::idle)
      << "no automatic restart while the stopped call holds on";
  EXPECT_EQ(count("START #2 \u2014 recording Zoom"), 0);

  mic->set(NOBODY);
  ASSERT_TRUE(wait_line(sense_loop::SENSE_RELEASED_LINE));
  // The next call is a new meeting and is recorded again.
  mic->set(ZOOM);
  ASSERT_TRUE(wait_line(MIC_ZOOM, 2));
  advance(sense_loop::SENSE_FAST_TIMINGS.app_debounce_s);
  ASSERT_TRUE(wait_line("START #2 \u2014 recording Zoom"));
  ASSERT_TRUE(wait_state(RecState::recording));
  EXPECT_EQ(count("END #1"), 0) << "a stop makes no END line of its own";
  click_stop();
  ASSERT_TRUE(wait_state(RecState::idle));
}

TEST_F(SenseScenario, ARecordingStartedByHandCoversTheMeetingAndIsNeverStoppedByIt) {
  config::save(config::AUTO_RECORD_KEY, true);
  start_tray();
  ASSERT_TRUE(wait_line(MIC_NOBODY));
  click_record();
  ASSERT_TRUE(wait_state(RecState::recording));

  mic->set(ZOOM);
  ASSERT_TRUE(wait_line(MIC_ZOOM));
  advance(sense_loop::SENSE_FAST_TIMINGS.app_debounce_s);
  ASSERT_TRUE(wait_line("COVERED #1 \u2014 recording already in flight (recording)"));
  mic->set(NOBODY);
  ASSERT_TRUE(wait_line(MIC_NOBODY, 2));
  advance(sense_loop::SENSE_FAST_TIMINGS.end_grace_s);
  ASSERT_TRUE(wait_line("END #1"));
  ASSERT_TRUE(let_loop_poll());
  EXPECT_EQ(tray->rec_state(), RecState::recording);
  EXPECT_EQ(count(sense_loop::SENSE_AUTO_STOP_LINE), 0);
  for (const Banner& b : banners()) EXPECT_NE(b.text, MEETING_ENDED_MESSAGE);
  click_stop();
  ASSERT_TRUE(wait_state(RecState::idle));
}

TEST_F(SenseScenario, TheItemTurnsTheLoopOnAndOffAndOffLeavesARecordingRunning) {
  start_tray();
  ASSERT_EQ(auto_item()->title(), AUTO_RECORD_LINE);
  EXPECT_FALSE(auto_item()->checked());
  EXPECT_TRUE(auto_item()->has_action());
  EXPECT_EQ(mic->probes_made, 0) << "auto-record off never reaches the sound server";
  EXPECT_TRUE(lines().empty());

  auto_item()->trigger();
  EXPECT_TRUE(auto_item()->checked());
  EXPECT_TRUE(config::auto_record_enabled());
  ASSERT_TRUE(wait_line(SENSE_ON));
  EXPECT_TRUE(sense().running());

  zoom_call_recorded();
  auto_item()->trigger();
  EXPECT_FALSE(auto_item()->checked());
  EXPECT_FALSE(config::auto_record_enabled());
  ASSERT_TRUE(wait_line(sense_loop::SENSE_STOPPED_LINE));
  EXPECT_FALSE(sense().running());

  // The recording it started goes on, and is no longer stopped when the call ends.
  mic->set(NOBODY);
  advance(sense_loop::SENSE_FAST_TIMINGS.end_grace_s * 2);
  EXPECT_EQ(tray->rec_state(), RecState::recording);
  click_stop();
  ASSERT_TRUE(wait_state(RecState::idle));
  // A start request that reaches the main thread after auto-record was turned off is dropped.
  sense().auto_start("Zoom", "Zoom");
  drain();
  EXPECT_EQ(tray->rec_state(), RecState::idle) << "auto-record is off";

  // On again: a new run, numbering its meetings from 1. Its first pass takes up the stop that
  // happened while it was off; nobody holds the microphone then, so nothing stays muted.
  auto_item()->trigger();
  ASSERT_TRUE(wait_line(SENSE_ON, 2));
  ASSERT_TRUE(wait_line(sense_loop::SENSE_RELEASED_LINE));
  EXPECT_EQ(count("BOUNDARY \u2014 recording stopped; muting [] until it releases"), 1);
  EXPECT_EQ(mic->probes_made, 1) << "one probe for the tray's life";
  zoom_call_recorded();
  EXPECT_EQ(count("START #1 \u2014 recording Zoom"), 2);
  click_stop();
  ASSERT_TRUE(wait_state(RecState::idle));
}

TEST_F(SenseScenario, WithoutRecordingSupportTheItemIsGreyedAndNothingWatches) {
  config::save(config::AUTO_RECORD_KEY, true);
  rec_supported = false;
  start_tray();
  EXPECT_TRUE(auto_item()->checked());
  EXPECT_FALSE(auto_item()->has_action());
  EXPECT_FALSE(sense().running());
  EXPECT_EQ(mic->probes_made, 0);
}

TEST_F(SenseScenario, QuittingEndsTheLoop) {
  config::save(config::AUTO_RECORD_KEY, true);
  start_tray();
  ASSERT_TRUE(wait_line(MIC_NOBODY));
  tray->shutdown();
  ASSERT_TRUE(wait_line(sense_loop::SENSE_STOPPED_LINE));
  EXPECT_FALSE(sense().running());
  EXPECT_EQ(shell.quit_status, 0);
  sense().start_sense();
  EXPECT_FALSE(sense().running()) << "nothing starts it again while quitting";
}

// A sound-server restart: the loop says the probe is gone and ends, as it must; the tray then
// watches the probe and starts the loop again once it answers, as long as auto-record is on.
TEST_F(SenseScenario, TheLoopComesBackWhenTheSoundServerDoes) {
  const std::string sense_off = texts::platform_texts().sense_unavailable_log;
  config::save(config::AUTO_RECORD_KEY, true);
  start_tray();
  ASSERT_TRUE(wait_line(MIC_NOBODY));

  mic->set(std::nullopt);
  ASSERT_TRUE(wait_line(sense_loop::SENSE_STOPPED_LINE));
  ASSERT_TRUE(eventually([&] { return sense().reviving(); }));
  EXPECT_EQ(distinct_lines(), (std::vector<std::string>{SENSE_ON, MIC_NOBODY, sense_off,
                                                        sense_loop::SENSE_STOPPED_LINE}));
  // Still gone: each check finds nothing, and the loop stays down.
  for (int i = 0; i < 3; ++i) {
    const int seen = mic->polls();
    advance(sense_loop::SENSE_POLL_S);
    join_workers();
    EXPECT_EQ(mic->polls(), seen + 1) << "one look per check";
  }
  EXPECT_FALSE(sense().running());
  EXPECT_EQ(count(SENSE_ON), 1);

  // Back: the next check starts a new run, which records a call as before.
  mic->set(NOBODY);
  advance(sense_loop::SENSE_POLL_S);
  join_workers();
  ASSERT_TRUE(wait_line(SENSE_ON, 2));
  EXPECT_TRUE(sense().running());
  EXPECT_FALSE(sense().reviving());
  zoom_call_recorded();
  click_stop();
  ASSERT_TRUE(wait_state(RecState::idle));

  // Gone again, then auto-record turned off: nothing watches any more.
  mic->set(std::nullopt);
  ASSERT_TRUE(wait_line(sense_off, 2));
  ASSERT_TRUE(eventually([&] { return sense().reviving(); }));
  auto_item()->trigger();
  EXPECT_FALSE(sense().reviving());
  mic->set(NOBODY);
  const int polls = mic->polls();
  advance(sense_loop::SENSE_POLL_S * 3);
  join_workers();
  EXPECT_EQ(mic->polls(), polls);
  EXPECT_FALSE(sense().running());
  EXPECT_EQ(count(SENSE_ON), 2);
}

}  // namespace
}  // namespace pelloran::tray::testing
