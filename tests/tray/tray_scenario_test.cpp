// The tray on the in-memory shell: construction, the poll and its renders, the environment
// probe, transcription from the menu, the History submenu, and quitting. Clocks, workers,
// the key store, the desktop and the process runner are the test's.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "child.h"
#include "core/config.h"
#include "core/paths.h"
#include "core/transcribe/history.h"
#include "core/transcribe/job_status.h"
#include "fake_desktop.h"
#include "mac_words.h"
#include "shell/headless_shell.h"
#include "test_env.h"
#include "tray/key_items.h"
#include "tray/pelloran_tray.h"
#include "tray/transcribe_items.h"

namespace pelloran::tray {
namespace {

namespace fs = std::filesystem;
using pelloran::testing::TestEnv;
using pelloran::testing::wait_until;
using shell::HeadlessShell;

// Bounds every wait on another thread; only a broken tray comes near it.
constexpr double THREAD_DEADLINE_S = 20;

// Where a fake key store holds its callers until the test lets them on. A caller gives up at
// the deadline (and says so), so a tray that waits on the store fails its test instead of
// hanging it.
class Gate {
 public:
  // Only callers that reach pass() after this are held; one that has already gone through is not
  // called back. A waiter that has not yet woken from an earlier open() checks the flag again and
  // keeps waiting.
  void close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  // The flag changes under the lock, so a waiter cannot test it, miss the notification and then
  // sleep. The notification comes after the lock is released, so the woken thread does not run
  // straight into a held mutex.
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    changed_.notify_all();
  }
  // Called on the worker's side of the fake store. With the gate open the predicate is already
  // true and wait_for returns without sleeping. At the deadline the caller records that it gave up
  // and goes on, so the worker still ends and can be joined.
  void pass() {
    std::unique_lock lock(mu_);
    ++held_;
    if (!changed_.wait_for(lock, std::chrono::duration<double>(THREAD_DEADLINE_S),
                           [this] { return open_; })) {
      gave_up_ = true;
    }
    --held_;
  }
  // Counts the callers blocked at this moment. A caller passing an open gate raises and lowers the
  // count under one lock, so it never shows here. Tests wait for a count above 0 before they act,
  // which proves that the worker has reached the store.
  int held() {
    std::lock_guard lock(mu_);
    return held_;
  }
  bool gave_up() {
    std::lock_guard lock(mu_);
    return gave_up_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = true;
  int held_ = 0;
  // Stays set once any caller has timed out, even if the gate opens later, so a test can check it
  // at its end.
  bool gave_up_ = false;
};

using pelloran::testing::FakeDesktop;

// Keeps what the tray asked to start and starts nothing. It takes no lock: the tests that look at
// its records run their workers inline, on the test's own thread.
struct FakeRunner : support::ProcessRunner {
  std::vector<support::ProcessSpec> spawned;
  std::vector<bool> log_fd_was_open;
  std::optional<std::string> refuse;  // throw SpawnError with this text
  support::ProcessResult run(const support::ProcessSpec&) override { return {}; }
  pid_t spawn_detached(const support::ProcessSpec& spec) override {
    // Thrown before anything is recorded, so a refused start leaves the spawned list empty.
    if (refuse) throw support::SpawnError(*refuse);
    // The descriptor is tested during the call, because the caller may close it as soon as this
    // returns. The stored spec keeps only the number, which proves nothing later. F_GETFD fails on
    // a descriptor that is not open.
    log_fd_was_open.push_back(spec.output_fd >= 0 && ::fcntl(spec.output_fd, F_GETFD) != -1);
    spawned.push_back(spec);
    return 4242;
  }
};

// The thread id is filled in when the banner is built inside the notify callback, so it names the
// thread that posted it. Copying the banner into the list keeps that value.
struct Banner {
  std::string title, text, kind;
  std::thread::id posted_on = std::this_thread::get_id();
};

// Stands in for everything around the tray. A test sets the fields, calls start(), then moves time
// with poll() and reads the menu back from the shell. Most callbacks handed to the tray look at
// the fields when called, so a test can change jobs, key or ffmpeg in mid-run and see the effect.
class TrayScenario : public ::testing::Test {
 protected:
  TrayDeps deps() {
    TrayDeps d;
    d.clocks.wall = [this] { return wall; };
    d.clocks.monotonic = [this] { return mono; };
    d.clocks.sleep = [](double) {};
    // By default the jobs are whatever list the test has set. With real_status_dir they are read
    // from status files, judged at the fake wall time the tray passes in.
    d.read_jobs = [this](double now) {
      if (real_status_dir) return job_status::read_jobs(now);
      return jobs;
    };
    // Serves both the environment probe and the key window, so probes counts the two together. The
    // count rises before the gate, and the gate comes before store_mu: a held lookup therefore
    // leaves the mutex free, and it returns the key as it stands after the gate opens.
    d.load_api_key = [this](const fs::path&) -> std::optional<std::string> {
      ++probes;
      lookup_gate.pass();
      if (probe_throws) throw std::runtime_error("keyring exploded");
      std::lock_guard lock(store_mu);
      return key;
    };
    d.has_ffmpeg = [this] { return ffmpeg; };
    // Returning false is the store's refusal and leaves key and saved_keys as they were. A
    // successful save also sets key, so the next lookup finds it.
    d.save_api_key = [this](const std::string& k) {
      save_gate.pass();
      if (save_refuses) return false;
      std::lock_guard lock(store_mu);
      saved_keys.push_back(k);
      key = k;
      return true;
    };
    // Three ways to run a worker: on a real thread, parked in held until the test calls it, or
    // inline before this returns. Inline is the default and keeps a test on one thread. If both
    // flags are set, real threads win.
    d.start_worker = [this](std::function<void()> work) {
      if (threaded_workers) {
        workers.emplace_back(std::move(work));
      } else if (hold_workers) {
        held.push_back(std::move(work));
      } else {
        work();
      }
    };
    d.notify = [this](const std::string& t, const std::string& m, const std::string& k) {
      banners.push_back({t, m, k});
    };
    d.desktop = desktop;
    d.runner = &runner;
    d.pelloran_exe = "/opt/pelloran/bin/pelloran";
    d.root = env.root() / "root";
    d.log_path = transcribe_log_path();
    // Copied here, unlike the fields the callbacks read, so a change after start() has no effect
    // on the running tray.
    d.rec_supported = rec_supported;
    // A click on the record item must not reach a real helper from these tests.
    d.session_options = [] {
      recorder::SessionOptions o;
      // An empty result means no recording helper is found.
      o.locate_helper = [] { return std::optional<fs::path>(); };
      return o;
    };
    return d;
  }

  // Runs after a failed ASSERT too. Both gates open first, or a worker still held would keep
  // join() waiting until the deadline. The joins must finish before the fixture's fields are
  // destroyed, because the workers use them. Each thread in the list must still be joinable, so a
  // test that joins them itself has to clear the list.
  void TearDown() override {
    lookup_gate.open();
    save_gate.open();
    for (auto& w : workers) w.join();
  }

  // With inline workers the launch probe has run by the end of the constructor and its result is
  // drained here, so the status line is already past "Starting…" when this returns. With held or
  // threaded workers it may not be.
  void start() {
    tray = std::make_unique<PelloranTray>(shell, deps());
    shell.drain();
  }
  // Runs what the workers hand to the main thread until `ready` holds (bounded).
  bool drain_until(const std::function<bool()>& ready) {
    // The draining happens on the calling thread, which plays the main thread; the workers only
    // queue work for it.
    return wait_until(
        [&] {
          shell.drain();
          return ready();
        },
        THREAD_DEADLINE_S);
  }
  // One poll: the clocks and the shell's timers move on together.
  void poll(int n = 1) {
    // The clocks move before the timers fire, so the tray's poll sees the new time. Draining
    // inside the loop applies one poll's results before the next begins, as if the polls really
    // were spaced out.
    for (int i = 0; i < n; ++i) {
      wall += POLL_INTERVAL_S;
      mono += POLL_INTERVAL_S;
      shell.advance(POLL_INTERVAL_S);
      shell.drain();
    }
  }
  std::string status_title() const { return shell.root->children().front()->title(); }
  MenuItem& status_item() const { return *shell.root->children().front(); }
  MenuItemPtr history() const { return shell.find("History"); }
  // Hidden rows are listed as well, and separators appear as "---", so positions in the result
  // match positions in children().
  std::vector<std::string> titles(const MenuItemPtr& menu) const {
    std::vector<std::string> out;
    for (const auto& c : menu->children()) out.push_back(c->is_separator() ? "---" : c->title());
    return out;
  }

  TestEnv env;
  HeadlessShell shell;
  // Both clocks stand still except in poll(), so any age or interval a test relies on is a whole
  // number of polls.
  double wall = 1'800'000'000;
  double mono = 5000;
  std::mutex store_mu;  // the fake store's key, read and written by workers
  // Tests with inline workers set it directly. Once workers run on real threads it needs store_mu.
  std::optional<std::string> key;
  Gate lookup_gate;
  Gate save_gate;
  bool ffmpeg = true;
  bool probe_throws = false;
  bool save_refuses = false;
  // Atomic because lookups on worker threads raise it while the test reads it.
  std::atomic<int> probes = 0;
  bool hold_workers = false;
  std::vector<std::function<void()>> held;
  // Workers on real threads, joined at the end of the test.
  bool threaded_workers = false;
  std::vector<std::thread> workers;
  bool real_status_dir = false;
  bool rec_supported = true;
  std::vector<job_status::TranscribeJob> jobs;
  std::vector<std::string> saved_keys;
  // No lock guards this list, so a banner posted from a worker would race with the test's reads.
  std::vector<Banner> banners;
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  FakeRunner runner;
  // Declared last and so destroyed first, while the shell, the runner and the fields its callbacks
  // use still exist.
  std::unique_ptr<PelloranTray> tray;
};

// All three times are the same instant, so the job looks freshly started and freshly updated. The
// id is built from the file name. Tests that go through real status files replace it with one that
// begins with a process id they control.
job_status::TranscribeJob job(const std::string& file, const std::string& phase, double now,
                              const std::string& state = job_status::STATE_RUNNING) {
  job_status::TranscribeJob j;
  j.id = "4242-" + file;
  j.file = file;
  j.phase = phase;
  j.state = state;
  j.started_at = j.phase_at = j.updated_at = now;
  return j;
}

TEST_F(TrayScenario, BuildsTheWholeMenuAndSaysStartingUntilTheFirstProbe) {
  // Parks the launch probe, so the menu can be examined before anything is known about the key or
  // ffmpeg.
  hold_workers = true;
  start();

  EXPECT_EQ(titles(shell.root),
            (std::vector<std::string>{"Starting\u2026", HINT_NAMING_LINE, HINT_TRANSCRIBE_LINE,
                                      "Naming", "Set up Pelloran \u2014 0 of 3 done", "---",
                                      "\u25cf Start Meeting Recording", "---", "History",
                                      "Recordings Folder", "---", "Pelloran Button: Disabled",
                                      "Start meeting recording automatically", "---", "Settings",
                                      "Version 1.4.0", "---", "Quit Pelloran"}));
  // The indices below count separators and the hidden row: 4 is the setup submenu, 6 the record
  // item, 11 and 12 the two toggles, 14 Settings, 15 the version and 17 Quit. Adding a row to the
  // menu shifts those after it.
  const auto& rows = shell.root->children();
  EXPECT_TRUE(rows[3]->hidden()) << "the naming warning starts hidden";
  for (int greyed : {0, 1, 2, 15}) {
    SCOPED_TRACE(rows[greyed]->title());
    EXPECT_FALSE(rows[greyed]->has_action());
  }
  EXPECT_TRUE(rows[6]->has_action()) << "recording is supported here";
  EXPECT_FALSE(rows[11]->checked());
  EXPECT_FALSE(rows[12]->checked());
  // Only the text is written by default: the subtitles item is a toggle, off.
  EXPECT_TRUE(rows[14]->children()[4]->checkable());
  EXPECT_FALSE(rows[14]->children()[4]->checked());
  EXPECT_EQ(rows[17]->key_equivalent(), "q");
  EXPECT_EQ(titles(rows[4]), (std::vector<std::string>{
                                 "1. AssemblyAI Key\u2026",
                                 "2. Recording Permissions \u2014 checked on the first recording",
                                 "3. Try It \u2014 Transcribe a File\u2026"}));
  EXPECT_EQ(titles(rows[14]),
            (std::vector<std::string>{
                "Set AssemblyAI API Key\u2026", "Set Recording Folder\u2026",
                "Install File Manager Action", "Launch at Login (install app first)",
                "Also Write Subtitles (.srt)", "Name Recordings from Microsoft 365: Off",
                "Check Naming Setup\u2026", "Check for Updates\u2026"}));
  EXPECT_EQ(titles(history()), (std::vector<std::string>{"No recordings yet"}));
  EXPECT_FALSE(history()->children().front()->has_action());
  // No icon asset: the glyph stands in as the title.
  EXPECT_EQ(shell.icon.title, GLYPH_IDLE);
  EXPECT_EQ(shell.icon.icon_path, "");

  // A poll before the launch probe reports starts no second probe of its own yet.
  poll();
  EXPECT_EQ(status_title(), "Starting\u2026");
  EXPECT_EQ(held.size(), 1u);
  EXPECT_EQ(shell.tooltip, "Starting\u2026");

  // The probe finds no key: the line says so and opens the key dialog.
  held.front()();
  held.clear();
  // The probe's finding reaches the menu only here: the worker hands it over, and the main thread
  // applies it when drained.
  shell.drain();
  EXPECT_EQ(status_title(), "Add your AssemblyAI key to get started\u2026");
  ASSERT_TRUE(status_item().has_action());
}

TEST_F(TrayScenario, SettingsDecideTheInitialCheckMarks) {
  config::save(config::FLOAT_BUTTON_KEY, true);
  config::save(config::AUTO_RECORD_KEY, true);
  config::save(config::CLAUDE_NAMING_KEY, true);
  start();
  EXPECT_TRUE(shell.find("Pelloran Button: Enabled")->checked());
  EXPECT_TRUE(shell.find("Start meeting recording automatically")->checked());
  EXPECT_TRUE(shell.find("Name Recordings from Microsoft 365: On")->checked());
}

// The stored "SRT" counts as subtitles whatever its case. Switching off turns json and SRT into
// txt and json: the text format is there although the setting did not list it. Switching on again
// gives txt, srt, json, so the order is fixed and does not depend on when a format was added.
TEST_F(TrayScenario, TheSubtitlesItemAddsAndRemovesSrtAndKeepsTheOtherFormats) {
  config::save(config::TRANSCRIPT_FORMATS_KEY, support::ordered_json::array({"json", "SRT"}));
  start();
  auto item = shell.find("Also Write Subtitles (.srt)");
  ASSERT_TRUE(item);
  EXPECT_TRUE(item->checked());
  item->trigger();
  EXPECT_FALSE(item->checked());
  EXPECT_EQ(config::load()["transcript_formats"], support::ordered_json::array({"txt", "json"}));
  item->trigger();
  EXPECT_TRUE(item->checked());
  EXPECT_EQ(config::transcript_formats(), (std::vector<std::string>{"txt", "srt", "json"}));
}

TEST_F(TrayScenario, WithoutRecordingSupportTheRecordItemsStayGreyed) {
  rec_supported = false;
  start();
  // Two polls, so the greyed state is checked after renders and not only after construction.
  poll(2);
  const auto& rows = shell.root->children();
  EXPECT_EQ(rows[6]->title(),
            "Meeting recording isn't available on this computer. Transcribing files still works.");
  EXPECT_FALSE(rows[6]->has_action());
  EXPECT_FALSE(rows[12]->has_action());
}

TEST_F(TrayScenario, TheKeyLineOpensTheKeyDialogAndGreysOnceAKeyIsFound) {
  start();
  ASSERT_EQ(status_title(), "Add your AssemblyAI key to get started\u2026");

  shell.alert_answers = {0};                                 // "I Have a Key"
  // Each answer is a button index and the typed text, used up in order. The first sends the user
  // to the dashboard, so the window must come back for the second. The spaces and the newline
  // around the key must be gone from what is saved.
  shell.text_answers = {{2, ""}, {0, "  sk-live-123  \n"}};  // "Open Dashboard", then "Save"
  status_item().trigger();
  shell.drain();

  ASSERT_EQ(shell.alerts.size(), 1u);
  EXPECT_EQ(shell.alerts[0].title, "Connect AssemblyAI");
  EXPECT_EQ(shell.alerts[0].buttons,
            (std::vector<std::string>{"I Have a Key", "Later", "Get a Free Key"}));
  ASSERT_EQ(shell.text_inputs.size(), 2u) << "the window comes back after the dashboard";
  EXPECT_TRUE(shell.text_inputs[0].secure);
  EXPECT_EQ(desktop->calls(), (std::vector<std::pair<std::string, std::string>>{
                                  {"open", "https://www.assemblyai.com/dashboard/"}}));
  EXPECT_EQ(saved_keys, std::vector<std::string>{"sk-live-123"});
  ASSERT_FALSE(banners.empty());
  EXPECT_EQ(banners.back().title, "Pelloran");

  // The probe after the save found the key: the line is plain and greyed again.
  EXPECT_EQ(status_title(), "Pelloran: Ready");
  EXPECT_FALSE(status_item().has_action());

  // With a key stored, the window says so, and an empty Save keeps it.
  const std::size_t before = banners.size();
  shell.alert_answers = {0};
  // Blanks alone count as an empty entry. The stored key stays, nothing is saved and no banner
  // appears.
  shell.text_answers = {{0, "   "}};
  tray->key_items().set_api_key();
  shell.drain();
  EXPECT_NE(shell.text_inputs.back().message.find("A key is already set"), std::string::npos);
  EXPECT_EQ(saved_keys.size(), 1u);
  EXPECT_EQ(banners.size(), before);
}

TEST_F(TrayScenario, TheMenuRendersWhileTheStoreHoldsTheKeyLookup) {
  threaded_workers = true;
  key = "sk-stored";
  start();
  ASSERT_TRUE(drain_until([&] { return status_title() == "Pelloran: Ready"; })) << status_title();

  // Closed only after the launch probe has finished, so the caller it holds next is the lookup
  // made for the key window.
  lookup_gate.close();
  shell.alert_answers = {0};  // "I Have a Key"
  shell.find("Set AssemblyAI API Key")->trigger();
  ASSERT_EQ(shell.alerts.size(), 1u);
  ASSERT_TRUE(wait_until([&] { return lookup_gate.held() > 0; }, THREAD_DEADLINE_S));
  EXPECT_TRUE(shell.text_inputs.empty()) << "the window waits for the lookup";

  // Polls go on while the store holds the lookup: the status line follows the jobs.
  const std::vector<std::vector<job_status::TranscribeJob>> ticks = {
      {job("Standup.m4a", job_status::PHASE_UPLOADING, wall)},
      {job("Standup.m4a", job_status::PHASE_UPLOADING, wall),
       job("Retro.m4a", job_status::PHASE_EXTRACTING, wall)},
  };
  // An uploading job stands at 20% and an extracting one at 8%, so the pair shows their mean, (20
  // + 8) / 2 = 14. The two polls cover 6 s, too short for another environment probe to join the
  // held lookup.
  const std::vector<std::string> lines = {"Pelloran: Processing, Standup.m4a — 20%",
                                          "Pelloran: Processing 2 files — 14%"};
  for (std::size_t i = 0; i < ticks.size(); ++i) {
    jobs = ticks[i];
    poll();
    EXPECT_EQ(status_title(), lines[i]);
  }
  // Another click while the window is on its way asks nothing more.
  shell.find("Set AssemblyAI API Key")->trigger();
  EXPECT_EQ(shell.alerts.size(), 1u);
  EXPECT_TRUE(lookup_gate.held() > 0) << "the lookup is still held";

  lookup_gate.open();
  ASSERT_TRUE(drain_until([&] { return !shell.text_inputs.empty(); }));
  EXPECT_EQ(shell.text_inputs[0].title, "AssemblyAI API Key");
  EXPECT_EQ(shell.text_inputs[0].message,
            "Paste your AssemblyAI API key — it's on the front page of your AssemblyAI "
            "dashboard.\nA key is already set — leave blank to keep it.");
  EXPECT_FALSE(lookup_gate.gave_up()) << "the main thread waited on the store";
  // A second window queued by the second click would open during this extra drain.
  shell.drain();
  EXPECT_EQ(shell.text_inputs.size(), 1u) << "one window for two clicks";
}

TEST_F(TrayScenario, TheMenuRendersWhileTheStoreHoldsASaveAndTheBannerComesFromTheMainThread) {
  threaded_workers = true;
  config::save(config::FIRST_RUN_DONE_KEY, true);  // no welcome: only the key's banners count
  start();
  ASSERT_TRUE(drain_until([&] { return status_title().rfind("Add your AssemblyAI key", 0) == 0; }))
      << status_title();

  // Only saves are held. The lookup that comes before the window still goes through, so the window
  // can open and take the key.
  save_gate.close();
  shell.alert_answers = {0};
  shell.text_answers = {{0, "sk-new"}};
  status_item().trigger();
  ASSERT_TRUE(drain_until([&] { return !shell.text_inputs.empty(); }));
  // No hint: the lookup found nothing.
  EXPECT_EQ(shell.text_inputs[0].message.find("already set"), std::string::npos);
  // The worker must really be inside the save before the next poll, or the render below would
  // prove nothing.
  ASSERT_TRUE(wait_until([&] { return save_gate.held() > 0; }, THREAD_DEADLINE_S));

  jobs = {job("Planning.mp4", job_status::PHASE_UPLOADING, wall)};
  poll();
  EXPECT_EQ(status_title(), "Pelloran: Processing, Planning.mp4 — 20%");
  EXPECT_TRUE(banners.empty()) << "nothing is said before the store answers";

  save_gate.open();
  ASSERT_TRUE(drain_until([&] { return !banners.empty(); }));
  EXPECT_EQ(banners[0].title, "Pelloran");
  // The test's thread is the one that drains the shell, so equal ids mean the banner was handed
  // over and not posted by the worker.
  EXPECT_EQ(banners[0].posted_on, std::this_thread::get_id());
  EXPECT_FALSE(save_gate.gave_up()) << "the main thread waited on the store";
  // The probe after the save finds the key.
  jobs.clear();
  poll();
  EXPECT_TRUE(drain_until([&] { return status_title() == "Pelloran: Ready"; })) << status_title();
  // Real worker threads may still be alive here, so the list is read under the lock they write it
  // with.
  std::lock_guard lock(store_mu);
  EXPECT_EQ(saved_keys, std::vector<std::string>{"sk-new"});
}

TEST_F(TrayScenario, AKeyTheStoreRefusesIsReportedAndNoProbeFollows) {
  save_refuses = true;
  start();
  const int probes_before = probes;
  shell.alert_answers = {0};
  shell.text_answers = {{0, "sk-refused"}};
  tray->key_items().set_api_key();
  shell.drain();
  ASSERT_EQ(banners.size(), 1u);
  EXPECT_EQ(banners[0].title, "Pelloran \u2014 key not saved");
  EXPECT_EQ(banners[0].kind, "pelloran.error");
  // The window looks the key up once before it opens. A probe after the refused save would make
  // the difference 2.
  EXPECT_EQ(probes, probes_before + 1) << "only the window's own lookup";
}

TEST_F(TrayScenario, QuittingWhileTheStoreHoldsTheLookupShowsNoWindow) {
  threaded_workers = true;
  start();
  // The launch probe has to be done before the gate closes. Otherwise it could be the held caller,
  // and the test would quit before the window's own lookup had begun.
  ASSERT_TRUE(drain_until([&] { return status_title() != "Starting…"; }));
  lookup_gate.close();
  shell.alert_answers = {0};
  shell.find("Set AssemblyAI API Key")->trigger();
  ASSERT_TRUE(wait_until([&] { return lookup_gate.held() > 0; }, THREAD_DEADLINE_S));
  shell.find("Quit Pelloran")->trigger();
  lookup_gate.open();
  // Joining before the drain means that whatever the lookup handed over is already queued, so an
  // empty window list is a real result and not a matter of timing. The list is cleared because
  // TearDown joins what is left in it, and joining a thread twice throws.
  for (auto& w : workers) w.join();
  workers.clear();
  shell.drain();
  EXPECT_TRUE(shell.text_inputs.empty());
}

// An exception from the store ends in the same line as a missing key, so the menu does not stay at
// "Starting…" for good.
TEST_F(TrayScenario, AFailedProbeStillEndsStarting) {
  probe_throws = true;
  start();
  EXPECT_EQ(status_title(), "Add your AssemblyAI key to get started\u2026");
}

TEST_F(TrayScenario, ProbesComeAtMostEveryTenSecondsOfPollTime) {
  start();
  ASSERT_EQ(probes, 1);
  poll(3);  // 9 s since the launch probe
  EXPECT_EQ(probes, 1);
  poll();  // 12 s
  EXPECT_EQ(probes, 2);
  key = "sk-arrived";
  // The last probe was at 12 s. The polls at 15, 18 and 21 s are within ten seconds of it, and the
  // one at 24 s probes again and is the first to see the new key.
  poll(4);
  EXPECT_EQ(probes, 3);
  EXPECT_EQ(status_title(), "Pelloran: Ready");
}

TEST_F(TrayScenario, StatusLineFollowsTheJobsOfEachPoll) {
  key = "sk";
  start();
  struct Case {
    const char* name;
    std::vector<job_status::TranscribeJob> jobs;
    bool ffmpeg;
    std::string line;
  };
  // The wall time is read once, when this table is built. By the end of the two-job case its jobs
  // are 36 s old and still count as 8 and 20, so these figures come from the phase and not from
  // the job's age.
  const std::vector<Case> cases = {
      {"nothing to do", {}, true, "Pelloran: Ready"},
      {"one job",
       {job("Name", job_status::PHASE_UPLOADING, wall)},
       true,
       "Pelloran: Processing, Name \u2014 20%"},
      {"two jobs, mean of 8 and 20",
       {job("a.mp4", job_status::PHASE_EXTRACTING, wall),
        job("b.mp4", job_status::PHASE_UPLOADING, wall)},
       true,
       "Pelloran: Processing 2 files \u2014 14%"},
      {"finished jobs do not count",
       {job("c.mp4", job_status::PHASE_DONE, wall, job_status::STATE_DONE)},
       true,
       "Pelloran: Ready"},
      {"no ffmpeg in a checkout",
       {},
       false,
       "\u26a0 Audio engine missing \u2014 run ./dev setup again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    jobs = c.jobs;
    ffmpeg = c.ffmpeg;
    poll(4);  // long enough for a fresh probe
    EXPECT_EQ(status_title(), c.line);
    EXPECT_EQ(shell.tooltip, c.line);
  }
}

TEST_F(TrayScenario, AFinishedJobIsRememberedInSettings) {
  start();
  EXPECT_FALSE(config::first_transcript_done());
  jobs = {job("done.mp4", job_status::PHASE_DONE, wall, job_status::STATE_DONE)};
  poll();
  EXPECT_TRUE(config::first_transcript_done());
}

TEST_F(TrayScenario, AStatusFileWrittenByAnotherProcessShowsWithinOnePoll) {
  key = "sk";
  real_status_dir = true;
  start();
  poll();
  ASSERT_EQ(status_title(), "Pelloran: Ready");
  job_status::TranscribeJob j = job("Quarterly review.mp4", job_status::PHASE_UPLOADING, wall);
  // This process is running, so the record's writer counts as alive. The next test uses the id of
  // a process that has ended.
  j.id = std::to_string(::getpid()) + "-1";
  job_status::write(j, job_status::status_dir_default());
  poll();
  EXPECT_EQ(status_title(), "Pelloran: Processing, Quarterly review.mp4 \u2014 20%");
}

// A transcription process killed mid-run leaves a running record behind: the next poll shows
// it failed, by name, once, and never as running.
TEST_F(TrayScenario, AJobWhoseWriterIsGoneShowsAsFailedWithinOnePoll) {
  key = "sk";
  real_status_dir = true;
  start();
  poll();
  ASSERT_EQ(status_title(), "Pelloran: Ready");
  // A process id that was just in use and is no longer.
  support::ProcessSpec gone;
  gone.argv = {"/bin/true"};
  auto child = support::system_runner().start(gone);
  const pid_t dead = child->pid();
  // The child must have exited before the record names its id, or the job would rightly show as
  // running.
  ASSERT_TRUE(child->wait_exit(10));
  job_status::TranscribeJob j = job("Name.m4a", job_status::PHASE_UPLOADING, wall);
  j.id = std::to_string(dead) + "-0";
  job_status::write(j, job_status::status_dir_default());
  poll();
  EXPECT_EQ(status_title(), "Pelloran: Ready");
  ASSERT_EQ(banners.size(), 1u);
  EXPECT_EQ(banners[0].title, "Pelloran \u2014 transcription stopped unexpectedly");
  EXPECT_EQ(banners[0].text.rfind("Name.m4a \u2014 its transcription stopped unexpectedly", 0), 0u)
      << banners[0].text;
  poll();
  EXPECT_EQ(banners.size(), 1u) << "told once";
}

TEST_F(TrayScenario, QuietPollsWriteNothingToTheMenu) {
  key = "sk";
  jobs = {job("steady.mp4", job_status::PHASE_UPLOADING, wall)};
  history::record((env.root() / "a.mp4").string());
  env.write_file(env.root() / "a.mp4", "media");
  start();
  // Lets the first renders settle, so that the writes counted afterwards come from polls where
  // nothing changed.
  poll(2);
  ASSERT_EQ(status_title(), "Pelloran: Processing, steady.mp4 \u2014 20%");
  shell.writes.clear();
  const auto icon_before = shell.icon.title;
  poll(10);
  // The message after the check is evaluated only when it fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(shell.writes.empty())
      << shell.writes.size() << " writes, first to " << shell.writes.front().item_title;
  // Twelve polls make 36 s, which gives the launch probe and further ones at 12, 24 and 36 s.
  // Without this check, a tray that had stopped polling would pass too.
  EXPECT_GE(probes, 3) << "the probes kept running";
  EXPECT_EQ(shell.icon.title, icon_before);
}

TEST_F(TrayScenario, HistorySubmenuListsEntriesAndClicksActOnWhatExistsThen) {
  key = "sk";
  start();
  poll();
  ASSERT_EQ(titles(history()), std::vector<std::string>{"No recordings yet"});

  const fs::path media = env.root() / "Team sync.m4a";
  const fs::path transcript = env.root() / "Team sync.txt";
  env.write_file(media, "m4a");
  env.write_file(transcript, "text");
  const std::string long_name(56, 'x');
  const fs::path long_media = env.root() / (long_name + ".mp4");  // 60 characters
  env.write_file(long_media, "mp4");
  history::record(long_media.string(), std::nullopt, wall - 20);
  // Recorded ten seconds later than the long one, so it comes first. Its row carries the
  // transcript's name; the other has no transcript and shows the media file's name, cut from 60
  // characters to 43 and an ellipsis.
  history::record(media.string(), transcript.string(), wall - 10);
  poll();
  ASSERT_EQ(titles(history()),
            (std::vector<std::string>{"Team sync.txt", std::string(43, 'x') + "\u2026"}));

  // Unchanged history: the submenu is not touched.
  shell.writes.clear();
  poll(2);
  EXPECT_TRUE(shell.writes.empty());

  // The same row is clicked three times with no poll between, so only the files on disk differ.
  // With the transcript there it is opened, without it the media file is revealed, and with both
  // gone nothing happens: three clicks, two calls.
  const MenuItemPtr item = history()->children().front();
  item->trigger();
  fs::remove(transcript);
  item->trigger();
  fs::remove(media);
  item->trigger();
  EXPECT_EQ(desktop->calls(), (std::vector<std::pair<std::string, std::string>>{
                                  {"open", transcript.string()}, {"reveal", media.string()}}));
}

TEST_F(TrayScenario, PickedFilesStartOneDetachedChildInPanelOrder) {
  start();
  const std::vector<std::string> picked = {"/media/b.mp4", "/media/a b.mov", "/media/c.wav"};
  shell.panel_answers = {picked};
  // Set before the click, because the child's PATH is the tray's own with the two tool folders put
  // in front.
  env.set("PATH", "/usr/bin:/bin");
  shell.find("3. Try It")->trigger();

  ASSERT_EQ(shell.panels.size(), 1u);
  EXPECT_TRUE(shell.panels[0].multiple);
  EXPECT_FALSE(shell.panels[0].choose_directories);
  EXPECT_EQ(shell.panels[0].message, "Choose audio or video files to transcribe");
  ASSERT_EQ(runner.spawned.size(), 1u);
  const auto& spec = runner.spawned[0];
  EXPECT_EQ(spec.argv,
            (std::vector<std::string>{"/opt/pelloran/bin/pelloran", "--transcribe", "/media/b.mp4",
                                      "/media/a b.mov", "/media/c.wav"}));
  EXPECT_TRUE(spec.new_session);
  EXPECT_EQ(spec.cwd, (env.root() / "root").string());
  EXPECT_EQ(spec.env.at("PATH"), "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin");
  EXPECT_TRUE(runner.log_fd_was_open.at(0)) << "output goes to the open log";
  struct stat st {};
  ASSERT_EQ(::stat(transcribe_log_path().c_str(), &st), 0);
  // The mask drops the file type bits, leaving read and write for the owner and nothing for anyone
  // else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(banners.size(), 1u);
  EXPECT_EQ(banners[0].title, "Pelloran");
  EXPECT_EQ(banners[0].text, "Transcribing 3 files\u2026");

  // A cancelled picker does nothing.
  shell.find("3. Try It")->trigger();
  EXPECT_EQ(runner.spawned.size(), 1u);
  EXPECT_EQ(banners.size(), 1u);
}

TEST_F(TrayScenario, AFailedStartSaysSoAndStartsNothing) {
  start();
  struct Case {
    const char* name;
    bool symlink_at_log;
    std::optional<std::string> refuse;
    std::string text_has;
  };
  const Case cases[] = {
      {"a symbolic link stands at the log", true, std::nullopt, "transcribe.log"},
      {"the program cannot start", false, "cannot start /opt/pelloran/bin/pelloran",
       "cannot start"},
  };
  const fs::path log = transcribe_log_path();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    banners.clear();
    runner.spawned.clear();
    // Removes the link left by the earlier case, not its target. The folder is then created, since
    // the log may never have been written.
    fs::remove(log);
    fs::create_directories(log.parent_path());
    // The target does not exist, so opening the log through the link would create it. That is how
    // the last check of the loop notices a followed link.
    if (c.symlink_at_log) fs::create_symlink(env.root() / "elsewhere", log);
    runner.refuse = c.refuse;
    tray->transcribe_items().spawn_transcribe({"/media/x.mp4"});
    EXPECT_TRUE(runner.spawned.empty());
    ASSERT_EQ(banners.size(), 1u);
    EXPECT_EQ(banners[0].title, "Pelloran \u2014 transcription didn't start");
    EXPECT_EQ(banners[0].kind, "pelloran.error");
    EXPECT_NE(banners[0].text.find(c.text_has), std::string::npos) << banners[0].text;
    EXPECT_FALSE(fs::exists(env.root() / "elsewhere")) << "nothing written through the link";
  }
}

TEST(TranscribeEnv, PathGetsTheUserToolFoldersInFront) {
  // An unset and an empty PATH give the same result, with no colon at the end. An empty entry in
  // PATH means the current folder, so a trailing colon would let programs be picked up from there.
  const std::tuple<std::optional<std::string>, std::string> cases[] = {
      {"/usr/bin:/bin", "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin"},
      {std::nullopt, "/opt/homebrew/bin:/usr/local/bin"},
      {"", "/opt/homebrew/bin:/usr/local/bin"},
  };
  for (const auto& [base, want] : cases) {
    SCOPED_TRACE(base.value_or("(unset)"));
    EXPECT_EQ(transcribe_env(base).at("PATH"), want);
  }
}

TEST_F(TrayScenario, RecordingsFolderIsCreatedAndOpened) {
  // Several levels are missing, so creating just the last folder would fail.
  const fs::path dir = env.root() / "not" / "yet" / "there";
  config::save(config::RECORDING_DIR_KEY, dir.string());
  start();
  shell.find("Recordings Folder")->trigger();
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(desktop->calls(),
            (std::vector<std::pair<std::string, std::string>>{{"open", dir.string()}}));
}

TEST_F(TrayScenario, ADamagedSettingsFileIsReportedOnceOnTheFirstTick) {
  env.write_file(config_path(), "{ not json");
  key = "sk-stored";  // a returning user: the first run passes without a word
  start();
  EXPECT_TRUE(banners.empty()) << "not before the first tick";
  // The first poll brings the banner and the other two show that it is not repeated.
  poll(3);
  ASSERT_EQ(banners.size(), 1u);
  EXPECT_EQ(banners[0].title, "Pelloran \u2014 your settings file was damaged");
  EXPECT_EQ(banners[0].text,
            "Pelloran couldn't read config.json and kept a copy at config.json.corrupt, then "
            "started fresh. Your recordings and transcripts are untouched.");
}

TEST_F(TrayScenario, QuitEndsTheLoopAndLaterRendersDoNothing) {
  start();
  shell.find("Quit Pelloran")->trigger();
  EXPECT_EQ(shell.quit_status, 0);
  EXPECT_TRUE(tray->quitting());
  shell.writes.clear();
  // Gives the refresh something to report: a tray still rendering would change its line to
  // "Pelloran: Ready" and so write to the menu.
  key = "sk";
  tray->refresh_env_now();
  tray->request_render();
  shell.drain();
  EXPECT_TRUE(shell.writes.empty());
}

TEST_F(TrayScenario, NotificationButtonsOpenTheLogAndStopOnlyARecording) {
  start();
  tray->notification_open_log();
  EXPECT_EQ(desktop->calls(),
            (std::vector<std::pair<std::string, std::string>>{{"open", transcribe_log_path()}}));
  // Nothing is recording: "Stop Recording" does nothing.
  tray->notification_stop_clicked();
  EXPECT_TRUE(banners.empty());
}

TEST_F(TrayScenario, WorkerResultsAfterTheTrayIsGoneAreDropped) {
  hold_workers = true;
  start();
  tray.reset();
  ASSERT_EQ(held.size(), 1u);
  // The work outlives the tray but still calls the fixture's callbacks, which exist until the test
  // ends. Its result must not be queued for a tray that has been destroyed.
  held.front()();  // a slow probe finishing after quit
  EXPECT_EQ(shell.drain(), 0u);
}

// Every row of the menu tree as "title" lines, hidden rows included.
void collect_titles(const MenuItemPtr& menu, std::vector<std::string>& out) {
  // Depth first: a submenu's own title comes before its rows. Separators are left out because they
  // have no words to check.
  for (const auto& c : menu->children()) {
    if (c->is_separator()) continue;
    out.push_back(c->title());
    if (c->is_submenu()) collect_titles(c, out);
  }
}

TEST_F(TrayScenario, TheWholeMenuAndEveryDialogAndBannerNameNoMacThing) {
  // Everything the tray showed, with where it showed it.
  std::vector<std::pair<std::string, std::string>> shown;
  // Menu rows, tooltip and icon title are overwritten as the state changes, so they are copied at
  // each stage. Dialogs, banners and menu writes pile up in their lists and are gathered once at
  // the end.
  const auto snapshot = [&](const std::string& moment) {
    std::vector<std::string> rows;
    collect_titles(shell.root, rows);
    for (const auto& r : rows) shown.emplace_back(moment + ": menu", r);
    shown.emplace_back(moment + ": tooltip", shell.tooltip);
    shown.emplace_back(moment + ": icon title", shell.icon.title);
  };

  env.write_file(config_path(), "{ not json");  // the damaged-settings banner too
  hold_workers = true;
  start();
  snapshot("before the first probe");
  held.front()();
  held.clear();
  // Later probes run inline again, so each poll below ends with its result already applied.
  hold_workers = false;
  shell.drain();
  poll();
  snapshot("no key");

  // The key dialog, the dashboard detour and the saved-key banner.
  shell.alert_answers = {2};                         // "Get a Free Key"
  shell.text_answers = {{2, ""}, {0, "sk-live-1"}};  // "Open Dashboard", then "Save"
  status_item().trigger();
  shell.drain();
  snapshot("key saved");
  shell.alert_answers = {0};
  shell.text_answers = {{1, ""}};  // a key is set: the window says so; "Cancel"
  tray->key_items().set_api_key();

  ffmpeg = false;
  // Four polls are 12 s, enough for a fresh probe to notice that ffmpeg is gone. A change in jobs
  // alone needs one poll, since they are read each time.
  poll(4);
  snapshot("no ffmpeg in a checkout");
  ffmpeg = true;
  jobs = {job("Weekly.mp4", job_status::PHASE_UPLOADING, wall)};
  poll(4);
  snapshot("one job");
  jobs.push_back(job("Standup.mp4", job_status::PHASE_EXTRACTING, wall));
  poll();
  snapshot("two jobs");
  jobs = {job("Weekly.mp4", job_status::PHASE_DONE, wall, job_status::STATE_DONE)};
  poll();
  snapshot("done");

  shell.find("\u25cf Start Meeting Recording")->trigger();
  shell.panel_answers = {{"/media/a.mp4", "/media/b.mov"}};
  tray->transcribe_items().transcribe_files();
  // Stays set from here on and brings up the failed-start banner, so its wording is checked as
  // well.
  runner.refuse = "cannot start";
  tray->transcribe_items().spawn_transcribe({"/media/x.mp4"});
  shell.drain();
  snapshot("after the actions");

  // A system that cannot record shows its own line in the record item.
  tray.reset();
  // Has to change before start(), which copies it into the new tray.
  rec_supported = false;
  start();
  poll(2);
  snapshot("recording unsupported");

  for (const auto& a : shell.alerts) {
    std::string buttons;
    for (const auto& b : a.buttons) buttons += b + " | ";
    shown.emplace_back("alert", a.title + "\n" + a.message + "\n" + buttons);
  }
  for (const auto& t : shell.text_inputs) {
    std::string buttons;
    for (const auto& b : t.buttons) buttons += b + " | ";
    shown.emplace_back("text input", t.title + "\n" + t.message + "\n" + buttons);
  }
  for (const auto& p : shell.panels) shown.emplace_back("open panel", p.message);
  for (const auto& b : banners) shown.emplace_back("banner", b.title + "\n" + b.text);
  for (const auto& w : shell.writes) shown.emplace_back("menu write", w.item_title);

  // The run went where it should: these texts were all really shown.
  ASSERT_GE(shell.alerts.size(), 2u);
  // Two windows come from the first visit, before and after the dashboard, and one from the
  // cancelled visit. Fewer would mean that some wording was never collected and the scan below
  // checked less than it seems to.
  ASSERT_GE(shell.text_inputs.size(), 3u);
  ASSERT_GE(banners.size(), 4u);
  EXPECT_NE(std::find_if(banners.begin(), banners.end(),
                         [](const Banner& b) { return b.text.rfind("Key saved.", 0) == 0; }),
            banners.end());
  EXPECT_NE(shell.find("Install File Manager Action"), nullptr);
  // Every collected text is scanned with the place it was shown, so a failure names the word and
  // where the user would meet it.
  for (const auto& [where, text] : shown) {
    const auto words = testing::mac_words_in(text);
    EXPECT_TRUE(words.empty()) << where << " names " << words.front() << ": " << text;
  }
}

TEST(Watchdog, ReleasesOnlyChecksInFlightPastTheirTime) {
  struct Case {
    CheckInFlight check;
    double now;
    bool released;
  };
  // With no check in flight nothing is released, however late it is. A check begun at 100 is kept
  // at 190, when exactly 90 s have passed, and released at 190.5.
  const Case cases[] = {
      {{false, 0, false}, 1000, false},
      {{true, 100, false}, 190, false},  // exactly 90 s: not yet
      {{true, 100, false}, 190.5, true},
  };
  // Taken by value because a release changes the check, and the table itself is const.
  for (auto c : cases) {
    SCOPED_TRACE(c.now);
    EXPECT_EQ(release_if_wedged(c.check, c.now, UPDATE_CHECK_TIMEOUT_S), c.released);
    // A released check must no longer be marked as checking, or it would go on blocking as if
    // still in flight.
    EXPECT_FALSE(c.check.checking && c.released);
  }
}

}  // namespace
}  // namespace pelloran::tray
