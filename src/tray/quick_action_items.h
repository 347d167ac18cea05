#pragma once
// The Settings item that installs "Transcribe with Pelloran" into the file manager's
// right-click menu. The install runs on a worker and reports through banners only; it touches
// no menu state, and each click starts its own worker.

#include <functional>
#include <memory>
#include <string>

#include "core/setup/quick_action.h"

namespace pelloran::tray {

class TrayContext;

// Banner texts of the install (title, message, kind) for an outcome or a failure.
struct QuickActionBanner {
  std::string title;
  std::string message;
  std::string kind;
};

class QuickActionItems {
 public:
  using MakeInstaller = std::function<std::unique_ptr<quick_action::Installer>()>;

  // `make_installer` defaults to the running platform's installer.
  explicit QuickActionItems(TrayContext& ctx, MakeInstaller make_installer = {});

  // Menu action (and the welcome dialog's "Install"): installs for this installation's
  // `pelloran`, where file managers are found, else for every one, and posts the result.
  void install_quick_action();

  // The worker's body: installs and returns the banner to post. Never throws.
  static QuickActionBanner install_and_report(quick_action::Installer& installer,
                                              const quick_action::InstallRequest& request);

 private:
  TrayContext& ctx_;
  MakeInstaller make_installer_;
};

}  // namespace pelloran::tray
