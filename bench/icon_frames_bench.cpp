// What the tray pays for its icon frames at the first poll: drawing all 48 with QPainter and
// writing them into an empty cache folder, and, on every later start, finding a complete cache
// (each frame read and checked). CPU time of this process, per run.
//   icon_frames_bench [RUNS]      (offscreen Qt platform; RUNS defaults to 20)
#include <stdlib.h>
#include <sys/resource.h>

#include <QGuiApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/menu/discicon.h"
#include "shell/qt/qt_icons.h"

namespace fs = std::filesystem;
using namespace pelloran;

namespace {

double cpu_ms() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

double wall_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Figures {
  std::vector<double> cpu, wall;
  void add(double c, double w) {
    cpu.push_back(c);
    wall.push_back(w);
  }
  static double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
  void print(const char* what) const {
    std::printf("%-44s %7.2f ms CPU (median; min %.2f)  %7.2f ms wall (median)\n", what,
                median(cpu), *std::min_element(cpu.begin(), cpu.end()), median(wall));
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QGuiApplication app(argc, argv);
  std::string templ = "/tmp/pelloran-frames-bench-XXXXXX";
  const fs::path root = ::mkdtemp(templ.data());
  const discicon::Rasterise draw = [](const discicon::Drawing& d) {
    return shell::drawing_png(d, discicon::PX_PER_UNIT);
  };

  Figures fresh, found;
  for (int i = 0; i < runs; ++i) {
    const fs::path dir = root / std::to_string(i);
    double c0 = cpu_ms(), w0 = wall_ms();
    if (!discicon::ensure_frames(dir, draw)) {
      std::fprintf(stderr, "icon_frames_bench: the frames could not be drawn\n");
      return 1;
    }
    fresh.add(cpu_ms() - c0, wall_ms() - w0);
    c0 = cpu_ms();
    w0 = wall_ms();
    (void)discicon::ensure_frames(dir, draw);
    found.add(cpu_ms() - c0, wall_ms() - w0);
  }
  std::uintmax_t bytes = 0;
  for (const auto& e : fs::directory_iterator(root / "0")) bytes += e.file_size();
  fresh.print("draw and write all 48 frames (first start):");
  found.print("find a complete cache (every later start):");
  std::printf("cache size: %ju bytes in 48 files\n", bytes);
  fs::remove_all(root);
  return 0;
}
