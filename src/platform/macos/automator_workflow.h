#pragma once
// "Transcribe with Pelloran" in Finder: an Automator workflow bundle in ~/Library/Services
// with one "Run Shell Script" action, registered through the services database (pbs).

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/setup/quick_action.h"
#include "support/clock.h"
#include "support/process.h"

namespace pelloran::platform {

namespace fs = std::filesystem;

// Folders and tools; every member has the real default, tests point them at fakes.
struct AutomatorConfig {
  fs::path services_dir;  // empty: ~/Library/Services
  std::string pbs = "/System/Library/CoreServices/pbs";
  std::string plutil = "plutil";
  std::string shell = "/bin/zsh";
  fs::path installed_app_exe = "/Applications/Pelloran.app/Contents/MacOS/Pelloran";
  // Folders taken as lasting wherever they lie (a test build's own tree under /tmp); resolved.
  std::vector<fs::path> lasting_places;
  support::ProcessRunner* runner = nullptr;  // null: the system's
  support::Clocks clocks;
};

class AutomatorWorkflow final : public quick_action::Installer {
 public:
  explicit AutomatorWorkflow(AutomatorConfig config = {});

  // Writes the bundle, removes the legacy ones, refreshes the services, lints both property
  // lists and waits for the registration.
  quick_action::InstallOutcome install(const quick_action::InstallRequest& request) override;
  // Removes the workflow (a failure propagates) and the legacy ones; refreshes the services.
  std::vector<fs::path> uninstall() override;
  // The embedded script under the shell on a dummy file, in dry-run.
  std::pair<bool, std::string> verify(const quick_action::InstallRequest& request,
                                      double timeout_s = quick_action::VERIFY_TIMEOUT_S) override;
  quick_action::ScriptOs os() const override { return quick_action::ScriptOs::macos; }

  fs::path services_dir() const { return config_.services_dir; }
  fs::path workflow_path() const;
  // The executable the bundle-mode script names (the running one, else /Applications').
  // How this platform chooses the program its entry runs.
  quick_action::ProgramChoice program_choice() const;
  fs::path stable_frozen_exe(const fs::path& exe) const;
  std::string command_string(const quick_action::InstallRequest& request) const;
  // Writes the bundle at `dest`; nothing on disk changes when the script is refused.
  fs::path build_workflow(const fs::path& dest, const quick_action::InstallRequest& request) const;
  // Deletes the earlier builds' workflows; returns those removed (failures are skipped).
  std::vector<fs::path> remove_legacy_services() const;
  void refresh_services() const;
  bool is_registered(const std::string& name = quick_action::SERVICE_NAME) const;
  bool wait_registered(const std::string& name = quick_action::SERVICE_NAME,
                       double timeout_s = quick_action::REGISTER_WAIT_S) const;

 private:
  support::ProcessRunner& runner() const;
  AutomatorConfig config_;
};

std::unique_ptr<quick_action::Installer> make_automator_workflow();

}  // namespace pelloran::platform
