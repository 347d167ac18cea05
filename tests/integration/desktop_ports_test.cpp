// The desktop actions: the freedesktop port against a fake `xdg-open` and a fake file manager
// (fake_file_manager.py) on a private session bus, and the macOS `open` contract against a
// fake `open` tool.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/xdg_desktop.h"
#include "platform/macos/open_desktop.h"
#include "private_bus.h"
#include "support/clock.h"
#include "support/json.h"
#include "support/process.h"
#include "test_env.h"

namespace pelloran {
namespace {

namespace fs = std::filesystem;
using platform::OpenDesktop;
using platform::XdgDesktop;
using support::json;
using testing::PrivateBus;
using testing::slurp;
using testing::TestEnv;
using testing::wait_until;
using Args = std::vector<std::string>;

// Upper limit in seconds for waiting on something another process does, such as a script recording
// its call or a bus name going away.
constexpr double WAIT_S = 10.0;
constexpr const char* FILE_MANAGER = "org.freedesktop.FileManager1";

// Seconds `f` took.
template <typename F>
double timed(F&& f) {
  const double start = support::monotonic_now();
  f();
  return support::monotonic_now() - start;
}

// Every piece must end in a NUL: "-R\0/a\0" gives {"-R", "/a"}, and text after the last NUL is
// dropped. Empty text gives an empty list. The scripts' printf writes a lone NUL when run without
// arguments, so such a run reads as one empty argument.
Args split_nul(const std::string& text) {
  Args out;
  for (std::size_t start = 0, nul; (nul = text.find('\0', start)) != std::string::npos;
       start = nul + 1) {
    out.push_back(text.substr(start, nul - start));
  }
  return out;
}

// A live process (not a zombie) whose command name is `comm`.
bool running(pid_t pid, const std::string& comm) {
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  // The command name may itself hold spaces or parentheses, so it runs from the first '(' to the
  // last ')'.
  const auto open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) {
    return false;
  }
  // The state letter stands two places after the closing parenthesis: in "7 (sleep) S" that is
  // index 8, then 10. A killed process keeps its entry as 'Z' until it is reaped, so Z counts as
  // gone. Comparing the name as well keeps a reused pid from passing for the old process.
  return stat.substr(open + 1, close - open - 1) == comm && stat[close + 2] != 'Z';
}

// Records every spec synchronously, then lets the real runner start it.
class RecordingRunner final : public support::ProcessRunner {
 public:
  support::ProcessResult run(const support::ProcessSpec& spec) override {
    runs.push_back(spec);
    return real_.run(spec);
  }
  pid_t spawn_detached(const support::ProcessSpec& spec) override {
    // Stored before the start is tried, so a program that cannot be started still counts as one
    // attempt. The missing-program case relies on this.
    spawns.push_back(spec);
    return real_.spawn_detached(spec);
  }
  std::vector<support::ProcessSpec> runs;
  std::vector<support::ProcessSpec> spawns;

 private:
  support::SystemProcessRunner real_;
};

// Stands in for xdg-open: each start leaves calls/PID.argv (its arguments, NUL-separated)
// and calls/PID.info (its session id and where its stdout and stderr lead). With the file
// "linger" beside it, it then stays, as xdg-open does on desktops where it waits for the
// application.
constexpr const char* FAKE_XDG_OPEN = R"SH(#!/bin/sh
here=$(dirname "$0")
session=$(sed 's/.*) //' /proc/$$/stat | cut -d' ' -f4)
out=$(readlink /proc/$$/fd/1)
err=$(readlink /proc/$$/fd/2)
printf 'session=%s\nstdout=%s\nstderr=%s\n' "$session" "$out" "$err" > "$here/calls/$$.info"
printf '%s\0' "$@" > "$here/calls/$$.tmp"
mv "$here/calls/$$.tmp" "$here/calls/$$.argv"
echo "xdg-open: chatter"
echo "xdg-open: more chatter" >&2
if [ -f "$here/linger" ]; then exec sleep 30; fi
)SH";

// One recorded start of the fake. The pid comes from the record's file name, and info holds the
// three lines session=, stdout= and stderr=.
struct XdgCall {
  pid_t pid = -1;
  Args argv;
  std::string info;
};

// Installs the fake xdg-open in the test's own folder and collects what it records. The script
// finds "calls" and "linger" through its own path, so both must sit beside program_.
class XdgOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = env.write_file(env.root() / "bin" / "xdg-open", FAKE_XDG_OPEN);
    // Without the execute bit the script could not be started as a program.
    fs::permissions(program_, fs::perms::owner_all);
    // The script's redirections do not create folders, so this one must exist before the first
    // start.
    fs::create_directories(calls_dir());
  }
  void TearDown() override {
    // A lingering fake has turned into a 30 s sleep under the same pid and would otherwise outlast
    // the test.
    for (pid_t pid : lingering_) ::kill(pid, SIGKILL);
  }

  fs::path calls_dir() const { return program_.parent_path() / "calls"; }
  std::vector<fs::path> finished_calls() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(calls_dir())) {
      // The script writes .info first and renames .tmp to .argv last, so a visible .argv means
      // that both records are complete.
      if (entry.path().extension() == ".argv") out.push_back(entry.path());
    }
    return out;
  }
  // Waits for the one call the fake was started for, and clears it away.
  std::optional<XdgCall> take_call() {
    if (!wait_until([&] { return !finished_calls().empty(); }, WAIT_S)) return std::nullopt;
    const auto done = finished_calls();
    // A second finished call fails the test here, but the first one listed is still returned, so
    // the caller's checks go on.
    EXPECT_EQ(done.size(), 1u);
    XdgCall call;
    // The file is named after the script's own pid: "4711.argv" gives 4711.
    call.pid = std::stoi(done.front().stem().string());
    call.argv = split_nul(slurp(done.front()));
    fs::path info = done.front();
    info.replace_extension(".info");
    call.info = slurp(info);
    // Emptying the folder lets the next call in the same test be told apart from this one. The
    // script writes nothing more there once .argv is in place.
    fs::remove_all(calls_dir());
    fs::create_directories(calls_dir());
    return call;
  }

  TestEnv env;
  fs::path program_;
  std::vector<pid_t> lingering_;
};

TEST_F(XdgOpenTest, PassesTheTargetAsOneUntouchedArgumentInANewSession) {
  // This file would appear if a shell interpreted the third target, which tries $(...), backticks
  // and a semicolon in turn.
  const std::string pwned = (env.root() / "pwned").string();
  const std::string targets[] = {
      "/home/u/My Recordings/Weekly sync 2024-05-01.m4a",
      "/tmp/it's a \"quoted\" name.txt",
      "/tmp/$(touch " + pwned + ")`touch " + pwned + "`;touch " + pwned,
      "/tmp/caf\xC3\xA9 * ? [a] ~ \\ #1.m4a",
      "https://www.assemblyai.com/app/account?utm=x&y=1#billing",
  };
  XdgDesktop desktop(program_.string());
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    desktop.open(target);
    const auto call = take_call();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(call) << "the fake xdg-open never ran";
    EXPECT_EQ(call->argv, Args{target});
    // A session of its own (a closing terminal or a killed tray does not take it along), and
    // no output into ours.
    const std::string ours = "session=" + std::to_string(::getsid(0)) + "\n";
    // Guards the next check: an empty info would also differ from our session line and so pass it.
    EXPECT_EQ(call->info.rfind("session=", 0), 0u);
    EXPECT_NE(call->info.substr(0, call->info.find('\n') + 1), ours);
    // The remainder begins with the newline that ends the session line, hence the leading \n in
    // the expected text.
    EXPECT_EQ(call->info.substr(call->info.find('\n')), "\nstdout=/dev/null\nstderr=/dev/null\n");
  }
  // Checked once after the loop, when each target has been through the fake.
  EXPECT_FALSE(fs::exists(pwned));
}

TEST_F(XdgOpenTest, DoesNotWaitForAnXdgOpenThatStays) {
  // Must be there before the open, as the script looks for it once per run. It tests only that the
  // file exists, so empty content will do.
  env.write_file(program_.parent_path() / "linger", "");
  XdgDesktop desktop(program_.string());
  const double took = timed([&] { desktop.open("/home/u/notes.txt"); });
  // This works while the fake stays, because it records its call before it goes to sleep.
  const auto call = take_call();
  ASSERT_TRUE(call);
  // Noted before the checks below, so TearDown kills the process even if one of them fails.
  lingering_.push_back(call->pid);
  // The stand-in stays for 30 s: returning well before that shows the call did not wait
  // (how quickly it returns is the benchmark's business, not a test's).
  EXPECT_LT(took, 15.0);
  EXPECT_EQ(call->argv, Args{"/home/u/notes.txt"});
  // The shell replaces itself with sleep under the same pid, but only after .argv has appeared, so
  // the new name may take a moment to show.
  EXPECT_TRUE(wait_until([&] { return running(call->pid, "sleep"); }, WAIT_S))
      << "the lingering xdg-open did not outlive the call";
}

TEST_F(XdgOpenTest, RefusedTargetsAndAMissingProgramAreLoggedNotThrown) {
  struct Case {
    std::string program;
    std::string target;
    // Starts that reach the runner: 0 when the target is refused beforehand, 1 when the start is
    // tried and fails.
    std::size_t started;
    std::string logged;
  };
  const std::string missing = (env.root() / "no-such-xdg-open").string();
  const Case cases[] = {
      {program_.string(), "", 0, "pelloran: refused to open \"\"\n"},
      {program_.string(), "-R", 0, "pelloran: refused to open \"-R\"\n"},
      {program_.string(), "--help", 0, "pelloran: refused to open \"--help\"\n"},
      {missing, "/home/u/a.m4a", 1, "pelloran: cannot open /home/u/a.m4a: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + " " + c.target);
    // A fresh runner for each case, so the counts do not add up across cases.
    RecordingRunner runner;
    XdgDesktop desktop(c.program, runner);
    ::testing::internal::CaptureStderr();
    desktop.open(c.target);
    const std::string logged = ::testing::internal::GetCapturedStderr();
    // Only the beginning is compared, because the missing program's message goes on with a reason
    // that is not spelled out here.
    EXPECT_EQ(logged.substr(0, c.logged.size()), c.logged);
    EXPECT_EQ(runner.spawns.size(), c.started);
  }
}

// The port on a private session bus (no service activation: "no file manager" means exactly
// that).
class FileManagerTest : public XdgOpenTest {
 protected:
  void SetUp() override {
    // The base fixture goes first, since the tests here also need the fake xdg-open as the
    // fallback.
    XdgOpenTest::SetUp();
    bus_ = std::make_unique<PrivateBus>(env);
    ASSERT_TRUE(bus_->started()) << bus_->why();
  }
  void TearDown() override {
    // The file manager is dropped while its bus is still there. The base class then kills any
    // lingering opener.
    file_manager_.reset();
    bus_.reset();
    XdgOpenTest::TearDown();
  }

  void stop_file_manager() {
    file_manager_.reset();
    // The bus lets go of the name a moment after its owner is gone.
    ASSERT_TRUE(wait_until([&] { return !bus_->name_has_owner(FILE_MANAGER); }, WAIT_S));
    // Removed once the owner has left the bus, so received() starts empty for the next case, even
    // one that starts no file manager.
    fs::remove(received_path_);
  }
  void start_file_manager(const std::string& mode) {
    // Makes a restart in another mode possible: the old owner must give up the name before the new
    // one can be seen to hold it.
    stop_file_manager();
    file_manager_ = bus_->start_service(
        {"/usr/bin/python3", std::string(PELLORAN_TEST_SCRIPTS_DIR) + "/fake_file_manager.py",
         "--out", received_path_.string(), "--mode", mode},
        FILE_MANAGER, "file-manager.log");
    ASSERT_TRUE(file_manager_) << bus_->why();
  }
  // The calls the file manager has recorded, in order.
  std::vector<json> received() const {
    std::vector<json> calls;
    const std::string text = slurp(received_path_);
    // A line counts once its newline is written, so a half-written last line is left out. A whole
    // line that does not parse as JSON is skipped too.
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
      if (auto parsed = support::parse_json(std::string_view(text).substr(start, end - start))) {
        calls.push_back(*parsed);
      }
    }
    return calls;
  }

  // The base class is built first, so env is ready when this initialiser uses it.
  fs::path received_path_ = env.root() / "file-manager-calls.jsonl";
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<testing::Child> file_manager_;
};

TEST_F(FileManagerTest, RevealSendsTheFilesEncodedUri) {
  start_file_manager("ok");
  struct Case {
    std::string path;
    std::string uri;
  };
  // The build folder: nothing in it that needs encoding.
  const std::string cwd = fs::current_path().string();
  // Each byte outside letters, digits, "-._~" and "/" becomes % and two hex digits: '#' is 0x23
  // and gives %23, and é is the two bytes C3 A9 and gives %C3%A9. This goes byte by byte, so \xFF,
  // which is not valid UTF-8, still encodes. A relative path is first joined to the current
  // folder.
  const Case cases[] = {
      {"/home/u/Weekly sync.m4a", "file:///home/u/Weekly%20sync.m4a"},
      {"/tmp/x/#1 at 100% caf\xC3\xA9.m4a", "file:///tmp/x/%231%20at%20100%25%20caf%C3%A9.m4a"},
      {"/a/b?c&d=e;f+g,h:i@j$k!l'm(n)o*p[q]",
       "file:///a/b%3Fc%26d%3De%3Bf%2Bg%2Ch%3Ai%40j%24k%21l%27m%28n%29o%2Ap%5Bq%5D"},
      {"/keep/AZaz09-._~/x", "file:///keep/AZaz09-._~/x"},
      {"/bytes/\xFF\x01\n\x7F", "file:///bytes/%FF%01%0A%7F"},
      {"relative dir/a.m4a", "file://" + cwd + "/relative%20dir/a.m4a"},
  };
  RecordingRunner runner;
  XdgDesktop desktop(program_.string(), runner);
  for (const Case& c : cases) desktop.reveal(c.path);
  // Read once without waiting, so each reveal must have returned only after its call was recorded.
  const auto calls = received();
  // Must stop the test on a mismatch, as the loop below indexes calls by case.
  ASSERT_EQ(calls.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].path);
    EXPECT_EQ(calls[i]["method"], "ShowItems");
    EXPECT_EQ(calls[i]["uris"], json::array({cases[i].uri}));
    EXPECT_EQ(calls[i]["startup_id"], "");
  }
  EXPECT_TRUE(runner.spawns.empty()) << "fell back although the file manager answered";
}

TEST_F(FileManagerTest, WithoutAFileManagerRevealOpensTheFolderInTime) {
  struct Case {
    const char* name;
    const char* file_manager;                // nullptr: none on the bus
    std::optional<std::string> bus_address;  // nullopt: the private bus
    bool asked;                              // the file manager saw the call
  };
  const std::string nowhere = "unix:path=" + (env.root() / "no-bus-here").string();
  // The two cases that change the bus address come last: the loop never sets it back, and the
  // earlier ones need the private bus.
  const Case cases[] = {
      {"nobody owns the name", nullptr, std::nullopt, false},
      {"the call fails", "fail", std::nullopt, true},
      {"the file manager never answers", "stall", std::nullopt, true},
      {"no bus at that address", nullptr, nowhere, false},
      {"no session bus at all", nullptr, "", false},
  };
  const std::string folder = "/home/u/Pelloran recordings #2";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stop_file_manager();
    if (c.file_manager) start_file_manager(c.file_manager);
    // An optional holding "" is not the same as nullopt: "" removes the variables, while nullopt
    // leaves the private bus in place.
    if (c.bus_address && c.bus_address->empty()) {
      env.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
      // D-Bus clients may fall back to the "bus" socket in this folder when no address is set, so
      // both variables have to go.
      env.set("XDG_RUNTIME_DIR", std::nullopt);
    } else if (c.bus_address) {
      env.set("DBUS_SESSION_BUS_ADDRESS", *c.bus_address);
    }
    RecordingRunner runner;
    XdgDesktop desktop(program_.string(), runner, 0.5);
    const double took = timed([&] { desktop.reveal(folder + "/caf\xC3\xA9 sync.m4a"); });
    // A file manager that never answers would hold the call for D-Bus's own 25 s.
    EXPECT_LT(took, 15.0) << "the 0.5 s time-out did not end the wait";
    // In the "fail" and "stall" cases the call is recorded although no success comes back. This
    // shows that the file manager was tried before the fallback.
    EXPECT_EQ(received().empty(), !c.asked);
    ASSERT_EQ(runner.spawns.size(), 1u);
    EXPECT_EQ(runner.spawns[0].argv, (Args{program_.string(), folder}));
    // Besides checking the real start, this clears the record so that the next case finds only its
    // own.
    const auto call = take_call();
    ASSERT_TRUE(call);
    EXPECT_EQ(call->argv, Args{folder});
  }
}

// Stands in for /usr/bin/open: each run leaves call-N.argv (NUL-separated), chatters on both
// outputs, and then, by the file "mode" beside it, exits 1 ("fail") or hangs in a child it
// waits for ("hang"), leaving that child's pid in sleep.pid.
constexpr const char* FAKE_OPEN = R"SH(#!/bin/sh
here=$(dirname "$0")
n=$(( $(cat "$here/count" 2>/dev/null || echo 0) + 1 ))
echo "$n" > "$here/count"
printf '%s\0' "$@" > "$here/call-$n.argv"
echo "open: chatter"
echo "The file /x does not exist." >&2
case $(cat "$here/mode" 2>/dev/null) in
  fail) exit 1 ;;
  hang) sleep 30 & echo $! > "$here/sleep.pid"; wait ;;
esac
)SH";

// Installs the fake open tool and reads back its numbered records. The script counts its runs in a
// plain file without a lock, so runs must follow one another.
class OpenToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tool_ = env.write_file(env.root() / "bin" / "open", FAKE_OPEN);
    fs::permissions(tool_, fs::perms::owner_all);
  }
  // The script reads the mode anew on each run, so a mode holds until it is replaced. With no mode
  // file it exits 0 at once.
  void set_mode(const std::string& mode) { env.write_file(tool_.parent_path() / "mode", mode); }
  std::vector<Args> calls() const {
    std::vector<Args> out;
    const fs::path dir = tool_.parent_path();
    for (int n = 1;; ++n) {
      const fs::path file = dir / ("call-" + std::to_string(n) + ".argv");
      // Numbering starts at 1 without gaps, so the first missing file ends the list. If the tool
      // never ran, the result is empty.
      if (!fs::exists(file)) return out;
      out.push_back(split_nul(slurp(file)));
    }
  }

  TestEnv env;
  fs::path tool_;
};

TEST_F(OpenToolTest, RunsOpenOrOpenDashRWithOneAbsoluteArgument) {
  struct Case {
    bool reveal;
    std::string target;
    Args argv;
  };
  const std::string cwd = fs::current_path().string();
  // Relative targets come out joined to the current folder, so "$(touch pwned)" arrives as one
  // literal path. "/Users/u/-not-an-option" is accepted because its leading slash keeps it from
  // looking like an option.
  const Case cases[] = {
      {false, "/Users/u/Meeting notes 'Q3' $(id).m4a", {"/Users/u/Meeting notes 'Q3' $(id).m4a"}},
      {false, "https://www.assemblyai.com/app?a=1&b=2", {"https://www.assemblyai.com/app?a=1&b=2"}},
      {false, "/Users/u/-not-an-option", {"/Users/u/-not-an-option"}},
      {false, "rel/x.m4a", {cwd + "/rel/x.m4a"}},
      {false, "$(touch pwned)", {cwd + "/$(touch pwned)"}},
      {true,
       "/Users/u/Movies/Pelloran/caf\xC3\xA9 sync.m4a",
       {"-R", "/Users/u/Movies/Pelloran/caf\xC3\xA9 sync.m4a"}},
      {true, "rel dir/y.txt", {"-R", cwd + "/rel dir/y.txt"}},
  };
  OpenDesktop desktop(tool_.string());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    c.reveal ? desktop.reveal(c.target) : desktop.open(c.target);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
  // No wait is needed as with xdg-open, because open and reveal are expected to return after the
  // tool has ended.
  const auto recorded = calls();
  ASSERT_EQ(recorded.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].target);
    EXPECT_EQ(recorded[i], cases[i].argv);
  }
}

TEST_F(OpenToolTest, OptionLikeTargetsAreRefusedAndAFailingToolIsQuiet) {
  set_mode("fail");
  OpenDesktop desktop(tool_.string());
  ::testing::internal::CaptureStderr();
  desktop.open("-R");
  desktop.reveal("--help");
  desktop.open("");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "pelloran: refused to open \"-R\"\n"
            "pelloran: refused to reveal \"--help\"\n"
            "pelloran: refused to open \"\"\n");
  // The refusals happened before the tool was started, not because it failed: even a failing run
  // would have left a record.
  EXPECT_TRUE(calls().empty());

  // Exit 1 with text on both outputs: the tool has told the user; nothing reaches ours.
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  desktop.open("/Users/u/gone.m4a");
  desktop.reveal("/Users/u/gone.m4a");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // Proves that the tool did run both times, so the silence above is not that of a call never
  // made.
  EXPECT_EQ(calls(), (std::vector<Args>{{"/Users/u/gone.m4a"}, {"-R", "/Users/u/gone.m4a"}}));
}

TEST_F(OpenToolTest, AHungToolIsKilledWithWhatItStartedAfterTheTimeOut) {
  set_mode("hang");
  OpenDesktop desktop(tool_.string(), support::system_runner(), 0.5);
  ::testing::internal::CaptureStderr();
  const double took = timed([&] { desktop.open("/Users/u/a.m4a"); });
  const std::string logged = ::testing::internal::GetCapturedStderr();
  // The lower bound shows that the call really waited out its 0.5 s and did not return early
  // because the tool failed to start.
  EXPECT_GE(took, 0.5);
  EXPECT_LT(took, 15.0) << "the tool hangs for 30 s: the time-out did not end the wait";
  EXPECT_EQ(logged, "pelloran: open of /Users/u/a.m4a timed out\n");
  const std::string pid_text = slurp(tool_.parent_path() / "sleep.pid");
  // Stops here if the script never got as far as starting its child, since stoi would throw on
  // empty text.
  ASSERT_FALSE(pid_text.empty());
  const pid_t child = std::stoi(pid_text);
  // The sleep is a background child of the script, so killing the shell alone would leave it
  // running for up to 30 s. Its end is polled for because the kill need not show in /proc at once.
  EXPECT_TRUE(wait_until([&] { return !running(child, "sleep"); }, WAIT_S))
      << "the tool's child survived the time-out";

  // A tool that cannot be started is logged and not thrown. Only the start of the message is
  // compared, as the reason follows it.
  OpenDesktop missing((env.root() / "no-such-open").string());
  ::testing::internal::CaptureStderr();
  missing.reveal("/Users/u/a.m4a");
  EXPECT_EQ(
      ::testing::internal::GetCapturedStderr().rfind("pelloran: cannot reveal /Users/u/a.m4a: ", 0),
      0u);
}

}  // namespace
}  // namespace pelloran
