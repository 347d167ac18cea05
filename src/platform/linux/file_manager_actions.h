#pragma once
// "Transcribe with Pelloran" for the Linux file managers: a Nautilus script, a Nemo action and
// a Dolphin service menu under the user's data folder, all running the same embedded script.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/setup/quick_action.h"
#include "support/clock.h"
#include "support/process.h"

namespace pelloran::platform {

namespace fs = std::filesystem;

// Where the entries go and which tools check and run them; every member has the real default.
struct FileManagerActionsConfig {
  fs::path data_home;  // empty: $XDG_DATA_HOME, else ~/.local/share
  // True when a program is found on PATH (the file managers, the validator).
  std::function<bool(const std::string& program)> on_path;
  std::string validator = "desktop-file-validate";
  std::string shell = "/bin/sh";
  // The installed package's executable, used when this one runs from a place that will not
  // be there later.
  fs::path installed_exe = "/usr/bin/pelloran";
  // Folders taken as lasting wherever they lie (a test build's own tree under /tmp); resolved.
  std::vector<fs::path> lasting_places;
  support::ProcessRunner* runner = nullptr;  // null: the system's
  support::Clocks clocks;
};

class FileManagerActions final : public quick_action::Installer {
 public:
  explicit FileManagerActions(FileManagerActionsConfig config = {});

  // Installs for the file managers found on PATH or, with `all`, every one. Checks every entry
  // of ours on disk, those of earlier installs included.
  quick_action::InstallOutcome install(const quick_action::InstallRequest& request) override;
  // Removes our three entries (and nothing else); returns their paths.
  std::vector<fs::path> uninstall() override;
  // Runs every entry of ours on disk the way its file manager does, on a dummy file in dry-run;
  // an entry that fails its checks fails at once.
  std::pair<bool, std::string> verify(const quick_action::InstallRequest& request,
                                      double timeout_s = quick_action::VERIFY_TIMEOUT_S) override;
  quick_action::ScriptOs os() const override { return quick_action::ScriptOs::linux_desktop; }

  // The executable an installed-mode entry names: this one, or the installed package's when
  // this one lies somewhere volatile. Throws QuickActionError when neither will last.
  // How this platform chooses the program its entry runs.
  quick_action::ProgramChoice program_choice() const;
  fs::path stable_frozen_exe(const fs::path& exe) const;
  // The script the entries embed for `request`. Throws QuickActionError for a volatile
  // checkout.
  std::string script_for(const quick_action::InstallRequest& request) const;
  // One file manager's entry path under the data folder.
  fs::path entry(quick_action::FileManager fm) const;
  // What is wrong with one entry on disk: missing, not executable, or naming something that
  // is not an executable `pelloran`. Empty when nothing is.
  std::vector<std::string> entry_problems(quick_action::FileManager fm) const;
  // The checks of one entry (report lines): the above, and desktop-file-validate where it
  // applies.
  std::vector<quick_action::ReportLine> check_entry(quick_action::FileManager fm) const;

 private:
  FileManagerActionsConfig config_;
  support::ProcessRunner& runner() const;
};

std::unique_ptr<quick_action::Installer> make_file_manager_actions();

}  // namespace pelloran::platform
