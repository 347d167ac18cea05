#pragma once
// A child process that runs while its parent reads its output: the capture helper. Unlike
// support::ProcessRunner::run, which owns the child until it ends, this hands the output
// pipes to the caller and lets it signal and wait with its own deadlines.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fs.h"

namespace pelloran::recorder {

// What a recording session needs of a started helper. Exit statuses are the exit code, or
// minus the signal number when a signal ended the process.
class HelperProcess {
 public:
  virtual ~HelperProcess() = default;
  virtual pid_t pid() const = 0;
  // The read ends of the child's stdout and stderr pipes; each can be taken once
  // (an invalid fd afterwards).
  virtual support::UniqueFd take_stdout() = 0;
  virtual support::UniqueFd take_stderr() = 0;
  // The exit status when the child has exited (reaping it), else nullopt. Never blocks.
  virtual std::optional<int> poll_exit() noexcept = 0;
  // Waits up to `timeout_s` seconds for the child to exit; its status, or nullopt.
  virtual std::optional<int> wait_exit(double timeout_s) noexcept = 0;
  // Sends `sig` unless the child has already been reaped (its pid may belong to another
  // process by then). Returns false when nothing was sent.
  virtual bool send_signal(int sig) noexcept = 0;
};

// Starts a helper from its argument list (argv[0] is a path); throws support::SpawnError
// when it cannot be started.
using HelperSpawner =
    std::function<std::unique_ptr<HelperProcess>(const std::vector<std::string>& argv)>;

// The real spawner: fork + exec with the parent's environment and working folder, stdout
// and stderr as pipes, default signal dispositions and an empty signal mask in the child
// (a parent that ignores SIGINT must not pass that on, or the helper could never be stopped
// gently). Its stdin is a pipe whose write end only this process holds, so a helper can
// tell from end-of-file that its parent is gone. Throws support::SpawnError.
std::unique_ptr<HelperProcess> spawn_child(const std::vector<std::string>& argv);

}  // namespace pelloran::recorder
