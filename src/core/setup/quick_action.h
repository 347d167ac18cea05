#pragma once
// "Transcribe with Pelloran" in the file manager's right-click menu. This module holds what
// every platform shares and what needs no platform: the embedded shell script with its quoting,
// the entry files of each file manager (Automator workflow property lists, Nautilus script,
// Nemo action, Dolphin service menu), the smoke test that dry-runs the script, and the
// installer's command line. The platform ports write the files and run the system's tools.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/clock.h"
#include "support/process.h"
#include "texts/texts.h"

namespace pelloran::quick_action {

namespace fs = std::filesystem;

inline constexpr const char* SERVICE_NAME = "Transcribe with Pelloran";
inline constexpr const char* MENU_TITLE = SERVICE_NAME;
inline constexpr const char* LEGACY_SERVICE_NAMES[] = {"Transcribe with Vostrel"};
inline constexpr const char* ACTION_UUID = "AEE78A00-0000-4000-8000-000000000001";
inline constexpr const char* INPUT_UUID = "AEE78A00-0000-4000-8000-000000000002";
inline constexpr const char* OUTPUT_UUID = "AEE78A00-0000-4000-8000-000000000003";
inline constexpr const char* SEND_FILE_TYPES[] = {"public.movie", "public.audio", "public.mpeg-4",
                                                  "public.mpeg-4-audio"};
inline constexpr double VERIFY_TIMEOUT_S = 20;
inline constexpr double VERIFY_POLL_S = 0.3;
inline constexpr double REGISTER_WAIT_S = 6.0;
inline constexpr double REGISTER_POLL_S = 0.5;
inline constexpr const char* SMOKE_MEDIA_NAME = "pelloran qa clip.mp4";
inline constexpr const char* SMOKE_MEDIA_BYTES = "bytes for the smoke\n";
inline constexpr const char* SMOKE_OUTPUT_NAME = "pelloran qa clip.txt";
inline constexpr const char* SMOKE_OK_MESSAGE =
    "embedded command dispatched \u2014 dry-run transcript produced";
// The zeroth argument the script runs under, in the smoke test and in the Exec lines.
inline constexpr const char* SCRIPT_NAME = "pelloran";

// A refused install: the entry would point at something that will not be there later. what()
// is the user-facing message. Nothing on disk has changed when it is thrown.
class QuickActionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---- The embedded script ----

// The one shell quoting rule for text from outside: '' for the empty string; unchanged when
// made only of ASCII letters, digits and _@%+=:,./- ; otherwise single-quoted, each single
// quote written as '"'"'.
std::string shell_quote(std::string_view text);

// Reads back one shell word at `pos` of `text` as the shell would (unquoted, '…', "…" with
// backslash escapes; no expansions). nullopt when the word is unterminated or uses an
// expansion ($, `) outside single quotes. `pos` ends just past the word.
std::optional<std::string> read_shell_word(std::string_view text, std::size_t& pos);

// Throws std::logic_error "embedded message must not contain …: <message>" when `message`
// holds a character that would break out of (or expand inside) its double quotes: ", ', \,
// line feed, carriage return, $ and `; with `in_abort_block` also %, which printf reads.
void check_embedded_message(std::string_view message, bool in_abort_block);

// The system the script runs on: its shell dialect is the same, its notification tool and
// the folders added to PATH are not.
enum class ScriptOs { macos, linux_desktop };

struct ScriptParams {
  ScriptOs os = ScriptOs::linux_desktop;
  bool frozen = true;         // installed (bundle) mode: run `exe` directly
  std::string state_dir;      // created by the script (0700) before it logs
  std::string log_path;       // the transcription log
  std::string exe;            // the `pelloran` executable the script starts
  std::string repo_root;      // checkout mode: exported as PELLORAN_REPO_ROOT (absolute)
  std::string moved_message;  // abort notice when `exe` is gone (installed mode)
  std::string setup_message;  // abort notice when the checkout's build does not start
};

// The three-line abort block: log line, notification, exit 0; every line indented by four
// blanks and ending in a line feed. Throws std::logic_error for a barred message.
std::string script_abort_block(const ScriptParams& params, std::string_view message);
// The whole script, every line ending in a line feed.
std::string command_string(const ScriptParams& params);
// The executable the script starts: the word after its "nohup ", read back; nullopt when the
// script has no such line.
std::optional<std::string> embedded_exe(std::string_view script);

// ---- Where an entry may point ----

// Prefixes of paths that will not exist later, and of paths whose content may not survive
// (under `home`). `wide` adds the latter. Matched case-insensitively (Unicode case folding).
bool is_volatile(std::string_view path, std::string_view home, bool wide, ScriptOs os);
// The same, except that a path inside one of `lasting` (folders the caller vouches for) never is.
bool is_volatile(std::string_view path, std::string_view home, bool wide, ScriptOs os,
                 const std::vector<fs::path>& lasting);
// Whether `path` is `folder` or lies under it (compared by their text, as given).
bool lies_in(const fs::path& path, const fs::path& folder);

// A test build's tree may lie under /tmp, where no entry may point; its end-to-end tests name a
// folder of that tree in this variable, and the installers take it as lasting.
inline constexpr const char* TEST_LASTING_PLACE_ENV = "PELLORAN_TEST_LASTING_PLACE";
// The rule for that variable: `declared` counts when it is an absolute folder inside
// `build_tree` and the program runs from inside that tree too (its bin/ folder, or a copy a
// test placed there); an installed copy never takes it. Every path is taken as given (resolved).
std::vector<fs::path> lasting_places_for(std::string_view declared, const fs::path& running_exe,
                                         const fs::path& build_tree);
// The variable read under that rule in a build with tests; always empty in other builds, which
// do not contain the code.
std::vector<fs::path> test_lasting_places();
// The nearest folder above `exe` whose name ends in ".app", else the executable's folder.
std::string app_place(const fs::path& exe);

// ---- Property lists (the macOS workflow bundle) ----

struct PlistValue;
using PlistArray = std::vector<PlistValue>;
using PlistDict = std::map<std::string, PlistValue>;  // keys in ascending order
struct PlistValue {
  std::variant<std::string, bool, long long, PlistArray, PlistDict> value;
  PlistValue(const char* s) : value(std::string(s)) {}     // NOLINT: literal tables read better
  PlistValue(std::string s) : value(std::move(s)) {}       // NOLINT
  PlistValue(bool b) : value(b) {}                         // NOLINT
  PlistValue(int i) : value(static_cast<long long>(i)) {}  // NOLINT
  PlistValue(PlistArray a) : value(std::move(a)) {}        // NOLINT
  PlistValue(PlistDict d) : value(std::move(d)) {}         // NOLINT
};

// An Apple XML property list document of `root` (dictionary keys ascending, tab-indented).
std::string plist_xml(const PlistValue& root);
// Info.plist: the service registration Finder reads.
PlistDict service_info_plist(std::string_view menu_title = MENU_TITLE);
// document.wflow: one "Run Shell Script" action running `script` with the files as arguments.
PlistDict workflow_document(std::string_view script);

// ---- Linux file managers ----

enum class FileManager { nautilus, nemo, dolphin };
inline constexpr FileManager FILE_MANAGERS[] = {FileManager::nautilus, FileManager::nemo,
                                                FileManager::dolphin};
// "Nautilus", "Nemo", "Dolphin".
const char* file_manager_name(FileManager fm);
// The program whose presence on PATH means the file manager is installed.
const char* file_manager_program(FileManager fm);
// The entry's place under the user's data folder ($XDG_DATA_HOME, ~/.local/share).
fs::path entry_path(FileManager fm, const fs::path& data_home);
// Whether the file manager runs the entry only when it is executable.
bool entry_is_executable(FileManager fm);
// The entry file's text for `script`.
std::string entry_text(FileManager fm, std::string_view script);

// Nautilus runs the script file itself: it passes the selection as arguments, relative to the
// folder it runs the script in, and also lists the selected paths (one a line) in a variable,
// which the script reads when it was given no arguments.
std::string nautilus_script(std::string_view script);
// The Exec value that runs `script` under /bin/sh on the files (%F), quoted and escaped as
// desktop entries ask: the script is one double-quoted argument, % written %%.
std::string desktop_exec_value(std::string_view script);
// Reads an Exec value back into its arguments (field codes left as they are). nullopt when it
// breaks the quoting rules.
std::optional<std::vector<std::string>> desktop_exec_args(std::string_view value);
// The Exec line of a Nemo or Dolphin entry's text, read back into arguments; nullopt for the
// Nautilus script or when there is no readable Exec line.
std::optional<std::vector<std::string>> entry_exec(FileManager fm, std::string_view text);
// The script embedded in an entry's text: the Nautilus file as it is, the Exec line's -c
// argument for the others; nullopt when the text holds none.
std::optional<std::string> script_of_entry(FileManager fm, std::string_view text);

// ---- The smoke test ----

struct SmokeRun {
  // The command that runs the script on the dummy media file (given its path). The runner adds
  // PELLORAN_TRANSCRIBE_DRYRUN=1 and PELLORAN_REPO_ROOT to its environment, and the time-out.
  std::function<support::ProcessSpec(const fs::path& media)> command;
  std::string repo_root;
  fs::path tmp_dir;  // where the private folder with the dummy file goes
  double timeout_s = VERIFY_TIMEOUT_S;
};

// The command that runs `script` under `shell` -c with the name "pelloran" and the media path as
// its only argument.
support::ProcessSpec shell_command(const std::string& shell, const std::string& script,
                                   const fs::path& media);

// Dry-runs a script on a dummy file in a private folder: true with SMOKE_OK_MESSAGE once its
// transcript appears within the time-out, else false with the tail of what the shell said.
// Throws std::runtime_error when the shell itself outlives the time-out.
std::pair<bool, std::string> smoke_test(const SmokeRun& run, support::ProcessRunner& runner,
                                        const support::Clocks& clocks = {});

// ---- The installer, as the command line and the tray use it ----

struct InstallRequest {
  fs::path exe;      // the `pelloran` executable of this installation
  bool frozen;       // installed mode
  fs::path root;     // checkout root (made absolute before use)
  bool all = false;  // Linux: every file manager, present or not
};

// One line of the installer's report and whether it counts as a pass under --verify.
struct ReportLine {
  std::string text;
  bool ok = true;
};

struct InstallOutcome {
  std::vector<fs::path> written;   // entry files or bundles written
  std::vector<ReportLine> checks;  // per-file checks, targets, registration
  std::string script;              // the script embedded in every entry
  // The file manager can offer it: the services database lists it (macOS), or at least one
  // entry was written (Linux).
  bool registered = true;
};

// A platform's installer. Tools and folders are fixed when it is constructed.
class Installer {
 public:
  virtual ~Installer() = default;
  // Writes the entries and checks them. Throws QuickActionError when refused (nothing on disk
  // changed); other failures (file system, a missing tool) propagate.
  virtual InstallOutcome install(const InstallRequest& request) = 0;
  // Removes our entries (and earlier builds'); returns the entry paths. A missing entry is not
  // an error.
  virtual std::vector<fs::path> uninstall() = 0;
  // Dry-runs the installed script; (success, message).
  virtual std::pair<bool, std::string> verify(const InstallRequest& request,
                                              double timeout_s = VERIFY_TIMEOUT_S) = 0;
  // Which system's texts and options apply.
  virtual ScriptOs os() const = 0;
};

// The installer's command line (the arguments after --install-quick-action); the exit code.
// Prints on standard output and standard error.
int quick_action_main(const std::vector<std::string>& args, Installer& installer,
                      const InstallRequest& request);

// The script settings every installer starts from: the state folder and log of this user, the
// platform's abort messages, and the checkout root made absolute (a relative root would be
// read against whatever folder the file manager runs the script in).
ScriptParams script_params(const InstallRequest& request, const std::string& exe, ScriptOs os);

// What a platform's installer tells the choice of the program its entry runs.
struct ProgramChoice {
  ScriptOs os;
  const texts::PlatformTexts* texts;  // the refusals, in the platform's words
  fs::path home;
  std::vector<fs::path> lasting_places;
  fs::path installed_exe;  // where the platform's package puts the program
  // Whether a file is the program itself (not a launcher script or a truncated copy).
  std::function<bool(const fs::path&)> standalone;
};

// The program an installed build's entry names: the running one where it lives in a lasting
// place, else the installed one when it is there and lasting. Throws QuickActionError (the
// platform's install refusal) when neither is. Links are resolved before judging.
fs::path stable_frozen_exe(const fs::path& exe, const ProgramChoice& choice);

// The script an entry runs for `request`: the stable program of an installed build, or a
// checkout's own program; a checkout in a volatile place is refused (QuickActionError, the
// platform's checkout refusal).
std::string entry_command(const InstallRequest& request, const ProgramChoice& choice);

}  // namespace pelloran::quick_action
