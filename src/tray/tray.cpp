#include "tray/tray.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/config.h"
#include "core/keystore.h"
#include "core/menu/menu_text.h"
#include "core/naming/calendar_events.h"
#include "core/notify.h"
#include "core/paths.h"
#include "core/sense/meeting_sense.h"
#include "core/transcribe/ffmpeg.h"
#include "core/transcribe/history.h"
#include "platform/calendar_store_ports.h"
#include "platform/mic_probe.h"
#include "support/fs.h"
#include "tray/pelloran_tray.h"
#include "tray/transcribe_items.h"

namespace pelloran::tray {

namespace {

bool regular_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The `pelloran` executable beside this one, or in <prefix>/bin when this one lives in
// <prefix>/libexec/pelloran.
std::string find_pelloran_exe() {
  const fs::path dir = executable_path().parent_path();
  if (regular_file(dir / "pelloran")) return (dir / "pelloran").string();
  const fs::path prefix_bin = dir.parent_path().parent_path() / "bin" / "pelloran";
  if (dir.filename() == "pelloran" && dir.parent_path().filename() == "libexec" &&
      regular_file(prefix_bin)) {
    return prefix_bin.string();
  }
  return (dir / "pelloran").string();
}

// The status icon asset: installed beside the program's share folder, or in the checkout.
std::string menubar_icon_path() {
  const fs::path exe_dir = executable_path().parent_path();
  std::vector<fs::path> candidates;
  if (is_frozen()) {
    candidates.push_back(exe_dir.parent_path() / "share" / "pelloran" / "assets" / "menubar.png");
    candidates.push_back(exe_dir.parent_path().parent_path() / "share" / "pelloran" / "assets" /
                         "menubar.png");
  } else {
    candidates.push_back(repo_root() / "assets" / "menubar.png");
  }
  for (const auto& c : candidates) {
    if (regular_file(c)) return c.string();
  }
  return "";
}

// What Launch at Login starts in installed mode: the bundle on macOS, `pelloran` on Linux
// (never pelloran-tray: the login session starts the same program a user would).
std::optional<std::string> installed_program(const TrayDeps& d) {
#ifdef __APPLE__
  if (auto app = frozen_app_path()) return app->string();
  return std::nullopt;
#else
  return d.pelloran_exe;
#endif
}

// The one exit hook of this process: std::atexit takes no state, so it calls this.
std::mutex exit_hook_mu;
std::function<void()>& exit_hook() {
  static std::function<void()> hook;
  return hook;
}

void run_exit_hook() {
  std::function<void()> hook;
  {
    std::lock_guard lock(exit_hook_mu);
    hook = exit_hook();
  }
  if (hook) hook();
}

void register_exit_hook(std::function<void()> hook) {
  static std::once_flag registered;
  {
    std::lock_guard lock(exit_hook_mu);
    exit_hook() = std::move(hook);
  }
  std::call_once(registered, [] { std::atexit(run_exit_hook); });
}

// The naming chain's view of this process: the installed calendar store (its lookup on a
// worker under a time-out, its status from the cache that never blocks), the real runner for
// the CLI, and the labels meeting sense makes.
naming::NamingDeps naming_deps() {
  naming::NamingDeps n;
  n.runner = &support::system_runner();
  n.calendar.title_at = [](double when_s) { return calendar_events::current_event_title(when_s); };
  n.calendar.status = [] { return calendar_events::authorization_status(); };
  const auto& labels = meeting_sense::app_labels();
  n.app_labels.assign(labels.begin(), labels.end());
  return n;
}

}  // namespace

bool recording_supported() {
#ifdef __APPLE__
  const auto plist = support::read_file("/System/Library/CoreServices/SystemVersion.plist");
  if (!plist) return false;
  const std::string key = "<key>ProductVersion</key>";
  std::size_t at = plist->find(key);
  if (at == std::string::npos) return false;
  const std::size_t open = plist->find("<string>", at + key.size());
  const std::size_t close = plist->find("</string>", open);
  if (open == std::string::npos || close == std::string::npos) return false;
  return menu_text::macos_supports_recording(
      std::string_view(*plist).substr(open + 8, close - open - 8));
#else
  return true;
#endif
}

TrayDeps default_deps() {
  TrayDeps d;
  d.read_jobs = [](double now) { return job_status::read_jobs(now); };
  d.load_api_key = [](const fs::path& root) { return keystore::load_api_key(root); };
  d.has_ffmpeg = [] { return ffmpeg::has_ffmpeg(); };
  d.save_api_key = [](const std::string& key) { return keystore::save_api_key(key); };
  d.start_worker = [](std::function<void()> work) { std::thread(std::move(work)).detach(); };
  d.notify = [](const std::string& title, const std::string& text, const std::string& kind) {
    notify::notify(title, text, "", false, kind);
  };
  d.desktop = platform::make_desktop();
  d.runner = &support::system_runner();
  d.pelloran_exe = find_pelloran_exe();
  d.root = repo_root();
  d.log_path = transcribe_log_path();
  d.icon_path = menubar_icon_path();
  d.frozen = is_frozen();
  d.rec_supported = recording_supported();
  d.session_options = [] { return recorder::SessionOptions{}; };
  d.naming = naming_deps();
  d.smart_name = [naming = d.naming](const std::tm& started,
                                     const std::optional<std::string>& trigger) {
    return naming::ai_name(started, trigger, naming);
  };
  d.recordings_dir = [] { return config::recording_dir(); };
  d.record_history = [](const std::string& media) { history::record(media); };
  d.scratch_roots = [] { return recorder::scratch_roots(); };
  d.register_exit_hook = register_exit_hook;
  if (const auto target =
          platform::app_bundle_path(getenv_str(APP_PATH_ENV), d.frozen, installed_program(d))) {
    d.login_item = platform::make_login_item(*target);
  }
  d.update_site = updates::effective_site();
  d.check_updates = [site = d.update_site] { return updates::check(VERSION, site); };
  d.mic_probe = [] { return platform::platform_mic_probe(); };
  // Meeting sense's witness: the calendars of this computer (the store tray_main installs),
  // asked only when a browser alone holds the microphone or a meeting starts.
  d.sense_calendar = [](double now) -> std::optional<sense_loop::CalendarAnswer> {
    auto info = calendar_events::current_event_info(now);
    if (!info) return std::nullopt;
    return sense_loop::CalendarAnswer{std::move(info->id), std::move(info->title), info->end};
  };
  return d;
}

namespace {

class NoDesktop final : public platform::Desktop {
 public:
  void open(const std::string&) noexcept override {}
  void reveal(const std::string&) noexcept override {}
};

}  // namespace

TrayDeps with_defaults(TrayDeps deps) {
  if (!deps.read_jobs)
    deps.read_jobs = [](double) { return std::vector<job_status::TranscribeJob>{}; };
  if (!deps.start_worker) deps.start_worker = [](const std::function<void()>& work) { work(); };
  if (!deps.notify) {
    deps.notify = [](const std::string& title, const std::string& text, const std::string& kind) {
      notify::notify(title, text, "", false, kind);
    };
  }
  if (!deps.desktop) deps.desktop = std::make_shared<NoDesktop>();
  if (!deps.session_options) deps.session_options = [] { return recorder::SessionOptions{}; };
  if (!deps.recordings_dir) deps.recordings_dir = [] { return config::recording_dir(); };
  if (!deps.record_history) {
    deps.record_history = [](const std::string& media) { history::record(media); };
  }
  return deps;
}

int tray_main(Shell& shell, bool pick_files) {
  if (pick_files && shell.ask_session_tray_to_pick_files()) return 0;
  // Before the tray reads its first naming health. The tray alone: the command line never
  // looks a meeting up. Installing loads nothing; the first lookup loads what it needs.
  platform::install_calendar_store();
  PelloranTray tray(shell, default_deps());
  shell.on_terminate([&tray] { tray.shutdown(); });
  auto pick = [&tray] {
    if (!tray.quitting()) tray.transcribe_items().transcribe_files();
  };
  shell.serve_session(pick);
  if (pick_files) shell.post_to_main(pick);
  const int status = shell.run();
  if (tray.quitting()) {
    // Quit and SIGTERM end here, at once: the salvage has saved what could be saved, workers
    // past their wait are abandoned (their folders are found by the next sweep), and neither
    // they nor exit hooks may run against a tray being torn down.
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}

}  // namespace pelloran::tray
