#pragma once
// TrayDeps for a scenario test on the headless shell: clocks the test drives (and a sleep that
// returns at once), no transcription jobs, a key and ffmpeg present. Everything else is as the
// tray fills what is unset (work inline, a desktop that opens nothing, the real banners); each
// test sets what its feature reaches.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tray/tray.h"

namespace pelloran::testing {

inline tray::TrayDeps scenario_deps(std::function<double()> wall, std::function<double()> mono) {
  tray::TrayDeps d;
  d.clocks.wall = std::move(wall);
  d.clocks.monotonic = std::move(mono);
  d.clocks.sleep = [](double) {};
  d.read_jobs = [](double) { return std::vector<job_status::TranscribeJob>{}; };
  d.load_api_key = [](const std::filesystem::path&) { return std::optional<std::string>("sk"); };
  d.has_ffmpeg = [] { return true; };
  return d;
}

}  // namespace pelloran::testing
