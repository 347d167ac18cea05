#pragma once
// Desktop actions on a freedesktop.org desktop: `xdg-open` for opening, the file manager's
// org.freedesktop.FileManager1 D-Bus interface for showing a file selected.

#include <string>
#include <string_view>

#include "platform/desktop.h"
#include "support/process.h"

namespace pelloran::platform {

inline constexpr const char* XDG_OPEN_PROGRAM = "xdg-open";
// The longest reveal() waits for the session bus and the file manager (starting it included)
// before it falls back to opening the folder.
inline constexpr double FILE_MANAGER_TIMEOUT_S = 2.0;

// The file:// URI of an absolute path: every byte except "/" and the unreserved characters
// (letters, digits, "-", ".", "_", "~") becomes %XX with upper-case hex digits.
std::string file_uri(std::string_view absolute_path);

class XdgDesktop final : public Desktop {
 public:
  // `program` is looked up in PATH when it has no slash.
  explicit XdgDesktop(std::string program = XDG_OPEN_PROGRAM,
                      support::ProcessRunner& runner = support::system_runner(),
                      double file_manager_timeout_s = FILE_MANAGER_TIMEOUT_S);

  // Starts `program target` detached in a new session, output to /dev/null, and returns at
  // once: xdg-open may stay until the application exits. Logs to stderr when it cannot start.
  void open(const std::string& target) noexcept override;
  // Asks the file manager to ShowItems the file (relative paths are made absolute); when the
  // bus, the service or the call fails, opens the file's folder instead.
  void reveal(const std::string& path) noexcept override;

 private:
  // True when the file manager accepted the request within the time limit.
  bool show_items(const std::string& uri) noexcept;

  std::string program_;
  support::ProcessRunner& runner_;
  double file_manager_timeout_s_;
};

}  // namespace pelloran::platform
