// Getting started on the in-memory shell, with real workers and a fake capture helper: the
// welcome on a fresh start, the checklist that ticks itself and leaves for good, the folder
// chooser, and Launch at Login (a fake login item, and the real autostart entry).

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "child.h"
#include "core/config.h"
#include "core/menu/menu_text.h"
#include "core/transcribe/job_status.h"
#include "fake_desktop.h"
#include "platform/linux/xdg_autostart.h"
#include "recording_fixture.h"
#include "tray/setup_items.h"

namespace pelloran::tray::testing {
namespace {

using support::json;

constexpr const char* WELCOME_TITLE = "Welcome to Pelloran";
// The second row carries this title while no recording has started yet; once one has, the row
// reads "2. Recording Permissions" and is ticked.
constexpr const char* CHECKED_LATER =
    "2. Recording Permissions \u2014 checked on the first recording";

// A login item the test scripts. Each request is logged in `asked` before anything can fail; then
// `cannot_start` throws, which wins over `outcome`, and a set `outcome` is returned without
// touching `enabled`. Only with neither set does the state change, so after a scripted failure
// `is_enabled` still gives the old answer.
struct FakeLoginItem : platform::LoginItem {
  bool enabled = false;
  std::optional<platform::LoginItemOutcome> outcome;  // unset: ok, and the state follows
  bool cannot_start = false;
  std::vector<bool> asked;
  bool is_enabled() noexcept override { return enabled; }
  platform::LoginItemOutcome set_enabled(bool enable) override {
    asked.push_back(enable);
    if (cannot_start) throw platform::LoginItemError("cannot start osascript: No such file");
    if (outcome) return *outcome;
    enabled = enable;
    return {true, ""};
  }
};

using pelloran::testing::FakeDesktop;

// Runs the tray with a key and a job list held in memory. The callbacks given to the tray capture
// this fixture and read both under `key_mu`, so a test can change the answers with `set_key` and
// `set_jobs` while workers are running. `desktop` and `login` are handed over when the tray is
// built.
class SetupScenario : public RecordingScenario {
 protected:
  // Builds a tray from whatever the fixture holds now. `login` must therefore be set before the
  // call; to swap it later, a test drops the tray and calls this again. The settings, the shell
  // and the desktop carry over from one tray to the next.
  void start_setup() {
    TrayDeps d = deps();
    // The path is ignored, so the key is whatever the test set or the key window last saved.
    d.load_api_key = [this](const fs::path&) {
      std::lock_guard lock(key_mu);
      return key;
    };
    // Saving always succeeds and writes the same field the load callback reads, which is how a key
    // typed in the window is found by a later probe.
    d.save_api_key = [this](const std::string& k) {
      std::lock_guard lock(key_mu);
      key = k;
      return true;
    };
    d.read_jobs = [this](double) {
      std::lock_guard lock(key_mu);
      return jobs;
    };
    // The folder is looked up in the settings at each call, so a folder chosen while the tray runs
    // applies to the next recording without a restart.
    d.recordings_dir = [] { return config::recording_dir(); };
    d.desktop = desktop;
    d.login_item = login;
    tray = std::make_unique<PelloranTray>(shell, d);
    drain();
  }
  // An empty optional means that no key is stored.
  void set_key(std::optional<std::string> k) {
    std::lock_guard lock(key_mu);
    key = std::move(k);
  }
  void set_jobs(std::vector<job_status::TranscribeJob> j) {
    std::lock_guard lock(key_mu);
    jobs = std::move(j);
  }
  // One poll, after the workers started so far have handed their answers over.
  void poll() {
    // The clock moves exactly one interval between two joins: the first lets earlier answers in
    // before the tick, the second waits for the workers this tick started. What those workers
    // found may not show until the next tick, so tests that depend on a fresh probe call this
    // twice.
    join_workers();
    advance(POLL_INTERVAL_S);
    join_workers();
  }
  // Found by position because its title changes with the count ("0 of 3 done", "1 of 3 done"). An
  // item added above it in the root menu shifts the index.
  MenuItemPtr checklist() const { return shell.root->children()[4]; }
  // Each row as its title and check mark, in menu order, so `rows()[2]` is the third step.
  std::vector<std::pair<std::string, bool>> rows() const {
    std::vector<std::pair<std::string, bool>> out;
    for (const auto& r : checklist()->children()) out.emplace_back(r->title(), r->checked());
    return out;
  }
  std::vector<std::string> alert_titles() const {
    std::vector<std::string> out;
    for (const auto& a : shell.alerts) out.push_back(a.title);
    return out;
  }
  std::vector<std::string> banner_titles() {
    std::vector<std::string> out;
    for (const auto& b : banners()) out.push_back(b.title);
    return out;
  }
  // Matches only the start of the title, because a row may carry a suffix: "Launch at Login" also
  // finds "Launch at Login (install app first)". Gives null when no row matches.
  MenuItemPtr settings_row(const std::string& prefix) const {
    for (const auto& r : shell.find("Settings")->children()) {
      if (r->title().rfind(prefix, 0) == 0) return r;
    }
    return nullptr;
  }

  std::mutex key_mu;
  std::optional<std::string> key;
  std::vector<job_status::TranscribeJob> jobs;
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  // Null unless a test sets it, which the tray treats as having no installed program to launch.
  std::shared_ptr<platform::LoginItem> login;
};

// A job whose state and phase both say done, which is what ticks the checklist's third step.
job_status::TranscribeJob done_job() {
  job_status::TranscribeJob j;
  j.id = "77-first";
  j.file = "first.m4a";
  j.state = job_status::STATE_DONE;
  j.phase = job_status::PHASE_DONE;
  j.started_at = j.phase_at = j.updated_at = 1'800'000'000;
  return j;
}

// Walks one user through the whole first run, each part building on the one before: the title goes
// from 0 to 1 of 3 with the key and to 2 with a recording. The finished transcript then hides the
// checklist, so no title with 3 of 3 is ever expected.
TEST_F(SetupScenario, AFreshStartWelcomesThenTheChecklistCountsKeyAndRecordingAndLeavesForGood) {
  helper(recording_helper({"system.m4a", "mic.m4a"}));
  start_setup();
  // Nothing is said or asked on the launch path: the first run waits for the first probe.
  EXPECT_TRUE(shell.alerts.empty());
  EXPECT_TRUE(banners().empty());
  EXPECT_FALSE(checklist()->hidden());
  EXPECT_EQ(checklist()->title(), "Set up Pelloran \u2014 0 of 3 done");

  // The first poll after the probe (no key) greets the user; "Set Up Now" asks for the key,
  // then offers the file-manager shortcut, whose "Install" is the Settings item's install.
  shell.alert_answers = {0, 0};
  // The first number is the button pressed, 0 for the one that saves, and the second is the typed
  // text. Answers must be in place before `poll`, since the windows open during it.
  shell.text_answers = {{0, "  sk-first  "}};
  poll();
  ASSERT_FALSE(shell.alerts.empty());
  EXPECT_EQ(shell.alerts[0].title, WELCOME_TITLE);
  const AlertSpec& welcome = shell.alerts[0];
  EXPECT_EQ(welcome.buttons, (std::vector<std::string>{"Set Up Now", "Later", "Get a Free Key"}));
  EXPECT_EQ(welcome.message,
            "Record meetings from the tray, or transcribe any audio or video file \u2014 the "
            "transcript appears right next to the file.\n\nTwo quick steps:\n  1. Connect your "
            "AssemblyAI key (free credits for new accounts)\n  2. Install the file manager "
            "right-click shortcut\n\nPrivacy: Pelloran uploads only extracted audio to AssemblyAI "
            "\u2014 never video, never your screen. Recording asks for permissions the first "
            "time you use it.");
  const auto running = banner("Pelloran is running");
  ASSERT_TRUE(running);
  EXPECT_EQ(running->text,
            "Find the ring icon in your tray \u2014 two quick steps and your first transcript "
            "is ready.");
  // The key is saved after the window closes, so the banner has to be waited for; the shortcut
  // offer is waited for in the same way below.
  ASSERT_TRUE(eventually([&] { return banner("Pelloran").has_value(); })) << "key saved";
  EXPECT_EQ(shell.text_inputs.size(), 1u);
  ASSERT_TRUE(eventually([&] { return shell.alerts.size() == 2; }));
  EXPECT_EQ(alert_titles(),
            (std::vector<std::string>{WELCOME_TITLE, "Install the file manager shortcut?"}));
  // The installer's own banner says the click reached it (it turns down this test's checkout,
  // a temporary folder, by its own rule).
  ASSERT_TRUE(eventually([&] {
    return banner("File manager action installed") || banner("Quick Action not installed");
  })) << ::testing::PrintToString(banner_titles());

  // The next poll sees the key: one of three, and the rows say what is left.
  poll();
  poll();
  EXPECT_EQ(checklist()->title(), "Set up Pelloran \u2014 1 of 3 done");
  EXPECT_EQ(rows(), (std::vector<std::pair<std::string, bool>>{
                        {"1. AssemblyAI Key\u2026", true},
                        {CHECKED_LATER, false},
                        {"3. Try It \u2014 Transcribe a File\u2026", false}}));

  // The recordings folder: chosen in a folder-only panel, saved, and said.
  const fs::path chosen = env.root() / "Meetings";
  fs::create_directories(chosen);
  // One answer for one panel, holding a list with a single path.
  shell.panel_answers = {{chosen.string()}};
  settings_row("Set Recording Folder")->trigger();
  ASSERT_EQ(shell.panels.size(), 1u);
  const OpenPanelSpec& panel = shell.panels[0];
  EXPECT_FALSE(panel.choose_files);
  EXPECT_TRUE(panel.choose_directories);
  EXPECT_FALSE(panel.multiple);
  EXPECT_TRUE(panel.can_create_directories);
  // The panel names the folder in force before the choice, here the default under the test's home.
  EXPECT_EQ(panel.message,
            "Recordings are saved to: " + (env.home() / "Videos" / "Pelloran").string());
  EXPECT_EQ(config::recording_dir(), chosen);
  ASSERT_TRUE(banner("Pelloran"));
  // A banner with this title already appeared when the key was saved, so it is the text, not the
  // presence of a banner, that proves the folder was announced.
  EXPECT_EQ(banner("Pelloran")->text, "Recordings will be saved to " + chosen.string());
  poll();
  EXPECT_EQ(checklist()->title(), "Set up Pelloran \u2014 1 of 3 done")
      << "the folder is a setting, not a step";

  // A recording that starts proves the sound server lets us record: two of three.
  click_record();
  ASSERT_TRUE(wait_state(RecState::recording));
  poll();
  EXPECT_EQ(checklist()->title(), "Set up Pelloran \u2014 2 of 3 done");
  EXPECT_EQ(rows(), (std::vector<std::pair<std::string, bool>>{
                        {"1. AssemblyAI Key\u2026", true},
                        {"2. Recording Permissions", true},
                        {"3. Try It \u2014 Transcribe a File\u2026", false}}));
  // The same menu item stops the recording that the earlier click started.
  click_record();
  ASSERT_TRUE(wait_state(RecState::idle));
  join_workers();
  ASSERT_TRUE(eventually([&] { return !fs::is_empty(chosen); }))
      << "the recording lands in the chosen folder";

  // A finished transcription completes the first run: one banner, and the checklist goes.
  set_jobs({done_job()});
  poll();
  EXPECT_TRUE(checklist()->hidden());
  const auto ready = banner("Pelloran is ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->text,
            "Right-click any audio or video file in your file manager \u2192 Transcribe with "
            "Pelloran. Recordings live under the ring icon.");
  EXPECT_TRUE(config::first_run_done());
  EXPECT_TRUE(config::first_transcript_done());
  // Counts all banners so far, so that any extra one in the next two polls fails the test, not
  // just a second "ready".
  const std::size_t said = banners().size();
  poll();
  poll();
  EXPECT_EQ(banners().size(), said) << "said once";

  // The next launch shows neither checklist nor welcome.
  join_workers();
  // The shell outlives the tray, so its old alerts are cleared before looking for new ones. The
  // finished first run is known to the new tray from the saved settings.
  tray.reset();
  shell.alerts.clear();
  start_setup();
  EXPECT_TRUE(checklist()->hidden());
  poll();
  poll();
  EXPECT_TRUE(shell.alerts.empty());
}

// Here the key is already there at the first probe, which marks the first run done without a word,
// even though no transcript exists. In the fresh start above the key came only after the welcome,
// and the checklist stayed.
TEST_F(SetupScenario, AReturningUserWithAKeyIsNeitherWelcomedNorShownTheChecklist) {
  set_key("sk-old");
  start_setup();
  poll();
  poll();
  EXPECT_TRUE(shell.alerts.empty());
  EXPECT_TRUE(banners().empty());
  EXPECT_TRUE(checklist()->hidden());
  EXPECT_TRUE(config::first_run_done());
}

// Each case gives one answer to the welcome, where `answer` is the index of its button: 0 "Set Up
// Now", 1 "Later", 2 "Get a Free Key". The other fields say which alerts, key windows, opened
// pages and installs must follow. Only "Set Up Now" leads on to the shortcut offer, and it does so
// even when the key window is cancelled.
TEST_F(SetupScenario, TheWelcomesOtherAnswers) {
  struct Case {
    const char* name;
    std::size_t answer;
    bool installer;
    std::vector<std::size_t> later_answers;  // for the offer
    std::vector<std::string> alerts;
    std::size_t key_windows;
    std::vector<std::string> opened;
    int installs;
  } cases[] = {
      {"later", 1, true, {}, {WELCOME_TITLE}, 0, {}, 0},
      {"free key",
       2,
       true,
       {},
       {WELCOME_TITLE},
       1,
       {"https://www.assemblyai.com/dashboard/signup"},
       0},
      {"set up, key cancelled, install",
       0,
       true,
       {0},
       {WELCOME_TITLE, "Install the file manager shortcut?"},
       1,
       {},
       1},
      {"set up, skip the shortcut",
       0,
       true,
       {1},
       {WELCOME_TITLE, "Install the file manager shortcut?"},
       1,
       {},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    join_workers();
    tray.reset();
    // The cases share one settings file, so the flag is put back to false for each new tray.
    config::save(config::FIRST_RUN_DONE_KEY, false);
    shell.alerts.clear();
    shell.text_inputs.clear();
    desktop->clear();
    int installs = 0;
    start_setup();
    // Replaces the real installer with a counter. It has to be set before `poll`, because the
    // offer and its answer come during that call.
    if (c.installer) tray->setup_items().set_shortcut_installer([&installs] { ++installs; });
    shell.alert_answers = {c.answer};
    for (auto a : c.later_answers) shell.alert_answers.push_back(a);
    // Cancelling leaves the key unset in every case, which is why the checklist must still be
    // there at the end.
    shell.text_answers = {{1, ""}};  // "Cancel" in the key window
    poll();
    // For the case with no key window this holds at once; the join after it lets work already
    // started finish before the alerts are compared.
    ASSERT_TRUE(eventually([&] { return shell.text_inputs.size() == c.key_windows; }));
    join_workers();
    EXPECT_EQ(alert_titles(), c.alerts);
    if (c.alerts.size() > 1) {
      EXPECT_EQ(shell.alerts[1].message,
                "Adds \"Transcribe with Pelloran\" to the right-click menu of audio and video "
                "files in your file manager.");
      EXPECT_EQ(shell.alerts[1].buttons, (std::vector<std::string>{"Install", "Skip for Now"}));
    }
    EXPECT_EQ(desktop->opened(), c.opened);
    EXPECT_EQ(installs, c.installs);
    // The welcome comes once; the checklist stays.
    poll();
    EXPECT_EQ(alert_titles(), c.alerts);
    EXPECT_FALSE(checklist()->hidden());
    EXPECT_FALSE(config::first_run_done());
  }
}

// The steps can be done in any order: the transcript alone counts as 1 of 3, but the first run is
// not complete until a key is found too.
TEST_F(SetupScenario, ATranscriptWithoutAKeyWaitsForTheKey) {
  config::save(config::FIRST_RUN_DONE_KEY, false);
  set_jobs({done_job()});
  start_setup();
  shell.alert_answers = {1};  // "Later"
  poll();
  poll();
  EXPECT_EQ(checklist()->title(), "Set up Pelloran \u2014 1 of 3 done");
  EXPECT_EQ(rows()[2],
            (std::pair<std::string, bool>{"3. Try It \u2014 Transcribe a File\u2026", true}));
  EXPECT_FALSE(banner("Pelloran is ready"));

  // The first probe that finds a key completes the first run.
  set_key("sk-late");
  advance(10);  // the next probe is due
  join_workers();
  poll();
  EXPECT_TRUE(checklist()->hidden());
  EXPECT_TRUE(banner("Pelloran is ready"));
  EXPECT_TRUE(config::first_run_done());
}

// Feeds answers straight to `render_setup`, with no probe or worker between. A key with a denied
// permission counts 1 of 3, and with a granted one 2 of 3.
TEST_F(SetupScenario, ADeniedPermissionCountsAsNotDoneButNeverBlocks) {
  start_setup();
  SetupItems& setup = tray->setup_items();
  setup.render_setup({.has_key = true, .first_transcript_done = false, .perm_state = false});
  EXPECT_EQ(checklist()->title(), "Set up Pelloran \u2014 1 of 3 done");
  EXPECT_FALSE(checklist()->children()[1]->checked());
  setup.render_setup({.has_key = true, .first_transcript_done = false, .perm_state = true});
  EXPECT_EQ(checklist()->title(), "Set up Pelloran \u2014 2 of 3 done");
  EXPECT_TRUE(checklist()->children()[1]->checked());
  // Unchanged answers write nothing.
  shell.writes.clear();
  setup.render_setup({.has_key = true, .first_transcript_done = false, .perm_state = true});
  EXPECT_TRUE(shell.writes.empty());
  // Key and transcript are enough to finish: the permission is false here, yet the checklist goes
  // and the first run is done.
  setup.render_setup({.has_key = true, .first_transcript_done = true, .perm_state = false});
  EXPECT_TRUE(checklist()->hidden());
  EXPECT_TRUE(setup.first_run_done());
}

TEST_F(SetupScenario, AFolderChoiceThatIsCancelledOrCannotBeSavedSaysNothing) {
  set_key("sk");
  start_setup();
  settings_row("Set Recording Folder")->trigger();  // cancelled: no answer scripted
  EXPECT_EQ(shell.panels.size(), 1u);
  EXPECT_TRUE(banners().empty());

  // A settings file that cannot be replaced: the choice is lost, quietly, and the tray lives.
  fs::remove(config_path());
  // Puts a directory where the settings file belongs. A file cannot be renamed over a directory,
  // and the child inside keeps it from being removed as an empty one.
  fs::create_directories(config_path() / "blocker");
  shell.panel_answers = {{(env.root() / "x").string()}};
  settings_row("Set Recording Folder")->trigger();
  EXPECT_TRUE(banners().empty());
}

// Goes through the states in turn: no login item, one that works, one that reports a failure, and
// one that throws. The last two must leave the check mark as it was.
TEST_F(SetupScenario, LaunchAtLoginFollowsTheLoginItemAndSaysWhyWhenItCannot) {
  // Without an installed program: greyed, and saying why.
  start_setup();
  MenuItemPtr item = settings_row("Launch at Login");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->title(), "Launch at Login (install app first)");
  EXPECT_FALSE(item->has_action());
  // The greyed item has no action to trigger, so the toggle is called directly to reach its
  // explanation.
  tray->setup_items().toggle_login_item();
  ASSERT_TRUE(banner("Launch at Login"));
  EXPECT_EQ(banner("Launch at Login")->text,
            "Launch at Login needs the installed app \u2014 install the Pelloran package first.");

  auto fake = std::make_shared<FakeLoginItem>();
  fake->enabled = true;
  login = fake;
  join_workers();
  tray.reset();
  start_setup();
  item = settings_row("Launch at Login");
  EXPECT_EQ(item->title(), "Launch at Login");
  EXPECT_TRUE(item->checked()) << "read at start";

  item->trigger();
  // The item started checked, so the click asks once for off.
  EXPECT_EQ(fake->asked, std::vector<bool>{false});
  EXPECT_FALSE(item->checked());
  const std::size_t quiet = banners().size();
  item->trigger();
  EXPECT_TRUE(item->checked());
  EXPECT_EQ(banners().size(), quiet) << "success says nothing";

  // A failure keeps the check mark and quotes the reason.
  fake->outcome =
      platform::LoginItemOutcome{false, "cannot create /x/autostart: Read-only file system"};
  item->trigger();
  // The scripted outcome left `enabled` true, and the item follows the real state rather than the
  // click. The item was on, so the banner speaks of removing.
  EXPECT_TRUE(item->checked());
  const auto failed = banner("Launch at Login \u2014 didn't take");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->text,
            "Pelloran could not remove Pelloran from your login items (cannot create "
            "/x/autostart: Read-only file system). The setting is unchanged; you can add "
            "Pelloran by hand in your desktop's Startup Applications settings.");

  // The outcome set above is still in place, but the throw comes first in the fake. The banner
  // then has its own title and the bare exception text, without the advice given for a reported
  // failure.
  fake->cannot_start = true;
  item->trigger();
  EXPECT_TRUE(item->checked());
  ASSERT_TRUE(banner("Launch at Login failed"));
  EXPECT_EQ(banner("Launch at Login failed")->text, "cannot start osascript: No such file");
}

// Uses the real autostart code: turning the item on writes a desktop entry whose program reads
// back as the given path, and turning it off deletes the file.
TEST_F(SetupScenario, LaunchAtLoginWritesAValidAutostartEntryAndRemovesIt) {
  const std::string exe = "/opt/pelloran/bin/pelloran";
  login = std::make_shared<platform::XdgAutostart>(exe);
  start_setup();
  MenuItemPtr item = settings_row("Launch at Login");
  ASSERT_FALSE(item->checked());
  // The entry is expected in the configuration folder under the test's own root.
  const fs::path entry = env.root() / "config" / "autostart" / "pelloran.desktop";

  item->trigger();
  EXPECT_TRUE(item->checked());
  ASSERT_TRUE(fs::exists(entry));
  EXPECT_EQ(platform::parse_autostart_entry(pelloran::testing::slurp(entry)).program, exe);
  // An extra check that runs only where the validator is installed; elsewhere the parse above has
  // to do. Its output must be empty as well, so a warning fails the test even when the exit status
  // is 0.
  if (support::find_executable("desktop-file-validate")) {
    const auto v = pelloran::testing::run_command({"desktop-file-validate", entry.string()});
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    EXPECT_EQ(v.out + v.err, "");
  }

  item->trigger();
  EXPECT_FALSE(item->checked());
  EXPECT_FALSE(fs::exists(entry));
}

}  // namespace
}  // namespace pelloran::tray::testing
