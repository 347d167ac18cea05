#pragma once
// Child processes for tests: fake services and programs under test that run while the test
// does, and short commands run to completion.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "test_env.h"

namespace pelloran::testing {

// Polls `ready` every 20 ms until it holds or `seconds` pass; true when it held.
bool wait_until(const std::function<bool()>& ready, double seconds);

// A child process with stdout and stderr in one file (argv[0] looked up in PATH). Killed
// (SIGKILL) and reaped on destruction unless it has already been reaped.
class Child {
 public:
  // `fd3`, when given, is opened for writing as the child's descriptor 3. Throws
  // std::runtime_error when the program cannot be started.
  Child(const std::vector<std::string>& argv, std::filesystem::path output,
        const std::filesystem::path& fd3 = {});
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
  std::filesystem::path output_;
};

struct RunResult {
  int status = -1;  // exit code; -1 when it did not exit by itself in time
  std::string out;
  std::string err;
};

// Runs `argv` to completion (killed after `seconds`).
RunResult run_command(const std::vector<std::string>& argv, double seconds = 20);

}  // namespace pelloran::testing
