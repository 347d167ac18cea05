#pragma once
// Desktop actions on macOS through the `open` command-line tool: `open TARGET` and
// `open -R PATH` (reveal in Finder).

#include <string>

#include "platform/desktop.h"
#include "support/process.h"

namespace pelloran::platform {

inline constexpr const char* OPEN_BIN = "/usr/bin/open";
inline constexpr double OPEN_TIMEOUT_S = 10.0;

// The argument `open` gets for `target`: URLs ("scheme:...") and absolute paths as they are,
// relative paths made absolute. Empty when the target is refused (empty, or starting with "-",
// which `open` would read as an option and which it has no reliable "--" for).
std::string open_argument(const std::string& target);

class OpenDesktop final : public Desktop {
 public:
  explicit OpenDesktop(std::string program = OPEN_BIN,
                       support::ProcessRunner& runner = support::system_runner(),
                       double timeout_s = OPEN_TIMEOUT_S);

  // Runs `open TARGET` to completion; its output is dropped and its exit status ignored (the
  // tool reports to the user itself). Killed, with its process group, after the time-out.
  void open(const std::string& target) noexcept override;
  // Runs `open -R PATH` the same way.
  void reveal(const std::string& path) noexcept override;

 private:
  void run(const std::string& action, const std::string& target, bool reveal) noexcept;

  std::string program_;
  support::ProcessRunner& runner_;
  double timeout_s_;
};

}  // namespace pelloran::platform
