#pragma once
// A private world for one test: its own HOME, XDG_* folders, TMPDIR and
// PELLORAN_REPO_ROOT under a fresh temporary folder, restored afterwards.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pelloran::testing {

namespace fs = std::filesystem;

class TestEnv {
 public:
  TestEnv();
  ~TestEnv();
  TestEnv(const TestEnv&) = delete;
  TestEnv& operator=(const TestEnv&) = delete;

  const fs::path& root() const { return root_; }
  fs::path home() const { return root_ / "home"; }
  fs::path tmp() const { return root_ / "tmp"; }
  // Sets a variable for the test's life (restored afterwards); nullopt unsets it.
  void set(const std::string& name, const std::optional<std::string>& value);
  // Writes a file (creating parents) and returns its path.
  fs::path write_file(const fs::path& path, const std::string& content) const;

 private:
  fs::path root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// Reads a whole file ("" when missing).
std::string slurp(const fs::path& path);
// The lines of one of our stamped logs, each without its "YYYY-MM-DD HH:MM:SS " stamp; a line
// that carries no stamp comes back as "(unstamped) <line>", so a test sees it.
std::vector<std::string> log_messages(const fs::path& log);
// The build's bin/ folder (where every executable lands).
fs::path bin_dir();
// The source tree's root.
fs::path source_dir();

}  // namespace pelloran::testing

namespace pelloran::testing {

// A child process that runs while the test does (a fake server). Its stdout is a pipe the
// test can read lines from; it is killed (with its process group) on destruction.
class BackgroundProcess {
 public:
  explicit BackgroundProcess(const std::vector<std::string>& argv);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // The next line of stdout (without the line feed), or nullopt after `timeout_s` or EOF.
  std::optional<std::string> read_line(double timeout_s = 10);
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int out_fd_ = -1;
  int in_fd_ = -1;
  std::string buffer_;
};

// A port on 127.0.0.1 that nothing listens on (bound and closed again).
int closed_port();

}  // namespace pelloran::testing
