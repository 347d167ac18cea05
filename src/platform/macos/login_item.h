#pragma once
// Launch at Login on macOS: a login item of System Events, managed through `osascript`.
// Each command runs to completion with its output and error output captured; macOS may ask
// the user, on first use, to let the application control System Events.

#include <string>
#include <string_view>
#include <vector>

#include "platform/login_item.h"
#include "support/process.h"

namespace pelloran::platform {

inline constexpr const char* OSASCRIPT_BIN = "/usr/bin/osascript";
// A System Events command that has not answered by then will not: the tray gives up on it.
inline constexpr double LOGIN_ITEM_TIMEOUT_S = 60.0;

// `text` as an AppleScript string literal: in double quotes, each backslash doubled and each
// double quote preceded by a backslash.
std::string applescript_string(std::string_view text);
// osascript -e 'tell application "System Events" to make login item at end with properties
// {path:"…", hidden:false}'.
std::vector<std::string> login_item_add_cmd(const std::string& bundle_path,
                                            const std::string& program = OSASCRIPT_BIN);
// osascript -e 'tell application "System Events" to delete login item "Pelloran"'.
std::vector<std::string> login_item_remove_cmd(const std::string& program = OSASCRIPT_BIN);
// osascript -e 'tell application "System Events" to get the name of every login item'.
std::vector<std::string> login_item_list_cmd(const std::string& program = OSASCRIPT_BIN);
// True when the comma-separated names of the list output hold exactly "Pelloran".
bool is_login_item_enabled(std::string_view list_output);

class OsascriptLoginItem final : public LoginItem {
 public:
  explicit OsascriptLoginItem(std::string bundle_path, std::string program = OSASCRIPT_BIN,
                              support::ProcessRunner& runner = support::system_runner(),
                              double timeout_s = LOGIN_ITEM_TIMEOUT_S);

  // Runs the list command; its output decides, whatever its exit status. False when it
  // cannot be started.
  bool is_enabled() noexcept override;
  // Runs the add or remove command. Throws LoginItemError when osascript cannot be started;
  // an exit status other than 0 (or the time-out) is an outcome with the error output.
  LoginItemOutcome set_enabled(bool enable) override;

 private:
  support::ProcessResult run(const std::vector<std::string>& argv);

  std::string bundle_path_;
  std::string program_;
  support::ProcessRunner& runner_;
  double timeout_s_;
};

}  // namespace pelloran::platform
