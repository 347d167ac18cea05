#pragma once
// A private desktop for the Qt tray tests: a display server, a session bus of its own (no
// service activation) and, when asked, a stand-in StatusNotifierItem host (sni_watcher.py).
// The display server is Xvfb on a free display, or GNOME's compositor (mutter, headless with a
// virtual monitor) with or without Xwayland. The test's environment points at them (DISPLAY
// and XAUTHORITY, WAYLAND_DISPLAY and XDG_SESSION_TYPE, DBUS_SESSION_BUS_ADDRESS, LSAN_OPTIONS
// with Qt's exit-time leak suppressions), so every process a test starts afterwards runs on
// that desktop. On Xvfb QT_QPA_PLATFORM is xcb; on mutter it is unset, as in a user's session,
// and the tray chooses.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child.h"
#include "private_bus.h"
#include "support/json.h"
#include "test_env.h"

namespace pelloran::testing {

// Waits on the Qt desktop. Qt under ASan takes a few seconds to start on a loaded machine; a
// terminated tray ends at once (bench/tray_idle.sh times it in a release build), and the exit
// deadline only bounds a wait on a loaded machine.
inline constexpr double ITEM_DEADLINE_S = 30;
inline constexpr double CHANGE_DEADLINE_S = 15;
inline constexpr double EXIT_DEADLINE_S = 15;

// True for a wait status of a normal exit with status 0.
bool exited_zero(const std::optional<int>& status);

enum class DesktopKind {
  xvfb,             // X11: Xvfb, 800 × 600
  mutter_xwayland,  // a Wayland session (mutter, 1280 × 800) with Xwayland
  mutter_wayland,   // a Wayland session (mutter, 1280 × 800) without Xwayland
};

class QtDesktop {
 public:
  // Throws std::runtime_error when the display server or the bus does not start.
  explicit QtDesktop(TestEnv& env, DesktopKind kind = DesktopKind::xvfb);
  ~QtDesktop();
  QtDesktop(const QtDesktop&) = delete;
  QtDesktop& operator=(const QtDesktop&) = delete;

  // Starts the stand-in tray host; returns once it owns its bus name.
  void start_tray_host();
  // Ends it, as a panel that quits or restarts; returns once its bus name is free.
  void stop_tray_host();
  // Starts the accessibility bus and has every Qt program started afterwards show its windows
  // there, so a test reads and presses them as a screen reader would (a11y.py).
  void start_accessibility();
  // a11y.py ARGS… (see tests/tray/a11y.py).
  RunResult a11y(const std::vector<std::string>& args) const;
  // Every accessible shown now, as `a11y.py json` prints them; an empty array when none.
  support::json accessibles() const;
  // Forgets the status items registered so far (before starting another tray).
  void forget_items() const;
  // The bus name of the first status item registered with the host within `seconds`; "" if none.
  std::string wait_for_item(double seconds) const;
  // menu.py BUS ARGS… (see tests/tray/menu.py).
  RunResult menu(const std::string& bus, const std::vector<std::string>& args) const;
  // The menu's rows as `menu.py BUS json` prints them; an empty array when it cannot be read.
  support::json rows(const std::string& bus) const;
  // Waits until the row shown as `label` has `field` == `want` ("children": the labels of its
  // rows, as row_labels gives them).
  bool wait_for_row(const std::string& bus, const std::string& label, const std::string& field,
                    const support::json& want, double seconds) const;
  // The X display (Xvfb, or mutter's Xwayland); empty without one.
  const std::string& display() const { return display_; }
  DesktopKind kind() const { return kind_; }

 private:
  void start_xvfb();
  void start_mutter(bool xwayland);

  TestEnv& env_;
  DesktopKind kind_;
  std::string display_;
  std::unique_ptr<Child> xvfb_;
  std::unique_ptr<Child> mutter_;
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<Child> host_;
  std::unique_ptr<Child> a11y_bus_;
  fs::path items_;
};

// The labels of `rows`, separators as "---".
std::vector<std::string> row_labels(const support::json& rows);
// The first row shown as `label` anywhere in the tree; nullptr when none.
const support::json* find_row(const support::json& rows, const std::string& label);

// The folder of the test scripts (menu.py, sni_watcher.py, lsan.supp).
fs::path scripts_dir();

}  // namespace pelloran::testing
