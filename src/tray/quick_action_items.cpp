/*
 * Installs the file manager entry on a worker and turns the outcome into a banner. A click copies
 * what the job needs, the worker builds an installer and runs install_and_report, and the banner
 * goes out through the tray's notify function or the general one. No result returns to the object,
 * so clicks share no state.
 */
#include "tray/quick_action_items.h"

#include <exception>
#include <iostream>
#include <utility>

#include "core/notify.h"
#include "platform/quick_action_port.h"
#include "support/log.h"
#include "support/unicode.h"
#include "texts/texts.h"
#include "tray/context.h"

namespace pelloran::tray {

namespace {

constexpr const char* NOT_REGISTERED_MESSAGE =
    "Installed, but not registered yet \u2014 log out/in if it doesn't appear in the right-click "
    "menu.";

}  // namespace

QuickActionItems::QuickActionItems(TrayContext& ctx, MakeInstaller make_installer)
    : ctx_(ctx), make_installer_(std::move(make_installer)) {
  if (!make_installer_) make_installer_ = platform::make_quick_action_installer;
}

QuickActionBanner QuickActionItems::install_and_report(
    quick_action::Installer& installer, const quick_action::InstallRequest& request) {
  try {
    quick_action::InstallOutcome outcome = installer.install(request);
    // No file manager found: the entries for all of them beat none, so one installed later
    // offers it at once.
    if (outcome.written.empty() && !request.all) {
      // With `all` false and nothing written, a second install runs with `all` true and its
      // outcome replaces the first. A request that already had `all` set is not repeated.
      quick_action::InstallRequest every = request;
      every.all = true;
      outcome = installer.install(every);
    }
    // Files written but not registered still count as installed: the title is the same, the kind
    // stays empty and only the message differs.
    return {texts::platform_texts().quick_action_installed_title,
            outcome.registered ? "Right-click a media file \u2192 \"" +
                                     std::string(quick_action::SERVICE_NAME) + "\"."
                               : NOT_REGISTERED_MESSAGE,
            ""};
  } catch (const quick_action::QuickActionError& e) {
    // This error keeps up to 400 code points of its text, others 200.
    return {"Quick Action not installed", support::truncate_codepoints(e.what(), 400),
            notify::KIND_ERROR};
  } catch (const std::exception& e) {
    return {"Quick Action install failed", support::truncate_codepoints(e.what(), 200),
            notify::KIND_ERROR};
  } catch (...) {
    return {"Quick Action install failed", "unknown error", notify::KIND_ERROR};
  }
}

void QuickActionItems::install_quick_action() {
  const TrayDeps& deps = ctx_.deps();
  const quick_action::InstallRequest request{
      .exe = deps.pelloran_exe, .frozen = deps.frozen, .root = deps.root, .all = false};
  // The worker holds copies only: it may outlive the tray.
  auto work = [make = make_installer_, request, notify = deps.notify] {
    QuickActionBanner banner;
    try {
      // Making the installer can throw before install_and_report and its handlers are reached,
      // hence the catch here.
      const auto installer = make();
      banner = install_and_report(*installer, request);
    } catch (const std::exception& e) {
      banner = {"Quick Action install failed", support::truncate_codepoints(e.what(), 200),
                notify::KIND_ERROR};
    }
    try {
      if (notify) {
        notify(banner.title, banner.message, banner.kind);
      } else {
        // Before `::` the compiler looks up only namespaces and types, so the captured `notify`
        // does not hide the namespace.
        notify::notify(banner.title, banner.message, "", false, banner.kind);
      }
    } catch (...) {
    }
  };
  try {
    ctx_.start_worker(std::move(work));
  } catch (const std::exception& e) {
    // With no worker there is no banner; the failure goes to the log alone.
    support::log_error("cannot start the install worker: ", e.what());
  }
}

}  // namespace pelloran::tray
