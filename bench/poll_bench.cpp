// What the tray pays on every poll: reading the job status folder and the history, and the
// whole tick.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/transcribe/history.h"
#include "core/transcribe/job_status.h"
#include "shell/headless_shell.h"
#include "support/clock.h"
#include "tray/pelloran_tray.h"

namespace fs = std::filesystem;
using namespace pelloran;

namespace {

struct Fixture {
  fs::path root;
  fs::path status_dir;
  fs::path history_file;
  double now = support::wall_now();

  Fixture() {
    std::string templ = "/tmp/pelloran-bench-XXXXXX";
    root = ::mkdtemp(templ.data());
    status_dir = root / "transcribe";
    fs::create_directories(status_dir);
    fs::create_directories(root / "media");
    for (int i = 0; i < 50; ++i) {
      job_status::JobWriter job(
          "file-" + std::to_string(i) + ".mp4", i, 50, status_dir, [this] { return now; }, 4242,
          "/media/file-" + std::to_string(i));
      if (i % 3 == 0) job.phase(job_status::PHASE_TRANSCRIBING);
    }
    history_file = root / "history.jsonl";
    for (int i = 0; i < 400; ++i) {
      fs::path media = root / "media" / ("rec-" + std::to_string(i % 120) + ".m4a");
      if (i < 120) std::ofstream(media) << "x";
      history::record_at(history_file, media.string(),
                         i % 2 ? std::optional<std::string>(media.string() + ".txt") : std::nullopt,
                         now - 400 + i);
    }
  }
  ~Fixture() { fs::remove_all(root); }
};

void BM_PollReads(benchmark::State& state) {
  static Fixture fx;
  for (auto _ : state) {
    auto jobs = job_status::read_jobs(fx.now, fx.status_dir, false);
    auto hist = history::entries_at(fx.history_file, history::LIMIT);
    benchmark::DoNotOptimize(jobs);
    benchmark::DoNotOptimize(hist);
  }
}
BENCHMARK(BM_PollReads)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

// One whole poll tick of the tray (read jobs and history, render the status line, the History
// submenu and the record item) with the same 50 status files and 400-line history, in steady
// state: nothing changed since the last tick, as on almost every tick.
void BM_TrayPollTick(benchmark::State& state) {
  static Fixture fx;
  ::setenv("XDG_CONFIG_HOME", (fx.root / "config").c_str(), 1);
  ::setenv("PELLORAN_REPO_ROOT", fx.root.c_str(), 1);
  const fs::path dir = fx.root / "config" / "Pelloran";
  fs::create_directories(dir / "state");
  fs::remove_all(dir / "state" / "transcribe");
  fs::copy(fx.status_dir, dir / "state" / "transcribe");
  fs::copy_file(fx.history_file, dir / "history.jsonl", fs::copy_options::overwrite_existing);

  shell::HeadlessShell shell;
  tray::TrayDeps deps;
  const double now = fx.now;
  deps.read_jobs = [now](double) {
    return job_status::read_jobs(now, job_status::status_dir_default());
  };
  deps.start_worker = [](std::function<void()>) {};  // the probe is a worker's cost, not the tick's
  deps.notify = [](const std::string&, const std::string&, const std::string&) {};
  tray::PelloranTray tray(shell, deps);
  shell.advance(tray::POLL_INTERVAL_S);  // the first tick builds the History submenu
  for (auto _ : state) {
    shell.advance(tray::POLL_INTERVAL_S);
  }
  state.counters["menu_writes"] = static_cast<double>(shell.writes.size());
}
BENCHMARK(BM_TrayPollTick)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
