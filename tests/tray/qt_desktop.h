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

#include "support/json.h"
#include "test_env.h"

namespace pelloran::testing {

// Polls `ready` every 20 ms until it holds or `seconds` pass; true when it held.
bool wait_until(const std::function<bool()>& ready, double seconds);

// A child process with stdout and stderr in one file. Killed (SIGKILL) and reaped on
// destruction unless it has already been reaped.
class Child {
 public:
  // `fd3`, when given, is opened for writing as the child's descriptor 3.
  Child(const std::vector<std::string>& argv, fs::path output, const fs::path& fd3 = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const;
  // The raw wait status when the process ends within `seconds`; nullopt while it runs.
  std::optional<int> wait_exit(double seconds);
  bool running();
  std::string output() const { return slurp(output_); }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  fs::path output_;
};

struct RunResult {
  int status = -1;  // exit code; -1 when it did not exit by itself in time
  std::string out;
  std::string err;
};

// Runs `argv` to completion (killed after `seconds`).
RunResult run_command(const std::vector<std::string>& argv, double seconds = 20);

// True when `name` has an owner on the session bus the environment names.
bool name_has_owner(const std::string& name);

class QtDesktop {
 public:
  // Throws std::runtime_error when the X server or the bus does not start.
  explicit QtDesktop(TestEnv& env);
  ~QtDesktop();
  QtDesktop(const QtDesktop&) = delete;
  QtDesktop& operator=(const QtDesktop&) = delete;

  // Starts the stand-in tray host; returns once it owns its bus name.
  void start_tray_host();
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
  std::unique_ptr<Child> bus_;
  std::unique_ptr<Child> host_;
  fs::path items_;
};

// The labels of `rows`, separators as "---".
std::vector<std::string> row_labels(const support::json& rows);
// The first row shown as `label` anywhere in the tree; nullptr when none.
const support::json* find_row(const support::json& rows, const std::string& label);

// The folder of the test scripts (menu.py, sni_watcher.py, lsan.supp).
fs::path scripts_dir();

}  // namespace pelloran::testing
