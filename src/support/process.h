#pragma once
// Runs child processes: argv (never a shell), environment, working folder,
// standard input text, captured output, a time-out, a new session, detached starts.

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pelloran::support {

struct ProcessSpec {
  std::vector<std::string> argv;  // argv[0] is looked up in PATH when it has no slash
  // Variables to set (value) or remove (nullopt) on top of the parent's environment.
  std::map<std::string, std::optional<std::string>> env;
  bool clear_env = false;                 // start from an empty environment instead of the parent's
  std::string cwd;                        // empty: the parent's
  std::optional<std::string> stdin_text;  // nullopt: /dev/null
  bool capture_output = true;             // false: stdout/stderr go to /dev/null
  double timeout_s = 0;                   // 0: no limit
  bool new_session = false;               // setsid() in the child
  // For spawn_detached: append stdout and stderr to this already-open descriptor.
  int output_fd = -1;
  // run() only: called with every chunk read from stdout (is_err false) or stderr.
  std::function<void(std::string_view chunk, bool is_err)> on_output;
  // run() only: called about every `tick_s` seconds while the child runs; returning false
  // kills the child (its process group with a new session) and marks the result killed_by_tick.
  std::function<bool()> on_tick;
  double tick_s = 1.0;
};

struct ProcessResult {
  int exit_code = -1;   // exit status, or -1 when killed by a signal or not started
  int term_signal = 0;  // signal that ended the child, 0 otherwise
  bool timed_out = false;
  bool killed_by_tick = false;
  std::string out;
  std::string err;
  bool ok() const { return exit_code == 0 && !timed_out; }
};

// A child could not be started at all (no such program, fork failed).
class SpawnError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The seam through which product code runs programs; tests pass a fake.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs to completion (or the time-out, after which the child - and its process
  // group when it has its own session - is killed). Throws SpawnError when it cannot start.
  virtual ProcessResult run(const ProcessSpec& spec) = 0;
  // Starts a child that is not waited for (its exit is reaped by a double fork).
  // Returns the child's pid. Throws SpawnError.
  virtual pid_t spawn_detached(const ProcessSpec& spec) = 0;
};

class SystemProcessRunner final : public ProcessRunner {
 public:
  ProcessResult run(const ProcessSpec& spec) override;
  pid_t spawn_detached(const ProcessSpec& spec) override;
};

// After fork(): waits until the child's exec either succeeded (the close-on-exec pipe whose
// read end is `report_fd` reaches end of file) or failed (the child wrote its errno there).
// On failure reaps the child and throws SpawnError naming `program`.
void await_exec(int report_fd, pid_t pid, const std::string& program);

// The process-wide real runner.
ProcessRunner& system_runner();

// Finds an executable in PATH (or returns `name` when it contains a slash and is executable).
std::optional<std::string> find_executable(const std::string& name);

}  // namespace pelloran::support
