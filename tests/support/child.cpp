/*
 * Starts child processes with posix_spawnp, sends their output to files and collects their exit by
 * polling. Child wraps a process that outlives the call, while run_command spawns, waits, reads
 * back both streams and deletes its files in one go. Both rely on wait_until around a non-blocking
 * waitpid, so a process is reaped only once polling or the final kill collects it.
 */
#include "child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace pelloran::testing {

namespace fs = std::filesystem;

namespace {

double now_s() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

bool wait_until(const std::function<bool()>& ready, double seconds) {
  const double deadline = now_s() + seconds;
  while (!ready()) {
    // The deadline is tested after the predicate, so even with 0 seconds it runs once, which
    // running() depends on.
    if (now_s() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

Child::Child(const std::vector<std::string>& argv, fs::path output, const fs::path& fd3)
    : output_(std::move(output)) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // File actions run in order, so descriptor 1 must already be the file here. Sharing one open
  // file keeps a common offset, so the streams don't overwrite each other.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (!fd3.empty()) {
    posix_spawn_file_actions_addopen(&actions, 3, fd3.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  if (pid_ <= 0) throw std::runtime_error("cannot start " + argv[0]);
}

Child::~Child() {
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
  }
}

void Child::signal(int sig) const {
  // Once reaped, the pid may be reused by the system, and a signal could hit an unrelated process.
  if (!reaped_) ::kill(pid_, sig);
}

std::optional<int> Child::wait_exit(double seconds) {
  wait_until(
      [&] {
        // A successful waitpid consumes the exit status, so reaped_ stops later calls from asking
        // again and status_ keeps the answer.
        if (!reaped_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
        return reaped_;
      },
      seconds);
  if (!reaped_) return std::nullopt;
  return status_;
}

bool Child::running() {
  return !wait_exit(0).has_value();
}

RunResult run_command(const std::vector<std::string>& argv, double seconds) {
  static int serial = 0;
  const fs::path base = fs::temp_directory_path() /
                        ("run-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
  const fs::path out = base.string() + ".out";
  const fs::path err = base.string() + ".err";
  RunResult result;
  pid_t pid = -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return result;
  int status = 0;
  const bool ended = wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, seconds);
  // Exit code 3 gives status 3; a timeout or death by signal leaves -1, though output written so
  // far is still returned.
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  } else if (WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  }
  result.out = slurp(out);
  result.err = slurp(err);
  std::error_code ec;
  fs::remove(out, ec);
  fs::remove(err, ec);
  return result;
}

}  // namespace pelloran::testing
