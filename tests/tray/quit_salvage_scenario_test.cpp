// Quitting and crash recovery inside the tray: every row of what quitting does in each
// recording state, the waits for background saves, and the start-up sweep with its recovery
// offers, against real sessions, fake helpers and real scratch folders.

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/record/activity_profile.h"
#include "core/record/recording_rules.h"
#include "core/record/recording_session.h"
#include "recording_fixture.h"
#include "texts/texts.h"

namespace pelloran::tray::testing {
namespace {

namespace rules = recording_rules;
using pelloran::testing::slurp;

// Sets the modification time of `path` (not following a link) to `age_s` seconds ago.
void age(const fs::path& path, double age_s) {
  // Reads support::wall_now, not the fixture's fake wall clock, so advance() does not change how
  // old a folder looks here.
  const double t = support::wall_now() - age_s;
  timespec ts[2];
  // The fraction of a second is dropped, so a path can look up to one second older than asked.
  ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(t);
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Adds leftover scratch folders and a checked quit to the recording fixture. quit() calls shutdown
// on the test thread, and the tests look at files and banners straight after it, without polling:
// whatever quitting must wait for has to be finished when it returns.
class QuitSalvageScenario : public RecordingScenario {
 protected:
  // A leftover scratch folder in the test's temporary folder, last touched `age_s` ago.
  fs::path leftover(const std::string& name, const std::vector<std::string>& tracks, double age_s) {
    const fs::path dir = env.tmp() / (std::string(recorder::SCRATCH_PREFIX) + name);
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all);
    for (const auto& t : tracks) {
      fs::copy_file(tone_dir() / t, dir / t);
      age(dir / t, age_s);
    }
    // The folder comes last: copying a track into it sets its own modification time to now, which
    // would undo an earlier ageing.
    age(dir, age_s);
    return dir;
  }
  std::size_t count_banner(const std::string& text) {
    std::size_t n = 0;
    for (const auto& b : banners()) n += b.text == text;
    return n;
  }
  void quit() {
    tray->shutdown();
    // The status is empty until the shell is told to quit, so this also fails if shutdown never
    // gets that far.
    EXPECT_EQ(shell.quit_status, 0);
  }
};

TEST_F(QuitSalvageScenario, QuitWhileIdleIsSilentAndImmediate) {
  start();
  quit();
  EXPECT_TRUE(banners().empty());
  EXPECT_TRUE(tray->quitting());
}

TEST_F(QuitSalvageScenario, QuitWhileRecordingSavesTheRecordingBeforeTheProcessEnds) {
  // The smart name either arrived before the quit (and is used) or not (the fallback is).
  for (bool arrived : {false, true}) {
    SCOPED_TRACE(arrived ? "the smart name arrived" : "the smart name is still coming");
    helper(recording_helper({"system.m4a", "mic.m4a"}));
    // Holds the naming source back when the name is not to arrive. Shared, because the worker that
    // runs the source keeps its own copy.
    auto gate = std::make_shared<Gate>();
    smart = [gate, arrived]() -> std::optional<naming::RecordingName> {
      if (arrived) return naming::RecordingName{"", "Standup", true};
      gate->wait();
      return std::nullopt;
    };
    start();
    click_record();
    ASSERT_TRUE(wait_state(RecState::recording));
    if (arrived) {
      // Without this wait the quit could overtake the naming worker, and the file would get the
      // fallback name in the round that expects \"Standup\".
      ASSERT_TRUE(eventually([&] {
        auto job = tray->recording().snapshot().job;
        return job && job->naming_done.is_set();
      }));
    }
    // Noted now, because a successful save removes the folder and it could not be looked up
    // afterwards.
    const fs::path scratch = scratch_dirs().front();
    quit();
    std::tm local{};
    // Nothing advances the fake clock in this test, so the time now is also the time the recording
    // started, and the file name can be worked out from it.
    const std::time_t t = static_cast<std::time_t>(wall.load());
    ::localtime_r(&t, &local);
    const std::string file =
        arrived ? naming::RecordingName{"", "Standup", true}.filename(local) : fallback_file();
    EXPECT_EQ(count_banner(rules::QUIT_SAVING_MESSAGE), 1u);
    EXPECT_TRUE(fs::exists(env.root() / "Recordings" / file)) << file;
    const auto carried = activity::read_from_media(env.root() / "Recordings" / file);
    ASSERT_TRUE(carried) << "the salvaged recording carries its activity profile";
    // The tones last one second and give about ten values a side; the margin accepts 9 to 11.
    EXPECT_NEAR(static_cast<double>(carried->mic.size()), 10, 1);
    EXPECT_NEAR(static_cast<double>(carried->system.size()), 10, 1);
    EXPECT_FALSE(fs::exists(scratch));
    // The runner and the history are not cleared between the two rounds, so the last entry is the
    // one to compare.
    EXPECT_EQ(runner.argvs().back(),
              (std::vector<std::string>{"/opt/pelloran/bin/pelloran", "--transcribe",
                                        (env.root() / "Recordings" / file).string()}));
    EXPECT_EQ(history.back(), (env.root() / "Recordings" / file).string());
    EXPECT_EQ(tray->rec_state(), RecState::idle);
    // The quit path does not wait for names, and logs no saved line.
    EXPECT_EQ(slurp(naming::naming_log_path()).find("SAVED as"), std::string::npos);
    // Has to come before the join: in the first round the naming worker is still blocked at the
    // gate, and joining it would hang.
    gate->release();
    join_workers();
    tray.reset();
    // Cleared with the banners so that the second round cannot pass on the first round's exit
    // status or count its saving banner twice.
    shell.quit_status.reset();
    std::lock_guard lock(mu);
    banners_.clear();
  }
}

TEST_F(QuitSalvageScenario, QuitEndsAFinalisersNamingGraceAndWaitsForItsSave) {
  helper(recording_helper({"system.m4a", "mic.m4a"}));
  // The name source stays blocked until the checks are done, so the save under the fallback name
  // cannot come from an answer; quitting has to end this minute-long grace.
  timings.naming_grace_s = 60;
  auto gate = std::make_shared<Gate>();
  smart = [gate]() -> std::optional<naming::RecordingName> {
    gate->wait();
    return std::nullopt;
  };
  start();
  click_record();
  ASSERT_TRUE(wait_state(RecState::recording));
  click_record();
  ASSERT_TRUE(wait_state(RecState::idle));
  // The state is idle again as soon as the stop is done, so the status line is what shows that a
  // background save is still pending when the quit comes.
  ASSERT_TRUE(eventually([&] { return status_title() == "Pelloran: Saving recording\u2026"; }));
  quit();
  EXPECT_EQ(count_banner(rules::QUIT_SAVING_MESSAGE), 1u);
  EXPECT_EQ(saved_files(), std::vector<std::string>{fallback_file()});
  // Zero straight after quit() means the finaliser had ended before shutdown returned.
  EXPECT_EQ(tray->recording().snapshot().finalizing, 0u);
  // Lets the naming worker finish; the fixture's destructor joins it and would otherwise wait
  // forever.
  gate->release();
}

TEST_F(QuitSalvageScenario, QuitWhileStoppingLeavesTheSaveToItsFinaliserAndWaits) {
  // The trap takes 0.3 s before it says DONE, so the quit lands while the stop is still under way.
  // The short sleeps in the loop matter because a shell runs a trap only after its foreground
  // command ends.
  helper(
      "cp \"$tones/system.m4a\" \"$d/system.m4a\"\n"
      "trap 'sleep 0.3; echo DONE; exit 0' INT\n"
      "echo READY\n"
      "while :; do sleep 0.05; done\n");
  start();
  click_record();
  ASSERT_TRUE(wait_state(RecState::recording));
  click_record();
  // No wait after the click, on purpose: the quit must meet the recording while it is stopping.
  quit();
  EXPECT_EQ(count_banner(rules::QUIT_SAVING_MESSAGE), 1u);
  // One file exactly: the quit and the finaliser must not both save the same recording.
  EXPECT_EQ(saved_files(), std::vector<std::string>{fallback_file()});
}

TEST_F(QuitSalvageScenario, QuitWhileStartingStopsTheHelperAndSavesNothing) {
  // The trap is set before the trap-set file appears, so an interrupt sent once the test has seen
  // that file cannot kill the script before it can write got-int. READY is not printed until the
  // go file exists, which keeps the recording in its starting state.
  helper(
      "trap 'touch \"$flags/got-int\"; exit 0' INT\n"
      "touch \"$flags/trap-set\"\n"
      "while [ ! -e \"$flags/go\" ]; do sleep 0.02; done\n" +
      recording_helper({"system.m4a"}));
  start();
  click_record();
  ASSERT_TRUE(eventually([&] { return fs::exists(flags() / "trap-set"); }));
  quit();
  EXPECT_TRUE(fs::exists(flags() / "got-int"));
  EXPECT_TRUE(banners().empty()) << "nothing was saving, so nothing to say";
  EXPECT_EQ(tray->rec_state(), RecState::idle);
  // The start fails on a worker, perhaps after shutdown has returned; joining it first lets the
  // second banner check catch a late message.
  join_workers();
  EXPECT_TRUE(banners().empty()) << "a start that quitting ended fails quietly";
  EXPECT_EQ(saved_files(), std::vector<std::string>{});
  EXPECT_TRUE(shell.alerts.empty());
}

TEST_F(QuitSalvageScenario, ASecondQuitOrSigtermDuringTheSalvageIsIgnored) {
  helper(recording_helper({"system.m4a", "mic.m4a"}));
  start();
  click_record();
  ASSERT_TRUE(wait_state(RecState::recording));
  quit();
  // Called directly, after the first shutdown has returned; a repeated salvage would raise the
  // banner count to two.
  tray->shutdown();
  EXPECT_EQ(count_banner(rules::QUIT_SAVING_MESSAGE), 1u);
  EXPECT_EQ(saved_files().size(), 1u);
  // Renders asked for after quitting began change nothing.
  const std::size_t writes = shell.writes.size();
  tray->request_render();
  // Runs whatever the request may have queued; without it a late render would go unnoticed.
  drain();
  EXPECT_EQ(shell.writes.size(), writes);
}

TEST_F(QuitSalvageScenario, AFailedSalvageKeepsTheTracksAndSaysSo) {
  helper(recording_helper({"system.m4a", "mic.m4a"}));
  // Exits with a failure whatever its arguments, so the merge fails although both tracks are good.
  ffmpeg = "/bin/false";
  start();
  click_record();
  ASSERT_TRUE(wait_state(RecState::recording));
  const fs::path scratch = scratch_dirs().front();
  quit();
  auto b = banner(rules::TITLE_FAILED);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->text, std::string(recorder::MERGE_FAILED_MESSAGE) + rules::QUIT_SALVAGE_HINT);
  // An empty kind: the tracks are kept, and this banner is not posted as an error.
  EXPECT_EQ(b->kind, "");
  EXPECT_TRUE(fs::exists(scratch / "system.m4a"));
  EXPECT_TRUE(fs::exists(scratch / "mic.m4a"));
  EXPECT_EQ(saved_files(), std::vector<std::string>{});
}

// A full disk at quit: whether the salvage meets it or a recording already waits for room, the
// banner says what will happen (the next start offers it), not that this session will save it.
class FullDiskQuit : public QuitSalvageScenario {
 protected:
  void run(bool stopped_first) {
    helper(recording_helper({"system.m4a", "mic.m4a"}));
    {
      // The mixdown callback reads this function under the same lock, possibly from a worker
      // thread.
      std::lock_guard lock(mu);
      // A known zero, unlike an unset function, which the mixdown takes as unknown and goes ahead.
      usable_bytes = [](const fs::path&) { return std::optional<std::uint64_t>(0); };
    }
    start();
    click_record();
    ASSERT_TRUE(wait_state(RecState::recording));
    const fs::path scratch = scratch_dirs().front();
    if (stopped_first) {
      click_record();
      ASSERT_TRUE(wait_banner(rules::TITLE_FAILED));
      // The stop's own save must be over before the quit, so that the recording is already waiting
      // for room and not still being finalised.
      join_workers();
      EXPECT_EQ(banner(rules::TITLE_FAILED)->text, recorder::DISK_FULL_MESSAGE);
    }
    quit();
    ASSERT_TRUE(banner(rules::TITLE_FAILED));
    // banner() returns the latest with this title, so after a stop this must be the quit's newer
    // text, not the disk-full text checked above.
    EXPECT_EQ(banner(rules::TITLE_FAILED)->text, rules::QUIT_DISK_FULL_MESSAGE);
    EXPECT_TRUE(fs::exists(scratch / "system.m4a"));
    EXPECT_EQ(saved_files(), std::vector<std::string>{});
  }
};

TEST_F(FullDiskQuit, WhileRecordingKeepsTheTracksForTheNextStartAndSaysSo) {
  run(false);
}
TEST_F(FullDiskQuit, AfterAStopKeptForRoomKeepsTheTracksForTheNextStartAndSaysSo) {
  run(true);
}

TEST_F(QuitSalvageScenario, TheSweepDeletesJunkAndOffersLeftoversNewestFirst) {
  // One folder for each verdict: an hour old without tracks is junk, eight days old is deleted
  // even with both tracks, one and two hours old with tracks are offered, and an empty one touched
  // just now is left alone.
  const fs::path empty_old = leftover("empty", {}, 3600);
  const fs::path ancient = leftover("ancient", {"system.m4a", "mic.m4a"}, 8 * 86400);
  const fs::path older = leftover("older", {"mic.m4a"}, 7200);
  const fs::path newer = leftover("newer", {"system.m4a", "mic.m4a"}, 3600);
  const fs::path fresh = leftover("fresh", {}, 0);
  // Someone else's link in the shared temporary folder is neither followed nor deleted.
  const fs::path outside = env.root() / "outside";
  fs::create_directories(outside);
  env.write_file(outside / "keep.txt", "x");
  fs::create_symlink(outside, env.tmp() / (std::string(recorder::SCRATCH_PREFIX) + "link"));
  // Aged after the file is written, since writing updates the folder's time. It looks an hour old
  // and holds no tracks, so a sweep that followed the link would take it for junk.
  age(outside, 3600);

  const auto prompt_for = [](const fs::path& dir) {
    auto info = recorder::recovery_info(dir);
    return rules::recovery_prompt(info.start, info.minutes).message;
  };
  // Worked out before the tray starts, because the folders it is read from are gone by the time
  // the last prompt is compared.
  const std::string newer_prompt = prompt_for(newer);
  const std::string recovered = recorder::recovered_name(recorder::recovery_info(older).start);

  // Has to be set before start(), which copies the roots into the tray's deps.
  roots = std::vector<fs::path>{env.tmp()};
  start();
  // The sweep runs on a worker; once joined, its deletions can be checked.
  join_workers();
  EXPECT_FALSE(fs::exists(empty_old));
  EXPECT_FALSE(fs::exists(ancient));
  EXPECT_TRUE(fs::exists(fresh)) << "may belong to a live recording";
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  EXPECT_TRUE(fs::is_symlink(env.tmp() / (std::string(recorder::SCRATCH_PREFIX) + "link")));
  EXPECT_TRUE(shell.alerts.empty()) << "offers wait for a poll";

  advance(3);  // "Not Now" (the cancel answer) on the first: the second is not shown
  ASSERT_EQ(shell.alerts.size(), 1u);
  EXPECT_EQ(shell.alerts[0].title, "Recover your last recording?");
  EXPECT_EQ(shell.alerts[0].message, newer_prompt);
  advance(6);
  EXPECT_EQ(shell.alerts.size(), 1u) << "once per launch";
  EXPECT_TRUE(fs::exists(newer));
  EXPECT_TRUE(fs::exists(older));

  // The next launch offers both again: Delete the newer, save the older.
  tray.reset();
  // One answer for each prompt in turn: 2 deletes the newer leftover, 0 saves the older one. The
  // old tray is dropped first because start() builds the new one before it replaces the pointer.
  shell.alert_answers = {2, 0};
  start();
  join_workers();
  advance(3);
  // One alert from the first launch and two from this one.
  ASSERT_EQ(shell.alerts.size(), 3u);
  EXPECT_EQ(shell.alerts[1].message, newer_prompt);
  ASSERT_TRUE(eventually([&] { return saved_files().size() == 1; }));
  // The file can appear before the worker has removed the scratch folder and posted its banners,
  // so the checks below wait for its end.
  join_workers();
  EXPECT_FALSE(fs::exists(newer));
  EXPECT_FALSE(fs::exists(older));
  EXPECT_EQ(saved_files(), std::vector<std::string>{recovered});
  // Measured from the one track the crash left: the meeting's side was never captured.
  const auto carried = activity::read_from_media(env.root() / "Recordings" / recovered);
  ASSERT_TRUE(carried) << "the recovered recording carries its activity profile";
  EXPECT_NEAR(static_cast<double>(carried->mic.size()), 10, 1);
  EXPECT_TRUE(carried->system.empty());
  auto saved = banner(rules::TITLE_SAVED);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->text, recovered + " \u2014 transcribing now\u2026");
  auto warning = banner("Recording saved \u2014 but one side is missing");
  ASSERT_TRUE(warning) << "only the microphone was left";
  EXPECT_EQ(runner.argvs().back(),
            (std::vector<std::string>{"/opt/pelloran/bin/pelloran", "--transcribe",
                                      (env.root() / "Recordings" / recovered).string()}));
  EXPECT_TRUE(history.empty()) << "a recovery enters the history through its transcription";
}

TEST_F(QuitSalvageScenario, ALeftoverTooRecentAtStartUpIsOfferedOnceItIsOldEnough) {
  // A crash a moment before this launch: the folder is too recent to judge at start-up, and
  // a week later it would be past the purge age. It is judged in this session instead.
  const fs::path crashed = leftover("crashed", {"system.m4a", "mic.m4a"}, 30);
  const fs::path empty = leftover("empty", {}, 10);
  roots = std::vector<fs::path>{env.tmp()};
  std::vector<double> slept;
  // The fixture's sleep does not really wait: this callback stands in for the passing time by
  // moving the folders back by the length asked for. It runs on the sweep's worker, so `slept` is
  // read only after the join.
  on_sleep = [&](double s) {
    slept.push_back(s);
    // Time passes for the folders while the sweep waits.
    age(crashed, 30 + s);
    age(crashed / "system.m4a", 30 + s);
    age(crashed / "mic.m4a", 30 + s);
    age(empty, 10 + s);
  };
  start();
  join_workers();
  ASSERT_EQ(slept.size(), 1u);
  // The crashed folder starts at 30 s, so this is what it still lacks. The empty one starts at 10
  // s and needs 20 s more than that.
  EXPECT_GE(slept[0], recorder::SALVAGE_MIN_AGE_S - 30);
  EXPECT_FALSE(fs::exists(empty)) << "an empty leftover is junk once it is old enough";
  ASSERT_TRUE(fs::exists(crashed));

  shell.alert_answers = {1};  // Not Now: nothing is deleted
  advance(3);
  ASSERT_EQ(shell.alerts.size(), 1u);
  EXPECT_EQ(shell.alerts[0].title, "Recover your last recording?");
  EXPECT_TRUE(fs::exists(crashed));
}

TEST_F(QuitSalvageScenario, AFolderThatAppearsAfterStartUpIsNotJudgedByTheLaterLook) {
  const fs::path crashed = leftover("crashed", {"mic.m4a"}, 30);
  roots = std::vector<fs::path>{env.tmp()};
  fs::path later;
  on_sleep = [&](double) {
    // While the sweep waits, an old-looking folder appears (another recording's, say).
    later = leftover("later", {"mic.m4a"}, 3600);
    age(crashed, 200);
    age(crashed / "mic.m4a", 200);
  };
  start();
  join_workers();
  shell.alert_answers = {1};
  advance(3);
  ASSERT_EQ(shell.alerts.size(), 1u);
  // Read after the wait has changed the folder's times, so it describes the folder as it was when
  // offered.
  const auto info = recorder::recovery_info(crashed);
  EXPECT_EQ(shell.alerts[0].message, rules::recovery_prompt(info.start, info.minutes).message);
  EXPECT_TRUE(fs::exists(later));
}

TEST_F(QuitSalvageScenario, ARecoveryWhoseTracksVanishedSaysWhereTheRawAudioIs) {
  const fs::path dir = leftover("gone", {"mic.m4a"}, 3600);
  roots = std::vector<fs::path>{env.tmp()};
  start();
  join_workers();
  // Removed between the sweep, which found a track, and the answer to its offer, so the recovery
  // starts on a folder with nothing left to merge.
  fs::remove(dir / "mic.m4a");
  shell.alert_answers = {0};
  advance(3);
  ASSERT_TRUE(wait_banner(rules::TITLE_RECOVER_FAILED));
  join_workers();
  const std::string text = banner(rules::TITLE_RECOVER_FAILED)->text;
  const std::string no_audio = texts::platform_texts().no_audio_message;
  // rfind with position 0 tests for a prefix: the error comes first, cut to its limit.
  EXPECT_EQ(text.rfind(rules::cut(no_audio, rules::FAILURE_ERROR_CHARS), 0), 0u) << text;
  const std::string tail = " The raw audio is still in " + dir.string() + ".";
  // Compared from the end, because the error before it may be shortened while the folder's path
  // must be whole.
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  EXPECT_TRUE(fs::exists(dir));
}

TEST_F(QuitSalvageScenario, QuitWaitsForARecoveryInFlight) {
  // An ffmpeg that takes its time.
  const fs::path slow = env.write_file(env.root() / "slow-ffmpeg",
                                       "#!/bin/sh\nsleep 0.5\nexec /usr/bin/ffmpeg \"$@\"\n");
  fs::permissions(slow, fs::perms::owner_all);
  // Half a second of delay, then the real ffmpeg with the same arguments: the recovery succeeds,
  // but is still running when the quit comes.
  ffmpeg = slow.string();
  leftover("slow", {"system.m4a", "mic.m4a"}, 3600);
  roots = std::vector<fs::path>{env.tmp()};
  start();
  join_workers();
  shell.alert_answers = {0};
  advance(3);
  ASSERT_EQ(shell.alerts.size(), 1u);
  // No join before this, unlike the other recoveries: shutdown itself has to wait for the worker.
  quit();
  EXPECT_EQ(count_banner(rules::QUIT_SAVING_MESSAGE), 1u);
  EXPECT_EQ(saved_files().size(), 1u) << "the exit does not cut a recovery short";
}

}  // namespace
}  // namespace pelloran::tray::testing
