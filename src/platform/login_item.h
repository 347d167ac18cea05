#pragma once
// Launch at Login: whether the program starts when the user logs in, and the change of that.
// Linux writes an XDG autostart entry; macOS asks System Events through `osascript`.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace pelloran::platform {

// The outcome of a change that could be attempted: ok, or the tool's error output.
struct LoginItemOutcome {
  bool ok = false;
  std::string error_output;
};

// The tool that makes the change could not be started; what() says why.
class LoginItemError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class LoginItem {
 public:
  virtual ~LoginItem() = default;
  // True when the program starts at login; false when that cannot be told. Never throws.
  virtual bool is_enabled() noexcept = 0;
  // Makes the program start at login (or not). Throws LoginItemError when the tool cannot be
  // started; any other failure is an outcome that is not ok, with its error output.
  virtual LoginItemOutcome set_enabled(bool enable) = 0;
};

// What Launch at Login starts: `app_path_env` (PELLORAN_APP_PATH, a launcher's own path) when
// it is not empty; else in installed mode `installed` (the bundle on macOS, the `pelloran`
// executable on Linux) when known; else nullopt, and Launch at Login is unavailable.
std::optional<std::string> app_bundle_path(const std::optional<std::string>& app_path_env,
                                           bool installed_mode,
                                           const std::optional<std::string>& installed);

// The running platform's login item for `target`.
std::unique_ptr<LoginItem> make_login_item(const std::string& target);

}  // namespace pelloran::platform
