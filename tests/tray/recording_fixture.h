#pragma once
// The tray on the in-memory shell with real recording sessions: fake capture helpers (shell
// scripts found through the session's helper lookup), the real ffmpeg for the mixdown, real
// worker threads, and fake wall clocks that the test moves. The test thread plays the main
// thread: it drains the shell's queue while it waits for a condition.

#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/naming/recording_name.h"
#include "core/paths.h"
#include "core/record/recording_session.h"
#include "shell/headless_shell.h"
#include "support/clock.h"
#include "support/process.h"
#include "test_env.h"
#include "tray/pelloran_tray.h"
#include "tray/quit_salvage.h"
#include "tray/recording_control.h"

namespace pelloran::tray::testing {

namespace fs = std::filesystem;
using pelloran::testing::TestEnv;

struct Banner {
  std::string title, text, kind;
};

// Detached-start fake: records what would have been started.
struct RecordingRunner : support::ProcessRunner {
  std::mutex mu;
  std::vector<support::ProcessSpec> spawned;
  support::ProcessResult run(const support::ProcessSpec&) override { return {}; }
  pid_t spawn_detached(const support::ProcessSpec& spec) override {
    std::lock_guard lock(mu);
    spawned.push_back(spec);
    return 4242;
  }
  std::vector<std::vector<std::string>> argvs() {
    std::lock_guard lock(mu);
    std::vector<std::vector<std::string>> out;
    for (const auto& s : spawned) out.push_back(s.argv);
    return out;
  }
};

// A gate a fake naming source waits at until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void release() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return open; });
  }
};

class RecordingScenario : public ::testing::Test {
 protected:
  // Two short tones every fake helper copies into its scratch folder (made once per test
  // suite: each suite's end removes them).
  static fs::path tone_dir() {
    // Not under the test's TMPDIR, which goes with each test.
    const fs::path d = fs::path("/tmp") / ("pelloran-tones-" + std::to_string(::getpid()));
    if (!fs::exists(d / "mic.m4a")) {
      fs::create_directories(d);
      for (auto [name, hz] : {std::pair{"system.m4a", 440}, std::pair{"mic.m4a", 660}}) {
        support::ProcessSpec spec;
        spec.argv = {"/usr/bin/ffmpeg",
                     "-v",
                     "error",
                     "-nostdin",
                     "-y",
                     "-f",
                     "lavfi",
                     "-i",
                     "sine=frequency=" + std::to_string(hz) + ":duration=1",
                     "-c:a",
                     "aac",
                     "-b:a",
                     "128k",
                     (d / name).string()};
        spec.timeout_s = 60;
        auto r = support::SystemProcessRunner().run(spec);
        EXPECT_EQ(r.exit_code, 0) << r.err;
      }
    }
    return d;
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(tone_dir(), ec);
  }

  RecordingScenario() {
    fs::create_directories(flags());
    (void)tone_dir();
  }
  ~RecordingScenario() override {
    // Workers may still wait on a helper; give them what they wait for, then join them.
    flag("go");
    flag("die");
    flag("finish");
    join_workers();
    tray.reset();
  }

  // Installs the fake helper: `body` runs with $d the scratch folder, $tones the tone folder
  // and $flags the test's folder for trigger files.
  void helper(const std::string& body) {
    fs::path p =
        env.write_file(env.root() / "bin" / "pelloran-rec",
                       "#!/bin/sh\n"
                       "[ \"$1\" = --dir ] && [ -d \"$2\" ] || exit 2\n"
                       "d=\"$2\"\ntones='" +
                           tone_dir().string() + "'\nflags='" + flags().string() + "'\n" + body);
    fs::permissions(p, fs::perms::owner_all);
  }
  // A helper that copies the named tracks, says READY, and on SIGINT prints `on_stop` to
  // stderr and exits 0.
  static std::string recording_helper(const std::vector<std::string>& tracks,
                                      const std::string& on_stop = "") {
    std::string body;
    for (const auto& t : tracks) body += "cp \"$tones/" + t + "\" \"$d/" + t + "\" || exit 9\n";
    body +=
        "sleep 600 >/dev/null 2>&1 </dev/null & s=$!\n"
        "trap 'kill $s 2>/dev/null; " +
        (on_stop.empty() ? std::string() : "echo \"" + on_stop + "\" >&2; ") +
        "echo DONE; exit 0' INT\n"
        "echo READY\n"
        "wait $s\n";
    return body;
  }

  TrayDeps deps() {
    TrayDeps d;
    d.clocks.wall = [this] { return wall.load(); };
    d.clocks.monotonic = [this] { return mono.load(); };
    d.clocks.sleep = [this](double s) {
      if (on_sleep) on_sleep(s);
    };
    d.read_jobs = [](double) { return std::vector<job_status::TranscribeJob>{}; };
    d.load_api_key = [](const fs::path&) { return std::optional<std::string>("key"); };
    d.has_ffmpeg = [] { return true; };
    d.start_worker = [this](std::function<void()> work) {
      std::lock_guard lock(mu);
      workers.emplace_back(std::move(work));
    };
    d.notify = [this](const std::string& t, const std::string& m, const std::string& k) {
      std::lock_guard lock(mu);
      banners_.push_back({t, m, k});
    };
    d.runner = &runner;
    d.pelloran_exe = "/opt/pelloran/bin/pelloran";
    d.root = env.root() / "root";
    d.log_path = transcribe_log_path();
    d.session_options = [this] {
      recorder::SessionOptions o;
      const fs::path helper = env.root() / "bin" / "pelloran-rec";
      o.locate_helper = [helper] { return std::optional<fs::path>(helper); };
      o.tmp_dir = [this] { return env.tmp(); };
      o.wall = [this] { return wall.load(); };
      o.monotonic = [this] { return mono.load(); };
      o.ready_timeout_s = 20;
      o.stop_timeout_s = 5;
      o.mixdown.ensure_ffmpeg = [this] { return ffmpeg; };
      o.mixdown.usable_bytes = [this](const fs::path& dir) -> std::optional<std::uint64_t> {
        std::lock_guard lock(mu);
        return usable_bytes ? usable_bytes(dir) : std::nullopt;
      };
      return o;
    };
    d.smart_name = [this](const std::tm&, const std::optional<std::string>&) {
      return smart ? smart() : std::nullopt;
    };
    d.recordings_dir = [this] { return env.root() / "Recordings"; };
    d.record_history = [this](const std::string& media) {
      std::lock_guard lock(mu);
      history.push_back(media);
    };
    d.save_options.lock_path = env.root() / "save.lock";
    if (roots) d.scratch_roots = [r = *roots] { return r; };
    d.timings = timings;
    return d;
  }

  void start() {
    tray = std::make_unique<PelloranTray>(shell, deps());
    drain();
  }
  void drain() { shell.drain(); }
  // Drains the main queue until `done` holds; false after `timeout_s`.
  bool eventually(const std::function<bool()>& done, double timeout_s = 30) {
    const double deadline = support::monotonic_now() + timeout_s;
    for (;;) {
      drain();
      if (done()) return true;
      if (support::monotonic_now() > deadline) return false;
      support::sleep_for_s(0.01);
    }
  }
  // Moves the fake clocks and the shell's timers on by `seconds`.
  void advance(double seconds) {
    wall = wall.load() + seconds;
    mono = mono.load() + seconds;
    shell.advance(seconds);
    drain();
  }
  void click_record() { shell.root->children()[6]->trigger(); }
  bool wait_state(RecState state, double timeout_s = 30) {
    return eventually([&] { return tray->rec_state() == state; }, timeout_s);
  }
  std::vector<Banner> banners() {
    std::lock_guard lock(mu);
    return banners_;
  }
  std::optional<Banner> banner(const std::string& title) {
    std::lock_guard lock(mu);
    for (auto b = banners_.rbegin(); b != banners_.rend(); ++b) {  // the latest
      if (b->title == title) return *b;
    }
    return std::nullopt;
  }
  bool wait_banner(const std::string& title, double timeout_s = 30) {
    return eventually([&] { return banner(title).has_value(); }, timeout_s);
  }
  void flag(const std::string& name) const {
    std::error_code ec;
    fs::create_directories(flags(), ec);
    env.write_file(flags() / name, "");
  }
  fs::path flags() const { return env.root() / "flags"; }
  std::vector<fs::path> scratch_dirs() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(env.tmp(), ec)) {
      if (e.path().filename().string().rfind(recorder::SCRATCH_PREFIX, 0) == 0) {
        out.push_back(e.path());
      }
    }
    return out;
  }
  std::vector<std::string> saved_files() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(env.root() / "Recordings", ec)) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string record_title() const { return shell.root->children()[6]->title(); }
  bool record_enabled() const { return shell.root->children()[6]->has_action(); }
  std::string status_title() const { return shell.root->children().front()->title(); }
  // The file name a recording started now would get from the fallback.
  std::string fallback_file() const {
    std::tm local{};
    const std::time_t t = static_cast<std::time_t>(wall.load());
    ::localtime_r(&t, &local);
    return naming::fallback_name().filename(local);
  }
  // Joins every worker started so far (they must be able to finish).
  void join_workers() {
    for (;;) {
      std::vector<std::thread> batch;
      {
        std::lock_guard lock(mu);
        batch.swap(workers);
      }
      if (batch.empty()) break;
      for (auto& t : batch) t.join();
    }
    drain();
  }

  TestEnv env;
  shell::HeadlessShell shell;
  std::atomic<double> wall{1'800'000'000};
  std::atomic<double> mono{5000};
  RecordingRunner runner;
  RecordingTimings timings{.naming_grace_s = 10, .salvage_wait_s = 60, .kill_wait_s = 5};
  std::function<std::optional<naming::RecordingName>()> smart;
  std::string ffmpeg = "/usr/bin/ffmpeg";
  // The free bytes on a folder's disk as the mixdown sees them; unset: unknown (room enough).
  std::function<std::optional<std::uint64_t>(const fs::path&)> usable_bytes;
  std::optional<std::vector<fs::path>> roots;
  // Called by the tray's sleeps (any thread); nothing by default.
  std::function<void(double)> on_sleep;
  std::mutex mu;
  std::vector<Banner> banners_;
  std::vector<std::string> history;
  std::vector<std::thread> workers;
  std::unique_ptr<PelloranTray> tray;
};

}  // namespace pelloran::tray::testing
