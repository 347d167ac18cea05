#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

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
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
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
    std::string dir =
        path_var.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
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

// In the child, after fork: only async-signal-safe calls.
[[noreturn]] void child_exec(const Prepared& p, const ProcessSpec& spec, int in_fd, int out_fd,
                             int err_fd, int report_fd) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) signal(sig, SIG_DFL);
  if (spec.new_session) setsid();
  if (in_fd >= 0) dup2(in_fd, 0);
  if (out_fd >= 0) dup2(out_fd, 1);
  if (err_fd >= 0) dup2(err_fd, 2);
  if (!spec.cwd.empty() && chdir(spec.cwd.c_str()) != 0) {
    int e = errno;
    (void)!write(report_fd, &e, sizeof e);
    _exit(127);
  }
  execve(p.program.c_str(), p.argv.data(), p.envp.data());
  int e = errno;
  (void)!write(report_fd, &e, sizeof e);
  _exit(127);
}

int open_devnull(int flags) {
  return ::open("/dev/null", flags | O_CLOEXEC);
}

void set_nonblock(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

}  // namespace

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

ProcessResult SystemProcessRunner::run(const ProcessSpec& spec) {
  Prepared p = prepare(spec);
  Pipe report = make_pipe();
  Pipe in, out, err;
  UniqueFd devnull_in(open_devnull(O_RDONLY));
  UniqueFd devnull_out(open_devnull(O_WRONLY));
  if (spec.stdin_text) in = make_pipe();
  if (spec.capture_output) {
    out = make_pipe();
    err = make_pipe();
  }
  int child_in = spec.stdin_text ? in.read_end.get() : devnull_in.get();
  int child_out = spec.capture_output ? out.write_end.get() : devnull_out.get();
  int child_err = spec.capture_output ? err.write_end.get() : devnull_out.get();

  pid_t pid = ::fork();
  if (pid < 0) throw SpawnError("cannot start " + spec.argv[0] + ": " + errno_text(errno));
  if (pid == 0) child_exec(p, spec, child_in, child_out, child_err, report.write_end.get());

  report.write_end.reset();
  in.read_end.reset();
  out.write_end.reset();
  err.write_end.reset();

  await_exec(report.read_end.get(), pid, spec.argv[0]);

  ProcessResult result;
  std::string_view to_write = spec.stdin_text ? std::string_view(*spec.stdin_text) : "";
  if (in.write_end.valid()) {
    set_nonblock(in.write_end.get());
    if (to_write.empty()) in.write_end.reset();
  }
  if (out.read_end.valid()) set_nonblock(out.read_end.get());
  if (err.read_end.valid()) set_nonblock(err.read_end.get());

  const double deadline = spec.timeout_s > 0 ? monotonic_now() + spec.timeout_s : 0;
  const double tick_s = spec.tick_s > 0 ? spec.tick_s : 1.0;
  double next_tick = spec.on_tick ? monotonic_now() + tick_s : 0;
  char buf[16384];
  // Returns false when the tick asks for the child to be killed.
  auto tick = [&]() -> bool {
    if (!spec.on_tick || monotonic_now() < next_tick) return true;
    next_tick = monotonic_now() + tick_s;
    if (spec.on_tick()) return true;
    result.killed_by_tick = true;
    ::kill(spec.new_session ? -pid : pid, SIGKILL);
    return false;
  };
  while (in.write_end.valid() || out.read_end.valid() || err.read_end.valid()) {
    if (!tick()) break;
    pollfd fds[3];
    int n = 0;
    int idx_in = -1, idx_out = -1, idx_err = -1;
    if (in.write_end.valid()) {
      idx_in = n;
      fds[n++] = {in.write_end.get(), POLLOUT, 0};
    }
    if (out.read_end.valid()) {
      idx_out = n;
      fds[n++] = {out.read_end.get(), POLLIN, 0};
    }
    if (err.read_end.valid()) {
      idx_err = n;
      fds[n++] = {err.read_end.get(), POLLIN, 0};
    }
    int wait_ms = -1;
    if (deadline > 0) {
      double left = deadline - monotonic_now();
      if (left <= 0) {
        result.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(left * 1000) + 1;
    }
    if (spec.on_tick) {
      int tick_ms = static_cast<int>((next_tick - monotonic_now()) * 1000) + 1;
      if (tick_ms < 1) tick_ms = 1;
      if (wait_ms < 0 || tick_ms < wait_ms) wait_ms = tick_ms;
    }
    int rc = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (rc == 0) continue;
    if (idx_in >= 0 && fds[idx_in].revents) {
      ssize_t w = ::write(in.write_end.get(), to_write.data(), to_write.size());
      if (w > 0) to_write.remove_prefix(static_cast<std::size_t>(w));
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || to_write.empty()) in.write_end.reset();
    }
    auto drain = [&](int idx, UniqueFd& fd, std::string& sink) {
      if (idx < 0 || !fds[idx].revents) return;
      ssize_t r = ::read(fd.get(), buf, sizeof buf);
      if (r > 0) {
        sink.append(buf, static_cast<std::size_t>(r));
        if (spec.on_output)
          spec.on_output(std::string_view(buf, static_cast<std::size_t>(r)), &sink == &result.err);
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        fd.reset();
      }
    };
    drain(idx_out, out.read_end, result.out);
    drain(idx_err, err.read_end, result.err);
  }

  int status = 0;
  if (result.timed_out) {
    ::kill(spec.new_session ? -pid : pid, SIGKILL);
  } else if (!result.killed_by_tick && (deadline > 0 || spec.on_tick)) {
    // Output closed; the child may still be running. Keep the limit and the ticks going.
    for (;;) {
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) goto reaped;
      if (deadline > 0 && monotonic_now() >= deadline) {
        result.timed_out = true;
        ::kill(spec.new_session ? -pid : pid, SIGKILL);
        break;
      }
      if (!tick()) break;
      sleep_for_s(0.01);
    }
  }
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
reaped:
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
  return result;
}

pid_t SystemProcessRunner::spawn_detached(const ProcessSpec& spec) {
  Prepared p = prepare(spec);
  Pipe report = make_pipe();
  Pipe pid_pipe = make_pipe();
  UniqueFd devnull_in(open_devnull(O_RDONLY));
  UniqueFd devnull_out(open_devnull(O_WRONLY));
  int child_out = spec.output_fd >= 0 ? spec.output_fd : devnull_out.get();

  pid_t first = ::fork();
  if (first < 0) throw SpawnError("cannot start " + spec.argv[0] + ": " + errno_text(errno));
  if (first == 0) {
    if (spec.new_session) setsid();
    pid_t second = fork();
    if (second == 0) {
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) signal(sig, SIG_DFL);
      dup2(devnull_in.get(), 0);
      dup2(child_out, 1);
      dup2(child_out, 2);
      if (!spec.cwd.empty() && chdir(spec.cwd.c_str()) != 0) {
        int e = errno;
        (void)!write(report.write_end.get(), &e, sizeof e);
        _exit(127);
      }
      execve(p.program.c_str(), p.argv.data(), p.envp.data());
      int e = errno;
      (void)!write(report.write_end.get(), &e, sizeof e);
      _exit(127);
    }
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

ProcessRunner& system_runner() {
  static SystemProcessRunner runner;
  return runner;
}

std::optional<std::string> find_executable(const std::string& name) {
  const char* path = std::getenv("PATH");
  return lookup_in(name, path ? path : "/usr/local/bin:/usr/bin:/bin");
}

}  // namespace pelloran::support
