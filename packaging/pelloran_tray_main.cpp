// The menu-bar application: `pelloran` with no arguments replaces itself with this executable,
// the only one that links Qt.

#include "platform/ports.h"
#include "shell/qt/qt_shell.h"
#include "tray/tray.h"

int main(int argc, char** argv) {
  pelloran::platform::install_platform_ports();
  pelloran::shell::QtShell shell(argc, argv);
  return pelloran::tray::tray_main(shell);
}
