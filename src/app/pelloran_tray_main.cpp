// The menu-bar application: `pelloran` with no arguments replaces itself with this executable,
// the only one that links Qt.

#include <stdlib.h>

#include <iostream>
#include <string_view>

#include "core/paths.h"
#include "core/startup.h"
#include "platform/ports.h"
#include "shell/qt/qt_shell.h"
#include "tray/tray.h"

int main(int argc, char** argv) {
  // Without a display Qt would abort with a core dump; say what to do instead, before any of
  // Qt runs.
  if (!pelloran::startup::has_graphical_session(pelloran::getenv_str)) {
    std::cerr << pelloran::startup::NO_DISPLAY_TEXT << '\n';
    return 1;
  }
  // Decided before Qt starts: a Wayland session with Xwayland runs the tray on Xwayland.
  const auto display = pelloran::startup::choose_display(pelloran::getenv_str);
  if (!display.set_platform.empty()) ::setenv("QT_QPA_PLATFORM", display.set_platform.c_str(), 1);
  pelloran::platform::install_platform_ports();
  // `pelloran --pick-files` (the launcher's "Transcribe with Pelloran" without files) becomes
  // this executable with its arguments.
  const bool pick_files = argc > 1 && std::string_view(argv[1]) == "--pick-files";
  pelloran::shell::QtShell shell(argc, argv);
  return pelloran::tray::tray_main(shell, pick_files);
}
