#pragma once
// `pelloran --diagnose`: one screen a user can paste into a bug report. It says which build
// runs where, what the desktop around it answers (sound server, tray host, notifications,
// secret store, calendars), which ffmpeg it would use, the settings and the last lines of each
// log — and never the API key or a meeting subject.
//
// The report is gathered through Probes (the platform's, or a test's fakes) into a Report of
// texts that are already safe to print: settings and log lines pass through the redaction
// below on the way in, and the finished text is scrubbed once more of every key this process
// can see. Nothing here writes a file or starts a service.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"

namespace pelloran::diagnose {

// How many lines of each log the report keeps, and how much of the end of a log it reads to
// find them (the transcription log is never compacted).
inline constexpr std::size_t LOG_TAIL_LINES = 10;
inline constexpr std::size_t LOG_TAIL_READ_BYTES = 65536;
// Longest wait for any one probe; one that has not answered by then is reported as silent.
inline constexpr double PROBE_DEADLINE_S = 6.0;
// Each probe's own time limit (bus calls, sound server, ffmpeg), well inside the deadline.
inline constexpr double PROBE_TIMEOUT_S = 2.0;
inline constexpr double FFMPEG_VERSION_TIMEOUT_S = 4.0;
// A known key is scrubbed wherever any run of this many of its characters appears.
inline constexpr std::size_t SECRET_SLICE_CHARS = 8;

// What stands in for text the report must not show.
inline constexpr std::string_view WITHHELD = "<withheld>";
inline constexpr std::string_view REMOVED = "<removed>";

// One desktop service as the probes found it.
enum class ServiceState {
  answering,    // it has an owner that answered a call
  silent,       // it has an owner that did not answer in time, or answered with an error
  not_running,  // no owner, and the bus cannot start one
  on_demand,    // no owner, but the bus starts one when asked
  no_bus,       // there is no session bus to ask
  not_checked,  // this platform has no probe for it
};
struct ServiceAnswer {
  ServiceState state = ServiceState::not_checked;
  std::string detail;  // the server's own name and version, the bus name, or why it is silent
};

// The sound server's own answer.
struct SoundAnswer {
  enum class State { answering, not_running, no_library, silent, not_checked };
  State state = State::not_checked;
  std::string server_name;  // "pulseaudio", "PulseAudio (on PipeWire 1.0.5)"
  std::string server_version;
  std::string default_sink;
  std::string default_source;
  std::string detail;  // why it is not answering
};

// Whether the secret store holds the product's key item (asked without reading the secret).
enum class StoredKey { found, found_locked, absent, unknown };

// The session bus and the services on it.
struct BusAnswer {
  bool connected = false;
  std::string why;  // when not connected
  ServiceAnswer status_notifier_watcher;
  ServiceAnswer notifications;
  ServiceAnswer secrets;
  ServiceAnswer calendar_registry;
  StoredKey stored_key = StoredKey::unknown;
};

// The platform's probes. Each is best-effort and never throws; an empty one reads as "not
// checked". They run side by side, each given PROBE_DEADLINE_S.
struct Probes {
  std::function<SoundAnswer()> sound;
  std::function<BusAnswer()> session_bus;
  // An XEmbed system tray on the X display, when there is one.
  std::function<ServiceAnswer()> xembed_tray;
  // "on (<file>)" / "off"; empty when unknown.
  std::function<std::string()> launch_at_login;
  // The ffmpeg the product would use, and the first line of its `-version`.
  std::function<std::optional<std::string>()> find_ffmpeg;
  std::function<std::optional<std::string>(const std::string& ffmpeg)> ffmpeg_version;
  // Environment lookups (nullopt when unset).
  std::function<std::optional<std::string>(const char*)> env;
  double deadline_s = PROBE_DEADLINE_S;
};

// The probes that need no platform: the product's own ffmpeg lookup, `ffmpeg -version`
// through the system's process runner, and the process environment.
Probes portable_probes();

// ---- the report ----

struct Line {
  std::string label;
  std::string value;
};

struct LogTail {
  std::string name;  // "naming.log"
  std::string path;
  bool present = false;
  std::vector<std::string> lines;  // the last lines, already made safe
};

struct Report {
  std::string version;
  std::vector<Line> build;    // run mode, executable, helpers, assets
  std::vector<Line> folders;  // settings, state, recordings, cache, logs
  std::vector<Line> system;   // operating system, desktop session
  SoundAnswer sound;
  BusAnswer bus;
  ServiceAnswer xembed_tray;
  std::string launch_at_login;
  std::optional<std::string> ffmpeg_path;
  std::string ffmpeg_version;
  std::string api_key;                // "set (environment variable NAME)" / … / "not set"
  std::string settings_state;         // "", "missing", "not valid JSON …"
  std::vector<std::string> settings;  // one "key: value" per setting, already made safe
  std::vector<LogTail> logs;
  // The user's home folder, shown as "~" in every path.
  std::string home;
  // Keys this process can see; scrubbed from the finished text, never printed.
  std::vector<std::string> secrets;
  // True when a probe was left running past its deadline.
  bool abandoned_probe = false;
};

// Gathers the report for the per-user folders of the current environment.
Report build_report(const Probes& probes);

// The report as the text `--diagnose` prints, scrubbed of report.secrets.
std::string format_report(const Report& report);

// `pelloran --diagnose [ARGS]`: prints the report on standard output and returns 0; -h or
// --help prints its help; anything else is a usage error (standard error, 2). When a probe
// was left hanging past its deadline the process ends right after printing (no exit
// handlers run while that probe's thread is stuck in a library call).
int diagnose_main(const std::vector<std::string>& args, const Probes& probes);

// ---- redaction (pure) ----

// Text fit for a terminal: invalid UTF-8 replaced, control characters (but tab) as "?".
std::string printable(std::string_view text);

// True when a settings key's name says it holds a secret (key, token, secret, password, auth,
// credential, cookie, …), in any case.
bool name_looks_secret(std::string_view name);
// `text` with every run that reads as a key replaced by REMOVED: 20 or more key characters
// (letters, digits, "-_+/.~") with both letters and digits. In a path ("/…", "~/…", "./…")
// each folder name is judged alone, so paths, addresses and versions stay.
std::string scrub_key_like_runs(std::string_view text);
// True when scrub_key_like_runs would change `text`.
bool value_looks_like_key(std::string_view text);
// `text` with every place where any SECRET_SLICE_CHARS-byte slice of one of `secrets`
// occurs replaced by REMOVED. Secrets shorter than the slice are ignored.
std::string scrub_known_secrets(std::string_view text, const std::vector<std::string>& secrets);

// One line per setting, in file order: "key: value". Secret-looking names and key-looking
// values are REMOVED; free text that may name a meeting, person or customer (projects, the
// last project, anything this build does not know) is shown by shape only; known paths,
// origins, models, flags and numbers are shown as they are.
std::vector<std::string> settings_lines(const support::ordered_json& settings);

// The logs the product writes, and how each line is made safe.
enum class LogKind { transcription, naming, meeting_sense, updates };
// The line as the report may show it: the time stamp and the event kind always; the rest only
// where its writer never puts a meeting subject, a file name or a path there (else WITHHELD).
std::string safe_log_line(LogKind kind, std::string_view line);

// The key's source as the report says it, from the first of: the environment variables in
// their order, the secret store, the settings file's old plaintext field, .env.local.
struct KeySources {
  std::optional<std::string> variable;  // name of the first key variable with a non-blank value
  StoredKey stored = StoredKey::unknown;
  bool legacy_setting = false;
  bool env_local = false;
  std::string store_why;  // why the store could not be asked
};
std::string api_key_line(const KeySources& sources);

}  // namespace pelloran::diagnose
