// One answer of the Linux microphone probe — what the auto-record loop pays on every poll —
// with many capture clients on the sound server (bench/mic_probe_bench.sh starts a
// private server and the clients). The CPU time is the whole process's,
// so the probe's sound thread is counted too. Processes started while answering are
// counted through a fork handler.

#include <benchmark/benchmark.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/linux/pulse_mic_probe.h"

namespace {

std::atomic<int> forks{0};

}  // namespace

int main(int argc, char** argv) {
  std::size_t streams = 20;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--streams") == 0) streams = std::strtoul(argv[i + 1], nullptr, 10);
  }
  ::pthread_atfork(
      nullptr, [] { ++forks; }, nullptr);

  pelloran::platform::PulseMicProbe probe;
  // The answer is ready once the server's initial listing and every client are in.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::size_t seen = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    auto answer = probe.active_input_bundles();
    seen = answer ? answer->size() : 0;
    if (seen >= streams) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (seen < streams) {
    std::fprintf(stderr, "mic_probe_bench: the probe sees %zu of %zu streams\n", seen, streams);
    return 1;
  }

  const int forks_before = forks.load();
  benchmark::RegisterBenchmark(("probe_answer/" + std::to_string(streams) + "_streams").c_str(),
                               [&probe, forks_before](benchmark::State& state) {
                                 std::size_t size = 0;
                                 for (auto _ : state) {
                                   auto answer = probe.active_input_bundles();
                                   size = answer ? answer->size() : 0;
                                   benchmark::DoNotOptimize(answer);
                                 }
                                 state.counters["holders"] = static_cast<double>(size);
                                 state.counters["processes_started"] = forks.load() - forks_before;
                               })
      ->MeasureProcessCPUTime()
      ->Unit(benchmark::kMicrosecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
