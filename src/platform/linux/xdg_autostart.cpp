/*
 * Writes, reads back and deletes the desktop entry that starts the program at login. The writing
 * and parsing halves mirror each other: the writer doubles percent signs, quotes, then escapes for
 * the desktop file, and the reader undoes those steps in reverse, so the path that comes back can
 * be compared with program_ as plain text. No answer is cached: each query or change goes to the
 * file at path(), so an edit made by the desktop or by hand counts at once.
 */
#include "platform/linux/xdg_autostart.h"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/paths.h"
#include "core/setup/desktop_entry.h"
#include "support/fs.h"

namespace pelloran::platform {

namespace fs = std::filesystem;

namespace {

// Characters that oblige an Exec argument to be quoted.
constexpr std::string_view RESERVED = " \t\n\"'\\><~|&;$*?#()`";
// Characters escaped with a backslash inside a quoted Exec argument.
constexpr std::string_view ESCAPED_IN_QUOTES = "\"`$\\";

// A carriage return is stripped at the end only, which lets a file with CRLF line ends parse:
// "Hidden=true\r" still yields the value "true".
std::string trim_blanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return "";
  const auto last = text.find_last_not_of(" \t\r");
  return std::string(text.substr(first, last - first + 1));
}

// The first argument of an unescaped Exec value, with quoting and "%%" undone.
std::optional<std::string> first_exec_argument(std::string_view exec) {
  std::size_t i = exec.find_first_not_of(" \t");
  if (i == std::string_view::npos) return std::nullopt;
  std::string arg;
  if (exec[i] == '"') {
    for (++i; i < exec.size(); ++i) {
      if (exec[i] == '"') break;
      // The backslash is dropped only before a character of ESCAPED_IN_QUOTES; before anything
      // else it is kept as an ordinary character.
      if (exec[i] == '\\' && i + 1 < exec.size() &&
          ESCAPED_IN_QUOTES.find(exec[i + 1]) != std::string_view::npos) {
        ++i;
      }
      arg += exec[i];
    }
    if (i == exec.size()) return std::nullopt;  // no closing quote
  } else {
    for (; i < exec.size() && exec[i] != ' ' && exec[i] != '\t'; ++i) arg += exec[i];
  }
  // Percent pairs collapse after unquoting, the reverse of the writer's order. Skipping the second
  // sign of a pair turns "%%%%" into "%%"; a lone "%" stays.
  std::string out;
  for (std::size_t k = 0; k < arg.size(); ++k) {
    out += arg[k];
    if (arg[k] == '%' && k + 1 < arg.size() && arg[k + 1] == '%') ++k;
  }
  return out;
}

}  // namespace

fs::path default_autostart_dir() {
  if (auto v = getenv_str("XDG_CONFIG_HOME"); v && !v->empty() && fs::path(*v).is_absolute()) {
    return fs::path(*v) / "autostart";
  }
  return home_dir() / ".config" / "autostart";
}

// For example, /opt/a$b holds a reserved character, so it becomes "/opt/a\$b" when quoted and
// "/opt/a\\$b" after the last pass.
std::string desktop_exec_argument(std::string_view argument) {
  if (argument.find_first_of("\n\r") != std::string_view::npos) {
    throw std::invalid_argument("a line break cannot be written into a desktop entry");
  }
  std::string arg;
  for (char c : argument) {
    arg += c;
    if (c == '%') arg += '%';  // "%x" would be a field code
  }
  // An empty argument has to be quoted, or it would vanish from the line. This return may skip the
  // backslash doubling below because a backslash is itself in RESERVED, so an unquoted result
  // holds none.
  if (!arg.empty() && arg.find_first_of(RESERVED) == std::string::npos) return arg;
  std::string quoted = "\"";
  for (char c : arg) {
    if (ESCAPED_IN_QUOTES.find(c) != std::string_view::npos) quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // The value itself is a desktop-file string: each backslash is written twice.
  std::string escaped;
  for (char c : quoted) {
    escaped += c;
    if (c == '\\') escaped += '\\';
  }
  return escaped;
}

std::string autostart_entry(const std::string& program) {
  if (program.empty() || program.front() != '/') {
    throw std::invalid_argument("the program to start at login must be an absolute path");
  }
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" +
         std::string(APP_NAME) +
         "\n"
         "Comment=Record meetings and transcribe audio and video files\n"
         "Exec=" +
         desktop_exec_argument(program) +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

AutostartEntry parse_autostart_entry(std::string_view text) {
  AutostartEntry entry;
  bool in_main_group = false;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string line = trim_blanks(text.substr(at, end - at));
    at = end + 1;
    if (line.empty() || line.front() == '#') continue;
    // Another group's header turns reading off, so an Exec that belongs to a desktop action cannot
    // replace the main one.
    if (line.front() == '[') {
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main_group) continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = trim_blanks(std::string_view(line).substr(0, eq));
    const std::string value = trim_blanks(std::string_view(line).substr(eq + 1));
    // A repeated key overwrites the earlier value, so the last one counts. String escapes are
    // undone first: only then do the remaining backslashes belong to the Exec quoting.
    if (key == "Exec") {
      entry.program = first_exec_argument(desktop_entry::unescape_string(value));
    } else if (key == "Hidden") {
      entry.hidden = value == "true";
    } else if (key == "X-GNOME-Autostart-enabled") {
      entry.gnome_disabled = value == "false";
    }
  }
  return entry;
}

bool autostart_enabled(std::string_view text, const std::string& program) {
  const AutostartEntry entry = parse_autostart_entry(text);
  // Paths are compared as text, so another spelling of the same file, through a symlink for
  // instance, counts as a different program.
  return entry.program && *entry.program == program && !entry.hidden && !entry.gnome_disabled;
}

XdgAutostart::XdgAutostart(std::string program, fs::path dir)
    : program_(std::move(program)), dir_(std::move(dir)) {}

bool XdgAutostart::is_enabled() noexcept {
  try {
    const auto text = support::read_file_nofollow(path());
    return text && autostart_enabled(*text, program_);
  } catch (...) {
    return false;
  }
}

LoginItemOutcome XdgAutostart::set_enabled(bool enable) {
  try {
    if (enable) {
      // Built before the folder is made, so a refused program path leaves nothing behind on disk.
      const std::string entry = autostart_entry(program_);
      std::error_code ec;
      fs::create_directories(dir_, ec);
      if (ec) return {false, "cannot create " + dir_.string() + ": " + ec.message()};
      support::AtomicWriteOptions options;
      options.mode = support::ORDINARY_FILE_MODE;  // an ordinary file of the user's desktop
      support::atomic_write(path(), entry, options);
      return {true, ""};
    }
    int err = 0;
    const auto text = support::read_file_nofollow(path(), &err);
    if (!text) {
      if (err == ENOENT) return {true, ""};
      return {false, "cannot read " + path().string() + ": " + support::errno_text(err)};
    }
    const AutostartEntry entry = parse_autostart_entry(*text);
    // Someone else's entry under our name is not ours to delete.
    if (!entry.program || *entry.program != program_) return {true, ""};
    std::error_code ec;
    // A file already gone sets no error here, so losing a race with another deletion still counts
    // as success.
    fs::remove(path(), ec);
    if (ec) return {false, "cannot remove " + path().string() + ": " + ec.message()};
    return {true, ""};
  } catch (const std::exception& e) {
    return {false, e.what()};
  } catch (...) {
    return {false, "unknown failure"};
  }
}

}  // namespace pelloran::platform
