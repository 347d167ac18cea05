/*
 * Gives a test a throwaway folder tree and environment, and runs helper processes whose stdout it
 * can read by line. TestEnv creates the tree and sends its variable changes through set(), which
 * records the earlier values in saved_ for the destructor. BackgroundProcess joins its child by
 * two pipes, and read_line() keeps what it has read but not returned in buffer_. The environment
 * belongs to the whole process, so overlapping TestEnv objects must end in reverse order of
 * creation.
 */
#include "test_env.h"

#include <stdlib.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace pelloran::testing {

TestEnv::TestEnv() {
  const char* base = std::getenv("PELLORAN_TEST_TMP");
  // Under /tmp by default: sockets the tests create (D-Bus, PulseAudio) live in these
  // folders, and a socket path may not exceed 107 bytes.
  std::string root = base && *base ? base : "/tmp";
  fs::create_directories(root);
  std::string templ = root + "/pelloran-test-XXXXXX";
  // mkdtemp writes the chosen name over the X's in place, which is why it gets the string's own
  // buffer.
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  root_ = templ;
  for (const char* sub : {"home", "tmp", "config", "cache", "data", "runtime", "repo"}) {
    fs::create_directories(root_ / sub);
  }
  // The XDG rules want the runtime folder to be accessible to its owner alone.
  fs::permissions(root_ / "runtime", fs::perms::owner_all);
  set("HOME", (root_ / "home").string());
  set("XDG_CONFIG_HOME", (root_ / "config").string());
  set("XDG_CACHE_HOME", (root_ / "cache").string());
  set("XDG_DATA_HOME", (root_ / "data").string());
  set("XDG_RUNTIME_DIR", (root_ / "runtime").string());
  set("TMPDIR", (root_ / "tmp").string());
  set("PELLORAN_REPO_ROOT", (root_ / "repo").string());
  set("PELLORAN_TRANSCRIBE_DRYRUN", std::nullopt);
  // No test talks to the developer's desktop: a bus address that leads nowhere.
  set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root_ / "runtime" / "no-bus").string());
}

TestEnv::~TestEnv() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::error_code ec;
  // Gives back the owner's rights on the root in case a test took them away, since removal needs
  // them. The error_code overloads keep the destructor from throwing.
  fs::permissions(root_, fs::perms::owner_all, ec);
  fs::remove_all(root_, ec);
}

void TestEnv::set(const std::string& name, const std::optional<std::string>& value) {
  // Saves at the first change alone. If HOME is "/a" and a test sets it to "/b" and then "/c", the
  // destructor puts "/a" back. A variable that was unset is saved as nullopt and unset again.
  if (!saved_.count(name)) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

fs::path TestEnv::write_file(const fs::path& path, const std::string& content) const {
  fs::path full = path.is_absolute() ? path : root_ / path;
  fs::create_directories(full.parent_path());
  // The temporary stream closes at the end of this statement, so the content is written out before
  // the path is returned.
  std::ofstream(full, std::ios::binary) << content;
  return full;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> log_messages(const fs::path& log) {
  std::vector<std::string> out;
  std::istringstream in(slurp(log));
  static const std::regex stamped(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (.*))");
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    // The whole line must match: "2024-01-02 03:04:05 ready" gives "ready", while " 2024-01-02
    // 03:04:05 ready" is reported as unstamped because of its leading space.
    out.push_back(std::regex_match(line, m, stamped) ? m[1].str() : "(unstamped) " + line);
  }
  return out;
}

fs::path bin_dir() {
  return PELLORAN_TEST_BIN_DIR;
}
fs::path source_dir() {
  return PELLORAN_TEST_SOURCE_DIR;
}

}  // namespace pelloran::testing

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace pelloran::testing {

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv) {
  int out[2];
  int in[2];
  // Close-on-exec drops the original pipe ends in the child; the dup2 copies on 0 and 1 lack the
  // flag and survive. Without it the child would hold a write end of its own stdin and would not
  // see EOF.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_ = ::fork();
  // The child leads a new process group, so the destructor can reach its descendants too. A failed
  // exec exits with 127, which read_line() sees as EOF.
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(in[0]);
  out_fd_ = out[0];
  in_fd_ = in[1];  // kept open: a server that exits on stdin EOF lives as long as we do
}

BackgroundProcess::~BackgroundProcess() {
  // The group is killed first; the second kill covers a child that has not yet moved into its own
  // group. waitpid then reaps it.
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (in_fd_ >= 0) ::close(in_fd_);
}

std::optional<std::string> BackgroundProcess::read_line(double timeout_s) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  for (;;) {
    // Looks in the buffer before the clock, so a line already read is returned even with a timeout
    // of 0. After a read of "READY\nDO" the call returns "READY" and "DO" waits for its line feed.
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return std::nullopt;
    pollfd p{out_fd_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, and the check of the time left decides
    // whether to stop.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

int closed_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname then reports.
  addr.sin_port = 0;
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(s);
  return ntohs(addr.sin_port);
}

}  // namespace pelloran::testing
