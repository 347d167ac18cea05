#include "core/recorder_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "support/clock.h"
#include "support/process.h"

extern char** environ;

namespace pelloran::recorder {

namespace {

using support::UniqueFd;

int status_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return -WTERMSIG(wait_status);
  return -1;
}

class ChildProcess final : public HelperProcess {
 public:
  ChildProcess(pid_t pid, UniqueFd in, UniqueFd out, UniqueFd err)
      : pid_(pid), stdin_(std::move(in)), stdout_(std::move(out)), stderr_(std::move(err)) {
#ifdef SYS_pidfd_open
    // A pidfd lets wait_exit sleep in poll() until the exit instead of polling waitpid.
    long fd = ::syscall(SYS_pidfd_open, pid_, 0);
    if (fd >= 0) {
      ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
      pidfd_.reset(static_cast<int>(fd));
    }
#endif
  }

  ~ChildProcess() override {
    // A child that already exited is reaped here; one that still runs is left alone (its
    // owner halts it first; the helper also finalises when its stdin closes with us).
    poll_exit();
  }

  pid_t pid() const override {
    return pid_;
  }
  UniqueFd take_stdout() override {
    return std::move(stdout_);
  }
  UniqueFd take_stderr() override {
    return std::move(stderr_);
  }

  std::optional<int> poll_exit() noexcept override {
    if (status_) return status_;
    int ws = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &ws, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) {
      status_ = status_of(ws);
      pidfd_.reset();
    } else if (r < 0 && errno == ECHILD) {
      // Reaped elsewhere: the status is lost, but the process is certainly gone.
      status_ = -1;
      pidfd_.reset();
    }
    return status_;
  }

  std::optional<int> wait_exit(double timeout_s) noexcept override {
    const double deadline = support::monotonic_now() + std::max(0.0, timeout_s);
    for (;;) {
      if (auto s = poll_exit()) return s;
      double left = deadline - support::monotonic_now();
      if (left <= 0) return std::nullopt;
      if (pidfd_.valid()) {
        pollfd p{pidfd_.get(), POLLIN, 0};
        int ms = static_cast<int>(std::ceil(left * 1000));
        if (::poll(&p, 1, ms) < 0 && errno != EINTR) {
          pidfd_.reset();  // fall back to polling waitpid
        }
      } else {
        support::sleep_for_s(std::min(left, 0.005));
      }
    }
  }

  bool send_signal(int sig) noexcept override {
    if (status_) return false;
    return ::kill(pid_, sig) == 0;
  }

 private:
  pid_t pid_;
  UniqueFd stdin_;  // write end, never written: closed when we go
  UniqueFd stdout_;
  UniqueFd stderr_;
  UniqueFd pidfd_;
  std::optional<int> status_;
};

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw support::SpawnError("cannot create a pipe: " + support::errno_text(errno));
  }
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace

std::unique_ptr<HelperProcess> spawn_child(const std::vector<std::string>& argv) {
  if (argv.empty()) throw support::SpawnError("no program given");
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  Pipe in = make_pipe();
  Pipe out = make_pipe();
  Pipe err = make_pipe();
  Pipe report = make_pipe();

  pid_t pid = ::fork();
  if (pid < 0) {
    throw support::SpawnError("cannot start " + argv[0] + ": " + support::errno_text(errno));
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) signal(sig, SIG_DFL);
    // dup2 onto the same number would keep close-on-exec set; clear it by hand then.
    auto place = [](int fd, int target) {
      if (fd == target) {
        fcntl(fd, F_SETFD, 0);
      } else {
        dup2(fd, target);
      }
    };
    place(in.read_end.get(), 0);
    place(out.write_end.get(), 1);
    place(err.write_end.get(), 2);
    execve(cargv[0], cargv.data(), environ);
    int e = errno;
    (void)!write(report.write_end.get(), &e, sizeof e);
    _exit(127);
  }
  in.read_end.reset();
  out.write_end.reset();
  err.write_end.reset();
  report.write_end.reset();

  support::await_exec(report.read_end.get(), pid, argv[0]);
  return std::make_unique<ChildProcess>(pid, std::move(in.write_end), std::move(out.read_end),
                                        std::move(err.read_end));
}

}  // namespace pelloran::recorder
