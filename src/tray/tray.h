#pragma once
// The menu-bar application: PelloranTray is the composition root. It builds the menu, owns the
// shared state (environment snapshot, last jobs, recording state) and the render loop, and
// hands each feature to a small controller. Everything runs on the shell's main thread except
// the workers, which hand their results back through post_to_main.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/namer.h"
#include "core/recorder.h"
#include "core/recorder_save.h"
#include "core/status.h"
#include "platform/desktop.h"
#include "support/clock.h"
#include "support/process.h"
#include "tray/shell.h"

namespace pelloran::tray {

namespace fs = std::filesystem;

// Seconds between polls, and the least time between two environment probes.
inline constexpr double POLL_INTERVAL_S = 3;
inline constexpr double ENV_REFRESH_EVERY_S = 10;
inline constexpr double UPDATE_CHECK_TIMEOUT_S = 90;
inline constexpr double NAMING_CHECK_TIMEOUT_S = 90;
inline constexpr const char* GLYPH_IDLE = "\u2609";
inline constexpr const char* HINT_NAMING_LINE =
    "1. Recordings are named after your calendar meetings";
inline constexpr const char* HINT_TRANSCRIBE_LINE =
    "2. You can transcribe existing files (right-click menu)";

// How long the recording control and the quit salvage wait for each other.
struct RecordingTimings {
  // A finaliser waits this long for the smart name after the mixdown.
  double naming_grace_s = 5;
  // Quit waits this long for each background finaliser and recovery.
  double salvage_wait_s = 120;
  // Quit waits this long for a starting helper that was asked to stop.
  double kill_wait_s = 5;
};

// What the tray reaches outside itself. Every member has the real default; tests replace them.
struct TrayDeps {
  support::Clocks clocks;
  // The job status folder, read by every poll.
  std::function<std::vector<status::TranscribeJob>(double now)> read_jobs;
  // The two environment answers; run on a worker (the key lookup also for the key dialog).
  std::function<std::optional<std::string>(const fs::path& root)> load_api_key;
  std::function<bool()> has_ffmpeg;
  // Stores a key typed by the user; true when the store took it. Runs on a worker.
  std::function<bool(const std::string& key)> save_api_key;
  // Starts `work` on a worker thread (detached). Tests may run it inline or keep it.
  std::function<void(std::function<void()> work)> start_worker;
  // Posts a banner (title, text, kind).
  std::function<void(const std::string&, const std::string&, const std::string&)> notify;
  std::shared_ptr<platform::Desktop> desktop;
  support::ProcessRunner* runner = nullptr;
  // The `pelloran` executable that transcription children run (never the tray executable).
  std::string pelloran_exe;
  fs::path root;          // working folder of children, key lookup root
  std::string log_path;   // the transcription log
  std::string icon_path;  // the status icon asset; empty: none (the glyph is shown)
  // Where the icon frames are drawn; empty: the per-user cache's frame folder.
  fs::path icon_frames_dir;
  bool frozen = false;  // installed mode
  // Whether this system can record meetings (the capture helper reports what it cannot do).
  bool rec_supported = true;

  // Recording. Options for each new session (the helper, its scratch folder's parent, the
  // mixdown's ffmpeg); unset: the defaults.
  std::function<recorder::SessionOptions()> session_options;
  // The smart name for a recording started at `started` (local), with the meeting-sense label
  // that triggered it; nullopt when no smart source knows one. Runs on a worker; may block.
  // Unset: the fallback name is always used.
  std::function<std::optional<namer::RecordingName>(const std::tm& started,
                                                    const std::optional<std::string>& trigger)>
      smart_name;
  // The recordings folder, read at each save; unset: the setting.
  std::function<fs::path()> recordings_dir;
  // Records a saved recording in the history; unset: history::record.
  std::function<void(const std::string& media)> record_history;
  recorder::SaveFileOptions save_options;
  // Where leftover scratch folders are looked for at start-up; unset: no start-up sweep.
  std::function<std::vector<fs::path>()> scratch_roots;
  // Registers the last-resort exit hook (atexit in the real process); unset: none.
  std::function<void(std::function<void()> hook)> register_exit_hook;
  RecordingTimings timings;
};

// True when this system can record: always on Linux, where the capture helper itself reports
// what it cannot do; on macOS from the product version.
bool recording_supported();

// The real dependencies of this process.
TrayDeps default_deps();

class PelloranTray;

// Builds the tray on `shell`, wires SIGTERM and runs the event loop; returns the exit status.
int tray_main(Shell& shell);

}  // namespace pelloran::tray
