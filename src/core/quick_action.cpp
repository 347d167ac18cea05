/*
 * Builds the file-manager entry that hands selected files to the transcriber, reads such entries
 * back, and tests them. script_spec gathers paths and messages, command_string turns them into
 * shell text, and workflow_document or entry_text wraps that text for Automator or a Linux file
 * manager. In the other direction, script_of_entry takes the script out of an entry and
 * embedded_exe finds the program it starts, so the writing and reading halves must change
 * together. smoke_test runs a command on a small media file in a temporary folder and waits for
 * the output to appear.
 */
#include "core/quick_action.h"

#include <stdlib.h>

#include <cstdio>
#include <system_error>

#include "core/engine.h"
#include "core/pelloran.h"
#include "platform/texts.h"
#include "support/fs.h"
#include "support/unicode.h"

namespace pelloran::quick_action {

namespace {

// Decides whether _q may leave a word bare. Bytes of non-ASCII characters fall outside these
// ranges, so one of them is enough to get the whole word quoted.
bool safe_unquoted(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '_':
    case '@':
    case '%':
    case '+':
    case '=':  // clang-format off
    case ':': case ',': case '.': case '/': case '-':
      return true;  // clang-format on
    default:
      return false;
  }
}

// substr stops at the end of the text, so a text shorter than the prefix just compares unequal.
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

// ---- The embedded script ----

std::string _q(std::string_view text) {
  // An empty word must be written as a pair of quotes, or the shell would see no argument at all.
  if (text.empty()) return "''";
  bool plain = true;
  for (char c : text) plain = plain && safe_unquoted(c);
  if (plain) return std::string(text);
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, a double-quoted ' is
      // added and the quote is opened again: it's becomes 'it'"'"'s'.
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// Reads one shell word from `pos` without running a shell, and on success leaves `pos` just behind
// it. It understands what _q writes and also backslashes and double quotes. The result is nullopt
// for an open quote, a trailing backslash, or a $ or backtick whose value only a shell could
// supply. Leading blanks are not skipped, so `pos` must already be on the word.
std::optional<std::string> read_shell_word(std::string_view text, std::size_t& pos) {
  std::string word;
  // Tells a quoted empty word, which is a valid result, from no word at all.
  bool any = false;
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '<' ||
        c == '>') {
      break;
    }
    any = true;
    if (c == '\'') {
      const std::size_t end = text.find('\'', pos + 1);
      if (end == std::string_view::npos) return std::nullopt;
      word.append(text.substr(pos + 1, end - pos - 1));
      // The loop goes on after a closing quote, so adjacent pieces join: 'it'"'"'s' is read as it,
      // then ', then s, giving it's.
      pos = end + 1;
    } else if (c == '"') {
      ++pos;
      for (;;) {
        if (pos >= text.size()) return std::nullopt;
        const char d = text[pos];
        if (d == '"') break;
        if (d == '$' || d == '`') return std::nullopt;
        // Between double quotes a backslash escapes only these five characters. Before any other
        // it is kept as text, so "a\b" yields a\b.
        if (d == '\\' && pos + 1 < text.size() &&
            std::string_view("$`\"\\\n").find(text[pos + 1]) != std::string_view::npos) {
          // A backslash before a line feed continues the line in shell, so both characters vanish.
          if (text[pos + 1] != '\n') word += text[pos + 1];
          pos += 2;
          continue;
        }
        word += d;
        ++pos;
      }
      ++pos;
    } else if (c == '\\') {
      if (pos + 1 >= text.size()) return std::nullopt;
      if (text[pos + 1] != '\n') word += text[pos + 1];
      pos += 2;
    } else if (c == '$' || c == '`') {
      return std::nullopt;
    } else {
      word += c;
      ++pos;
    }
  }
  if (!any) return std::nullopt;
  return word;
}

// Messages are pasted unescaped between shell quotes and, on macOS, into an AppleScript string
// inside them, so characters that could end or alter that quoting are refused. A percent sign
// matters only in an abort block, where the message is part of a printf format. The exception
// lists the offending characters found, in table order.
void check_embedded_message(std::string_view message, bool in_abort_block) {
  struct Barred {
    char c;
    const char* shown;
  };
  static constexpr Barred kBarred[] = {
      {'"', "\""}, {'\'', "'"}, {'\\', "\\"}, {'\n', "line feed"}, {'\r', "carriage return"},
      {'$', "$"},  {'`', "`"},  {'%', "%"},
  };
  std::string offending;
  for (const Barred& b : kBarred) {
    if (b.c == '%' && !in_abort_block) continue;
    if (message.find(b.c) == std::string_view::npos) continue;
    if (!offending.empty()) offending += ", ";
    offending += b.shown;
  }
  if (!offending.empty()) {
    throw std::logic_error("embedded message must not contain " + offending + ": " +
                           std::string(message));
  }
}

// Writes the body of the script's failure branch: a log line with the UTC time, a desktop banner,
// then an exit before the nohup line is reached. Errors of the log and banner commands are
// discarded, so a missing notify-send does not stop the script.
std::string _abort_block(const ScriptSpec& spec, std::string_view message) {
  check_embedded_message(message, true);
  const std::string msg(message);
  // The message is inside the printf format itself; the one %s there takes the output of date. The
  // doubled backslash puts \n into the script, which printf turns into a line feed.
  std::string out = "    printf \"%s Pelloran quick action aborted: " + msg +
                    "\\n\" \"$(date -u +%Y-%m-%dT%H:%M:%SZ)\" >>" + _q(spec.log_path) +
                    " 2>/dev/null\n";
  if (spec.os == ScriptOs::macos) {
    out += "    osascript -e 'display notification \"" + msg +
           "\" with title \"Pelloran\"' >/dev/null 2>&1\n";
  } else {
    out += "    notify-send --app-name=Pelloran Pelloran \"" + msg + "\" >/dev/null 2>&1\n";
  }
  out += "    exit 0\n";
  return out;
}

// Writes the script in the order it must run: make the state folder, set the environment, check
// the program, start it in the background. Paths pass through _q, so blanks and quotes in them
// survive. The installed form only checks that the program is there and executable, while the
// checkout form also starts it once.
std::string command_string(const ScriptSpec& spec) {
  const std::string state = _q(spec.state_dir);
  const std::string exe = _q(spec.exe);
  const bool mac = spec.os == ScriptOs::macos;
  // Finder hands over absolute paths; Nautilus hands over names relative to the folder, and
  // one that starts with a dash must not be read as an option.
  const std::string run_args = mac ? " --transcribe \"$@\"" : " --transcribe -- \"$@\"";
  // $PATH is left for the shell to expand and stands first, so the listed folders are searched
  // only after those the user already has.
  const std::string path_line = mac ? "export PATH=\"$PATH:/opt/homebrew/bin:/usr/local/bin\"\n"
                                    : "export PATH=\"$PATH:/usr/local/bin:/usr/bin:/bin\"\n";
  // script_spec puts the log in this folder, so it has to exist before a later line redirects into
  // the log.
  std::string out = "mkdir -p " + state + " 2>/dev/null && chmod 700 " + state + " 2>/dev/null\n";
  if (spec.frozen) {
    out += path_line;
    out += "if ! [ -x " + exe + " ]; then\n";
    out += _abort_block(spec, spec.moved_message);
  } else {
    // Exported ahead of the check below, so that both the trial start and the real run see the
    // same root.
    out += "export " + std::string(REPO_ROOT_ENV) + "=" + _q(spec.repo_root) + "\n";
    out += path_line;
    // The build must exist and start; --version exits at once without touching a file.
    out +=
        "if ! [ -x " + exe + " ] || ! " + exe + " --transcribe --version >/dev/null 2>&1; then\n";
    out += _abort_block(spec, spec.setup_message);
  }
  out += "fi\n";
  // The trailing & lets the script return while transcription goes on, and nohup keeps it running
  // after a hangup. embedded_exe looks for "nohup " at the start of a line and takes the next word
  // as the program, so this shape must be kept.
  out += "nohup " + exe + run_args + " >>" + _q(spec.log_path) + " 2>&1 &\n";
  return out;
}

// Recovers the program from a script made by command_string. The line nohup '/opt/a b/x'
// --transcribe gives /opt/a b/x, with the quoting undone. The result is nullopt when no line
// begins with "nohup " or the word cannot be read.
std::optional<std::string> embedded_exe(std::string_view script) {
  std::size_t at = 0;
  for (;;) {
    at = script.find("nohup ", at);
    if (at == std::string_view::npos) return std::nullopt;
    // Only a match at the start of a line counts; the same text further along a line is stepped
    // over.
    if (at == 0 || script[at - 1] == '\n') break;
    at += 6;
  }
  std::size_t pos = at + 6;
  return read_shell_word(script, pos);
}

// Collects what command_string needs. This touches the disk: state_dir creates the folder, and
// throws when it cannot.
ScriptSpec script_spec(const InstallRequest& request, const std::string& exe, ScriptOs os) {
  const platform::PlatformTexts& texts =
      os == ScriptOs::macos ? platform::macos_texts() : platform::linux_texts();
  ScriptSpec spec;
  spec.os = os;
  spec.frozen = request.frozen;
  spec.state_dir = state_dir().string();
  spec.log_path = transcribe_log_path();
  spec.exe = exe;
  // The script runs later from some other working folder, so a relative root would point to the
  // wrong place.
  spec.repo_root = support::absolute_no_resolve(request.root).string();
  spec.moved_message = texts.quick_action_moved_message;
  spec.setup_message = texts.quick_action_setup_message;
  return spec;
}

// ---- Where an entry may point ----

bool is_volatile(std::string_view path, std::string_view home, bool wide, ScriptOs os) {
  static constexpr const char* kMacVolatile[] = {
      "/Volumes/",         "/tmp/",         "/private/tmp/",         "/var/tmp/",
      "/private/var/tmp/", "/var/folders/", "/private/var/folders/", "/Network/",
  };
  // Removable and network mounts, and the folders the system empties at boot or logout.
  static constexpr const char* kLinuxVolatile[] = {
      "/tmp/", "/var/tmp/", "/media/", "/run/media/", "/mnt/", "/run/user/", "/dev/shm/",
  };
  // Path and prefix are both case-folded, so /Volumes/X and /volumes/x are treated alike, on Linux
  // too. The prefixes end in a slash: /tmp/x matches, but /tmpfiles/x does not.
  const std::string folded = support::casefold(path);
  const auto matches = [&](std::string_view prefix) {
    return starts_with(folded, support::casefold(prefix));
  };
  if (os == ScriptOs::macos) {
    for (const char* p : kMacVolatile) {
      if (matches(p)) return true;
    }
  } else {
    for (const char* p : kLinuxVolatile) {
      if (matches(p)) return true;
    }
  }
  // The folders below belong to the user and are only ruled out when the caller asks for the wide
  // check.
  if (!wide) return false;
  // Trailing slashes are removed so the joined prefix has no double slash: /home/u/ gives
  // /home/u/Downloads/.
  std::string h(home);
  while (!h.empty() && h.back() == '/') h.pop_back();
  if (matches(h + "/Downloads/")) return true;
  if (os == ScriptOs::macos && matches(h + "/Library/Mobile Documents/")) return true;
  return false;
}

// Names the place a program lives in: the nearest enclosing ".app" folder, else the program's own
// folder. /Applications/P.app/Contents/MacOS/p gives /Applications/P.app, and /opt/p/bin/p gives
// /opt/p/bin. Unlike frozen_app_path it works on the path it is given, whatever the run mode.
std::string app_place(const fs::path& exe) {
  for (fs::path p = exe.parent_path(); !p.empty(); p = p.parent_path()) {
    const std::string name = p.filename().string();
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".app") == 0) return p.string();
    if (p == p.root_path()) break;
  }
  return exe.parent_path().string();
}

// ---- Property lists ----

namespace {

// These three suffice because the results are used only as element text, not inside attributes,
// where quotes would need escaping too.
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Appends one value and calls itself for nested ones, a tab deeper at each level. Empty arrays and
// dictionaries take the short closed form and return early.
void write_plist_value(const PlistValue& v, int depth, std::string& out) {
  const std::string indent(static_cast<std::size_t>(depth), '\t');
  if (const auto* s = std::get_if<std::string>(&v.value)) {
    out += indent + "<string>" + xml_escape(*s) + "</string>\n";
  } else if (const auto* b = std::get_if<bool>(&v.value)) {
    out += indent + (*b ? "<true/>\n" : "<false/>\n");
  } else if (const auto* i = std::get_if<long long>(&v.value)) {
    out += indent + "<integer>" + std::to_string(*i) + "</integer>\n";
  } else if (const auto* a = std::get_if<PlistArray>(&v.value)) {
    if (a->empty()) {
      out += indent + "<array/>\n";
      return;
    }
    out += indent + "<array>\n";
    for (const PlistValue& item : *a) write_plist_value(item, depth + 1, out);
    out += indent + "</array>\n";
  } else if (const auto* d = std::get_if<PlistDict>(&v.value)) {
    if (d->empty()) {
      out += indent + "<dict/>\n";
      return;
    }
    out += indent + "<dict>\n";
    // The sorted order makes equal documents come out as the same text, whatever order their
    // literals were written in.
    for (const auto& [key, item] : *d) {  // std::map: ascending keys
      out += indent + "\t<key>" + xml_escape(key) + "</key>\n";
      write_plist_value(item, depth + 1, out);
    }
    out += indent + "</dict>\n";
  }
}

}  // namespace

// The header promises UTF-8, but strings are copied byte by byte apart from the XML escapes, so
// callers must pass valid UTF-8.
std::string plist_xml(const PlistValue& root) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n";
  write_plist_value(root, 0, out);
  out += "</plist>\n";
  return out;
}

// Describes the menu entry to macOS: its title, that it applies in Finder, and the file types it
// is offered for.
PlistDict service_info_plist(std::string_view menu_title) {
  PlistArray types;
  for (const char* t : SEND_FILE_TYPES) types.emplace_back(t);
  PlistDict service{
      {"NSMenuItem", PlistDict{{"default", std::string(menu_title)}}},
      {"NSMessage", "runWorkflowAsService"},
      {"NSRequiredContext", PlistDict{{"NSApplicationIdentifier", "com.apple.finder"}}},
      {"NSSendFileTypes", std::move(types)},
  };
  return PlistDict{{"NSServices", PlistArray{std::move(service)}}};
}

// Builds the Automator workflow: a single Run Shell Script action holding the script. The script
// is passed in raw, since plist_xml escapes it when the document is written. It runs under
// /bin/zsh here but under /bin/sh in the Linux entries, so its text has to suit both shells.
PlistDict workflow_document(std::string_view script) {
  const PlistDict empty;
  PlistDict action{
      {"AMAccepts", PlistDict{{"Container", "List"},
                              {"Optional", true},
                              {"Types", PlistArray{"com.apple.cocoa.string"}}}},
      {"AMActionVersion", "2.0.3"},
      {"AMApplication", PlistArray{"Automator"}},
      {"AMParameterProperties", PlistDict{{"COMMAND_STRING", empty},
                                          {"CheckedForUserDefaultShell", empty},
                                          {"inputMethod", empty},
                                          {"shell", empty},
                                          {"source", empty}}},
      {"AMProvides",
       PlistDict{{"Container", "List"}, {"Types", PlistArray{"com.apple.cocoa.string"}}}},
      {"ActionBundlePath", "/System/Library/Automator/Run Shell Script.action"},
      {"ActionName", "Run Shell Script"},
      {"ActionParameters", PlistDict{{"COMMAND_STRING", std::string(script)},
                                     {"CheckedForUserDefaultShell", true},
                                     {"inputMethod", 1},
                                     {"shell", "/bin/zsh"},
                                     {"source", ""}}},
      {"BundleIdentifier", "com.apple.RunShellScript"},
      {"CFBundleVersion", "2.0.3"},
      {"CanShowSelectedItemsWhenRun", false},
      {"CanShowWhenRun", true},
      {"Category", PlistArray{"AMCategoryUtilities"}},
      {"Class Name", "RunShellScriptAction"},
      {"InputUUID", INPUT_UUID},
      {"Keywords", PlistArray{"Shell", "Script", "Command", "Run", "Unix"}},
      {"OutputUUID", OUTPUT_UUID},
      {"UUID", ACTION_UUID},
      {"UnlocalizedApplications", PlistArray{"Automator"}},
      {"arguments", empty},
      {"isViewVisible", true},
      {"location", "309.000000:253.000000"},
      {"nibPath", "/System/Library/Automator/Run Shell Script.action/Contents/Resources/main.nib"},
  };
  PlistDict meta{
      {"applicationBundleIDsByPath", empty},
      {"applicationPaths", PlistArray{}},
      {"inputTypeIdentifier", "com.apple.Automator.fileSystemObject"},
      {"outputTypeIdentifier", "com.apple.Automator.nothing"},
      {"presentationMode", 11},
      {"processesInput", 0},
      {"serviceApplicationBundleID", "com.apple.finder"},
      {"serviceApplicationPath", "/System/Library/CoreServices/Finder.app"},
      {"serviceInputTypeIdentifier", "com.apple.Automator.fileSystemObject"},
      {"serviceOutputTypeIdentifier", "com.apple.Automator.nothing"},
      {"serviceProcessesInput", 0},
      {"systemImageName", "NSActionTemplate"},
      {"useAutomaticInputType", 0},
      {"workflowTypeIdentifier", "com.apple.Automator.servicesMenu"},
  };
  return PlistDict{
      {"AMApplicationBuild", "523"},
      {"AMApplicationVersion", "2.10"},
      {"AMDocumentVersion", "2"},
      {"actions", PlistArray{PlistDict{{"action", std::move(action)}, {"isViewVisible", true}}}},
      {"connectors", empty},
      {"workflowMetaData", std::move(meta)},
  };
}

// ---- Linux file managers ----

const char* file_manager_name(FileManager fm) {
  // The switch has no default, so compilers that check enum switches can warn when a new file
  // manager is added but not handled.
  switch (fm) {
    case FileManager::nautilus:
      return "Nautilus";
    case FileManager::nemo:
      return "Nemo";
    case FileManager::dolphin:
      return "Dolphin";
  }
  return "";
}

const char* file_manager_program(FileManager fm) {
  switch (fm) {
    case FileManager::nautilus:
      return "nautilus";
    case FileManager::nemo:
      return "nemo";
    case FileManager::dolphin:
      return "dolphin";
  }
  return "";
}

// Nautilus shows a script under its file name, so there the file is named after the service. The
// other two carry a Name= line, which leaves their file names free. Nothing is created here.
fs::path entry_path(FileManager fm, const fs::path& data_home) {
  switch (fm) {
    case FileManager::nautilus:
      return data_home / "nautilus" / "scripts" / SERVICE_NAME;
    case FileManager::nemo:
      return data_home / "nemo" / "actions" / "pelloran.nemo_action";
    case FileManager::dolphin:
      return data_home / "kio" / "servicemenus" / "pelloran-transcribe.desktop";
  }
  return {};
}

// Nautilus runs its entry as a program, and KDE expects the executable bit on service menus in the
// user's folder; Nemo merely reads its action file.
bool entry_is_executable(FileManager fm) {
  return fm != FileManager::nemo;
}

// Puts a prologue before the script that fills "$@" from the Nautilus variable when no arguments
// came. The variable holds one path per line, so IFS is set to a line feed alone and blanks in
// names survive. set -f stops a name such as a*.mp3 from being expanded as a pattern. Both
// settings are undone before the script proper starts.
std::string nautilus_script(std::string_view script) {
  return "#!/bin/sh\n"
         "# " +
         std::string(SERVICE_NAME) +
         "\n"
         "if [ \"$#\" -eq 0 ] && [ -n \"${NAUTILUS_SCRIPT_SELECTED_FILE_PATHS:-}\" ]; then\n"
         "    IFS='\n"
         "'\n"
         "    set -f\n"
         "    set -- $NAUTILUS_SCRIPT_SELECTED_FILE_PATHS\n"
         "    set +f\n"
         "    unset IFS\n"
         "fi\n" +
         std::string(script);
}

namespace {

// The quoting rule of Exec: a double-quoted argument in which ", `, $ and \ are escaped.
std::string exec_quoted(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// The escapes of every string value of a desktop entry, applied after the quoting rule.
std::string desktop_string_escaped(std::string_view value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Reverses desktop_string_escaped and also accepts \s for a blank, which that function does not
// write. An unknown escape, or a backslash at the very end, is kept as it stands.
std::string desktop_string_unescaped(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    switch (value[++i]) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      default:
        out += '\\';
        out += value[i];
    }
  }
  return out;
}

// Exec treats % as the start of a field code, so the script's date format +%Y-%m has to be stored
// as +%%Y-%%m.
std::string percent_doubled(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// The value of `key` in `group` of a desktop-entry-style file, as written (escapes kept).
std::optional<std::string> ini_value(std::string_view text, std::string_view group,
                                     std::string_view key) {
  bool in_group = false;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.front() == '[') {
      // Any other header line switches the group off again, so an Exec in a different section is
      // not picked up.
      in_group = line == "[" + std::string(group) + "]";
      continue;
    }
    // The key must open the line with "=" directly behind it, as entry_text writes it; TryExec=
    // does not pass for Exec=. The first match wins.
    if (in_group && starts_with(line, std::string(key) + "=")) {
      return std::string(line.substr(key.size() + 1));
    }
    if (end == text.size()) break;
  }
  return std::nullopt;
}

}  // namespace

// Applies three layers, innermost first: quote the script as one argument, double its percent
// signs, then escape the whole as a desktop string. A $ in the script thus becomes \$ and then
// \\$. %F is added last, so it stays a field code that the file manager replaces with the selected
// files. SCRIPT_NAME lands in $0, which leaves the files to "$@".
std::string desktop_exec_value(std::string_view script) {
  return desktop_string_escaped(
             percent_doubled("/bin/sh -c " + exec_quoted(script) + " " + SCRIPT_NAME)) +
         " %F";
}

// Peels the layers of desktop_exec_value off in reverse: string escapes, then quoting, then
// doubled percent signs. The value /bin/sh -c "echo \\$x" n %F gives the five arguments /bin/sh,
// -c, echo $x, n and %F. Quoting that breaks the Exec rules yields nullopt rather than a guess.
std::optional<std::vector<std::string>> desktop_exec_args(std::string_view value) {
  const std::string line = desktop_string_unescaped(value);
  std::vector<std::string> args;
  std::size_t i = 0;
  while (i < line.size()) {
    // Runs of blanks yield no empty arguments; an empty argument has to be written as "".
    if (line[i] == ' ') {
      ++i;
      continue;
    }
    std::string arg;
    if (line[i] == '"') {
      ++i;
      for (;;) {
        if (i >= line.size()) return std::nullopt;
        const char c = line[i];
        if (c == '"') break;
        if (c == '\\') {
          if (i + 1 >= line.size()) return std::nullopt;
          const char n = line[i + 1];
          // Only the characters that exec_quoted escapes may follow a backslash here.
          if (n != '"' && n != '`' && n != '$' && n != '\\') return std::nullopt;
          arg += n;
          i += 2;
          continue;
        }
        if (c == '`' || c == '$') return std::nullopt;
        arg += c;
        ++i;
      }
      ++i;
      // A closing quote must end the argument, so "a"b is rejected instead of being joined as a
      // shell would do.
      if (i < line.size() && line[i] != ' ') return std::nullopt;
    } else {
      while (i < line.size() && line[i] != ' ') {
        // These characters are reserved in Exec and may appear only inside quotes.
        if (std::string_view("\"'\\><~|&;$*?#()`\t\n").find(line[i]) != std::string_view::npos)
          return std::nullopt;
        arg += line[i++];
      }
    }
    // %% is a literal percent sign; other field codes stay for the caller to expand.
    std::string unpercented;
    // The second sign of a pair is skipped once the first is copied, so %%%% becomes %% and not a
    // single %.
    for (std::size_t k = 0; k < arg.size(); ++k) {
      unpercented += arg[k];
      if (arg[k] == '%' && k + 1 < arg.size() && arg[k + 1] == '%') ++k;
    }
    args.push_back(std::move(unpercented));
  }
  return args;
}

// Spells out the complete file for one file manager. entry_exec searches for the group names
// written here, so renaming a group means changing both. Line feeds in the script are escaped by
// desktop_exec_value, which keeps Exec on one line.
std::string entry_text(FileManager fm, std::string_view script) {
  switch (fm) {
    case FileManager::nautilus:
      return nautilus_script(script);
    case FileManager::nemo:
      return "[Nemo Action]\n"
             "Name=" +
             std::string(SERVICE_NAME) +
             "\n"
             "Comment=Transcribe the selected audio and video files into text beside them\n"
             "Exec=" +
             desktop_exec_value(script) +
             "\n"
             "Icon-Name=audio-x-generic\n"
             "Selection=notnone\n"
             "Mimetypes=audio/*;video/*;\n";
    case FileManager::dolphin:
      // The word after Actions= must equal the one in the [Desktop Action ...] header, since that
      // is how the menu finds its command.
      return "[Desktop Entry]\n"
             "Type=Service\n"
             "Name=" +
             std::string(SERVICE_NAME) +
             "\n"
             "MimeType=audio/*;video/*;\n"
             "X-KDE-ServiceTypes=KonqPopupMenu/Plugin\n"
             "Actions=transcribe\n"
             "\n"
             "[Desktop Action transcribe]\n"
             "Name=" +
             std::string(SERVICE_NAME) +
             "\n"
             "Icon=audio-x-generic\n"
             "Exec=" +
             desktop_exec_value(script) + "\n";
  }
  return "";
}

std::optional<std::vector<std::string>> entry_exec(FileManager fm, std::string_view text) {
  // A Nautilus entry is itself the script and has no Exec line to parse.
  if (fm == FileManager::nautilus) return std::nullopt;
  const auto exec = fm == FileManager::nemo ? ini_value(text, "Nemo Action", "Exec")
                                            : ini_value(text, "Desktop Action transcribe", "Exec");
  if (!exec) return std::nullopt;
  return desktop_exec_args(*exec);
}

// Returns the script inside an entry, ready for embedded_exe. For Nautilus that is the whole file
// with its prologue; for the others it is the argument after -c, and a command of another shape
// gives nullopt.
std::optional<std::string> script_of_entry(FileManager fm, std::string_view text) {
  if (fm == FileManager::nautilus) return std::string(text);
  const auto args = entry_exec(fm, text);
  if (!args || args->size() < 3 || (*args)[1] != "-c") return std::nullopt;
  return (*args)[2];
}

// ---- The smoke test ----

support::ProcessSpec shell_command(const std::string& shell, const std::string& script,
                                   const fs::path& media) {
  support::ProcessSpec spec;
  // The word after the script becomes $0, so the media path arrives as $1, just as a selected file
  // would.
  spec.argv = {shell, "-c", script, SCRIPT_NAME, media.string()};
  return spec;
}

namespace {

// Counts code points rather than bytes, so the cut cannot fall inside a multi-byte character.
std::string last_chars(const std::string& text, std::size_t count) {
  const std::u32string cps = support::decode_utf8(text);
  if (cps.size() <= count) return text;
  return support::encode_utf8(std::u32string_view(cps).substr(cps.size() - count));
}

// Owns a freshly made folder and deletes it with its contents when it goes out of scope. Copying
// is disabled because two owners would remove the same folder.
class TempDir {
 public:
  explicit TempDir(const fs::path& parent) {
    std::error_code ec;
    // A failure here is not checked, because mkdtemp then fails too and its error is the one
    // reported.
    fs::create_directories(parent, ec);
    std::string templ = (parent / "pelloran-qa-XXXXXX").string();
    // mkdtemp replaces the X characters in the buffer itself, so afterwards `templ` holds the real
    // name. The folder is open to its owner only.
    if (::mkdtemp(templ.data()) == nullptr) {
      // errno is saved first, since building the message could change it.
      const int err = errno;
      throw support::FileError(
          "cannot create a folder in " + parent.string() + ": " + support::errno_text(err), err);
    }
    path_ = templ;
  }
  ~TempDir() {
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string seconds_text(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f", s);
  return buf;
}

}  // namespace

// Runs the command on a tiny media file in dry-run mode and reports whether the expected output
// file turned up. A shell that does not return in time throws; output that does not appear gives
// false with what the shell printed.
std::pair<bool, std::string> smoke_test(const SmokeRun& run, support::ProcessRunner& runner,
                                        const support::Clocks& clocks) {
  // Held until the function returns or throws, so the test files are removed on both ways out.
  const TempDir dir(run.tmp_dir);
  const fs::path media = dir.path() / SMOKE_MEDIA_NAME;
  const fs::path expected = dir.path() / SMOKE_OUTPUT_NAME;
  support::AtomicWriteOptions options;
  options.mode = 0600;
  support::atomic_write(media, SMOKE_MEDIA_BYTES, options);

  support::ProcessSpec spec = run.command(media);
  // Set after run.command has built the spec, so these values replace any it put there itself.
  spec.env[engine::DRYRUN_ENV] = "1";
  spec.env[REPO_ROOT_ENV] = run.repo_root;
  spec.capture_output = true;
  spec.timeout_s = run.timeout_s;
  const support::ProcessResult result = runner.run(spec);
  if (result.timed_out) {
    throw std::runtime_error("the shell was still running after " + seconds_text(run.timeout_s) +
                             "s");
  }

  // The script leaves the program running in the background, so the shell may return before the
  // output exists. The wait gets its own deadline, counted from here: with a timeout of 10 seconds
  // the whole test can take about 20.
  const double deadline = clocks.monotonic() + run.timeout_s;
  for (;;) {
    // Looking before testing the deadline gives at least one look even with a zero timeout, and
    // one more after the last sleep.
    if (support::exists_quiet(expected)) return {true, SMOKE_OK_MESSAGE};
    if (clocks.monotonic() >= deadline) break;
    clocks.sleep(VERIFY_POLL_S);
  }
  // The error stream is preferred, and standard output is used only when it is blank. The message
  // keeps the last 300 characters, so long output loses its beginning.
  std::string said = support::trim(result.err);
  if (said.empty()) said = support::trim(result.out);
  return {false, "no dry-run output within " + seconds_text(run.timeout_s) + "s. shell said: '" +
                     last_chars(said, 300) + "'"};
}

}  // namespace pelloran::quick_action
