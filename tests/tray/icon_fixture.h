#pragma once
// The tray on the in-memory shell with the recording fixture's fake helpers, plus what the
// living icon and the floating button need: a job list the test sets, the frame cache in the
// test's own cache folder, and ways to find the animation timer and read the shell's icon.

#include <algorithm>
#include <string>
#include <vector>

#include "core/menu/discicon.h"
#include "core/transcribe/job_status.h"
#include "recording_fixture.h"
#include "tray/float_button_items.h"
#include "tray/icon_animation.h"

namespace pelloran::tray::testing {

class IconScenario : public RecordingScenario {
 protected:
  void start_tray() {
    TrayDeps d = deps();
    d.read_jobs = [this](double) { return jobs; };
    d.icon_path = asset;
    d.rec_supported = rec_supported;
    tray = std::make_unique<PelloranTray>(shell, std::move(d));
    drain();
  }
  void poll(int n = 1) {
    for (int i = 0; i < n; ++i) advance(POLL_INTERVAL_S);
  }
  // A running transcription in the next poll's list (or none).
  void job_running(bool on) {
    jobs.clear();
    if (!on) return;
    job_status::TranscribeJob j;
    j.id = "4242-0";
    j.file = "talk.m4a";
    j.phase = job_status::PHASE_UPLOADING;
    j.started_at = j.phase_at = j.updated_at = wall.load();
    jobs.push_back(j);
  }
  int anim_timers() const {
    const auto iv = shell.timer_intervals();
    return static_cast<int>(std::count(iv.begin(), iv.end(), discicon::ANIM_TICK_S));
  }
  fs::path frames() const { return env.root() / "cache" / "Pelloran" / discicon::CACHE_NAME; }
  // The frame file the status item shows now ("" when it shows no frame of the cache).
  std::string shown_frame() const {
    const fs::path p = shell.icon.icon_path;
    return p.parent_path() == frames() ? p.filename().string() : "";
  }
  // The file a tick at the current wall time shows in `mode`.
  std::string frame_now(std::string_view mode, bool dark = false) const {
    const int step = mode == discicon::MODE_RECORD ? 0 : discicon::rotation_step(wall.load());
    return discicon::frame_name(mode, step, dark);
  }
  // A helper that waits for the "go" flag before it says READY, then records nothing.
  void slow_helper() {
    helper("while [ ! -e \"$flags/go\" ]; do sleep 0.02; done\n" + recording_helper({}));
  }

  std::vector<job_status::TranscribeJob> jobs;
  std::string asset;
  bool rec_supported = true;
};

}  // namespace pelloran::tray::testing
