// Several processes append to one history while their appends keep pushing it past its
// line limit, so compactions run again and again in the middle of other appends.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "core/transcribe/history.h"
#include "test_env.h"

extern char** environ;

namespace pelloran::history {
namespace {

constexpr int WRITERS = 8;
constexpr int COUNT = 500;  // 4,000 lines in all: the 400-line limit is crossed many times

pid_t start_writer(const fs::path& file, int writer) {
  const std::string tool = std::string(PELLORAN_TEST_TOOLS_DIR) + "/history_append_tool";
  std::vector<std::string> args = {tool, file.string(), std::to_string(writer),
                                   std::to_string(COUNT)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

struct Snapshot {
  std::string error;  // empty when the snapshot is consistent
  std::size_t lines = 0;
  std::map<int, std::vector<int>> numbers;  // writer → its numbers in file order
};

// Compaction keeps a suffix of the file and appends only ever land at its end, so at
// any moment each writer's lines in the file are consecutive numbers. A line lost
// between a compaction's read and its rename shows up as a gap in its writer's run.
// A snapshot taken mid-append may end in a partial line; that one is not judged.
Snapshot failed(std::string why) {
  Snapshot s;
  s.error = std::move(why);
  return s;
}

Snapshot check(const std::string& text, bool final) {
  Snapshot s;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string line = text.substr(start, nl - start);
    ++s.lines;
    // An appender that looks at the file's last byte while another append is still being
    // copied in sees a torn tail and adds a line feed: a harmless blank line, not a loss.
    if (line.empty()) continue;
    auto entry = parse_line(line);
    if (!entry) return failed("torn or garbled line: " + line);
    int writer = -1;
    int number = -1;
    char tail = 0;
    if (std::sscanf(entry->media.c_str(), "/m/%d-%d%c", &writer, &number, &tail) != 2 ||
        writer < 0 || writer >= WRITERS || number < 0 || number >= COUNT || entry->at != number ||
        entry->output) {
      return failed("unexpected record: " + line);
    }
    auto& run = s.numbers[writer];
    if (!run.empty() && number != run.back() + 1) {
      return failed("writer " + std::to_string(writer) + " jumps from " +
                    std::to_string(run.back()) + " to " + std::to_string(number));
    }
    run.push_back(number);
  }
  if (final && start != text.size()) return failed("the file ends in a partial line");
  return s;
}

TEST(HistoryConcurrency, CompactionNeverLosesALineAppendedByAnotherProcess) {
  testing::TestEnv env;
  const fs::path file = env.root() / "cfg" / "history.jsonl";

  std::vector<pid_t> running;
  for (int w = 0; w < WRITERS; ++w) {
    pid_t pid = start_writer(file, w);
    ASSERT_GT(pid, 0) << "cannot start writer " << w;
    running.push_back(pid);
  }
  // Judge the file over and over while the writers run: a loss is visible until a
  // later compaction drops the lines around it, so the last state alone would miss most.
  std::size_t snapshots = 0;
  while (!running.empty()) {
    Snapshot s = check(testing::slurp(file), false);
    ++snapshots;
    EXPECT_EQ(s.error, "");
    for (auto it = running.begin(); it != running.end();) {
      int status = 0;
      pid_t done = ::waitpid(*it, &status, WNOHANG);
      if (done == 0) {
        ++it;
        continue;
      }
      EXPECT_TRUE(done == *it && WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << "writer " << *it << " failed";
      it = running.erase(it);
    }
    if (!s.error.empty()) break;
  }
  for (pid_t pid : running) ::waitpid(pid, nullptr, 0);
  EXPECT_GT(snapshots, 1u);

  const Snapshot last = check(testing::slurp(file), true);
  ASSERT_EQ(last.error, "");
  // The last append of all was followed by its own check, so the file is short again.
  EXPECT_LE(last.lines, MAX_LINES);
  EXPECT_GE(last.lines, MAX_LINES / 2);
  // Everyone has finished: each surviving run ends at its writer's last line.
  for (const auto& [writer, numbers] : last.numbers) {
    EXPECT_EQ(numbers.back(), COUNT - 1) << "writer " << writer << " lost its last line";
  }
}

}  // namespace
}  // namespace pelloran::history
