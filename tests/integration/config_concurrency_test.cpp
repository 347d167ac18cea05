// Several real processes saving different settings at the same moment: the lock on
// .config.json.lock orders them, so no writer loses another's key, and a reader that
// takes no lock only ever sees whole files.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/paths.h"
#include "support/fs.h"
#include "test_env.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace config = pelloran::config;
using pelloran::testing::TestEnv;

constexpr int WRITERS = 8;
constexpr int SAVES_PER_WRITER = 20;
constexpr auto DEADLINE = std::chrono::seconds(120);

pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// The writer processes; any still running when the test ends (a failed assertion)
// are killed and reaped.
struct Writers {
  std::vector<pid_t> pids;
  std::vector<int> statuses;  // wait status, -1 while running
  ~Writers() {
    for (std::size_t i = 0; i < pids.size(); ++i) {
      if (statuses[i] != -1) continue;
      ::kill(pids[i], SIGKILL);
      ::waitpid(pids[i], nullptr, 0);
    }
  }
  // Reaps whoever has finished; returns how many are still running.
  int poll() {
    int running = 0;
    for (std::size_t i = 0; i < pids.size(); ++i) {
      if (statuses[i] != -1) continue;
      int status = 0;
      if (::waitpid(pids[i], &status, WNOHANG) == pids[i]) {
        statuses[i] = status;
      } else {
        ++running;
      }
    }
    return running;
  }
};

// "value-3#17" → 17; -1 when the text has no "#<n>" tail.
int sequence_of(const std::string& value) {
  const auto hash = value.rfind('#');
  if (hash == std::string::npos) return -1;
  return std::stoi(value.substr(hash + 1));
}

TEST(ConfigConcurrency, WritersStartingTogetherLoseNoKey) {
  TestEnv env;
  const fs::path tool = fs::path(PELLORAN_TEST_TOOLS_DIR) / "config_save_tool";
  ASSERT_TRUE(fs::exists(tool)) << tool;
  const fs::path dir = pelloran::config_dir();
  fs::create_directories(dir);
  config::save("present_before", "kept");

  // Holding the settings lock while the writers start makes each one wait on it in its
  // first save; releasing it lets all of them go at once.
  auto gate = pelloran::support::FileLock::acquire(dir / ".config.json.lock",
                                                   pelloran::support::LockMode::exclusive);
  ASSERT_TRUE(gate.held());
  Writers writers;
  for (int i = 0; i < WRITERS; ++i) {
    const pid_t pid = spawn({tool.string(), "key-" + std::to_string(i),
                             "value-" + std::to_string(i), std::to_string(SAVES_PER_WRITER)});
    ASSERT_GT(pid, 0);
    writers.pids.push_back(pid);
    writers.statuses.push_back(-1);
  }
  gate.release();

  // Read without a lock while they write: every read is a whole object, and a key once
  // seen never goes missing or moves back to an older value.
  std::map<std::string, int> seen;
  int running = WRITERS;
  const auto deadline = std::chrono::steady_clock::now() + DEADLINE;
  while (running > 0 && std::chrono::steady_clock::now() < deadline) {
    ASSERT_FALSE(config::config_is_corrupt());
    const auto settings = config::load();
    ASSERT_EQ(settings.value("present_before", ""), "kept");
    for (const auto& [key, last] : seen) {
      ASSERT_TRUE(settings.contains(key)) << key << " vanished";
      ASSERT_GE(sequence_of(settings[key].get<std::string>()), last) << key;
    }
    for (const auto& [key, value] : settings.items()) {
      if (key.rfind("key-", 0) == 0) seen[key] = sequence_of(value.get<std::string>());
    }
    running = writers.poll();
  }
  ASSERT_EQ(running, 0) << "writers still running at the deadline";

  for (int i = 0; i < WRITERS; ++i) {
    SCOPED_TRACE("writer " + std::to_string(i));
    const int status = writers.statuses[i];
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  const auto settings = config::load();
  EXPECT_EQ(settings.size(), static_cast<std::size_t>(WRITERS + 1));
  EXPECT_EQ(settings.value("present_before", ""), "kept");
  for (int i = 0; i < WRITERS; ++i) {
    const std::string key = "key-" + std::to_string(i);
    EXPECT_EQ(settings.value(key, ""),
              "value-" + std::to_string(i) + "#" + std::to_string(SAVES_PER_WRITER));
  }
  for (const auto& entry : fs::directory_iterator(dir)) {
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  }
}

}  // namespace
