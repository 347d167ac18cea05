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

#include "core/naming/naming_chain.h"
#include "core/naming/recording_name.h"
#include "core/record/recording_session.h"
#include "core/record/save_recording.h"
#include "core/sense/mic_activity.h"
#include "core/sense/sense_loop.h"
#include "core/setup/update_check.h"
#include "core/transcribe/job_status.h"
#include "platform/desktop.h"
#include "platform/login_item.h"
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

// What the tray reaches outside itself. default_deps() gives the real ones; tests replace them.
// The tray fills what a test leaves unset once, at its construction (with_defaults), so no
// controller checks whether a member is set.
struct TrayDeps {
  support::Clocks clocks;
  // The job status folder, read by every poll.
  std::function<std::vector<job_status::TranscribeJob>(double now)> read_jobs;
  // The two environment answers; run on a worker (the key lookup also for the key dialog).
  std::function<std::optional<std::string>(const fs::path& root)> load_api_key;
  std::function<bool()> has_ffmpeg;
  // Stores a key typed by the user; true when the store took it. Runs on a worker.
  std::function<bool(const std::string& key)> save_api_key;
  // Starts `work` on a worker thread (detached). Tests may run it inline or keep it.
  // Unset: run inline.
  std::function<void(std::function<void()> work)> start_worker;
  // Posts a banner (title, text, kind). Unset: the real notification layers.
  std::function<void(const std::string&, const std::string&, const std::string&)> notify;
  // Opens and reveals files and pages. Unset: nothing is opened.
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
  // What the naming items and the smart name reach: the calendar, the CLI's finder and runner,
  // meeting sense's labels. Default: no calendar, the CLI found as claude_bin() finds it.
  naming::NamingDeps naming;
  // The smart name for a recording started at `started` (local), with the meeting-sense label
  // that triggered it; nullopt when no smart source knows one. Runs on a worker; may block.
  // Unset: the fallback name is always used.
  std::function<std::optional<naming::RecordingName>(const std::tm& started,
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

  // Launch at Login; nullptr when there is no installed program to start (the item is then
  // greyed and says why).
  std::shared_ptr<platform::LoginItem> login_item;
  // The update check for the running version, run on a worker; and the site it asks, whose
  // host the texts name and whose links alone may be opened.
  std::function<updates::Result()> check_updates;
  updates::Site update_site = updates::build_site();

  // Meeting sense. The microphone probe, made when auto-record first runs; unset or null: the
  // loop finds the probe unavailable.
  std::function<std::unique_ptr<mic_activity::MicActivityProbe>()> mic_probe;
  // The calendar event covering a wall-clock moment, the loop's witness; unset: no event.
  // Runs on the sense worker; may block.
  std::function<std::optional<sense_loop::CalendarAnswer>(double wall_now)> sense_calendar;
  // The loop's poll and timings; unset: from PELLORAN_SENSE_FAST when the loop starts.
  std::optional<sense_loop::SenseMode> sense_mode;
  // How often a loop that lost its probe looks whether it answers again; 0: never.
  double sense_revive_s = 5;
};

// True when this system can record: always on Linux, where the capture helper itself reports
// what it cannot do; on macOS from the product version.
bool recording_supported();

// The real dependencies of this process.
TrayDeps default_deps();

// `deps` with every unset member filled: no jobs, work run inline, the real banners, a desktop
// that opens nothing, default session options, the recordings folder and history of the
// settings. What stays unset (smart_name, scratch_roots, mic_probe, sense_calendar, the exit
// hook, the login item) means "none" where it is used.
TrayDeps with_defaults(TrayDeps deps);

class PelloranTray;

// Builds the tray on `shell`, wires SIGTERM and runs the event loop; returns the exit status.
// `pick_files`: started to open the file picker (the launcher's "Transcribe with Pelloran"
// without files): a tray already serving the session is asked to do it and this start ends;
// else this tray opens it once it runs.
int tray_main(Shell& shell, bool pick_files = false);

}  // namespace pelloran::tray
