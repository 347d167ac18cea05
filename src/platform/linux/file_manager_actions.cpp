/*
 * Writes, checks, removes and test-runs the entries that start the program from a Linux file
 * manager. install builds the texts, writes the files and then reports on them through
 * check_entry, which adds the desktop file validator's verdict for Dolphin to what entry_problems
 * finds. verify goes by the entries on disk rather than by PATH and puts them through the smoke
 * test until one fails. No result is kept between calls, so a check sees the files as they are at
 * that moment.
 */
#include "platform/linux/file_manager_actions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "core/paths.h"
#include "support/fs.h"
#include "support/unicode.h"
#include "texts/texts.h"

namespace pelloran::platform {

namespace {

using quick_action::FileManager;
using quick_action::ReportLine;

// Handed to the shared chooser by program_choice as its test of a candidate. stat follows links,
// so a link to a binary passes, while a folder or a file without execute permission does not.
bool standalone_executable(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(p.c_str(), X_OK) != 0) {
    return false;
  }
  // A shell-script launcher or a truncated copy is not the program itself.
  const auto head = support::read_file(p);
  // The literal is in two pieces because a hex escape takes every hex digit after it: written as
  // one, the E would become part of the escape.
  return head && head->size() >= 4 &&
         head->compare(0, 4,
                       "\x7f"
                       "ELF") == 0;
}

// Looser than standalone_executable: the content is not read, so a launcher script named pelloran
// passes. The path must be absolute because a relative one would depend on the folder the entry is
// run in.
bool executable_pelloran(const std::string& path) {
  const fs::path p(path);
  struct stat st {};
  return p.is_absolute() && p.filename() == "pelloran" && ::stat(p.c_str(), &st) == 0 &&
         S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// What desktop-file-validate says about a file, less its complaints that a KDE service menu
// is not an application: it does not know that type, and Dolphin needs MimeType and Actions
// on it.
std::string validator_complaints(const support::ProcessResult& r) {
  // The newline between the two streams keeps the last line of one from running into the first of
  // the other.
  std::string text = r.out + "\n" + r.err;
  std::string kept;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = support::trim(std::string_view(text).substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line.find("but the type is \"Service\"") != std::string::npos) continue;
    // Warnings and hints do not count. For example, "a: error: x" followed by "a: warning: y"
    // gives "a: error: x".
    if (line.find("error") == std::string::npos) continue;
    if (!kept.empty()) kept += " ";
    kept += line;
  }
  return kept;
}

}  // namespace

FileManagerActions::FileManagerActions(FileManagerActionsConfig config)
    : config_(std::move(config)) {
  if (config_.data_home.empty()) {
    // A relative XDG_DATA_HOME is ignored like an unset one, so the entry paths never depend on
    // the current folder.
    const auto xdg = getenv_str("XDG_DATA_HOME");
    config_.data_home = xdg && !xdg->empty() && fs::path(*xdg).is_absolute()
                            ? fs::path(*xdg)
                            : home_dir() / ".local" / "share";
  }
  if (!config_.on_path) {
    config_.on_path = [](const std::string& program) {
      return support::find_executable(program).has_value();
    };
  }
}

// The configured runner is borrowed, so it must outlive this object.
support::ProcessRunner& FileManagerActions::runner() const {
  return config_.runner != nullptr ? *config_.runner : support::system_runner();
}

fs::path FileManagerActions::entry(FileManager fm) const {
  return quick_action::entry_path(fm, config_.data_home);
}

quick_action::ProgramChoice FileManagerActions::program_choice() const {
  // The values go by position, so their order has to follow the members of ProgramChoice.
  return {quick_action::ScriptOs::linux_desktop,
          &texts::linux_texts(),
          home_dir(),
          config_.lasting_places,
          config_.installed_exe,
          standalone_executable};
}

fs::path FileManagerActions::stable_frozen_exe(const fs::path& exe) const {
  return quick_action::stable_frozen_exe(exe, program_choice());
}

std::string FileManagerActions::script_for(const quick_action::InstallRequest& request) const {
  return quick_action::entry_command(request, program_choice());
}

// Problems are collected in a fixed order, and verify shows just the first. A failed read ends the
// list at once, since the other tests need the text.
std::vector<std::string> FileManagerActions::entry_problems(FileManager fm) const {
  const fs::path path = entry(fm);
  const auto text = support::read_file_nofollow(path);
  if (!text) return {"missing"};
  std::vector<std::string> problems;
  struct stat st {};
  // This looks at the owner's execute bit alone, and just for the kinds of entry that must be
  // executable themselves.
  if (quick_action::entry_is_executable(fm) &&
      (::stat(path.c_str(), &st) != 0 || (st.st_mode & S_IXUSR) == 0)) {
    problems.emplace_back("not executable");
  }
  const auto script = quick_action::script_of_entry(fm, *text);
  // An entry with no script to extract and a script that names no program end in the same report
  // below.
  const auto exe = script ? quick_action::embedded_exe(*script) : std::nullopt;
  if (!exe) {
    problems.emplace_back("no command to run in it");
  } else if (!executable_pelloran(*exe)) {
    problems.push_back("names " + *exe + ", which is not an executable pelloran");
  }
  return problems;
}

std::vector<ReportLine> FileManagerActions::check_entry(FileManager fm) const {
  const fs::path path = entry(fm);
  const std::string name = path.filename().string();
  std::vector<ReportLine> lines;
  const std::vector<std::string> problems = entry_problems(fm);
  std::string line = "   check " + name + ": ";
  if (problems.empty()) {
    line += "OK";
  } else {
    line += "FAILED: ";
    // Two problems read as "FAILED: not executable; no command to run in it".
    for (std::size_t i = 0; i < problems.size(); ++i) line += (i ? "; " : "") + problems[i];
  }
  lines.push_back({line, problems.empty()});

  if (fm == FileManager::dolphin) {
    const std::string prefix = "   " + config_.validator + " " + name + ": ";
    if (!config_.on_path(config_.validator)) {
      // The validator is optional, so its absence is mentioned but counts as a pass.
      lines.push_back({prefix + "not checked (" + config_.validator + " is not installed)", true});
    } else {
      support::ProcessSpec spec;
      spec.argv = {config_.validator, path.string()};
      spec.timeout_s = 20;
      const support::ProcessResult r = runner().run(spec);
      const std::string complaints = validator_complaints(r);
      // The exit code is not consulted, so a run whose complaints were all filtered out can pass.
      // A time-out or a fatal signal still fails, and with no complaints to show, the raw output
      // is printed instead.
      const bool ok = complaints.empty() && !r.timed_out && r.term_signal == 0;
      lines.push_back(
          {prefix +
               (ok ? "OK"
                   : "FAILED: " + (complaints.empty() ? support::trim(r.out + r.err) : complaints)),
           ok});
    }
  }
  return lines;
}

quick_action::InstallOutcome FileManagerActions::install(
    const quick_action::InstallRequest& request) {
  // Everything is built before the first write: a refusal leaves every entry as it was.
  const std::string script = script_for(request);
  // A file manager that is not chosen keeps its place here, with empty text, so that the report
  // can cover it as well.
  struct Target {
    FileManager fm;
    bool chosen;
    std::string text;
  };
  std::vector<Target> targets;
  for (FileManager fm : quick_action::FILE_MANAGERS) {
    const bool chosen = request.all || config_.on_path(quick_action::file_manager_program(fm));
    targets.push_back({fm, chosen, chosen ? quick_action::entry_text(fm, script) : ""});
  }

  quick_action::InstallOutcome outcome;
  outcome.script = script;
  for (const Target& t : targets) {
    if (!t.chosen) continue;
    const fs::path path = entry(t.fm);
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
      throw support::FileError("cannot create " + path.parent_path().string() + ": " + ec.message(),
                               ec.value());
    }
    support::AtomicWriteOptions options;
    // entry_problems asks the same entry_is_executable, so the mode written here and the bit
    // tested there must stay in step.
    options.mode = quick_action::entry_is_executable(t.fm) ? 0755 : 0644;
    // A throw here or at the folder above leaves the entries already written in place; nothing is
    // rolled back.
    support::atomic_write(path, t.text, options);
    outcome.written.push_back(path);
  }
  const texts::PlatformTexts& texts = texts::linux_texts();
  // The checks wait until every write is done, so they describe the finished state on disk.
  for (const Target& t : targets) {
    const char* name = quick_action::file_manager_name(t.fm);
    if (t.chosen) {
      outcome.checks.push_back(
          {texts::fill(texts.quick_action_target_ok_line, {{"target", name}})});
    } else {
      outcome.checks.push_back(
          {texts::fill(texts.quick_action_target_missing_line, {{"target", name}})});
      // An entry left by an earlier install is checked too: it may name a pelloran that is
      // gone (--all rewrites it).
      std::error_code ec;
      // symlink_status does not follow the link, so a dangling one still counts as present and
      // gets checked.
      if (fs::symlink_status(entry(t.fm), ec).type() == fs::file_type::not_found) continue;
    }
    for (ReportLine& line : check_entry(t.fm)) outcome.checks.push_back(std::move(line));
  }
  outcome.registered = !outcome.written.empty();
  return outcome;
}

std::vector<fs::path> FileManagerActions::uninstall() {
  std::vector<fs::path> paths;
  for (FileManager fm : quick_action::FILE_MANAGERS) {
    const fs::path path = entry(fm);
    std::error_code ec;
    // A file that is not there is no error for remove, so its path is returned too. A real failure
    // throws and leaves the later entries untouched.
    fs::remove(path, ec);  // the entry itself (a link, not what it points at); folders stay
    if (ec) {
      throw support::FileError("cannot remove " + path.string() + ": " + ec.message(), ec.value());
    }
    paths.push_back(path);
  }
  return paths;
}

std::pair<bool, std::string> FileManagerActions::verify(const quick_action::InstallRequest& request,
                                                        double timeout_s) {
  std::vector<std::string> names;
  for (FileManager fm : quick_action::FILE_MANAGERS) {
    const fs::path path = entry(fm);
    const auto text = support::read_file_nofollow(path);
    if (!text) continue;
    const char* name = quick_action::file_manager_name(fm);
    // An entry that cannot work is reported as it is rather than after the whole time-out.
    if (const auto problems = entry_problems(fm); !problems.empty()) {
      return {false, std::string(name) + ": " + problems.front()};
    }
    quick_action::SmokeRun run;
    run.repo_root = support::absolute_no_resolve(request.root).string();
    run.tmp_dir = system_tmp_dir();
    run.timeout_s = timeout_s;
    if (fm == FileManager::nautilus) {
      // As Nautilus runs it: the file itself, in the selection's folder, with its name.
      run.command = [path](const fs::path& media) {
        support::ProcessSpec spec;
        spec.argv = {path.string(), media.filename().string()};
        spec.cwd = media.parent_path().string();
        // Nautilus passes the selection to scripts in this variable, one path per line, hence the
        // closing newline.
        spec.env["NAUTILUS_SCRIPT_SELECTED_FILE_PATHS"] = media.string() + "\n";
        return spec;
      };
    } else {
      const auto args = quick_action::entry_exec(fm, *text);
      if (!args || args->empty())
        return {false, std::string(name) + ": its Exec line is unreadable"};
      run.command = [args = *args](const fs::path& media) {
        support::ProcessSpec spec;
        // %F is replaced where it is a whole argument: {"sh", "%F"} with /m/a.wav becomes {"sh",
        // "/m/a.wav"}. The path goes in as one argument, so spaces in it need no quoting.
        for (const std::string& a : args) spec.argv.push_back(a == "%F" ? media.string() : a);
        return spec;
      };
    }
    auto [ok, message] = quick_action::smoke_test(run, runner(), config_.clocks);
    // The first failure decides the result, and the entries after it are not run.
    if (!ok) return {false, std::string(name) + ": " + message};
    names.emplace_back(name);
  }
  // Reached with no names when not one entry could be read, as every other case has returned or
  // added a name.
  if (names.empty()) {
    return {false,
            "installed for no file manager (none of nautilus, nemo and dolphin is on PATH; "
            "--all installs for every one)"};
  }
  std::string list;
  for (const std::string& n : names) list += (list.empty() ? "" : ", ") + n;
  return {true, std::string(quick_action::SMOKE_OK_MESSAGE) + " (" + list + ")"};
}

// Everything but the lasting places keeps its default; the constructor fills in the data folder
// and the PATH lookup.
std::unique_ptr<quick_action::Installer> make_file_manager_actions() {
  FileManagerActionsConfig config;
  config.lasting_places = quick_action::test_lasting_places();
  return std::make_unique<FileManagerActions>(std::move(config));
}

}  // namespace pelloran::platform
