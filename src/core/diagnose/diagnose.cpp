/*
 * Gathers the state of the installation, its settings, its logs and the desktop around it, and
 * prints it as plain text. build_report starts the slow probes on threads of their own, reads the
 * files meanwhile on the calling thread, and then collects the answers against one shared
 * deadline. format_report lays out the finished Report; its last two steps shorten the home path
 * and remove known secrets across the whole text, so new sections have to be added before them.
 * diagnose_main prints the result and leaves by a different exit when a probe is still running.
 */
#include "core/diagnose/diagnose.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <thread>
#include <utility>

#include "core/config.h"
#include "core/keystore.h"
#include "core/naming/recording_name.h"
#include "core/paths.h"
#include "core/sense/sense_loop.h"
#include "core/startup.h"
#include "core/transcribe/ffmpeg.h"
#include "support/fs.h"
#include "support/process.h"
#include "support/unicode.h"

namespace pelloran::diagnose {

namespace {

namespace fs = std::filesystem;
using support::ordered_json;
using SteadyClock = std::chrono::steady_clock;

// The width of the label column with its colon but without the two-space indent, so values start
// at column 20 counted from zero.
constexpr int LABEL_WIDTH = 18;

// ---- files ----

// The last whole lines of the file (at most `max_lines`), reading no more than its last
// LOG_TAIL_READ_BYTES; nullopt when it cannot be read. A symbolic link is not followed.
std::optional<std::vector<std::string>> tail_lines(const fs::path& path, std::size_t max_lines) {
  support::UniqueFd fd = support::open_nofollow(path, O_RDONLY);
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  // Just a regular file has a size that can be used to work out where its tail begins.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto size = static_cast<std::size_t>(st.st_size);
  // The size is taken once, so lines appended to the log during the read are left out.
  const std::size_t want = std::min(size, LOG_TAIL_READ_BYTES);
  std::string data(want, '\0');
  std::size_t got = 0;
  while (got < want) {
    // pread may return fewer bytes than asked, so the offset moves with `got`: of a 100-byte file
    // with a 40-byte window, the first call starts at 60, and after 15 bytes the next one starts
    // at 75.
    const ssize_t n =
        ::pread(fd.get(), data.data() + got, want - got, static_cast<off_t>(size - want + got));
    // Zero means the file became shorter in the meantime; as with an error, what was read so far
    // is still used.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  data.resize(got);
  std::string_view text = data;
  // Started inside a line: that partial line is not shown.
  if (want < size) {
    const std::size_t first = text.find('\n');
    // A window without a single line feed lies wholly inside one long line, so nothing of it is
    // shown.
    text = first == std::string_view::npos ? std::string_view() : text.substr(first + 1);
  }
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    // A last line without a line feed still counts, while a closing line feed adds no empty line:
    // "a\nb" and "a\nb\n" both give "a" and "b".
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  if (lines.size() > max_lines)
    lines.erase(lines.begin(), lines.end() - static_cast<long>(max_lines));
  return lines;
}

bool is_dir(const fs::path& path) {
  // The overload with an error code turns a path that cannot be examined into false instead of an
  // exception that would end the report.
  std::error_code ec;
  return fs::is_directory(path, ec);
}

std::string folder_value(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return path.string() + " (not created yet)";
  return is_dir(path) ? path.string() : path.string() + " (not a folder)";
}

std::string found_or_not(const std::optional<fs::path>& path) {
  return path ? path->string() : std::string("not found");
}

// Where the tray looks for its icon asset in this run mode.
std::string assets_value() {
  std::vector<fs::path> candidates;
  if (is_frozen()) {
    const fs::path exe_dir = executable_path().parent_path();
    // For an executable at /opt/x/bin/pelloran the two candidates are /opt/x/share/pelloran/assets
    // and /opt/share/pelloran/assets.
    candidates.push_back(exe_dir.parent_path() / "share" / "pelloran" / "assets");
    candidates.push_back(exe_dir.parent_path().parent_path() / "share" / "pelloran" / "assets");
  } else {
    candidates.push_back(repo_root() / "assets");
  }
  for (const fs::path& dir : candidates) {
    // The icon file decides, not the folder, so an assets folder without it is passed over.
    if (support::exists_quiet(dir / "menubar.png")) return dir.string();
  }
  std::string looked;
  for (const fs::path& dir : candidates) {
    if (!looked.empty()) looked += ", ";
    looked += dir.string();
  }
  return "not found (looked in " + looked + ")";
}

std::string os_release_name() {
  for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
    const std::optional<std::string> text = support::read_file(file);
    // The second file is also tried when the first one can be read but has no PRETTY_NAME line.
    if (!text) continue;
    std::string_view rest = *text;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (!line.starts_with("PRETTY_NAME=")) continue;
      // 12 is the length of "PRETTY_NAME=".
      line.remove_prefix(12);
      // One matching pair of quotes is removed: "Debian" in quotes becomes Debian. The length
      // check keeps a lone quote from counting as both ends of a pair.
      if (line.size() >= 2 && (line.front() == '"' || line.front() == '\'') &&
          line.back() == line.front()) {
        line = line.substr(1, line.size() - 2);
      }
      return printable(line);
    }
  }
  return "";
}

std::string system_value() {
  std::string out = os_release_name();
  utsname u{};
  if (::uname(&u) == 0) {
    if (!out.empty()) out += "; ";
    // uname also fills in the host's name, which is left out of this line.
    out += std::string(u.sysname) + " " + u.release + " " + u.machine;
  }
  return out.empty() ? std::string("unknown") : out;
}

std::string session_value(const Probes& probes) {
  std::string out;
  for (const char* name :
       {"XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE", "DISPLAY", "WAYLAND_DISPLAY"}) {
    // Calling an empty std::function throws, so an unset env probe is treated as if no variable
    // were set.
    const std::optional<std::string> value = probes.env ? probes.env(name) : std::nullopt;
    if (!value || value->empty()) continue;
    if (!out.empty()) out += ", ";
    out += std::string(name) + "=" + printable(*value);
  }
  return out.empty() ? std::string("no graphical session (neither DISPLAY nor WAYLAND_DISPLAY)")
                     : out;
}

// The product's own switches, when set: they change what a run does.
std::string overrides_value(const Probes& probes) {
  std::string out;
  for (const char* name : {REPO_ROOT_ENV, "PELLORAN_TRANSCRIBE_DRYRUN", sense_loop::SENSE_FAST_ENV,
                           sense_loop::SENSE_FAKE_FILE_ENV}) {
    const std::optional<std::string> value = probes.env ? probes.env(name) : std::nullopt;
    // Unlike in session_value, a variable that is set but empty is listed, as "NAME=".
    if (!value) continue;
    if (!out.empty()) out += ", ";
    out += std::string(name) + "=" + scrub_key_like_runs(printable(*value));
  }
  return out;
}

// ---- probes in the background ----

// A probe running on a thread of its own. Its answer is taken by a deadline; a probe that is
// still running then (a library call stuck on a server that accepts and never answers) is
// left behind rather than waited for.
template <typename T>
class Background {
 public:
  explicit Background(std::function<T()> fn) {
    // Without a function the future stays invalid, and take() then answers at once without setting
    // `abandoned`.
    if (!fn) return;
    try {
      // The thread's lambda holds its own reference to the task, so a probe left behind does not
      // use memory that went away with this object. The future of a packaged_task does not block
      // when destroyed, unlike one from std::async.
      auto task = std::make_shared<std::packaged_task<T()>>(std::move(fn));
      future_ = task->get_future();
      thread_ = std::thread([task] { (*task)(); });
    } catch (...) {
      // When the thread cannot be started, the probe simply has no answer; the report goes on
      // without it.
      future_ = {};
    }
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  ~Background() {
    // Destroying a joinable thread ends the process, and joining it could wait forever on a stuck
    // probe, which leaves detaching.
    if (thread_.joinable()) thread_.detach();
  }

  std::optional<T> take(SteadyClock::time_point deadline, bool& abandoned) {
    if (!future_.valid()) return std::nullopt;
    // The deadline is a point in time shared by all the probes, so the waits do not add up. An
    // answer that is ready is taken even when the deadline has passed.
    if (future_.wait_until(deadline) != std::future_status::ready) {
      // Set but never cleared here, so one flag can be passed to several takes and records whether
      // any of them gave up.
      abandoned = true;
      return std::nullopt;
    }
    // The answer is already there, so the join waits just for the thread to finish.
    if (thread_.joinable()) thread_.join();
    try {
      // get() throws again whatever the probe threw; that becomes no answer, and `abandoned` stays
      // as it was because the thread has ended.
      return future_.get();
    } catch (...) {
      return std::nullopt;
    }
  }

 private:
  std::future<T> future_;
  std::thread thread_;
};

ServiceAnswer silent_answer() {
  return {ServiceState::silent, "no answer in time"};
}

// ---- formatting ----

std::string service_text(const ServiceAnswer& answer) {
  std::string text;
  switch (answer.state) {
    case ServiceState::answering:
      text = "answering";
      break;
    case ServiceState::silent:
      text = "not answering";
      break;
    case ServiceState::not_running:
      text = "not running";
      break;
    case ServiceState::on_demand:
      text = "not running; the bus starts it on demand";
      break;
    case ServiceState::no_bus:
      // Returns at once, so a detail is not appended to this text.
      return "unknown (no session bus)";
    case ServiceState::not_checked:
      text = "not checked";
      break;
  }
  if (!answer.detail.empty()) text += " (" + printable(answer.detail) + ")";
  return text;
}

// Which tray host the icon goes to: a StatusNotifierItem host first (Qt exports the menu
// there), else an XEmbed tray; with neither, the floating button stands in.
std::string tray_host_text(const Report& r) {
  if (r.bus.status_notifier_watcher.state == ServiceState::answering) {
    return "StatusNotifierWatcher";
  }
  if (r.xembed_tray.state == ServiceState::answering) return "XEmbed";
  return "none (the floating button stands in; on GNOME, enable the AppIndicator extension)";
}

std::string sound_text(const SoundAnswer& sound) {
  using State = SoundAnswer::State;
  switch (sound.state) {
    case State::answering: {
      std::string text = printable(sound.server_name);
      if (!sound.server_version.empty()) text += ", version " + printable(sound.server_version);
      return text;
    }
    case State::not_running:
      return "not running" + (sound.detail.empty() ? "" : " (" + printable(sound.detail) + ")");
    case State::no_library:
      return "unknown: libpulse could not be loaded";
    case State::silent:
      return "not answering" + (sound.detail.empty() ? "" : " (" + printable(sound.detail) + ")");
    case State::not_checked:
      return "not checked";
  }
  // Reached just when the state holds a value outside the enumeration.
  return "not checked";
}

void add(std::string& out, std::string_view label, std::string_view value) {
  std::string head = "  " + std::string(label) + (label.empty() ? "" : ":");
  // "OS" becomes "  OS:" padded to 20 characters, and an empty label gives 20 spaces, which sets a
  // second value under the first. A label of 17 characters fills all 20 and gets one extra space.
  if (head.size() < LABEL_WIDTH + 2)
    head.resize(LABEL_WIDTH + 2, ' ');
  else
    head += ' ';
  out += head;
  out += value;
  out += '\n';
}

// The key variables' values (and the other places a key may sit in plain text) that this
// process can read: they must not reach the report in any form.
std::vector<std::string> visible_secrets(const Probes& probes, const ordered_json& settings,
                                         const std::optional<std::string>& env_local_key) {
  std::vector<std::string> out;
  auto add_secret = [&out](const std::string& value) {
    if (value.empty()) return;
    out.push_back(value);
    const std::string trimmed = support::trim(value);
    // The trimmed form is searched for as well, because the key may turn up elsewhere without the
    // surrounding blanks.
    if (trimmed != value && !trimmed.empty()) out.push_back(trimmed);
  };
  // Collects the values of all the variables, not just the first usable one as key_sources does,
  // since any of them could appear in the report.
  for (const char* name : keystore::KEY_VARIABLE_NAMES) {
    if (auto value = probes.env ? probes.env(name) : std::nullopt) add_secret(*value);
  }
  if (auto legacy = settings.find(keystore::CONFIG_KEY);
      legacy != settings.end() && legacy->is_string()) {
    add_secret(legacy->get<std::string>());
  }
  if (env_local_key) add_secret(*env_local_key);
  return out;
}

}  // namespace

// ---- gathering ----

Probes portable_probes() {
  // Sets find_ffmpeg, ffmpeg_version and env; the other members keep their defaults.
  Probes p;
  p.find_ffmpeg = [] { return ffmpeg::ffmpeg_path(); };
  p.ffmpeg_version = [](const std::string& ffmpeg) -> std::optional<std::string> {
    try {
      support::ProcessSpec spec;
      spec.argv = {ffmpeg, "-hide_banner", "-version"};
      // The child process has a time limit of its own, apart from the report's deadline.
      spec.timeout_s = FFMPEG_VERSION_TIMEOUT_S;
      const support::ProcessResult result = support::system_runner().run(spec);
      if (!result.ok()) return std::nullopt;
      // Keeps just the first line; without a line feed, find returns npos and substr keeps the
      // whole output.
      return result.out.substr(0, result.out.find('\n'));
    } catch (...) {
      return std::nullopt;
    }
  };
  p.env = [](const char* name) { return getenv_str(name); };
  return p;
}

namespace {

// Which build runs, from where, and the folders it uses.
void add_build(Report& r, const fs::path& settings_dir) {
  const bool frozen = is_frozen();
  // Rows appear in the report in the order they are pushed; build_report adds two more to the
  // folders later.
  r.build.push_back({"Run mode", frozen ? "installed" : "checkout (development build)"});
  const fs::path exe = executable_path();
  r.build.push_back({"Executable", exe.empty() ? std::string("unknown") : exe.string()});
  r.build.push_back({"Tray", found_or_not(find_internal_executable("pelloran-tray"))});
  r.build.push_back({"Capture helper", found_or_not(find_internal_executable("pelloran-rec"))});
  r.build.push_back({"Assets", assets_value()});
  if (!frozen) r.build.push_back({"Checkout root", repo_root().string()});
  r.folders.push_back({"Settings", folder_value(settings_dir)});
  r.folders.push_back({"State", folder_value(settings_dir / "state")});
}

// The settings, read as the tray would, never repaired or moved here; an empty object when
// there are none or they cannot be read (the report says which).
ordered_json read_settings(Report& r) {
  ordered_json settings = ordered_json::object();
  int err = 0;
  // Read directly and not through config::load, which returns the same empty object for a missing,
  // unreadable or damaged file and so could not tell the reader which it was.
  const std::optional<std::string> text = support::read_file(config_path(), &err);
  if (!text) {
    r.settings_state =
        err == ENOENT ? "none yet (defaults apply)" : "cannot be read: " + support::errno_text(err);
  } else if (auto parsed = support::parse_ordered_json(*text); parsed && parsed->is_object()) {
    settings = std::move(*parsed);
    r.settings = settings_lines(settings);
    if (r.settings.empty()) r.settings_state = "empty (defaults apply)";
  } else {
    r.settings_state = "not a JSON object (defaults apply; the tray sets the file aside)";
  }
  return settings;
}

// The last lines of each log, with what a log must not show taken out.
void add_logs(Report& r, const fs::path& settings_dir) {
  const struct {
    LogKind kind;
    fs::path path;
  } logs[] = {
      {LogKind::transcription, settings_dir / "state" / "transcribe.log"},
      {LogKind::naming, settings_dir / naming::NAMING_LOG_NAME},
      {LogKind::meeting_sense, settings_dir / sense_loop::SENSE_LOG_NAME},
      {LogKind::updates, settings_dir / "updates.log"},
  };
  for (const auto& log : logs) {
    LogTail tail;
    tail.name = log.path.filename().string();
    tail.path = log.path.string();
    if (auto lines = tail_lines(log.path, LOG_TAIL_LINES)) {
      // Keeps an empty log apart from one that could not be read: the report says "empty" for the
      // first and "none yet" for the second.
      tail.present = true;
      // Filtered while gathering, so the Report does not hold the raw lines.
      for (const std::string& line : *lines) tail.lines.push_back(safe_log_line(log.kind, line));
    }
    r.logs.push_back(std::move(tail));
  }
}

// Where the key would come from, never what it is; the secret store's answer comes later.
KeySources key_sources(const Probes& probes, const ordered_json& settings,
                       const std::optional<std::string>& env_local_key) {
  KeySources key;
  for (const char* name : keystore::KEY_VARIABLE_NAMES) {
    const std::optional<std::string> value = probes.env ? probes.env(name) : std::nullopt;
    // A variable holding just blanks is passed over, and the search goes on with the next name.
    if (value && !support::is_blank(*value)) {
      key.variable = name;
      break;
    }
  }
  if (auto legacy = settings.find(keystore::CONFIG_KEY); legacy != settings.end()) {
    key.legacy_setting = legacy->is_string() && !support::is_blank(legacy->get<std::string>());
  }
  key.env_local = env_local_key.has_value();
  return key;
}

// Why the secret store could not say whether it holds a key; empty when it did say.
std::string store_why(const BusAnswer& bus) {
  // Without a connection the state of the secrets service is not looked at, so the lack of a bus
  // is given as the reason.
  switch (bus.connected ? bus.secrets.state : ServiceState::no_bus) {
    case ServiceState::no_bus:
      return "no session bus";
    case ServiceState::on_demand:
      return "it is not running; the bus starts it when Pelloran asks for the key";
    case ServiceState::not_running:
      return "no Secret Service is running";
    case ServiceState::silent:
      return "it did not answer";
    case ServiceState::answering:
    case ServiceState::not_checked:
      break;
  }
  return "";
}

}  // namespace

Report build_report(const Probes& probes) {
  Report r;
  // Fixed before the first probe starts, so the time spent reading files below counts against it.
  const auto deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                                 std::chrono::duration<double>(probes.deadline_s));

  // The slow questions go out first and are answered while the files are read.
  Background<SoundAnswer> sound(probes.sound);
  Background<BusAnswer> bus(probes.session_bus);
  Background<ServiceAnswer> xembed(probes.xembed_tray);
  Background<std::string> login(probes.launch_at_login);
  std::function<std::pair<std::optional<std::string>, std::string>()> ffmpeg_probe;
  if (probes.find_ffmpeg) {
    // Both functions are captured by value because this probe may outlive the call and with it the
    // reference to `probes`. Finding and asking for the version share one probe, since the second
    // needs the path from the first.
    ffmpeg_probe = [find = probes.find_ffmpeg, version = probes.ffmpeg_version] {
      std::pair<std::optional<std::string>, std::string> out;
      out.first = find();
      if (out.first && version) out.second = version(*out.first).value_or("");
      return out;
    };
  }
  Background<std::pair<std::optional<std::string>, std::string>> ffmpeg_answer(ffmpeg_probe);

  r.version = std::string(APP_NAME) + " " + VERSION;
  r.home = home_dir().string();
  const fs::path settings_dir = config_dir();
  add_build(r, settings_dir);
  // Read once and used for the recordings folder, the key's sources and the secrets, so these
  // parts agree even if the file changes meanwhile.
  const ordered_json settings = read_settings(r);
  r.folders.push_back({"Recordings", folder_value(config::recording_dir_from(
                                         settings, home_dir(), config::default_recording_dir()))});
  r.folders.push_back({"Cache", folder_value(cache_dir())});
  r.system.push_back({"OS", system_value()});
  r.system.push_back({"Session", session_value(probes)});
  if (probes.env && startup::has_graphical_session(probes.env)) {
    r.system.push_back({"Display", startup::display_line(startup::choose_display(probes.env))});
  }
  if (std::string overrides = overrides_value(probes); !overrides.empty()) {
    r.system.push_back({"Overrides", overrides});
  }
  add_logs(r, settings_dir);

  std::optional<std::string> env_local_key;
  if (auto local = support::read_file(repo_root() / ".env.local")) {
    env_local_key = keystore::key_from_env_local(*local);
  }
  KeySources key = key_sources(probes, settings, env_local_key);
  // Has to be filled before format_report runs, which removes these values from the finished text.
  r.secrets = visible_secrets(probes, settings, env_local_key);

  // The answers.
  if (auto answer = sound.take(deadline, r.abandoned_probe)) {
    r.sound = std::move(*answer);
  } else if (probes.sound) {
    r.sound.state = SoundAnswer::State::silent;
    r.sound.detail = "no answer in time";
  }
  if (auto answer = bus.take(deadline, r.abandoned_probe)) {
    r.bus = std::move(*answer);
  } else if (probes.session_bus) {
    r.bus.why = "no answer in time";
    // The four services are asked by one probe, so its missing answer silences all of them.
    r.bus.status_notifier_watcher = r.bus.notifications = r.bus.secrets = r.bus.calendar_registry =
        silent_answer();
  }
  if (auto answer = xembed.take(deadline, r.abandoned_probe)) {
    r.xembed_tray = std::move(*answer);
  } else if (probes.xembed_tray) {
    r.xembed_tray = silent_answer();
  }
  // An empty text makes format_report leave the line out, which covers an unset probe and a late
  // one alike.
  r.launch_at_login = login.take(deadline, r.abandoned_probe).value_or("");
  if (auto answer = ffmpeg_answer.take(deadline, r.abandoned_probe)) {
    r.ffmpeg_path = answer->first;
    r.ffmpeg_version = answer->second;
  } else if (probes.find_ffmpeg) {
    // The path stays empty in this case, so this text is what tells a late answer from a failed
    // search.
    r.ffmpeg_version = "no answer in time";
  }

  // The last missing part of the key's description, which is why api_key_line waits until the bus
  // has been heard.
  key.stored = r.bus.stored_key;
  if (key.stored == StoredKey::unknown) key.store_why = store_why(r.bus);
  r.api_key = api_key_line(key);
  return r;
}

std::string format_report(const Report& r) {
  std::string out = r.version + " diagnostic report (no API key, no meeting subjects)\n";
  out += "\nBuild\n";
  for (const Line& line : r.build) add(out, line.label, line.value);
  out += "\nFolders\n";
  for (const Line& line : r.folders) add(out, line.label, line.value);
  out += "\nSystem\n";
  for (const Line& line : r.system) add(out, line.label, line.value);
  if (!r.launch_at_login.empty()) add(out, "Launch at Login", r.launch_at_login);

  out += "\nSound\n";
  add(out, "Sound server", sound_text(r.sound));
  if (r.sound.state == SoundAnswer::State::answering) {
    add(out, "Default sink",
        r.sound.default_sink.empty() ? "none" : printable(r.sound.default_sink));
    add(out, "Default source",
        r.sound.default_source.empty() ? "none" : printable(r.sound.default_source));
  }

  out += "\nDesktop services\n";
  add(out, "Session bus",
      r.bus.connected
          ? std::string("connected")
          : "not connected" + (r.bus.why.empty() ? "" : " (" + printable(r.bus.why) + ")"));
  add(out, "Tray", tray_host_text(r));
  add(out, "Tray host", service_text(r.bus.status_notifier_watcher));
  add(out, "XEmbed tray", service_text(r.xembed_tray));
  add(out, "Notifications", service_text(r.bus.notifications));
  add(out, "Secret Service", service_text(r.bus.secrets));
  add(out, "Calendars (EDS)", service_text(r.bus.calendar_registry));

  out += "\nTranscription\n";
  add(out, "ffmpeg", r.ffmpeg_path ? printable(*r.ffmpeg_path) : std::string("not found"));
  // The empty label puts the version directly beneath the path.
  if (!r.ffmpeg_version.empty()) add(out, "", printable(r.ffmpeg_version));
  add(out, "API key", r.api_key);

  out += "\nSettings (config.json; secrets removed, free text withheld)\n";
  if (!r.settings_state.empty()) out += "  " + r.settings_state + "\n";
  for (const std::string& line : r.settings) out += "  " + line + "\n";

  out += "\nLogs (last " + std::to_string(LOG_TAIL_LINES) +
         " lines each; file names and meeting subjects withheld)\n";
  for (const LogTail& log : r.logs) {
    out += "  " + log.name + " (" + log.path + ")";
    if (!log.present) {
      out += ": none yet\n";
      continue;
    }
    out += log.lines.empty() ? ": empty\n" : "\n";
    for (const std::string& line : log.lines) out += "    " + line + "\n";
  }
  // The home folder as "~": the paths still say where, without the user's name.
  if (r.home.size() > 1) {
    // The closing slash keeps the home "/home/al" from matching inside "/home/alex/notes".
    const std::string home = r.home.back() == '/' ? r.home : r.home + "/";
    // The search goes on two characters later, just past the "~/" that was put in.
    for (std::size_t at = out.find(home); at != std::string::npos; at = out.find(home, at + 2)) {
      out.replace(at, home.size(), "~/");
    }
  }
  // Done last and over the whole text, so a key is caught whether it came in with a path, a
  // setting or a log line.
  return scrub_known_secrets(out, r.secrets);
}

int diagnose_main(const std::vector<std::string>& args, const Probes& probes) {
  if (!args.empty()) {
    // Help is given just when it is the sole argument; "--help x" is a usage error and ends with
    // 2.
    if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help")) {
      std::cout << "usage: pelloran --diagnose\n\n"
                   "Print what a bug report needs: the version, run mode and paths, the sound\n"
                   "server, the desktop services Pelloran uses, ffmpeg, the settings and the\n"
                   "last lines of each log. The API key and meeting subjects are never shown.\n";
      return 0;
    }
    std::cerr << "usage: pelloran --diagnose\npelloran: error: --diagnose takes no arguments\n";
    return 2;
  }
  const Report report = build_report(probes);
  // The explicit flush matters for the early exit below, which does not run the usual cleanup of
  // the output streams.
  std::cout << format_report(report) << std::flush;
  if (report.abandoned_probe) {
    // A probe's thread is stuck inside a library; exit handlers must not run under it.
    std::fflush(nullptr);
    // Skips exit handlers and the destructors of static objects. The status is still 0, because
    // the report was printed and a late probe is part of its findings.
    std::_Exit(0);
  }
  return 0;
}

}  // namespace pelloran::diagnose
