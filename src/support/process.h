#pragma once
// Runs child processes: argv (never a shell), environment, working folder,
// standard input text, captured output, a time-out, a new session, detached starts, and
// children that run alongside their parent with pipes the parent keeps (start).
// Every fork of the program happens in process.cpp.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/fs.h"

namespace pelloran::support {

// Where one standard stream of a started child goes (start() only).
enum class Stdio {
  null,     // /dev/null
  pipe,     // a pipe whose other end the Child hands out
  inherit,  // the parent's own descriptor
};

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

  // start() only: the child's standard streams.
  Stdio stdin_mode = Stdio::null;
  Stdio stdout_mode = Stdio::pipe;
  Stdio stderr_mode = Stdio::pipe;
  // start() only: ask for a stdin pipe of at least this many bytes (best-effort; 0: the
  // system's default), so a writer rides out a reader's scheduling hiccups.
  std::size_t stdin_pipe_bytes = 0;
  // run() and start(): the child leads a process group of its own (setpgid), so a Ctrl-C
  // or a signal meant for the parent's group does not reach it. A time-out kills the group.
  bool own_process_group = false;
  // run() and start(): a signal the kernel sends the child when the *thread* that started
  // it ends (PR_SET_PDEATHSIG); 0 for none. A child whose parent is already gone by the
  // time the signal is armed exits at once (status 127) instead of running unwatched.
  int parent_death_signal = 0;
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

// A child started with ProcessRunner::start that runs while its parent works with it.
// Exit statuses are the exit code, or minus the signal number when a signal ended it.
class Child {
 public:
  virtual ~Child() = default;
  virtual pid_t pid() const = 0;
  // The parent's ends of the streams started as Stdio::pipe: stdin's write end, stdout's
  // and stderr's read ends. Each can be taken once; an invalid fd afterwards and for a
  // stream that is not a pipe. A stdin end that is never taken closes with the Child.
  virtual UniqueFd take_stdin() { return {}; }
  virtual UniqueFd take_stdout() = 0;
  virtual UniqueFd take_stderr() = 0;
  // The exit status when the child has exited (reaping it), else nullopt. Never blocks.
  virtual std::optional<int> poll_exit() noexcept = 0;
  // Waits up to `timeout_s` seconds for the child to exit; its status, or nullopt.
  virtual std::optional<int> wait_exit(double timeout_s) noexcept = 0;
  // Sends `sig` unless the child has already been reaped (its pid may belong to another
  // process by then). Returns false when nothing was sent.
  virtual bool send_signal(int sig) noexcept = 0;
  // A descriptor that polls readable once the child has exited, for a caller's own poll
  // loop; -1 when there is none (then ask poll_exit). Valid until the child is reaped.
  virtual int exit_fd() const noexcept { return -1; }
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
  // Starts a child that runs alongside the caller, its streams as the spec's Stdio modes
  // say (`stdin_text`, `capture_output`, `timeout_s`, `on_output`, `on_tick` and
  // `output_fd` do not apply). Returns once the program runs; throws SpawnError when it
  // cannot start. A Child destroyed while its process runs leaves the process alone (it
  // reaps one that has exited). This base version starts nothing: it throws SpawnError.
  virtual std::unique_ptr<Child> start(const ProcessSpec& spec);
};

class SystemProcessRunner final : public ProcessRunner {
 public:
  ProcessResult run(const ProcessSpec& spec) override;
  pid_t spawn_detached(const ProcessSpec& spec) override;
  std::unique_ptr<Child> start(const ProcessSpec& spec) override;
};

// The process-wide real runner.
ProcessRunner& system_runner();

// Finds an executable in PATH (or returns `name` when it contains a slash and is executable).
std::optional<std::string> find_executable(const std::string& name);

// The first of `command_lines` (words split on blanks) whose program is found by
// find_executable, as an argv with that program's full path first; empty when none is.
std::vector<std::string> first_available_command(std::span<const char* const> command_lines);

// Whether process `pid` is alive on this machine: it exists (kill(pid, 0) succeeds, or fails
// with EPERM because another user owns it) and has not ended. A zombie has ended: it will never
// write or act again, only its exit status is left to collect. When the answer is unclear (no
// /proc to read) the process counts as alive, so nothing of a live writer is ever taken away.
// False for pid <= 0. Never fails.
bool process_alive(int pid) noexcept;

// A process id as our own files and names write one: decimal digits only (no sign, no space,
// no leading zero), above 0 and within an int. nullopt for anything else.
std::optional<int> parse_pid(std::string_view digits) noexcept;

}  // namespace pelloran::support
