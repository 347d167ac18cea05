// What the tray pays on every poll: reading the job status folder and the history.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/history.h"
#include "core/status.h"
#include "support/clock.h"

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
      status::JobWriter job("file-" + std::to_string(i) + ".mp4", i, 50, status_dir,
                            [this] { return now; }, 4242, "/media/file-" + std::to_string(i));
      if (i % 3 == 0) job.phase(status::PHASE_TRANSCRIBING);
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
    auto jobs = status::read_jobs(fx.now, fx.status_dir, false);
    auto hist = history::entries_at(fx.history_file, history::LIMIT);
    benchmark::DoNotOptimize(jobs);
    benchmark::DoNotOptimize(hist);
  }
}
BENCHMARK(BM_PollReads)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
