// The support layer: file helpers shared between processes, the child runner, Unicode, JSON.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "support/clock.h"
#include "support/fs.h"
#include "support/json.h"
#include "support/line_reader.h"
#include "support/process.h"
#include "support/unicode.h"
#include "support/uuid.h"
#include "test_env.h"

namespace pelloran::support {
namespace {

using testing::slurp;
using testing::TestEnv;

// Drops the file type bits and keeps the permission, set-id and sticky bits. The struct starts
// zeroed, so a path that cannot be read gives 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Lists one folder without descending. Comparing the whole set reveals a leftover temporary file
// whatever it was called.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// A write replaces the old content in full, here "one" by "two", and afterwards the folder holds
// the target and nothing else.
TEST(AtomicWrite, ReplacesWholeAndLeavesNoTemporaryOnFailure) {
  TestEnv env;
  fs::path dir = env.root() / "d";
  fs::create_directories(dir);
  fs::path target = dir / "f.json";
  atomic_write(target, "one", {.mode = 0600, .durable = true, .tmp_name = ""});
  EXPECT_EQ(slurp(target), "one");
  EXPECT_EQ(mode_of(target), 0600u);
  atomic_write(target, "two");
  EXPECT_EQ(slurp(target), "two");
  EXPECT_EQ(names_in(dir), std::set<std::string>{"f.json"});

  // A folder at the target makes the rename fail: the error names the path, no temp stays.
  fs::create_directories(dir / "taken" / "child");
  EXPECT_THROW(atomic_write(dir / "taken", "x"), FileError);
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"f.json", "taken"}));
}

// With a fixed temporary name, something may already sit at that name. Here it is a link, and
// opening it normally would overwrite the file it points to, so the write must fail and leave that
// file's text as it was.
TEST(AtomicWrite, FixedTemporaryNameIsNotFollowed) {
  TestEnv env;
  fs::path dir = env.root() / "d";
  fs::create_directories(dir);
  fs::path victim = env.root() / "victim";
  env.write_file(victim, "precious");
  fs::create_symlink(victim, dir / ".job.tmp");
  EXPECT_THROW(
      atomic_write(dir / "job.json", "x", {.mode = 0600, .durable = false, .tmp_name = ".job.tmp"}),
      FileError);
  EXPECT_EQ(slurp(victim), "precious");
}

TEST(PublishExclusive, NeverReplacesAnExistingName) {
  TestEnv env;
  fs::path target = env.root() / "t.txt";
  // The result tells whether this call created the file; a name already taken gives false, not an
  // exception.
  EXPECT_TRUE(publish_exclusive(target, "first"));
  EXPECT_FALSE(publish_exclusive(target, "second"));
  EXPECT_EQ(slurp(target), "first");
  // The link points nowhere, so an existence check that follows links would call the name free. It
  // still counts as taken, and nothing may be created at the far end.
  fs::create_symlink(env.root() / "nowhere", env.root() / "link.txt");
  EXPECT_FALSE(publish_exclusive(env.root() / "link.txt", "x"));
  EXPECT_FALSE(fs::exists(env.root() / "nowhere"));
  EXPECT_EQ(names_in(env.root()).count("t.txt"), 1u);
  for (const auto& n : names_in(env.root())) EXPECT_EQ(n.find(".tmp"), std::string::npos) << n;
}

// A last line without a newline is what an interrupted write leaves. The append ends that line
// first, so the new record starts on its own line and the fragment stays as it was. The second
// append finds a newline already there and adds no extra one.
TEST(AppendSingleWrite, RepairsATornTailAndRefusesLinks) {
  TestEnv env;
  fs::path f = env.root() / "h.jsonl";
  env.write_file(f, "{\"torn\":");
  ASSERT_TRUE(append_single_write(f, "line\n", 0600, true));
  EXPECT_EQ(slurp(f), "{\"torn\":\nline\n");
  ASSERT_TRUE(append_single_write(f, "next\n", 0600, true));
  EXPECT_EQ(slurp(f), "{\"torn\":\nline\nnext\n");
  fs::create_symlink(f, env.root() / "link.jsonl");
  EXPECT_FALSE(append_single_write(env.root() / "link.jsonl", "x\n"));
  EXPECT_EQ(slurp(f), "{\"torn\":\nline\nnext\n");
}

// Two shared locks are held at once through separate objects. The exclusive attempt returns
// immediately and reports busy, and it succeeds only after both holders have let go.
TEST(FileLockTest, SharedHoldersExcludeAnExclusiveOne) {
  TestEnv env;
  fs::path lock = env.root() / ".lock";
  FileLock a = FileLock::acquire(lock, LockMode::shared);
  FileLock b = FileLock::acquire(lock, LockMode::shared);
  ASSERT_TRUE(a.held());
  ASSERT_TRUE(b.held());
  bool busy = false;
  FileLock c = FileLock::try_acquire(lock, LockMode::exclusive, &busy);
  EXPECT_FALSE(c.held());
  EXPECT_TRUE(busy);
  a.release();
  b.release();
  FileLock d = FileLock::try_acquire(lock, LockMode::exclusive, &busy);
  EXPECT_TRUE(d.held());
  EXPECT_EQ(mode_of(lock), 0600u);

  fs::create_symlink(env.root() / "target", env.root() / ".linked");
  // A link at the lock's path is not followed: the lock file is never opened, and the link's
  // target is not created.
  FileLock e = FileLock::acquire(env.root() / ".linked", LockMode::exclusive);
  EXPECT_FALSE(e.opened());
  EXPECT_FALSE(fs::exists(env.root() / "target"));
}

TEST(Paths, AbsoluteWithoutResolvingAndTildeExpansion) {
  TestEnv env;
  fs::path real = env.root() / "real";
  fs::create_directories(real);
  fs::create_directory_symlink(real, env.root() / "link");
  // The working directory belongs to the whole process, so it is put back before the checks; a
  // failure then cannot disturb later tests.
  fs::path old = fs::current_path();
  fs::current_path(env.root() / "link");
  fs::path got = absolute_no_resolve("Notes:Q3.m4a");
  fs::current_path(old);
  EXPECT_TRUE(got.is_absolute());
  EXPECT_EQ(got.filename(), "Notes:Q3.m4a");
  // The home folder's trailing slash must not be doubled. Only a tilde at the start is expanded,
  // so "a/~/x" stays as it is.
  EXPECT_EQ(expand_user("~/x", "/home/u/"), "/home/u/x");
  EXPECT_EQ(expand_user("~", "/home/u"), "/home/u");
  EXPECT_EQ(expand_user("a/~/x", "/home/u"), "a/~/x");
}

TEST(Runner, CapturesOutputFeedsInputAndReportsStatus) {
  SystemProcessRunner runner;
  ProcessSpec spec;
  // cat ends only at end of file, so the runner must close the child's stdin after sending the
  // text, or the run would hang.
  spec.argv = {"sh", "-c", "cat; echo err >&2; exit 3"};
  spec.stdin_text = "hello";
  auto r = runner.run(spec);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "hello");
  EXPECT_EQ(r.err, "err\n");

  // The spec is reset so that the earlier stdin text does not carry over into this run.
  spec = {};
  spec.argv = {"sh", "-c", "printf %s \"$ONLY_HERE\"; pwd"};
  spec.env["ONLY_HERE"] = "value";
  spec.cwd = "/";
  r = runner.run(spec);
  // printf adds no newline, so the variable's value and the folder printed by pwd share one line.
  EXPECT_EQ(r.out, "value/\n");

  spec = {};
  spec.argv = {"/no/such/program"};
  // A program that cannot be started is an exception, not an exit code.
  EXPECT_THROW(runner.run(spec), SpawnError);
}

TEST(Runner, TimeOutKillsTheWholeSession) {
  TestEnv env;
  SystemProcessRunner runner;
  ProcessSpec spec;
  fs::path pidfile = env.root() / "grandchild.pid";
  // The grandchild keeps the output pipe open; the time-out must still end the run.
  spec.argv = {"sh", "-c", "sleep 30 & echo $! > " + pidfile.string() + "; wait"};
  spec.timeout_s = 0.5;
  // The kill can then reach the background sleep as well as the shell. Ending the shell alone
  // would leave sleep holding the output pipe open.
  spec.new_session = true;
  double start = monotonic_now();
  auto r = runner.run(spec);
  EXPECT_TRUE(r.timed_out);
  // Well under the 30 seconds of the sleep, so passing shows that the run did not simply wait for
  // it.
  EXPECT_LT(monotonic_now() - start, 10.0);
  pid_t grandchild = std::stoi(slurp(pidfile));
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    // Signal 0 sends nothing and only asks whether the pid exists. A killed orphan keeps its pid
    // until its new parent reaps it, so the test asks for up to about two seconds.
    gone = ::kill(grandchild, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "the grandchild outlived the time-out";
}

TEST(Runner, TickCanKillAStalledChild) {
  SystemProcessRunner runner;
  ProcessSpec spec;
  // exec puts sleep in the shell's own process, so killing the child leaves nobody holding the
  // output pipe.
  spec.argv = {"sh", "-c", "echo started; exec sleep 30"};
  spec.tick_s = 0.05;
  std::string seen;
  int ticks = 0;
  spec.on_output = [&](std::string_view chunk, bool) { seen.append(chunk); };
  // Returns true for ticks 1 to 4 and false on the fifth, which ends the child after roughly a
  // quarter of a second.
  spec.on_tick = [&] { return ++ticks < 5; };
  auto r = runner.run(spec);
  EXPECT_TRUE(r.killed_by_tick);
  EXPECT_EQ(r.term_signal, SIGKILL);
  EXPECT_EQ(seen, "started\n");
}

TEST(Runner, DetachedChildAppendsToTheGivenLog) {
  TestEnv env;
  fs::path log = env.root() / "child.log";
  UniqueFd fd = open_nofollow(log, O_WRONLY | O_APPEND | O_CREAT, 0600);
  ASSERT_TRUE(fd.valid());
  ProcessSpec spec;
  spec.argv = {"sh", "-c", "echo out; echo err >&2"};
  spec.output_fd = fd.get();
  spec.new_session = true;
  pid_t pid = SystemProcessRunner().spawn_detached(spec);
  EXPECT_GT(pid, 0);
  // Nobody waits for a detached child, so the log is polled until it holds 8 bytes, 4 for each of
  // the two lines, or about five seconds have passed.
  for (int i = 0; i < 500 && slurp(log).size() < 8; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(slurp(log), "out\nerr\n");
}

// A child started to run alongside: `cat` echoes what the test writes to its stdin pipe.
std::unique_ptr<Child> start_cat(ProcessSpec spec = {}) {
  // The stderr lines mark the moments before cat starts and after its input ends. Exit code 7
  // shows that the script reached its last command.
  spec.argv = {"sh", "-c", "echo started >&2; cat; echo stdin closed >&2; exit 7"};
  spec.stdin_mode = Stdio::pipe;
  return SystemProcessRunner().start(spec);
}

// Borrows the descriptor, which stays the caller's. End of file without a line gives no value.
std::optional<std::string> line_of(const UniqueFd& fd) {
  return read_first_line(fd.get(), 10, monotonic_now, {}, 0.25);
}

TEST(StartedChild, TalksThroughItsPipesAndEndsWhenItsInputCloses) {
  auto child = start_cat();
  UniqueFd in = child->take_stdin();
  UniqueFd out = child->take_stdout();
  ASSERT_TRUE(in.valid());
  ASSERT_TRUE(out.valid());
  EXPECT_FALSE(child->take_stdout().valid()) << "each end is handed out once";
  std::vector<std::string> err_lines;
  std::mutex err_mutex;
  // The pump calls back from its own thread, hence the mutex around the list.
  LinePump err(child->take_stderr(), [&](std::string_view line) {
    std::lock_guard lock(err_mutex);
    err_lines.emplace_back(line);
  });

  ASSERT_TRUE(write_all(in.get(), "hello\n"));
  EXPECT_EQ(line_of(out), "hello");
  // Neither a poll nor a short wait gives a value while the child runs, so a missing value means
  // "still running", not a failure.
  EXPECT_EQ(child->poll_exit(), std::nullopt);
  EXPECT_EQ(child->wait_exit(0.05), std::nullopt);
  ASSERT_GE(child->exit_fd(), 0);
  pollfd p{child->exit_fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the exit descriptor is quiet while the child runs";

  in.reset();  // end of file on the child's stdin
  EXPECT_EQ(::poll(&p, 1, 10000), 1) << "the exit descriptor wakes a poll loop";
  EXPECT_EQ(child->wait_exit(10), 7);
  EXPECT_FALSE(child->send_signal(SIGTERM)) << "a reaped child's pid may be someone else's";
  // The child's exit does not mean its stderr has been read to the end. Once the pump is done it
  // adds no more lines, so the list can be compared without the lock.
  ASSERT_TRUE(err.wait_done(10));
  EXPECT_EQ(err_lines, (std::vector<std::string>{"started", "stdin closed"}));
}

TEST(StartedChild, StdinEndKeptByTheChildObjectClosesWithIt) {
  ProcessSpec spec;
  spec.stderr_mode = Stdio::null;  // its last words must not meet a closed pipe
  auto child = start_cat(spec);
  UniqueFd out = child->take_stdout();
  // Copied now, because the Child object is gone when the process has to be reaped below.
  pid_t pid = child->pid();
  // The Child still holds the stdin end; the child runs until that end goes with it.
  EXPECT_EQ(child->wait_exit(0.05), std::nullopt);
  child.reset();
  EXPECT_EQ(line_of(out), std::nullopt) << "cat saw end of file and exited";
  int status = 0;
  // Destroying the Child does not reap the process, so the test does it and reads the exit code
  // itself.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);
}

TEST(StartedChild, GroupStreamsEnvironmentAndPipeSize) {
  TestEnv env;
  ProcessSpec spec;
  spec.argv = {"sh", "-c", "printf '%s' \"$CHOSEN\" >&2; cat >/dev/null"};
  spec.env["CHOSEN"] = "value";
  spec.stdin_mode = Stdio::pipe;
  spec.stdout_mode = Stdio::null;
  // Four times the usual 64 KiB of a Linux pipe, so the size check below cannot pass by default.
  // The kernel may round up, hence "at least".
  spec.stdin_pipe_bytes = 256 * 1024;
  spec.own_process_group = true;
  auto child = SystemProcessRunner().start(spec);
  EXPECT_EQ(::getpgid(child->pid()), child->pid()) << "leads a process group of its own";
  EXPECT_FALSE(child->take_stdout().valid()) << "stdout went to /dev/null, not a pipe";
  UniqueFd in = child->take_stdin();
  EXPECT_GE(::fcntl(in.get(), F_GETPIPE_SZ), 256 * 1024);
  UniqueFd err = child->take_stderr();
  std::string said;
  LinePump pump(std::move(err), [&](std::string_view line) { said += line; });
  // Closing stdin lets cat finish, and its status 0 becomes the shell's.
  in.reset();
  EXPECT_EQ(child->wait_exit(10), 0);
  ASSERT_TRUE(pump.wait_done(10));
  EXPECT_EQ(said, "value");
}

TEST(StartedChild, GetsDefaultSignalsWhateverItsParentIgnoresOrBlocks) {
  // A parent that ignores SIGINT (a GUI) and blocks it (a program that takes its signals
  // through a descriptor) must still be able to stop its child with SIGINT.
  struct sigaction ignore {
  }, old{};
  // An ignored signal stays ignored across exec, and so does a blocked one, so the runner has to
  // reset both for the child.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGINT, &ignore, &old), 0);
  std::unique_ptr<Child> child;
  // The signal mask belongs to a thread, so blocking SIGINT here leaves the main test thread as it
  // was.
  std::thread starter([&] {
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &block, nullptr);
    ProcessSpec spec;
    spec.argv = {"sleep", "30"};
    child = SystemProcessRunner().start(spec);
  });
  // The child must be started while SIGINT is still ignored, so the old handling is restored only
  // after the join.
  starter.join();
  ::sigaction(SIGINT, &old, nullptr);
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->send_signal(SIGINT));
  // Death by a signal is reported as the negative signal number. Had SIGINT stayed ignored or
  // blocked, the sleep would outlast the wait.
  EXPECT_EQ(child->wait_exit(10), -SIGINT);
}

// Linux sends the parent-death signal when the thread that started the child ends, even if its
// process lives on. A caller that wants the child to stay must start it from a thread that lasts.
TEST(StartedChild, ParentDeathSignalFollowsTheThreadThatStartedIt) {
  std::unique_ptr<Child> watched, unwatched;
  std::thread starter([&] {
    ProcessSpec spec;
    spec.argv = {"sleep", "30"};
    spec.parent_death_signal = SIGTERM;
    watched = SystemProcessRunner().start(spec);
    spec.parent_death_signal = 0;
    unwatched = SystemProcessRunner().start(spec);
  });
  starter.join();
  ASSERT_TRUE(watched && unwatched);
  EXPECT_EQ(watched->wait_exit(10), -SIGTERM);
  EXPECT_EQ(unwatched->poll_exit(), std::nullopt) << "without the signal it outlives the thread";
  // Nothing else would end this child before its 30 seconds are over.
  unwatched->send_signal(SIGKILL);
  EXPECT_EQ(unwatched->wait_exit(10), -SIGKILL);
}

TEST(StartedChild, PipesLandOnTheRightNumbersWhenTheParentLacksAStandardDescriptor) {
  // With fd 0 closed, the stdin pipe's read end is itself numbered 0: placing it must not
  // leave it marked close-on-exec, or the program starts with no stdin at all.
  // A child without stdin dies at once; writing to it must fail the test, not kill it.
  struct IgnoreSigpipe {
    struct sigaction old {};
    // Ignoring SIGPIPE makes a write to a closed pipe return an error; the destructor restores the
    // old handling even when an ASSERT leaves the test early.
    IgnoreSigpipe() {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      ::sigaction(SIGPIPE, &ignore, &old);
    }
    ~IgnoreSigpipe() { ::sigaction(SIGPIPE, &old, nullptr); }
  } ignore_sigpipe;
  // Keeps the real stdin under a number of 3 or higher, and close-on-exec so that the child does
  // not inherit the copy.
  UniqueFd saved(::fcntl(0, F_DUPFD_CLOEXEC, 3));
  ASSERT_TRUE(saved.valid());
  ::close(0);
  std::unique_ptr<Child> child;
  // An exception must not skip the line that restores descriptor 0; a failed start shows up in the
  // ASSERT after it.
  try {
    child = start_cat();
  } catch (...) {
  }
  ::dup2(saved.get(), 0);
  ASSERT_TRUE(child);
  UniqueFd in = child->take_stdin();
  UniqueFd out = child->take_stdout();
  ASSERT_TRUE(write_all(in.get(), "through\n"));
  EXPECT_EQ(line_of(out), "through");
  in.reset();
  EXPECT_EQ(child->wait_exit(10), 7);
}

TEST(StartedChild, ProgramsThatCannotRunThrow) {
  TestEnv env;
  fs::path not_a_program = env.write_file(env.root() / "script", "no interpreter line");
  // The execute bit is set, so what stops the start is the file's content, not its permissions.
  fs::permissions(not_a_program, fs::perms::owner_all);
  ProcessSpec spec;
  spec.argv = {not_a_program.string()};
  EXPECT_THROW(SystemProcessRunner().start(spec), SpawnError);
  spec.argv = {"/no/such/program"};
  EXPECT_THROW(SystemProcessRunner().start(spec), SpawnError);
  // A runner that only runs children to completion (a test's fake) starts nothing.
  struct CompletionOnly : ProcessRunner {
    ProcessResult run(const ProcessSpec&) override { return {}; }
    pid_t spawn_detached(const ProcessSpec&) override { return -1; }
  } fake;
  spec.argv = {"sleep", "30"};
  // The fake does not override start(), so this reaches the base class version, which throws.
  EXPECT_THROW(fake.start(spec), SpawnError);
}

// The pump owns the read end and hands over finished lines from its own thread. What becomes of an
// unfinished line depends on how the pump ends: stop() drops it, end of file delivers it.
TEST(LineReaders, PumpSplitsAtLineEndsAndStopsWithoutEndOfFile) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  UniqueFd write_end(p[1]);
  std::mutex mutex;
  std::vector<std::string> lines;
  auto pump = std::make_unique<LinePump>(UniqueFd(p[0]), [&](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  });
  ASSERT_TRUE(write_all(write_end.get(), "one\ntwo\r\n\nthree\rpartial"));
  auto seen = [&] {
    std::lock_guard lock(mutex);
    return lines;
  };
  const double deadline = monotonic_now() + 10;
  while (seen().size() < 5 && monotonic_now() < deadline) sleep_for_s(0.01);
  // A carriage return and a newline each end a line. After "two" the text has a return and two
  // newlines, which gives "two" and then two empty lines; "partial" has no ending yet, so five
  // lines are seen.
  EXPECT_EQ(seen(), (std::vector<std::string>{"one", "two", "", "", "three"}));
  // The writer keeps the pipe open (a grandchild would): only stop() ends the pump, and the
  // unfinished line is dropped.
  EXPECT_FALSE(pump->wait_done(0.05));
  pump->stop();
  EXPECT_TRUE(pump->wait_done(10));
  pump.reset();
  EXPECT_EQ(seen().size(), 5u);

  // At end of file an unfinished last line is passed on.
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  write_end.reset(p[1]);
  // No lock is needed, as the first pump was destroyed above and no other thread touches the list.
  lines.clear();
  pump = std::make_unique<LinePump>(UniqueFd(p[0]), [&](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  });
  ASSERT_TRUE(write_all(write_end.get(), "a\nlast words"));
  write_end.reset();
  EXPECT_TRUE(pump->wait_done(10));
  EXPECT_EQ(seen(), (std::vector<std::string>{"a", "last words"}));
}

TEST(UnicodeText, TrimTruncateSanitize) {
  struct Case {
    std::string in;
    std::string trimmed;
  } cases[] = {{"  a b  ", "a b"},
               {"\u00a0\u2003x\u3000\n", "x"},
               {"\t\r\n", ""},
               {"", ""},
               {"caf\u00e9", "caf\u00e9"}};
  // Trimming covers Unicode blanks too, here the no-break, em and ideographic spaces, and a text
  // of blanks alone becomes empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trim(c.in), c.trimmed);
  }
  // The limit counts code points, not bytes: two code points are three bytes here, because the
  // accented letter takes two. Cutting at byte 2 would split it.
  EXPECT_EQ(truncate_codepoints("h\u00e9llo", 2), "h\u00e9");
  EXPECT_EQ(codepoint_length("h\u00e9llo"), 5u);
  // The literal is split because a hex escape takes as many hex digits as follow, and the "b"
  // would become part of it.
  EXPECT_EQ(sanitize_utf8("a\xff"
                          "b"),
            "a\ufffd"
            "b");
  // A lead byte that announces a second byte, with none following.
  EXPECT_FALSE(is_valid_utf8("\xc3"));
  EXPECT_EQ(nfc("e\u0301"), "\u00e9");
  EXPECT_EQ(to_lower("FFmpeg \u00c9"), "ffmpeg \u00e9");
}

TEST(JsonHelpers, TruthAndAsciiOutput) {
  struct Case {
    const char* text;
    bool truthy;
  } cases[] = {{"null", false},  {"false", false}, {"0", false},  {"0.0", false},
               {"\"\"", false},  {"[]", false},    {"{}", false}, {"true", true},
               {"\"no\"", true}, {"[0]", true},    {"-1", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The result is dereferenced unchecked, so each row's text must be valid JSON. Zero, null,
    // false and empty values are false, but the text "no" and a list holding 0 are true.
    EXPECT_EQ(json_truthy(*parse_json(c.text)), c.truthy);
  }
  // A raw 0xFF byte is not valid UTF-8, so parsing gives no value instead of a repaired string.
  EXPECT_FALSE(parse_json("{\"a\": \"\xff\"}").has_value());
  EXPECT_FALSE(parse_json("[1,").has_value());
  ordered_json o;
  o["z"] = "\u00e9";
  o["a"] = 1;
  // Keys keep the order they were added in, z before a, and the non-ASCII letter is written as an
  // escape.
  EXPECT_EQ(dump_ascii(o), "{\"z\":\"\\u00e9\",\"a\":1}");
}

TEST(Uuid, Version4Shape) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string u = uuid4();
    ASSERT_EQ(u.size(), 36u);
    // Index 14 holds the version digit. Index 19 holds the variant, whose two top bits are 10,
    // which leaves 8, 9, a or b.
    EXPECT_EQ(u[14], '4');
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(ProcessAliveTest, TellsARunningProcessFromAnEndedOne) {
  EXPECT_TRUE(process_alive(static_cast<int>(::getpid())));
  EXPECT_TRUE(process_alive(1));  // exists whoever owns it
  // For kill(), 0 and negative numbers address process groups, so they must be refused before they
  // are taken for a process.
  EXPECT_FALSE(process_alive(0));
  EXPECT_FALSE(process_alive(-1));

  // An ended child that has not been reaped yet is a zombie: it will never write again.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit skips exit handlers and buffered output inherited from the test program, and keeps the
  // child from running the tests below.
  if (child == 0) ::_exit(0);
  siginfo_t info{};
  // WNOWAIT waits for the end but leaves the child unreaped, so the zombie state is certain when
  // it is checked.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(process_alive(child)) << "zombie";
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(process_alive(child)) << "reaped";
}

// Only plain decimal digits without a leading zero, from 1 to 2147483647, are taken. One more than
// that would overflow an int and gives no value, as do a sign, a blank or a trailing newline.
TEST(ProcessAliveTest, ParsePidTakesOnlyWhatOurWritersWrite) {
  struct Case {
    const char* text;
    std::optional<int> pid;
  };
  const Case cases[] = {
      {"1", 1},
      {"12345", 12345},
      {"2147483647", 2147483647},
      {"0", std::nullopt},
      {"012", std::nullopt},
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {" 5", std::nullopt},
      {"5\n", std::nullopt},
      {"", std::nullopt},
      {"2147483648", std::nullopt},
      {"5a", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_pid(c.text), c.pid);
  }
}

// Days are counted from 1970-01-01, and earlier dates are negative. For 2000-03-01: 30 years of
// 365 days make 10950, 7 leap days give 10957, and 31 + 29 days of January and February give
// 11017.
TEST(ClockTest, DaysFromCivilCountsGregorianDays) {
  struct Case {
    long long y;
    unsigned m, d;
    long long days;
  };
  const Case cases[] = {
      {1970, 1, 1, 0},      {1969, 12, 31, -1},    {2000, 3, 1, 11017},
      {2024, 2, 29, 19782}, {1600, 1, 1, -135140}, {9999, 12, 31, 2932896},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.y) + "-" + std::to_string(c.m) + "-" + std::to_string(c.d));
    EXPECT_EQ(days_from_civil(c.y, c.m, c.d), c.days);
  }
}

}  // namespace
}  // namespace pelloran::support
