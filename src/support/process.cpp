#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "support/clock.h"
#include "support/fs.h"

extern char** environ;

namespace pelloran::support {

namespace {

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw SpawnError("cannot create a pipe: " + errno_text(errno));
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::vector<std::string> build_env(const ProcessSpec& spec) {
  std::map<std::string, std::string> vars;
  if (!spec.clear_env) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view kv(*e);
      auto eq = kv.find('=');
      if (eq == std::string_view::npos) continue;
      vars.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
  }
  for (const auto& [key, value] : spec.env) {
    if (value) {
      vars[key] = *value;
    } else {
      vars.erase(key);
    }
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [k, v] : vars) out.push_back(std::string(k).append("=").append(v));
  return out;
}

std::optional<std::string> lookup_in(const std::string& name, const std::string& path_var) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (::access(name.c_str(), X_OK) == 0) return name;
    return std::nullopt;
  }
  std::size_t start = 0;
  while (start <= path_var.size()) {
    std::size_t colon = path_var.find(':', start);
    std::string candidate =
        path_var.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (candidate.empty()) candidate = ".";  // an empty entry means the current folder
    candidate.append("/").append(name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return std::nullopt;
}

struct Prepared {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

Prepared prepare(const ProcessSpec& spec) {
  if (spec.argv.empty()) throw SpawnError("no program given");
  Prepared p;
  p.args = spec.argv;
  p.env = build_env(spec);
  std::string path_var = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& kv : p.env) {
    if (kv.rfind("PATH=", 0) == 0) path_var = kv.substr(5);
  }
  auto program = lookup_in(spec.argv[0], path_var);
  if (!program) throw SpawnError("program not found: " + spec.argv[0]);
  p.program = *program;
  for (auto& a : p.args) p.argv.push_back(a.data());
  p.argv.push_back(nullptr);
  for (auto& e : p.env) p.envp.push_back(e.data());
  p.envp.push_back(nullptr);
  return p;
}

// What the child does between fork and exec, worked out before the fork: the child of a
// threaded parent may only make async-signal-safe calls, so it must not touch the spec's
// strings or maps.
struct ChildSetup {
  const char* cwd = nullptr;  // null: the parent's
  bool new_session = false;
  bool own_process_group = false;
  int parent_death_signal = 0;
  pid_t parent = 0;
  // Descriptors that become the child's 0, 1 and 2; -1 keeps the parent's.
  int fds[3] = {-1, -1, -1};
  int report_fd = -1;  // the close-on-exec pipe on which a failed exec reports its errno
};

ChildSetup setup_of(const ProcessSpec& spec, int in_fd, int out_fd, int err_fd) {
  ChildSetup c;
  c.cwd = spec.cwd.empty() ? nullptr : spec.cwd.c_str();
  c.new_session = spec.new_session;
  c.own_process_group = spec.own_process_group;
  c.parent_death_signal = spec.parent_death_signal;
  c.parent = ::getpid();
  c.fds[0] = in_fd;
  c.fds[1] = out_fd;
  c.fds[2] = err_fd;
  return c;
}

[[noreturn]] void report_and_exit(int report_fd) {
  int e = errno;
  (void)!write(report_fd, &e, sizeof e);
  _exit(127);
}

// In the child, after fork: only async-signal-safe calls.
[[noreturn]] void exec_child(const Prepared& p, ChildSetup c) {
  if (c.parent_death_signal != 0) {
    prctl(PR_SET_PDEATHSIG, c.parent_death_signal);
    // A parent that died before the line above sends no signal any more: give up now
    // rather than run with nobody watching.
    if (getppid() != c.parent) _exit(127);
  }
  // A parent that blocks or ignores a signal (a GUI ignoring SIGINT, a program that takes
  // its signals through a descriptor) must not pass that on, or its child could never be
  // stopped gently.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) signal(sig, SIG_DFL);
  if (c.new_session) {
    setsid();
  } else if (c.own_process_group) {
    setpgid(0, 0);
  }
  // A parent with a standard descriptor closed can get a pipe numbered 0, 1 or 2; lift
  // every source above 2 first, so that placing one never overwrites another (and dup2
  // onto its own number, which would keep close-on-exec set, never happens).
  if (c.report_fd >= 0 && c.report_fd <= 2) c.report_fd = fcntl(c.report_fd, F_DUPFD_CLOEXEC, 3);
  for (int& fd : c.fds) {
    if (fd >= 0 && fd <= 2) {
      fd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
      if (fd < 0) report_and_exit(c.report_fd);
    }
  }
  for (int target = 0; target < 3; ++target) {
    if (c.fds[target] >= 0 && dup2(c.fds[target], target) < 0) report_and_exit(c.report_fd);
  }
  if (c.cwd && chdir(c.cwd) != 0) report_and_exit(c.report_fd);
  execve(p.program.c_str(), p.argv.data(), p.envp.data());
  report_and_exit(c.report_fd);
}

int open_devnull(int flags) {
  return ::open("/dev/null", flags | O_CLOEXEC);
}

void set_nonblock(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

int status_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return -WTERMSIG(wait_status);
  return -1;
}

// After fork(): waits until the child's exec either succeeded (the close-on-exec pipe whose
// read end is `report_fd` reaches end of file) or failed (the child wrote its errno there).
// On failure reaps the child and throws SpawnError naming `program`.
void await_exec(int report_fd, pid_t pid, const std::string& program) {
  int exec_errno = 0;
  ssize_t got;
  do {
    got = ::read(report_fd, &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);
  if (got == sizeof exec_errno) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throw SpawnError("cannot start " + program + ": " + errno_text(exec_errno));
  }
}

// Forks, sets the child up and execs the program; returns once it runs. Throws SpawnError.
pid_t fork_exec(const Prepared& p, ChildSetup setup, const std::string& name) {
  Pipe report = make_pipe();
  setup.report_fd = report.write_end.get();
  pid_t pid = ::fork();
  if (pid < 0) throw SpawnError("cannot start " + name + ": " + errno_text(errno));
  if (pid == 0) exec_child(p, setup);
  report.write_end.reset();
  await_exec(report.read_end.get(), pid, name);
  return pid;
}

// A started child: its pid, the parent's ends of its pipes and, where the kernel has them,
// a pidfd that lets waits sleep in poll() until the exit instead of polling waitpid.
class SystemChild final : public Child {
 public:
  SystemChild(pid_t pid, UniqueFd in, UniqueFd out, UniqueFd err)
      : pid_(pid), stdin_(std::move(in)), stdout_(std::move(out)), stderr_(std::move(err)) {
#ifdef SYS_pidfd_open
    long fd = ::syscall(SYS_pidfd_open, pid_, 0);
    if (fd >= 0) {
      ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
      pidfd_.reset(static_cast<int>(fd));
    }
#endif
  }

  ~SystemChild() override {
    // One that already exited is reaped here; one that still runs is its owner's business.
    poll_exit();
  }

  pid_t pid() const override {
    return pid_;
  }
  UniqueFd take_stdin() override {
    return std::move(stdin_);
  }
  UniqueFd take_stdout() override {
    return std::move(stdout_);
  }
  UniqueFd take_stderr() override {
    return std::move(stderr_);
  }
  int exit_fd() const noexcept override {
    return pidfd_.get();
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
    const double deadline = monotonic_now() + std::max(0.0, timeout_s);
    for (;;) {
      if (auto s = poll_exit()) return s;
      double left = deadline - monotonic_now();
      if (left <= 0) return std::nullopt;
      if (pidfd_.valid()) {
        pollfd p{pidfd_.get(), POLLIN, 0};
        int ms = static_cast<int>(std::ceil(left * 1000));
        if (::poll(&p, 1, ms) < 0 && errno != EINTR) pidfd_.reset();  // poll waitpid instead
      } else {
        sleep_for_s(std::min(left, 0.005));
      }
    }
  }

  bool send_signal(int sig) noexcept override {
    if (status_) return false;
    return ::kill(pid_, sig) == 0;
  }

 private:
  pid_t pid_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
  UniqueFd pidfd_;
  std::optional<int> status_;
};

}  // namespace

std::unique_ptr<Child> ProcessRunner::start(const ProcessSpec& spec) {
  throw SpawnError("cannot start " + (spec.argv.empty() ? std::string("a child") : spec.argv[0]) +
                   ": this runner only runs children to completion");
}

namespace {

// One run of a child whose output the parent reads and whose input it writes: the limit, the
// ticks and what has been learnt so far.
class RunWatch {
 public:
  RunWatch(const ProcessSpec& spec, pid_t pid)
      : spec_(spec),
        pid_(pid),
        // With a group of its own, a kill reaches everything the child started too.
        kill_target_(spec.new_session || spec.own_process_group ? -pid : pid),
        deadline_(spec.timeout_s > 0 ? monotonic_now() + spec.timeout_s : 0),
        tick_s_(spec.tick_s > 0 ? spec.tick_s : 1.0),
        next_tick_(spec.on_tick ? monotonic_now() + tick_s_ : 0) {}

  // Writes the input and reads both outputs until every pipe is closed, the limit passes or
  // a tick asks for the end.
  void exchange(UniqueFd& in, UniqueFd& out, UniqueFd& err) {
    std::string_view to_write = spec_.stdin_text ? std::string_view(*spec_.stdin_text) : "";
    if (in.valid()) {
      set_nonblock(in.get());
      if (to_write.empty()) in.reset();
    }
    if (out.valid()) set_nonblock(out.get());
    if (err.valid()) set_nonblock(err.get());
    while (in.valid() || out.valid() || err.valid()) {
      if (!tick()) break;
      pollfd fds[3];
      int n = 0;
      int idx_in = -1, idx_out = -1, idx_err = -1;
      if (in.valid()) {
        idx_in = n;
        fds[n++] = {in.get(), POLLOUT, 0};
      }
      if (out.valid()) {
        idx_out = n;
        fds[n++] = {out.get(), POLLIN, 0};
      }
      if (err.valid()) {
        idx_err = n;
        fds[n++] = {err.get(), POLLIN, 0};
      }
      const std::optional<int> wait_ms = poll_wait_ms();
      if (!wait_ms) {
        result_.timed_out = true;
        break;
      }
      const int rc = ::poll(fds, static_cast<nfds_t>(n), *wait_ms);
      if (rc < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (rc == 0) continue;
      if (idx_in >= 0 && fds[idx_in].revents) {
        const ssize_t w = ::write(in.get(), to_write.data(), to_write.size());
        if (w > 0) to_write.remove_prefix(static_cast<std::size_t>(w));
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || to_write.empty()) in.reset();
      }
      if (idx_out >= 0 && fds[idx_out].revents) drain(out, result_.out, false);
      if (idx_err >= 0 && fds[idx_err].revents) drain(err, result_.err, true);
    }
  }

  // Waits for the child (still under the limit and the ticks when it outlives its output) and
  // gives the run's result.
  ProcessResult finish() {
    int status = 0;
    bool reaped = false;
    if (result_.timed_out) {
      ::kill(kill_target_, SIGKILL);
    } else if (!result_.killed_by_tick && (deadline_ > 0 || spec_.on_tick)) {
      for (;;) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
          reaped = true;
          break;
        }
        if (deadline_ > 0 && monotonic_now() >= deadline_) {
          result_.timed_out = true;
          ::kill(kill_target_, SIGKILL);
          break;
        }
        if (!tick()) break;
        sleep_for_s(0.01);
      }
    }
    if (!reaped) {
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    if (WIFEXITED(status)) {
      result_.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      result_.term_signal = WTERMSIG(status);
    }
    return std::move(result_);
  }

 private:
  // False, with the child killed, when the tick asks for the end.
  bool tick() {
    if (!spec_.on_tick || monotonic_now() < next_tick_) return true;
    next_tick_ = monotonic_now() + tick_s_;
    if (spec_.on_tick()) return true;
    result_.killed_by_tick = true;
    ::kill(kill_target_, SIGKILL);
    return false;
  }

  // How long poll may wait: until the limit or the next tick, -1 for ever; nullopt once the
  // limit has passed.
  std::optional<int> poll_wait_ms() const {
    int wait_ms = -1;
    if (deadline_ > 0) {
      const double left = deadline_ - monotonic_now();
      if (left <= 0) return std::nullopt;
      wait_ms = static_cast<int>(left * 1000) + 1;
    }
    if (spec_.on_tick) {
      int tick_ms = static_cast<int>((next_tick_ - monotonic_now()) * 1000) + 1;
      if (tick_ms < 1) tick_ms = 1;
      if (wait_ms < 0 || tick_ms < wait_ms) wait_ms = tick_ms;
    }
    return wait_ms;
  }

  void drain(UniqueFd& fd, std::string& sink, bool is_err) {
    const ssize_t r = ::read(fd.get(), buf_, sizeof buf_);
    if (r > 0) {
      sink.append(buf_, static_cast<std::size_t>(r));
      if (spec_.on_output)
        spec_.on_output(std::string_view(buf_, static_cast<std::size_t>(r)), is_err);
    } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
      fd.reset();
    }
  }

  const ProcessSpec& spec_;
  const pid_t pid_;
  const pid_t kill_target_;
  const double deadline_;
  const double tick_s_;
  double next_tick_;
  ProcessResult result_;
  char buf_[16384];
};

}  // namespace

ProcessResult SystemProcessRunner::run(const ProcessSpec& spec) {
  Prepared p = prepare(spec);
  Pipe in, out, err;
  UniqueFd devnull_in(open_devnull(O_RDONLY));
  UniqueFd devnull_out(open_devnull(O_WRONLY));
  if (spec.stdin_text) in = make_pipe();
  if (spec.capture_output) {
    out = make_pipe();
    err = make_pipe();
  }
  const int child_in = spec.stdin_text ? in.read_end.get() : devnull_in.get();
  const int child_out = spec.capture_output ? out.write_end.get() : devnull_out.get();
  const int child_err = spec.capture_output ? err.write_end.get() : devnull_out.get();

  const pid_t pid = fork_exec(p, setup_of(spec, child_in, child_out, child_err), spec.argv[0]);
  in.read_end.reset();
  out.write_end.reset();
  err.write_end.reset();
  RunWatch watch(spec, pid);
  watch.exchange(in.write_end, out.read_end, err.read_end);
  return watch.finish();
}

pid_t SystemProcessRunner::spawn_detached(const ProcessSpec& spec) {
  Prepared p = prepare(spec);
  Pipe report = make_pipe();
  Pipe pid_pipe = make_pipe();
  UniqueFd devnull_in(open_devnull(O_RDONLY));
  UniqueFd devnull_out(open_devnull(O_WRONLY));
  int child_out = spec.output_fd >= 0 ? spec.output_fd : devnull_out.get();
  // The grandchild runs the program; the first child only starts the session (when asked)
  // and exits, so nobody has to reap the program.
  ChildSetup setup = setup_of(spec, devnull_in.get(), child_out, child_out);
  setup.new_session = false;
  setup.own_process_group = false;
  setup.parent_death_signal = 0;
  setup.report_fd = report.write_end.get();

  pid_t first = ::fork();
  if (first < 0) throw SpawnError("cannot start " + spec.argv[0] + ": " + errno_text(errno));
  if (first == 0) {
    if (spec.new_session) setsid();
    pid_t second = fork();
    if (second == 0) exec_child(p, setup);
    (void)!write(pid_pipe.write_end.get(), &second, sizeof second);
    _exit(second < 0 ? 1 : 0);
  }
  report.write_end.reset();
  pid_pipe.write_end.reset();
  pid_t grandchild = -1;
  ssize_t got;
  do {
    got = ::read(pid_pipe.read_end.get(), &grandchild, sizeof grandchild);
  } while (got < 0 && errno == EINTR);
  int status;
  while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  if (got != sizeof grandchild || grandchild < 0) {
    throw SpawnError("cannot start " + spec.argv[0] + ": fork failed");
  }
  int exec_errno = 0;
  do {
    got = ::read(report.read_end.get(), &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);
  if (got == sizeof exec_errno) {
    throw SpawnError("cannot start " + spec.argv[0] + ": " + errno_text(exec_errno));
  }
  return grandchild;
}

std::unique_ptr<Child> SystemProcessRunner::start(const ProcessSpec& spec) {
  Prepared p = prepare(spec);
  UniqueFd devnull_in, devnull_out;
  Pipe in, out, err;
  // The descriptor the child gets for one stream; -1 to keep the parent's.
  auto child_end = [&](Stdio mode, Pipe& pipe, bool input) -> int {
    switch (mode) {
      case Stdio::inherit:
        return -1;
      case Stdio::pipe:
        pipe = make_pipe();
        return input ? pipe.read_end.get() : pipe.write_end.get();
      case Stdio::null:
        break;
    }
    UniqueFd& null = input ? devnull_in : devnull_out;
    if (!null.valid()) null.reset(open_devnull(input ? O_RDONLY : O_WRONLY));
    if (!null.valid()) throw SpawnError("cannot open /dev/null: " + errno_text(errno));
    return null.get();
  };
  const int child_in = child_end(spec.stdin_mode, in, true);
  const int child_out = child_end(spec.stdout_mode, out, false);
  const int child_err = child_end(spec.stderr_mode, err, false);
  if (in.write_end.valid() && spec.stdin_pipe_bytes > 0) {
    // Best-effort: the system caps unprivileged pipes (/proc/sys/fs/pipe-max-size).
    ::fcntl(in.write_end.get(), F_SETPIPE_SZ, static_cast<int>(spec.stdin_pipe_bytes));
  }

  const pid_t pid = fork_exec(p, setup_of(spec, child_in, child_out, child_err), spec.argv[0]);
  in.read_end.reset();
  out.write_end.reset();
  err.write_end.reset();
  return std::make_unique<SystemChild>(pid, std::move(in.write_end), std::move(out.read_end),
                                       std::move(err.read_end));
}

ProcessRunner& system_runner() {
  static SystemProcessRunner runner;
  return runner;
}

std::optional<std::string> find_executable(const std::string& name) {
  const char* path = std::getenv("PATH");
  return lookup_in(name, path ? path : "/usr/local/bin:/usr/bin:/bin");
}

std::vector<std::string> first_available_command(std::span<const char* const> command_lines) {
  for (const char* line : command_lines) {
    std::istringstream in(line);
    std::vector<std::string> argv;
    for (std::string word; in >> word;) argv.push_back(word);
    if (argv.empty()) continue;
    if (auto found = find_executable(argv.front())) {
      argv.front() = *found;
      return argv;
    }
  }
  return {};
}

bool process_alive(int pid) noexcept {
  if (pid <= 0) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return errno != ESRCH;  // EPERM: another owner's
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  UniqueFd fd = open_nofollow(path, O_RDONLY);
  if (!fd.valid()) return true;
  char buf[512];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
  if (n <= 0) return true;
  // "pid (comm) S ...": the command name may hold anything, so the state follows the last ')'.
  const std::string_view stat(buf, static_cast<std::size_t>(n));
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos || close + 2 >= stat.size()) return true;
  const char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

std::optional<int> parse_pid(std::string_view digits) noexcept {
  if (digits.empty() || digits[0] < '1' || digits[0] > '9') return std::nullopt;
  int pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return pid;
}

}  // namespace pelloran::support
