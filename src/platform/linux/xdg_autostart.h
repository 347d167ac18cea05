#pragma once
// Launch at Login on a freedesktop.org desktop: an autostart entry,
// $XDG_CONFIG_HOME/autostart/pelloran.desktop, that names this installation's `pelloran` by
// absolute path. The session starts every entry there unless it says Hidden=true (the
// desktop's own "remove") or X-GNOME-Autostart-enabled=false (GNOME's "off" switch); both are
// the user's word and are read as off.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/login_item.h"

namespace pelloran::platform {

inline constexpr const char* AUTOSTART_FILE_NAME = "pelloran.desktop";

// $XDG_CONFIG_HOME/autostart (absolute values only), else ~/.config/autostart.
std::filesystem::path default_autostart_dir();

// One argument of an Exec line, quoted when it holds a reserved character, with "%" doubled
// and the value escaped for a desktop file. Throws std::invalid_argument for a line break.
std::string desktop_exec_argument(std::string_view argument);

// The whole entry that starts `program` (an absolute path). Throws std::invalid_argument when
// the path is not absolute or holds a line break.
std::string autostart_entry(const std::string& program);

// What an autostart entry says, from the [Desktop Entry] group.
struct AutostartEntry {
  std::optional<std::string> program;  // the first word of Exec, unquoted and unescaped
  bool hidden = false;                 // Hidden=true
  bool gnome_disabled = false;         // X-GNOME-Autostart-enabled=false
};
AutostartEntry parse_autostart_entry(std::string_view text);

// True when an entry with `text` starts `program` at login.
bool autostart_enabled(std::string_view text, const std::string& program);

class XdgAutostart final : public LoginItem {
 public:
  explicit XdgAutostart(std::string program, std::filesystem::path dir = default_autostart_dir());

  // The entry exists, names `program`, and is neither hidden nor switched off.
  bool is_enabled() noexcept override;
  // On: writes the entry atomically (the folder made when missing). Off: removes the entry
  // when it names `program`; an entry of anything else is left alone. Never throws: a file
  // that cannot be written or removed is an outcome with the reason.
  LoginItemOutcome set_enabled(bool enable) override;

  std::filesystem::path path() const { return dir_ / AUTOSTART_FILE_NAME; }

 private:
  std::string program_;
  std::filesystem::path dir_;
};

}  // namespace pelloran::platform
