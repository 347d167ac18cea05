// The one `pelloran` executable: dispatch on the first argument.

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "core/diagnose/diagnose.h"
#include "core/paths.h"
#include "core/setup/quick_action.h"
#include "core/startup.h"
#include "core/transcribe/run_driver.h"
#include "platform/diagnose_port.h"
#include "platform/ports.h"
#include "platform/quick_action_port.h"
#include "support/log.h"

namespace {

// The tray links Qt; this executable does not, so every command-line start stays cheap.
// With no selector it becomes the tray executable (same process id, same arguments).
int run_tray(char** argv) {
  auto tray = pelloran::find_internal_executable("pelloran-tray");
  if (!tray) {
    pelloran::support::log_error(
        "the tray application (pelloran-tray) is not installed beside "
        "this executable");
    return 1;
  }
  ::execv(tray->c_str(), argv);
  // execv returns only when it fails, because on success the tray's program takes over this
  // process, so reaching this line means errno holds the cause.
  pelloran::support::log_error("cannot start ", tray->string(), ": ", std::strerror(errno));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // With no argument the selector is empty, matches none of the options below and ends in
  // run_tray.
  const std::string selector = argc > 1 ? argv[1] : "";
  if (selector == "--transcribe") {
    pelloran::platform::install_platform_ports();
    // A matched selector proves that argc is at least 2, so argv + 2 is at most one past the last
    // argument, and the list is empty when nothing follows the option.
    return pelloran::run_driver::transcribe_main(std::vector<std::string>(argv + 2, argv + argc));
  }
  if (selector == "--help" || selector == "-h") {
    std::cout << pelloran::startup::help_text();
    return 0;
  }
  if (selector == "--diagnose") {
    return pelloran::diagnose::diagnose_main(std::vector<std::string>(argv + 2, argv + argc),
                                             pelloran::platform::platform_diagnose_probes());
  }
  if (selector == "--install-quick-action") {
    const auto installer = pelloran::platform::make_quick_action_installer();
    return pelloran::quick_action::quick_action_main(
        std::vector<std::string>(argv + 2, argv + argc), *installer,
        {.exe = pelloran::executable_path(),
         .frozen = pelloran::is_frozen(),
         .root = pelloran::repo_root(),
         .all = false});
  }
  // A first argument matched by no branch, such as --pick-files, lands here too; argv is handed on
  // whole, so the tray still finds that option at argv[1].
  return run_tray(argv);
}
