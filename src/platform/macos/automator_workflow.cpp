/*
 * Installs, removes and tests a macOS Quick Action, a .workflow bundle in the user's Services
 * folder. An install writes the bundle, clears services under legacy names, asks the pbs tool to
 * refresh, lints both plists and then polls until the service shows up in the pbs dump. The shell
 * command inside the bundle, the one reported to the caller and the one the smoke test runs all
 * come from command_string, so they agree for the same request. File errors on the main bundle are
 * thrown, while trouble with the helper tools ends up in the outcome or is passed over.
 */
#include "platform/macos/automator_workflow.h"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "core/paths.h"
#include "support/fs.h"
#include "support/unicode.h"
#include "texts/texts.h"

namespace pelloran::platform {

namespace {

constexpr mode_t FOLDER_MODE = 0700;
constexpr mode_t FILE_MODE = 0600;

// The first four bytes of a Mach-O executable, thin or universal, either byte order.
bool standalone_bundle_executable(const fs::path& p) {
  struct stat st {};
  // The regular-file test matters because a directory usually passes the X_OK check too. stat
  // follows symlinks, so a link to an executable is accepted.
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(p.c_str(), X_OK) != 0) {
    return false;
  }
  const auto bytes = support::read_file(p);
  if (!bytes || bytes->size() < 4) return false;
  static constexpr unsigned char kMagic[][4] = {
      {0xCF, 0xFA, 0xED, 0xFE}, {0xCE, 0xFA, 0xED, 0xFE}, {0xFE, 0xED, 0xFA, 0xCF},
      {0xFE, 0xED, 0xFA, 0xCE}, {0xCA, 0xFE, 0xBA, 0xBE}, {0xBE, 0xBA, 0xFE, 0xCA},
  };
  for (const auto& m : kMagic) {
    bool same = true;
    // The cast is needed where char is signed: the byte 0xCF would otherwise compare as -49, never
    // equal to 207.
    for (int i = 0; i < 4; ++i) same = same && static_cast<unsigned char>((*bytes)[i]) == m[i];
    if (same) return true;
  }
  return false;
}

void make_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    throw support::FileError("cannot create " + dir.string() + ": " + ec.message(), ec.value());
  }
  // create_directories takes no mode, so it is set afterwards, and on the last level only;
  // build_workflow therefore calls this once per level. A folder that already existed gets the
  // mode too.
  support::chmod_quiet(dir, FOLDER_MODE);
}

}  // namespace

AutomatorWorkflow::AutomatorWorkflow(AutomatorConfig config) : config_(std::move(config)) {
  // Left empty, workflow_path() would be relative and point into the current directory, where a
  // reinstall or uninstall would delete things.
  if (config_.services_dir.empty()) config_.services_dir = home_dir() / "Library" / "Services";
}

support::ProcessRunner& AutomatorWorkflow::runner() const {
  return config_.runner != nullptr ? *config_.runner : support::system_runner();
}

fs::path AutomatorWorkflow::workflow_path() const {
  return config_.services_dir / (std::string(quick_action::SERVICE_NAME) + ".workflow");
}

// Shared by stable_frozen_exe and command_string, so both judge a program by the same places and
// the same executable test.
quick_action::ProgramChoice AutomatorWorkflow::program_choice() const {
  return {quick_action::ScriptOs::macos, &texts::macos_texts(),     home_dir(),
          config_.lasting_places,        config_.installed_app_exe, standalone_bundle_executable};
}

fs::path AutomatorWorkflow::stable_frozen_exe(const fs::path& exe) const {
  return quick_action::stable_frozen_exe(exe, program_choice());
}

std::string AutomatorWorkflow::command_string(const quick_action::InstallRequest& request) const {
  return quick_action::entry_command(request, program_choice());
}

fs::path AutomatorWorkflow::build_workflow(const fs::path& dest,
                                           const quick_action::InstallRequest& request) const {
  // Built first: a refused reinstall leaves a working earlier install in place.
  const std::string info = quick_action::plist_xml(quick_action::service_info_plist());
  const std::string document =
      quick_action::plist_xml(quick_action::workflow_document(command_string(request)));

  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling symlink is still found and cleared;
  // remove_all then deletes the link and not its target.
  if (fs::symlink_status(dest, ec).type() != fs::file_type::not_found) {
    fs::remove_all(dest, ec);
    if (ec) {
      throw support::FileError("cannot remove " + dest.string() + ": " + ec.message(), ec.value());
    }
  }
  make_private_dir(dest.parent_path());
  make_private_dir(dest);
  make_private_dir(dest / "Contents");
  support::AtomicWriteOptions options;
  options.mode = FILE_MODE;
  support::atomic_write(dest / "Contents" / "Info.plist", info, options);
  support::atomic_write(dest / "Contents" / "document.wflow", document, options);
  return dest;
}

// Best effort: a service that cannot be removed is left out of the result and does not stop the
// others.
std::vector<fs::path> AutomatorWorkflow::remove_legacy_services() const {
  std::vector<fs::path> removed;
  for (const char* name : quick_action::LEGACY_SERVICE_NAMES) {
    const fs::path candidate = config_.services_dir / (std::string(name) + ".workflow");
    // install() calls this after building, so a legacy name equal to the current one would
    // otherwise delete the new bundle.
    if (candidate == workflow_path()) continue;
    std::error_code ec;
    if (fs::symlink_status(candidate, ec).type() == fs::file_type::not_found) continue;
    fs::remove_all(candidate, ec);
    if (!ec) removed.push_back(candidate);
  }
  return removed;
}

// Neither a tool that cannot start nor its exit status is reported here; install() learns whether
// the refresh worked by polling in wait_registered().
void AutomatorWorkflow::refresh_services() const {
  for (const char* flag : {"-update", "-flush"}) {
    support::ProcessSpec spec;
    spec.argv = {config_.pbs, flag};
    spec.timeout_s = 30;
    try {
      (void)runner().run(spec);
    } catch (const support::SpawnError&) {
    }
  }
}

bool AutomatorWorkflow::is_registered(const std::string& name) const {
  support::ProcessSpec spec;
  spec.argv = {config_.pbs, "-dump"};
  spec.timeout_s = 30;
  try {
    const support::ProcessResult r = runner().run(spec);
    // The newline keeps a name from matching across the seam between the two outputs.
    return (r.out + "\n" + r.err).find(name) != std::string::npos;
  } catch (const support::SpawnError&) {
    return false;
  }
}

bool AutomatorWorkflow::wait_registered(const std::string& name, double timeout_s) const {
  const double deadline = config_.clocks.monotonic() + timeout_s;
  for (;;) {
    // Asking before looking at the clock means a timeout of 0 still gets one query. The wait can
    // overrun timeout_s, since a query in progress is not cut short by the deadline.
    if (is_registered(name)) return true;
    if (config_.clocks.monotonic() >= deadline) return false;
    config_.clocks.sleep(quick_action::REGISTER_POLL_S);
  }
}

quick_action::InstallOutcome AutomatorWorkflow::install(
    const quick_action::InstallRequest& request) {
  quick_action::InstallOutcome outcome;
  const fs::path path = build_workflow(workflow_path(), request);
  (void)remove_legacy_services();
  refresh_services();
  outcome.written.push_back(path);
  outcome.script = command_string(request);
  for (const char* file : {"Info.plist", "document.wflow"}) {
    support::ProcessSpec spec;
    spec.argv = {config_.plutil, "-lint", (path / "Contents" / file).string()};
    spec.timeout_s = 30;
    support::ProcessResult r;
    try {
      r = runner().run(spec);
    } catch (const support::SpawnError& e) {
      // The spawn error takes the place of the tool's output, where the FAILED text is taken from.
      r.out = e.what();
    }
    const bool ok = r.ok();
    outcome.checks.push_back(
        {std::string("   plutil ") + file + ": " + (ok ? "OK" : "FAILED: " + support::trim(r.out)),
         ok});
  }
  outcome.registered = wait_registered();
  const texts::PlatformTexts& texts = texts::macos_texts();
  outcome.checks.push_back({outcome.registered ? texts.quick_action_target_ok_line
                                               : texts.quick_action_target_missing_line});
  return outcome;
}

std::vector<fs::path> AutomatorWorkflow::uninstall() {
  const fs::path path = workflow_path();
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() != fs::file_type::not_found) {
    fs::remove_all(path, ec);
    if (ec) {
      throw support::FileError("cannot remove " + path.string() + ": " + ec.message(), ec.value());
    }
  }
  (void)remove_legacy_services();
  refresh_services();
  // The path is returned even when nothing was installed there, so it does not prove that a bundle
  // was deleted.
  return {path};
}

// Runs the command directly through the configured shell, so it needs no installed bundle and does
// not show that the service is registered.
std::pair<bool, std::string> AutomatorWorkflow::verify(const quick_action::InstallRequest& request,
                                                       double timeout_s) {
  quick_action::SmokeRun run;
  const std::string script = command_string(request);
  // Shell and script are captured by value, so the callable does not depend on this object or on
  // the local string.
  run.command = [shell = config_.shell, script](const fs::path& media) {
    return quick_action::shell_command(shell, script, media);
  };
  run.repo_root = support::absolute_no_resolve(request.root).string();
  run.tmp_dir = system_tmp_dir();
  run.timeout_s = timeout_s;
  return quick_action::smoke_test(run, runner(), config_.clocks);
}

std::unique_ptr<quick_action::Installer> make_automator_workflow() {
  AutomatorConfig config;
  config.lasting_places = quick_action::test_lasting_places();
  return std::make_unique<AutomatorWorkflow>(std::move(config));
}

}  // namespace pelloran::platform
