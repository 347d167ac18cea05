// The one `pelloran` executable: dispatch on the first argument.

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "core/engine.h"
#include "core/entry.h"
#include "core/pelloran.h"
#include "platform/ports.h"

namespace {

// The tray links Qt; this executable does not, so every command-line start stays cheap.
// With no selector it becomes the tray executable (same process id, same arguments).
int run_tray(char** argv) {
  auto tray = pelloran::find_internal_executable("pelloran-tray");
  if (!tray) {
    std::cerr << "pelloran: the tray application (pelloran-tray) is not installed beside "
                 "this executable\n";
    return 1;
  }
  ::execv(tray->c_str(), argv);
  std::cerr << "pelloran: cannot start " << tray->string() << ": " << std::strerror(errno) << '\n';
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string selector = argc > 1 ? argv[1] : "";
  if (selector == "--transcribe") {
    pelloran::platform::install_platform_ports();
    return pelloran::engine::transcribe_main(std::vector<std::string>(argv + 2, argv + argc));
  }
  if (selector == "--help" || selector == "-h") {
    std::cout << pelloran::entry::help_text();
    return 0;
  }
  if (selector == "--install-quick-action") {
    std::cerr << "pelloran: the file-manager action installer is not part of this build yet\n";
    return 1;
  }
  return run_tray(argv);
}
