#pragma once
// A private desktop for the Qt tray tests: an X server (Xvfb on a free display), a session bus
// of its own (no service activation) and, when asked, a stand-in StatusNotifierItem host
// (sni_watcher.py). The test's environment points at them (DISPLAY, DBUS_SESSION_BUS_ADDRESS,
// QT_QPA_PLATFORM=xcb, LSAN_OPTIONS with Qt's exit-time leak suppressions), so every process a
// test starts afterwards runs on that desktop.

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

class QtDesktop {
 public:
  // Throws std::runtime_error when the X server or the bus does not start.
  explicit QtDesktop(TestEnv& env);
  ~QtDesktop();
  QtDesktop(const QtDesktop&) = delete;
  QtDesktop& operator=(const QtDesktop&) = delete;

  // Starts the stand-in tray host; returns once it owns its bus name.
  void start_tray_host();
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
  const std::string& display() const { return display_; }

 private:
  TestEnv& env_;
  std::string display_;
  std::unique_ptr<Child> xvfb_;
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
