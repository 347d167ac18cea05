// The capped private log writer: the tail of whole lines, the cap and its compaction,
// modes, links and FIFOs planted at the name, and writers racing each other.

#include "support/capped_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fs.h"
#include "test_env.h"
#include "zone_guard.h"

namespace pelloran::support {
namespace {

using testing::slurp;
using testing::TestEnv;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Whole lines of `width` bytes (line feed included) followed by one shorter line, `total`
// bytes in all.
std::string lines_of(std::size_t total, std::size_t width = 100) {
  std::string out;
  int n = 0;
  while (total - out.size() >= width) {
    std::string line = "line " + std::to_string(n++) + " ";
    line.append(width - 1 - line.size(), 'x');
    out += line + "\n";
  }
  if (out.size() < total) out += std::string(total - out.size() - 1, 'r') + "\n";
  return out;
}

// Sets TZ for the test's life and makes the C library read it.
using testing::ZoneGuard;

TEST(TailWholeLines, KeepsTheNewestWholeLinesThatFit) {
  struct Case {
    std::string data;
    std::size_t keep;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", 10, ""},
      {"a\nb\nc\n", 100, "a\nb\nc\n"},
      // A line that brings the total exactly to the keep size is taken.
      {"a\nb\nc\n", 4, "b\nc\n"},
      {"a\nb\nc\n", 3, "c\n"},
      // The walk stops at the first line that does not fit, even if an earlier one would.
      {"a\nbbbb\nc\n", 4, "c\n"},
      {"\n\nc\n", 3, "\nc\n"},
      // An unterminated last line is taken whole and gets its line feed.
      {"a\nb", 10, "a\nb\n"},
      {"abc", 10, "abc\n"},
      // The last line alone is too long: its end is kept behind the mark, keep bytes in all.
      {"x\n0123456789ABCDEFGHIJ\n", 20, "[line truncated] IJ\n"},
      {"abcdefghijklmnopqrstuvwxyz", 20, "[line truncated] xyz\n"},
      // A keep size below the mark's length still keeps one byte of the line.
      {"abcdefghijklmnop\n", 10, "[line truncated] \n"},
      {"abcdefghijklmnopq\n", 17, "[line truncated] \n"},
      {"abcdefghijklmnopqrs\n", 18, "[line truncated] \n"},
      {"abcdefghijklmnopqrs\n", 19, "[line truncated] s\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "data=" << ::testing::PrintToString(c.data) << " keep=" << c.keep);
    EXPECT_EQ(tail_whole_lines(c.data, c.keep), c.expected);
  }
}

TEST(AppendLogLine, CompactsOnlyPastTheCapToTheTailOfWholeLines) {
  TestEnv env;
  const std::string line = "0123 tail\n";
  struct Case {
    std::size_t before;
    bool compacted;
  };
  // 65526 + 10 bytes is exactly the cap and stays; one byte more is compacted.
  for (const Case c :
       {Case{LOG_MAX_BYTES - line.size(), false}, Case{LOG_MAX_BYTES - line.size() + 1, true}}) {
    SCOPED_TRACE(c.before);
    const fs::path log = env.root() / ("cap" + std::to_string(c.before)) / "events.log";
    const std::string before = lines_of(c.before);
    env.write_file(log, before);
    append_log_line(log, line);
    const std::string after = slurp(log);
    if (!c.compacted) {
      EXPECT_EQ(after, before + line);
      continue;
    }
    ASSERT_EQ(after.rfind(LOG_DROPPED_MARK, 0), 0u);
    const std::string tail = after.substr(LOG_DROPPED_MARK.size());
    EXPECT_LE(tail.size(), LOG_KEEP_BYTES);
    EXPECT_GT(tail.size(), LOG_KEEP_BYTES - 100);  // as many whole 100-byte lines as fit
    const std::string full = before + line;
    EXPECT_EQ(full.substr(full.size() - tail.size()), tail);
    EXPECT_EQ(full[full.size() - tail.size() - 1], '\n');  // begins at a line start
    EXPECT_EQ(mode_of(log), 0600u);
    EXPECT_EQ(names_in(log.parent_path()), std::set<std::string>{"events.log"});
  }
}

TEST(AppendLogLine, ALastLineLongerThanTheKeepSizeIsCutFromTheFront) {
  TestEnv env;
  const fs::path log = env.root() / "events.log";
  env.write_file(log, lines_of(30000));
  std::string huge;
  for (int i = 0; huge.size() < 39999; ++i) huge += std::to_string(i % 10);
  huge += "\n";
  ASSERT_EQ(huge.size(), 40000u);
  append_log_line(log, huge);
  EXPECT_EQ(slurp(log),
            std::string(LOG_DROPPED_MARK) + "[line truncated] " + huge.substr(huge.size() - 32751));
}

TEST(AppendLogLine, CreatesAPrivateFolderAndHealsAWideFile) {
  TestEnv env;
  const fs::path log = env.root() / "a" / "b" / "events.log";
  append_log_line(log, "first\n");
  EXPECT_EQ(slurp(log), "first\n");
  EXPECT_EQ(mode_of(log), 0600u);
  EXPECT_EQ(mode_of(log.parent_path()), 0700u);

  ::chmod(log.c_str(), 0644);
  ::chmod(log.parent_path().c_str(), 0755);
  append_log_line(log, "second \xff\n");  // an invalid byte is replaced, not written raw
  EXPECT_EQ(slurp(log), "first\nsecond \xEF\xBF\xBD\n");
  EXPECT_EQ(mode_of(log), 0600u);
  EXPECT_EQ(mode_of(log.parent_path()), 0700u);
}

TEST(AppendLogLine, RefusesALinkOrAFifoPlantedAtTheName) {
  TestEnv env;
  const fs::path dir = env.root() / "logs";
  fs::create_directories(dir);
  const fs::path victim = env.write_file(env.root() / "victim", "precious\n");
  fs::create_symlink(victim, dir / "linked.log");
  EXPECT_THROW(append_log_line(dir / "linked.log", "line\n"), FileError);
  EXPECT_EQ(slurp(victim), "precious\n");

  // With no reader the open fails instead of hanging the writer.
  ASSERT_EQ(::mkfifo((dir / "fifo.log").c_str(), 0600), 0);
  EXPECT_THROW(append_log_line(dir / "fifo.log", "line\n"), FileError);

  fs::create_directories(dir / "folder.log");
  EXPECT_THROW(append_log_line(dir / "folder.log", "line\n"), FileError);
}

// Writers on several threads append numbered lines to one log with a small cap, so
// compactions overlap each other and the appends. Nothing may throw, no temporary file
// may stay, every line must arrive whole, and none may be lost: a compacted log is the
// tail of the lines in the order they were written, so each writer's surviving lines are
// a run that ends with its last one.
TEST(AppendLogLine, ConcurrentWritersLoseNoLineAndLeaveNoTemporaryFile) {
  TestEnv env;
  const fs::path dir = env.root() / "race";
  const fs::path log = dir / "events.log";
  constexpr int WRITERS = 4;
  constexpr int LINES = 400;
  constexpr std::size_t CAP = 4096;
  constexpr std::size_t KEEP = 4000;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < WRITERS; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < LINES; ++i) {
        try {
          append_log_line(log, "w" + std::to_string(w) + " n" + std::to_string(i) + " payload\n",
                          CAP, KEEP);
        } catch (...) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(names_in(dir), std::set<std::string>{"events.log"});

  std::istringstream in(slurp(log));
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line + "\n", LOG_DROPPED_MARK);
  std::map<int, std::vector<int>> seen;
  while (std::getline(in, line)) {
    int w = -1;
    int n = -1;
    char rest[16] = "";
    ASSERT_EQ(std::sscanf(line.c_str(), "w%d n%d %15s", &w, &n, rest), 3) << line;
    ASSERT_STREQ(rest, "payload") << line;
    seen[w].push_back(n);
  }
  ASSERT_FALSE(seen.empty());
  for (const auto& [w, ns] : seen) {
    SCOPED_TRACE(w);
    EXPECT_EQ(ns.back(), LINES - 1);
    for (std::size_t k = 1; k < ns.size(); ++k) EXPECT_EQ(ns[k], ns[k - 1] + 1);
  }
}

// Standard output of this process pointed at `log` (as a launcher's `>>log 2>&1` does) for as
// long as it lives; what the test expects is checked after it is gone.
class StdoutRedirect {
 public:
  explicit StdoutRedirect(const fs::path& log) : saved_(::dup(STDOUT_FILENO)) {
    std::cout.flush();
    UniqueFd fd = open_nofollow(log, O_WRONLY | O_APPEND | O_CREAT, 0600);
    EXPECT_TRUE(fd.valid());
    ::dup2(fd.get(), STDOUT_FILENO);
  }
  ~StdoutRedirect() {
    std::cout.flush();
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  StdoutRedirect(const StdoutRedirect&) = delete;
  StdoutRedirect& operator=(const StdoutRedirect&) = delete;

 private:
  int saved_;
};

TEST(StdoutToLog, TwoThousandRunLinesLeaveTheLogUnderItsCapWithItsNewestLines) {
  TestEnv env;
  const fs::path log = env.write_file(env.root() / "state" / "transcribe.log", "old\n");
  std::streambuf* const original = std::cout.rdbuf();
  auto line = [](int i) {
    return "[dry-run] /home/u/Meetings/standup-" + std::to_string(i) + ".m4a \u2192 " +
           "/home/u/Meetings/standup-" + std::to_string(i) + ".txt";
  };
  bool bound = false;
  {
    StdoutRedirect redirect(log);
    bound = fd_is_file_at(STDOUT_FILENO, log);
    StdoutToLog to_log(log);
    for (int i = 1; i <= 2000; ++i) {
      // As the run writes them: in pieces, flushed or not.
      std::cout << "[dry-run] /home/u/Meetings/standup-" << i << ".m4a \u2192 "
                << "/home/u/Meetings/standup-" << i << ".txt" << '\n';
      if (i % 7 == 0) std::cout.flush();
    }
    // Written to the descriptor directly, as a child's error would be: it reaches the file
    // now at the name, not the one the last compaction replaced.
    ASSERT_TRUE(write_all(STDOUT_FILENO, "raw line\n"));
    std::cout << "unfinished";
  }
  EXPECT_TRUE(bound);
  EXPECT_EQ(std::cout.rdbuf(), original);

  const std::string text = slurp(log);
  EXPECT_LE(text.size(), LOG_MAX_BYTES);
  EXPECT_EQ(text.rfind(LOG_DROPPED_MARK, 0), 0u);
  EXPECT_EQ(text.find("old\n"), std::string::npos);
  std::string tail;
  for (int i = 1901; i <= 2000; ++i) tail += line(i) + "\n";
  tail += "raw line\nunfinished\n";
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  // Whole lines only: every line but the mark is one of the run's.
  std::istringstream lines(text.substr(LOG_DROPPED_MARK.size()));
  std::string got;
  int last = 0;
  while (std::getline(lines, got) && got != "raw line") {
    const std::size_t at = got.find("standup-");
    ASSERT_NE(at, std::string::npos) << got;
    const int i = std::atoi(got.c_str() + at + 8);
    EXPECT_EQ(got, line(i));
    EXPECT_TRUE(last == 0 || i == last + 1) << "a line went missing after " << last;
    last = i;
  }
}

TEST(StdoutToLog, OnlyTheFileAtTheNameCountsAsTheLog) {
  TestEnv env;
  const fs::path log = env.write_file(env.root() / "state" / "transcribe.log", "");
  const fs::path other = env.write_file(env.root() / "other.log", "");
  const fs::path link = env.root() / "state" / "link.log";
  fs::create_symlink(log, link);
  UniqueFd fd = open_nofollow(log, O_WRONLY | O_APPEND);
  ASSERT_TRUE(fd.valid());
  EXPECT_TRUE(fd_is_file_at(fd.get(), log));
  EXPECT_FALSE(fd_is_file_at(fd.get(), other));
  EXPECT_FALSE(fd_is_file_at(fd.get(), link)) << "the name is a link, not the log";
  EXPECT_FALSE(fd_is_file_at(fd.get(), env.root() / "state" / "missing.log"));
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  EXPECT_FALSE(fd_is_file_at(pipe_fds[1], log));
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

TEST(StampedLogLine, WritesTheLocalTimeToTheSecond) {
  ZoneGuard zone("CET-1");
  // 2026-03-14 09:30:05 UTC, a fraction past the second.
  EXPECT_EQ(stamped_log_line(1773480605.75, "SAVED as x.m4a"),
            "2026-03-14 10:30:05 SAVED as x.m4a\n");
  ZoneGuard utc("UTC");
  EXPECT_EQ(stamped_log_line(0, ""), "1970-01-01 00:00:00 \n");
}

}  // namespace
}  // namespace pelloran::support
