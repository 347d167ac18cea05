// Recording from the menu, end to end inside the tray: the state machine with real sessions
// and fake helpers, the finaliser's save into the recordings folder, the banners of every way a
// recording ends, the permission walkthrough and the record item in each state.

#include <gtest/gtest.h>

#include <algorithm>

#include "core/menu/menu_text.h"
#include "core/notify.h"
#include "core/record/activity_profile.h"
#include "core/record/recording_rules.h"
#include "core/record/recording_session.h"
#include "mac_words.h"
#include "recording_fixture.h"
#include "support/fs.h"
#include "texts/texts.h"

namespace pelloran::tray::testing {
namespace {

namespace rules = recording_rules;
using pelloran::testing::slurp;

TEST_F(RecordingScenario, StartStopSavesUnderTheFallbackNameAndTranscribes) {
  helper(recording_helper({"system.m4a", "mic.m4a"}));
  start();
  const std::size_t idle_timers = shell.timer_count();
  const std::string expected_file = fallback_file();

  click_record();
  EXPECT_EQ(record_title(), "\u22ef Starting recording\u2026");
  EXPECT_FALSE(record_enabled()) << "a click while starting does nothing";
  ASSERT_TRUE(wait_state(RecState::recording));
  // Beside the 1 s ticker, the icon's animation timer runs while recording.
  const auto intervals = shell.timer_intervals();
  EXPECT_EQ(shell.timer_count(), idle_timers + 2);
  EXPECT_EQ(std::count(intervals.begin(), intervals.end(), 1.0), 1)
      << "the 1 s ticker runs outside idle";
  auto started = banner("Pelloran");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->text, "Recording \u2014 system audio + your microphone.");
  EXPECT_EQ(started->kind, notify::KIND_RECORDING);
  ASSERT_EQ(scratch_dirs().size(), 1u);
  const fs::path scratch = scratch_dirs().front();

  advance(65);  // the ticker renders the elapsed time
  EXPECT_EQ(record_title(), "\u25a0 Stop Recording \u00b7 1:05");
  EXPECT_EQ(status_title(), "Pelloran: Recording, 1:05");
  EXPECT_TRUE(record_enabled());

  // The banner's "Stop Recording" stops it like the item does.
  tray->notification_stop_clicked();
  ASSERT_TRUE(wait_state(RecState::idle));
  ASSERT_TRUE(wait_banner(rules::TITLE_SAVED));
  join_workers();
  drain();
  EXPECT_EQ(shell.timer_count(), idle_timers) << "no ticker in idle";
  EXPECT_EQ(record_title(), "\u25cf Start Meeting Recording");
  EXPECT_EQ(status_title(), "Pelloran: Ready");

  EXPECT_EQ(saved_files(), std::vector<std::string>{expected_file});
  const std::string dest = (env.root() / "Recordings" / expected_file).string();
  EXPECT_EQ(banner(rules::TITLE_SAVED)->text,
            expected_file + " \u2014 transcribing now\u2026 (named without calendar)");
  EXPECT_EQ(history, std::vector<std::string>{dest});
  EXPECT_EQ(runner.argvs(), (std::vector<std::vector<std::string>>{
                                {"/opt/pelloran/bin/pelloran", "--transcribe", dest}}));
  EXPECT_FALSE(fs::exists(scratch)) << "the scratch folder goes after the move";
  EXPECT_NE(slurp(naming::naming_log_path()).find("SAVED as " + expected_file), std::string::npos);
  EXPECT_FALSE(banner("Recording saved \u2014 but one side is missing"));
  // The other state is untouched: an idle click starts again.
  tray->notification_stop_clicked();
  EXPECT_EQ(tray->rec_state(), RecState::idle) << "the banner action only stops";
}

// The saved recording carries the activity profile the helper kept beside its tracks, or, from
// a helper that kept none, the one measured from the tracks (a second of tone on each side).
TEST_F(RecordingScenario, TheSavedRecordingCarriesItsActivityProfile) {
  activity::Profile kept;
  kept.mic = {0, 1, 2, 150, 201};
  kept.system = {7, 0, 0, 0};
  struct Case {
    const char* what;
    std::string keeps;
  };
  const Case cases[] = {
      {"kept by the helper",
       "printf '\\000\\001\\002\\226\\311' > \"$d/mic.levels\"\n"
       "printf '\\007\\000\\000\\000' > \"$d/system.levels\"\n"},
      {"measured from the tracks", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    helper(c.keeps + recording_helper({"system.m4a", "mic.m4a"}));
    start();
    click_record();
    ASSERT_TRUE(wait_state(RecState::recording));
    click_record();
    ASSERT_TRUE(wait_banner(rules::TITLE_SAVED));
    join_workers();
    ASSERT_EQ(saved_files().size(), 1u);
    const fs::path saved = env.root() / "Recordings" / saved_files().front();
    const std::optional<activity::Profile> carried = activity::read_from_media(saved);
    ASSERT_TRUE(carried);
    if (!c.keeps.empty()) {
      EXPECT_EQ(*carried, kept);
    } else {
      for (const auto* side : {&carried->mic, &carried->system}) {
        EXPECT_NEAR(static_cast<double>(side->size()), 10, 1);
        EXPECT_GE(activity::level_dbfs(side->at(5)), -25);
      }
    }
    fs::remove(saved);
    tray.reset();
    std::lock_guard lock(mu);
    banners_.clear();
  }
}
TEST_F(RecordingScenario, ASmartNameInTimeIsUsedAndOneAfterTheGraceIsNot) {
  helper(recording_helper({"system.m4a", "mic.m4a"}));
  smart = [] { return naming::RecordingName{"ACME", "Budget", true}; };
  start();
  std::tm local{};
  const std::time_t t = static_cast<std::time_t>(wall.load());
  ::localtime_r(&t, &local);

  click_record();
  ASSERT_TRUE(wait_state(RecState::recording));
  click_record();
  ASSERT_TRUE(wait_banner(rules::TITLE_SAVED));
  const std::string smart_file = naming::RecordingName{"ACME", "Budget", true}.filename(local);
  EXPECT_EQ(saved_files(), std::vector<std::string>{smart_file});
  EXPECT_EQ(banner(rules::TITLE_SAVED)->text, smart_file + " \u2014 transcribing now\u2026");
  join_workers();

  // A lookup still running after the grace is ignored; its late answer changes nothing.
  tray.reset();
  timings.naming_grace_s = 0.2;
  auto gate = std::make_shared<Gate>();
  smart = [gate] {
    gate->wait();
    return std::optional<naming::RecordingName>(naming::RecordingName{"LATE", "Late", true});
  };
  start();
  click_record();
  ASSERT_TRUE(wait_state(RecState::recording));
  click_record();
  ASSERT_TRUE(eventually([&] { return saved_files().size() == 2; }));
  gate->release();
  join_workers();
  EXPECT_EQ(saved_files(), (std::vector<std::string>{smart_file, fallback_file()}));
}

TEST_F(RecordingScenario, StopIsIdleAtOnceAndTheNextRecordingCanStartWhileTheLastSaves) {
  helper(recording_helper({"system.m4a", "mic.m4a"}));
  auto gate = std::make_shared<Gate>();
  std::atomic<int> lookups{0};
  smart = [gate, &lookups]() -> std::optional<naming::RecordingName> {
    if (lookups++ == 0) gate->wait();  // the first recording's lookup hangs
    return std::nullopt;
  };
  start();
  click_record();
  ASSERT_TRUE(wait_state(RecState::recording));
  click_record();
  ASSERT_TRUE(wait_state(RecState::idle));
  // Mixed, but waiting for its name: the status line counts it.
  ASSERT_TRUE(eventually([&] { return status_title() == "Pelloran: Saving recording\u2026"; }));
  EXPECT_EQ(saved_files(), std::vector<std::string>{});

  advance(rules::START_AFTER_STOP_S);  // not the stop's second click
  click_record();
  ASSERT_TRUE(wait_state(RecState::recording));
  EXPECT_EQ(status_title(), "Pelloran: Recording, 0:00") << "the live recording comes first";
  gate->release();
  ASSERT_TRUE(wait_banner(rules::TITLE_PREVIOUS_SAVED));
  EXPECT_FALSE(banner(rules::TITLE_SAVED));

  click_record();
  ASSERT_TRUE(wait_banner(rules::TITLE_SAVED));
  join_workers();
  EXPECT_EQ(saved_files(),
            (std::vector<std::string>{fs::path(fallback_file()).stem().string() + "-2.m4a",
                                      fallback_file()}))
      << "two recordings in the same minute keep both files";
}

// A double click on Stop (or the banner's Stop, then the menu's): the idle row is back within
// milliseconds, and the second click must not start a recording nobody asked for. A second later
// a click starts one as usual.
TEST_F(RecordingScenario, ASecondClickJustAfterAStopStartsNothing) {
  helper(recording_helper({"system.m4a", "mic.m4a"}));
  start();
  click_record();
  ASSERT_TRUE(wait_state(RecState::recording));
  click_record();
  ASSERT_TRUE(wait_state(RecState::idle));
  advance(0.3);
  click_record();
  EXPECT_EQ(tray->rec_state(), RecState::idle);
  ASSERT_TRUE(wait_banner(rules::TITLE_SAVED));
  join_workers();
  EXPECT_EQ(scratch_dirs().size(), 0u) << "no second helper ran";
  EXPECT_EQ(saved_files().size(), 1u);

  advance(rules::START_AFTER_STOP_S);
  click_record();
  ASSERT_TRUE(wait_state(RecState::recording));
  click_record();
  ASSERT_TRUE(wait_state(RecState::idle));
}

// No room for the mix at Stop: the disk is named once, nothing is published, the tracks stay,
// and the recording is saved at the first poll after room is made, in the same session.
TEST_F(RecordingScenario, ADiskWithoutRoomKeepsTheRecordingAndSavesItOnceThereIsRoom) {
  helper(recording_helper({"system.m4a", "mic.m4a"}));
  {
    std::lock_guard lock(mu);
    usable_bytes = [](const fs::path&) { return std::optional<std::uint64_t>(64 * 1024); };
  }
  start();
  const std::string expected_file = fallback_file();
  click_record();
  ASSERT_TRUE(wait_state(RecState::recording));
  ASSERT_EQ(scratch_dirs().size(), 1u);
  const fs::path scratch = scratch_dirs().front();
  click_record();
  ASSERT_TRUE(wait_banner(rules::TITLE_FAILED));
  join_workers();
  EXPECT_EQ(banner(rules::TITLE_FAILED)->text, recorder::DISK_FULL_MESSAGE);
  EXPECT_EQ(status_title(), "Pelloran: Ready");
  const auto failures = [&] {
    const auto all = banners();
    return std::count_if(all.begin(), all.end(),
                         [](const Banner& b) { return b.title == rules::TITLE_FAILED; });
  };
  for (int poll = 0; poll < 3; ++poll) {  // still full: the polls leave it alone, quietly
    advance(10);
    join_workers();
  }
  EXPECT_EQ(failures(), 1);
  EXPECT_EQ(saved_files(), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(scratch / "system.m4a"));
  EXPECT_TRUE(fs::exists(scratch / "mic.m4a"));
  EXPECT_FALSE(fs::exists(scratch / "mixed.m4a"));

  {
    std::lock_guard lock(mu);
    usable_bytes = nullptr;
  }
  advance(10);
  ASSERT_TRUE(wait_banner(rules::TITLE_SAVED));
  join_workers();
  EXPECT_EQ(saved_files(), std::vector<std::string>{expected_file});
  EXPECT_FALSE(fs::exists(scratch)) << "the tracks go once the file is saved";
  EXPECT_EQ(failures(), 1);
}

// The disk fills up during the meeting and the helper ends: the disk is named (not a device),
// no recovery is offered while it is full, and what was recorded is saved once there is room.
TEST_F(RecordingScenario,
       ADiskThatFillsDuringTheMeetingIsNamedAndTheRecordingSavedOnceThereIsRoom) {
  helper(
      "cp \"$tones/system.m4a\" \"$d/system.m4a\"\ncp \"$tones/mic.m4a\" \"$d/mic.m4a\"\n"
      "echo READY\n"
      "while [ ! -e \"$flags/full\" ]; do sleep 0.02; done\n"
      "echo 'NOTICE DISK_FULL' >&2\necho 'NOTICE TRACK_FAILED system' >&2\n"
      "echo 'NOTICE TRACK_FAILED mic' >&2\nexit 4\n");
  {
    std::lock_guard lock(mu);
    usable_bytes = [](const fs::path&) { return std::optional<std::uint64_t>(0); };
  }
  start();
  const std::string expected_file = fallback_file();
  click_record();
  ASSERT_TRUE(wait_state(RecState::recording));
  const fs::path scratch = scratch_dirs().front();
  flag("full");
  ASSERT_TRUE(eventually([&] {
    advance(1);
    return tray->rec_state() == RecState::idle && banner(rules::TITLE_STOPPED_UNEXPECTEDLY);
  }));
  join_workers();
  EXPECT_EQ(banner(rules::TITLE_STOPPED_UNEXPECTEDLY)->text, recorder::DISK_FULL_MESSAGE);
  for (int poll = 0; poll < 3; ++poll) {
    advance(10);
    join_workers();
  }
  EXPECT_TRUE(shell.alerts.empty()) << "nothing to offer while the disk is full";
  EXPECT_EQ(saved_files(), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(scratch / "system.m4a"));

  {
    std::lock_guard lock(mu);
    usable_bytes = nullptr;
  }
  advance(10);
  ASSERT_TRUE(wait_banner(rules::TITLE_SAVED));
  join_workers();
  EXPECT_EQ(saved_files(), std::vector<std::string>{expected_file});
  EXPECT_FALSE(fs::exists(scratch));
  EXPECT_TRUE(shell.alerts.empty());
}

TEST_F(RecordingScenario, RecordingsWithoutATrackSayWhyAndLeaveNoFolder) {
  struct Case {
    const char* name;
    double seconds;
    std::string on_stop;  // stderr line at the stop
    std::string title;
    std::string text;
    std::string kind;
  };
  const auto& texts = texts::platform_texts();
  const Case cases[] = {
      {"two seconds", 2, "", "Pelloran", "That recording was too short \u2014 nothing saved.", ""},
      {"a silent ten minutes", 600, "", "Pelloran \u2014 nothing was recorded",
       std::string("Pelloran ran for 10:00. ") + texts.no_audio_message, notify::KIND_ERROR},
      {"refused after READY", 60, "PERMISSION_DENIED mic",
       "Pelloran \u2014 recording didn't finish", recorder::permission_message(),
       notify::KIND_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    helper(recording_helper({}, c.on_stop));
    start();
    click_record();
    ASSERT_TRUE(wait_state(RecState::recording));
    advance(c.seconds);
    click_record();
    ASSERT_TRUE(wait_banner(c.title));
    join_workers();
    const auto b = banner(c.title);
    EXPECT_EQ(b->text, c.text);
    EXPECT_EQ(b->kind, c.kind);
    EXPECT_EQ(scratch_dirs(), std::vector<fs::path>{});
    EXPECT_EQ(saved_files(), std::vector<std::string>{});
    const bool refused = !c.on_stop.empty();
    EXPECT_EQ(shell.find("Set up")->children()[1]->title(),
              refused ? texts.permission_row_denied : "2. Recording Permissions")
        << "a start that reached READY proves the permission until a denial says otherwise";
    tray.reset();
    std::lock_guard lock(mu);
    banners_.clear();
  }
}

TEST_F(RecordingScenario, ARefusedStartWalksThroughTheSoundSettingsWithoutABanner) {
  helper("echo 'PERMISSION_DENIED mic' >&2\nexit 3\n");
  // A sound-settings program on PATH.
  const fs::path bin = env.root() / "path";
  fs::permissions(env.write_file(bin / "pavucontrol", "#!/bin/sh\n"), fs::perms::owner_all);
  env.set("PATH", bin.string() + ":/usr/bin:/bin");
  start();
  shell.alert_answers = {0};
  click_record();
  ASSERT_TRUE(eventually([&] { return !shell.alerts.empty(); }));
  join_workers();
  EXPECT_EQ(tray->rec_state(), RecState::idle);
  EXPECT_TRUE(banners().empty()) << "a modal walkthrough, never a banner";
  const auto& texts = texts::platform_texts();
  const AlertSpec& a = shell.alerts.front();
  EXPECT_EQ(a.title, rules::WALKTHROUGH_TITLE);
  EXPECT_EQ(a.message, texts::join_lines(texts.permission_walkthrough_lines));
  EXPECT_EQ(a.buttons, (std::vector<std::string>{"Open Sound Settings", "Later"}));
  EXPECT_EQ(pelloran::testing::mac_words_in(a.message), std::vector<std::string>{});
  EXPECT_GE(shell.activations, 1) << "the alert must not open behind the meeting";
  ASSERT_EQ(runner.spawned.size(), 1u);
  EXPECT_EQ(runner.spawned[0].argv, std::vector<std::string>{(bin / "pavucontrol").string()});
  EXPECT_TRUE(runner.spawned[0].new_session);
  EXPECT_EQ(shell.find("Set up")->children()[1]->title(), texts.permission_row_denied);
  EXPECT_EQ(scratch_dirs(), std::vector<fs::path>{});

  // The checklist row runs the same walkthrough; with no settings program there is only OK.
  env.set("PATH", "/nonexistent");
  shell.find("Set up")->children()[1]->trigger();
  EXPECT_EQ(shell.alerts.back().buttons, std::vector<std::string>{});
  EXPECT_EQ(runner.spawned.size(), 1u);
}

TEST_F(RecordingScenario, OtherStartFailuresSayWhatHappenedAndReturnToIdle) {
  struct Case {
    const char* name;
    std::optional<std::string> body;  // nullopt: a helper file that cannot be launched
    std::string text_start;
  };
  const Case cases[] = {
      {"the helper gives up", "echo 'pelloran-rec: no sound server' >&2\nexit 1\n",
       "pelloran-rec: no sound server"},
      {"no space", "exit 6\n", recorder::NO_SPACE_MESSAGE},
      {"cannot be launched", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.body) {
      helper(*c.body);
    } else {
      helper("");
      fs::permissions(env.root() / "bin" / "pelloran-rec", fs::perms::owner_read);
    }
    start();
    click_record();
    ASSERT_TRUE(wait_banner(rules::TITLE_DIDNT_START));
    join_workers();
    ASSERT_TRUE(wait_state(RecState::idle));
    const auto b = banner(rules::TITLE_DIDNT_START);
    EXPECT_EQ(b->kind, notify::KIND_ERROR);
    EXPECT_EQ(b->text.rfind(c.text_start, 0), 0u) << b->text;
    EXPECT_FALSE(b->text.empty());
    EXPECT_EQ(tray->recording().snapshot().job, nullptr);
    EXPECT_EQ(record_title(), "\u25cf Start Meeting Recording");
    EXPECT_TRUE(record_enabled());
    tray.reset();
    std::lock_guard lock(mu);
    banners_.clear();
  }
}

TEST_F(RecordingScenario, ASideThatBreaksIsToldAtOnceTheOtherGoesOnAndADeadCaptureIsOfferedBack) {
  helper(
      "cp \"$tones/system.m4a\" \"$d/system.m4a\"\ncp \"$tones/mic.m4a\" \"$d/mic.m4a\"\n"
      "echo READY\n"
      "while [ ! -e \"$flags/die\" ]; do sleep 0.02; done\n"
      "echo 'NOTICE TRACK_FAILED mic' >&2\n"
      "while [ ! -e \"$flags/gone\" ]; do sleep 0.02; done\n"
      "echo 'NOTICE SOUND_SERVER_LOST' >&2\necho 'NOTICE SYSTEM_CAPTURE_LOST' >&2\nexit 4\n");
  start();
  click_record();
  ASSERT_TRUE(wait_state(RecState::recording));
  advance(125);
  flag("die");
  // At the moment of failure, not at the end of the meeting; the other side goes on.
  ASSERT_TRUE(wait_banner("Pelloran \u2014 your microphone stopped recording"));
  const auto loud = banner("Pelloran \u2014 your microphone stopped recording");
  EXPECT_EQ(loud->text, "Your microphone stopped at 2:05 \u2014 " +
                            std::string(texts::linux_texts().mic_lost_goes_on));
  EXPECT_EQ(loud->kind, notify::KIND_RECORDING) << "its button stops the recording";
  advance(3);
  EXPECT_EQ(tray->rec_state(), RecState::recording);

  // Then the helper ends for good: the next tick ends the recording; the menu never counts over
  // a dead capture.
  const fs::path scratch = scratch_dirs().front();
  flag("gone");
  ASSERT_TRUE(eventually([&] {
    advance(1);
    return tray->rec_state() != RecState::recording;
  })) << status_title();
  ASSERT_TRUE(wait_banner(rules::TITLE_STOPPED_UNEXPECTEDLY));
  join_workers();
  EXPECT_EQ(banner(rules::TITLE_STOPPED_UNEXPECTEDLY)->text,
            std::string(recorder::CAPTURE_LOST_MESSAGE) + rules::SALVAGE_HINT);
  EXPECT_TRUE(fs::exists(scratch / "mic.m4a")) << "nothing is deleted";
  EXPECT_EQ(saved_files(), std::vector<std::string>{});

  // Offered at the next poll, not a launch that may come after the folder's purge.
  shell.alert_answers = {0};
  advance(3);
  ASSERT_EQ(shell.alerts.size(), 1u);
  EXPECT_EQ(shell.alerts[0].title, "Recover your last recording?");
  EXPECT_EQ(shell.alerts[0].buttons,
            (std::vector<std::string>{"Save Recording", "Not Now", "Delete"}));
  ASSERT_TRUE(eventually([&] { return saved_files().size() == 1; }));
  join_workers();
  EXPECT_EQ(saved_files().front().rfind("Recovered-", 0), 0u);
  EXPECT_FALSE(fs::exists(scratch));
  advance(3);
  EXPECT_EQ(shell.alerts.size(), 1u) << "offered once";
}

// A side that is silent when it should not be is told once, with the sound settings' button,
// while the recording goes on; a helper saying it twice makes no second banner.
TEST_F(RecordingScenario, ASilentSideIsToldOnceWithTheSoundSettingsButton) {
  helper(
      "cp \"$tones/system.m4a\" \"$d/system.m4a\"\ncp \"$tones/mic.m4a\" \"$d/mic.m4a\"\n"
      "echo READY\n"
      "while [ ! -e \"$flags/quiet\" ]; do sleep 0.02; done\n"
      "echo 'NOTICE SYSTEM_SILENT' >&2\necho 'NOTICE SYSTEM_SILENT' >&2\n"
      "echo 'NOTICE MIC_SILENT' >&2\n"
      "sleep 600 >/dev/null 2>&1 </dev/null & s=$!\n"
      "trap 'kill $s 2>/dev/null; echo DONE; exit 0' INT\nwait $s\n");
  start();
  click_record();
  ASSERT_TRUE(wait_state(RecState::recording));
  flag("quiet");
  ASSERT_TRUE(wait_banner("Pelloran \u2014 your microphone is silent"));
  const auto meeting = banner("Pelloran \u2014 the meeting is silent");
  ASSERT_TRUE(meeting);
  EXPECT_EQ(meeting->text,
            "Pelloran hears you but not the meeting \u2014 is its sound going to another device?");
  EXPECT_EQ(meeting->kind, notify::KIND_SOUND);
  EXPECT_EQ(banner("Pelloran \u2014 your microphone is silent")->kind, notify::KIND_SOUND);
  std::size_t told = 0;
  for (const auto& b : banners()) told += b.title == meeting->title ? 1 : 0;
  EXPECT_EQ(told, 1u);
  advance(3);
  EXPECT_EQ(tray->rec_state(), RecState::recording) << "nothing stops";
  click_record();
  ASSERT_TRUE(wait_banner(rules::TITLE_SAVED));
}

// A microphone unplugged at 2:05 and back at 3:05: the recording goes on, and the saved banner
// says which stretch holds the meeting's side alone.
TEST_F(RecordingScenario, TheSavedBannerNamesTheStretchThatHoldsOneSideOnly) {
  helper(
      "cp \"$tones/system.m4a\" \"$d/system.m4a\"\ncp \"$tones/mic.m4a\" \"$d/mic.m4a\"\n"
      "echo READY\n"
      "while [ ! -e \"$flags/die\" ]; do sleep 0.02; done\n"
      "echo 'NOTICE TRACK_FAILED mic' >&2\n"
      "while [ ! -e \"$flags/back\" ]; do sleep 0.02; done\n"
      "echo 'NOTICE TRACK_BACK mic' >&2\necho ok > \"$flags/told\"\n"
      "sleep 600 >/dev/null 2>&1 </dev/null & s=$!\n"
      "trap 'kill $s 2>/dev/null; echo DONE; exit 0' INT\nwait $s\n");
  start();
  click_record();
  ASSERT_TRUE(wait_state(RecState::recording));
  advance(125);
  flag("die");
  ASSERT_TRUE(wait_banner("Pelloran \u2014 your microphone stopped recording"));
  advance(60);
  flag("back");
  // The clock stays at 3:05 from here, so the stretch ends there whether the tray reads the
  // helper's line before the Stop or while it stops.
  ASSERT_TRUE(eventually([&] { return fs::exists(flags() / "told"); }));
  EXPECT_EQ(tray->rec_state(), RecState::recording);
  click_record();
  ASSERT_TRUE(wait_banner(rules::TITLE_SAVED));
  const std::string text = banner(rules::TITLE_SAVED)->text;
  EXPECT_NE(text.find("Your microphone is missing from 2:05 to 3:05."), std::string::npos) << text;
}

TEST_F(RecordingScenario, OneCapturedSideIsSavedWithTheHelpersOwnExplanation) {
  helper(
      "cp \"$tones/system.m4a\" \"$d/system.m4a\"\n"
      "echo 'NOTICE NO_MICROPHONE' >&2\n" +
      recording_helper({}));
  start();
  click_record();
  ASSERT_TRUE(wait_state(RecState::recording));
  click_record();
  ASSERT_TRUE(wait_banner("Recording saved \u2014 without your voice"));
  join_workers();
  EXPECT_EQ(saved_files().size(), 1u);
  const auto all = banners();
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all[all.size() - 2].title, rules::TITLE_SAVED) << "the warning follows the save";
}

TEST_F(RecordingScenario, StartingSaysWhatItWaitsForOncePerPhase) {
  helper(
      "while [ ! -e \"$flags/go\" ]; do sleep 0.02; done\n"
      "cp \"$tones/system.m4a\" \"$d/system.m4a\"\n"
      "trap 'while [ ! -e \"$flags/finish\" ]; do sleep 0.02; done; echo DONE; exit 0' INT\n"
      "echo READY\n"
      "while :; do sleep 0.05; done\n");
  start();
  click_record();
  EXPECT_EQ(tray->rec_state(), RecState::starting);
  advance(2);
  EXPECT_EQ(record_title(), "\u22ef Starting recording\u2026");
  EXPECT_FALSE(banner("Pelloran"));
  advance(1);
  EXPECT_EQ(record_title(), "\u22ef Waiting for the sound server\u2026");
  EXPECT_EQ(status_title(), "Pelloran: Starting recording\u2026");
  ASSERT_TRUE(banner("Pelloran"));
  EXPECT_EQ(banner("Pelloran")->text, texts::platform_texts().still_starting_hint);
  advance(5);
  click_record();  // ignored while starting
  std::size_t hints = 0;
  for (const auto& b : banners()) hints += b.text == texts::platform_texts().still_starting_hint;
  EXPECT_EQ(hints, 1u);
  EXPECT_EQ(tray->rec_state(), RecState::starting);

  flag("go");
  ASSERT_TRUE(wait_state(RecState::recording));
  click_record();
  EXPECT_EQ(tray->rec_state(), RecState::stopping);
  EXPECT_EQ(record_title(), "\u22ef Saving recording\u2026");
  EXPECT_FALSE(record_enabled());
  click_record();  // ignored while stopping
  EXPECT_EQ(tray->rec_state(), RecState::stopping);
  flag("finish");
  ASSERT_TRUE(wait_banner(rules::TITLE_SAVED));
  join_workers();
  EXPECT_EQ(saved_files().size(), 1u);
}

}  // namespace
}  // namespace pelloran::tray::testing
