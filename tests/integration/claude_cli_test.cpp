// The naming chain and the connector probe running real processes: a fake `claude` script
// for the replies a signed-in CLI gives (names, malformed output, errors, a hang), and the
// real Claude Code CLI from npm, which, not signed in and kept off the network, exits 1 with
// an error envelope so that the chain falls through to the calendar.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/keystore.h"
#include "core/naming/naming_chain.h"
#include "core/paths.h"
#include "support/process.h"
#include "test_env.h"

namespace pelloran::naming {
namespace {

using testing::slurp;
using testing::TestEnv;

const std::vector<std::string> LABELS = {"Zoom", "Microsoft Teams", "Meeting"};

// Takes the date as people write it and shifts it to what std::tm holds: year 2026 becomes 126 and
// month 3 becomes 2. With tm_isdst at -1, mktime works out daylight saving for the zone in force
// and fills in the weekday and the day of the year.
std::tm local_tm(int y, int mon, int d, int h, int min) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = min;
  t.tm_isdst = -1;
  std::mktime(&t);
  return t;
}

// A separator at the very end adds no empty piece, so "a\nb\n" gives a and b, while two separators
// in a row keep an empty piece between them. Empty text gives an empty list.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find(sep, begin);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return out;
}

// The naming log's messages, without their time stamps.
std::vector<std::string> log_messages() {
  return pelloran::testing::log_messages(naming_log_path());
}

// dump() escapes the reply, so a reply that is itself JSON travels as a string inside the outer
// object. is_error is independent of the exit code, which answer() sets.
std::string envelope(const std::string& reply, bool is_error = false) {
  return support::json{{"type", "result"}, {"is_error", is_error}, {"result", reply}}.dump();
}

// The tests and the script talk through files in state_, whose path the script gets in
// FAKE_CLAUDE_STATE: answer() leaves the output and exit code there, and the script leaves a call
// count and per-call records that calls() and call_file() read back. env_ is declared first
// because the rest of the setup builds on its root.
class FakeClaude : public ::testing::Test {
 protected:
  FakeClaude() {
    state_ = env_.root() / "fake-claude";
    fs::create_directories(state_);
    env_.set("FAKE_CLAUDE_STATE", state_.string());
    // A fixed zone keeps the expected clock times independent of the machine; tzset() makes the C
    // library take up the changed variable.
    env_.set("TZ", "UTC0");
    ::tzset();
    // The key in every variable it may live in: none of them may reach the CLI.
    for (const char* name : keystore::KEY_VARIABLE_NAMES) env_.set(name, "aai-secret");
    // The raw string stops inside the claude_cli value, and the last piece closes the quote and
    // the object. The path goes in unescaped, so it must hold no quote or backslash.
    settings(R"({"claude_naming": true, "projects": ["ACME"], "claude_cli": ")" + script() + "\"}");
    deps_.app_labels = LABELS;
    deps_.calendar.title_at = [](double) { return std::optional<std::string>("Design review"); };
  }
  static std::string script() { return std::string(PELLORAN_TEST_SCRIPTS_DIR) + "/fake_claude.sh"; }
  void settings(const std::string& json) { env_.write_file(config_path(), json); }
  void answer(const std::string& out, int exit_code = 0) {
    env_.write_file(state_ / "stdout", out);
    env_.write_file(state_ / "exit", std::to_string(exit_code));
  }
  // The leading 0 lets empty content read as 0, since stoi throws on a text without digits. Other
  // values stay the same: "3" becomes "03", read in base 10 as 3.
  int calls() const { return std::stoi("0" + slurp(state_ / "count")); }
  std::string call_file(int n, const std::string& what) const {
    return slurp(state_ / ("call-" + std::to_string(n) + "." + what));
  }

  TestEnv env_;
  fs::path state_;
  NamingDeps deps_;
  std::tm moment_ = local_tm(2026, 3, 14, 9, 30);
};

TEST_F(FakeClaude, ASignedInReplyNamesTheRecording) {
  // The JSON sits in a fenced block after a line of prose, so the reader has to find it inside the
  // reply rather than parse the reply whole.
  answer(
      envelope("Found it.\n```json\n{\"project\": \"ACME\", \"title\": \"BudgetReview\", "
               "\"meeting_title\": \"Budget review with ACME\", \"meeting_start\": "
               "\"14:00\"}\n```"));
  const auto name = ai_name(moment_, std::string("Zoom"), deps_);
  EXPECT_EQ(name, (RecordingName{"ACME", "BudgetReview", true}));
  // The log line carries the meeting title through redact(), whereas the short title used for the
  // file name appears as it is.
  EXPECT_EQ(log_messages(), (std::vector<std::string>{
                                "NAMING start \u2014 auto (Zoom call) recording at 09:30",
                                "M365 \u2192 ACME / BudgetReview  [Outlook event: " +
                                    redact("Budget review with ACME") + " @ 14:00 local]",
                                "NAMING result: ACME-BudgetReview-20260314-0930.m4a",
                            }));

  // Stops the test here if the count is off, since the checks below read the records of call 1.
  ASSERT_EQ(calls(), 1);
  std::vector<std::string> expected_argv =
      naming_arguments("haiku", "mcp__claude_ai_Microsoft_365__outlook_calendar_search");
  // NUL can separate the arguments because no argument can contain it, while a line break could be
  // part of one.
  EXPECT_EQ(split(call_file(1, "argv"), '\0'), expected_argv);
  EXPECT_EQ(call_file(1, "stdin"), naming_prompt({"ACME"}, moment_, std::string("Zoom")));
  EXPECT_EQ(call_file(1, "cwd"), (config_dir() / "claude-work").string() + "\n");
  const std::vector<std::string> names = split(call_file(1, "env"), '\n');
  for (const char* key : keystore::KEY_VARIABLE_NAMES) {
    EXPECT_EQ(std::count(names.begin(), names.end(), key), 0) << key;
  }
  // The rest of the environment is inherited (the CLI finds its own sign-in through it).
  EXPECT_EQ(std::count(names.begin(), names.end(), "HOME"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "FAKE_CLAUDE_STATE"), 1);
}

TEST_F(FakeClaude, AnUnusableAnswerFallsThroughToTheCalendar) {
  struct Case {
    std::string out;
    int exit_code;
    std::string line;
  };
  // Each row breaks the reply in another way. An error envelope is refused although it carries a
  // title and exit code 0, and a nonzero exit is refused although its envelope holds a title.
  // Empty output counts as no event found, not as unparseable output.
  const std::vector<Case> cases = {
      {"Segmentation fault", 0, "M365: unparseable claude output"},
      {envelope("{\"title\": \"X\"}", true), 0, "M365: claude returned an error envelope"},
      {envelope("I could not reach the calendar."), 0,
       "M365: no qualifying Outlook event (meeting_title=(none))"},
      {"", 0, "M365: no qualifying Outlook event (meeting_title=(none))"},
      {envelope("{\"title\": \"X\"}"), 3, "M365: claude exited 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // log_messages() returns the whole log, so without the removal the second case would also see
    // the four lines of the first.
    fs::remove(naming_log_path());
    answer(c.out, c.exit_code);
    EXPECT_EQ(ai_name(moment_, std::nullopt, deps_), (RecordingName{"", "DesignReview", true}));
    EXPECT_EQ(log_messages(), (std::vector<std::string>{
                                  "NAMING start \u2014 manual recording at 09:30",
                                  c.line,
                                  "Calendar \u2192 (no tag) / DesignReview",
                                  "NAMING result: DesignReview-20260314-0930.m4a",
                              }));
  }
}

TEST_F(FakeClaude, AHangingCliIsStoppedAtTheLimit) {
  env_.write_file(state_ / "hang", "");
  // Cut to one second so that the test does not sit through the normal limit.
  deps_.naming_timeout_s = 1;
  EXPECT_EQ(ai_name(moment_, std::nullopt, deps_), (RecordingName{"", "DesignReview", true}));
  EXPECT_EQ(log_messages().at(1), "M365: claude call failed or timed out");

  // Nothing of it is left running.
  const pid_t pid = std::stoi(call_file(1, "pid"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Signal 0 delivers nothing and only tells whether the pid still exists. A killed process keeps
  // its pid until it is reaped, so the loop allows up to ten seconds for that, looking every 20
  // ms.
  while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(FakeClaude, AMissingProgramIsAFailedCall) {
  // Leaves claude_cli out, so the path comes from find_claude below, which names a file that the
  // test does not create.
  settings(R"({"claude_naming": true})");
  deps_.find_claude = [this] { return (env_.root() / "no-such-claude").string(); };
  EXPECT_EQ(ai_name(moment_, std::nullopt, deps_), (RecordingName{"", "DesignReview", true}));
  EXPECT_EQ(log_messages().at(1), "M365: claude call failed or timed out");
  EXPECT_EQ(calendar_access_ok(deps_), false);
}

TEST_F(FakeClaude, TheProbeReadsTheConnectorsLine) {
  struct Case {
    std::string out;
    int exit_code;
    bool connected;
  };
  // The connector's line decides, not the exit code: a tick with exit 1 counts as connected, while
  // a cross or a missing line with exit 0 does not.
  const std::vector<Case> cases = {
      {"Checking MCP server health\u2026\n\nclaude.ai Microsoft 365: "
       "https://microsoft365.mcp.claude.com/mcp - \u2714 Connected\n",
       0, true},
      {"claude.ai Microsoft 365: https://microsoft365.mcp.claude.com/mcp - \u2718 Failed to "
       "connect\n",
       0, false},
      {"claude.ai Microsoft 365: https://microsoft365.mcp.claude.com/mcp - \u2714 Connected\n", 1,
       true},
      {"No MCP servers configured. Use `claude mcp add` to add a server.\n", 0, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    answer(c.out, c.exit_code);
    EXPECT_EQ(calendar_access_ok(deps_), c.connected);
    ++n;
    EXPECT_EQ(split(call_file(n, "argv"), '\0'), (std::vector<std::string>{"mcp", "list"}));
    EXPECT_EQ(call_file(n, "cwd"), (config_dir() / "claude-work").string() + "\n");
    EXPECT_EQ(call_file(n, "env").find("ASSEMBLY"), std::string::npos);
  }
  // One CLI run per probe, with no second attempt after a failure.
  EXPECT_EQ(n, calls());
}

// ---- the real CLI ----

// The CLI installed by ./dev setup into the checkout (npm, project-local).
std::optional<std::string> real_claude() {
  const fs::path bin = testing::source_dir() / "build/npm/node_modules/.bin/claude";
  std::error_code ec;
  // Follows the link npm puts in .bin; with ec a missing path gives false instead of an exception.
  if (!fs::is_regular_file(bin, ec)) return std::nullopt;
  return bin.string();
}

class RealClaude : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so the bodies may dereference cli_ without
  // checking it.
  void SetUp() override {
    cli_ = real_claude();
    if (!cli_) {
      GTEST_SKIP() << "the Claude Code CLI is not installed under build/npm (run ./dev setup)";
    }
    // Signed out and kept off the network: no credentials of the developer's, every proxy
    // and the API's address at a loopback port nothing listens on.
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(testing::closed_port());
    for (const char* name : {"HTTPS_PROXY", "HTTP_PROXY", "https_proxy", "http_proxy", "ALL_PROXY",
                             "all_proxy", "ANTHROPIC_BASE_URL"}) {
      env_.set(name, nowhere);
    }
    // An inherited proxy exception, credential, configuration directory or switch to another
    // backend could undo the isolation, so these are cleared rather than pointed elsewhere.
    for (const char* name : {"NO_PROXY", "no_proxy", "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN",
                             "CLAUDE_CODE_OAUTH_TOKEN", "CLAUDE_CONFIG_DIR",
                             "CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_USE_VERTEX"}) {
      env_.set(name, std::nullopt);
    }
    env_.set("DISABLE_AUTOUPDATER", "1");
    env_.set("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
    env_.set("TZ", "UTC0");
    ::tzset();
    env_.write_file(config_path(), R"({"claude_naming": true, "claude_cli": ")" + *cli_ + "\"}");
    deps_.calendar.title_at = [](double) { return std::optional<std::string>("Design review"); };
  }
  TestEnv env_;
  std::optional<std::string> cli_;
  NamingDeps deps_;
};

TEST_F(RealClaude, SignedOutItExitsOneAndTheCalendarNames) {
  const std::tm moment = local_tm(2026, 3, 14, 9, 30);
  EXPECT_EQ(ai_name(moment, std::nullopt, deps_), (RecordingName{"", "DesignReview", true}));
  EXPECT_EQ(log_messages(), (std::vector<std::string>{
                                "NAMING start \u2014 manual recording at 09:30",
                                "M365: claude exited 1",
                                "Calendar \u2192 (no tag) / DesignReview",
                                "NAMING result: DesignReview-20260314-0930.m4a",
                            }));
}

TEST_F(RealClaude, ItAcceptsEveryArgumentOfTheNamingCall) {
  // Exit 1 alone could also be a rejected option: the envelope shows the call was understood
  // (an unknown option or value prints a usage error instead).
  support::ProcessSpec spec;
  spec.argv = {*cli_};
  for (std::string& arg : naming_arguments("haiku", M365_CALENDAR_TOOL)) {
    spec.argv.push_back(std::move(arg));
  }
  spec.stdin_text = naming_prompt({}, local_tm(2026, 3, 14, 9, 30), std::nullopt);
  spec.cwd = claude_workdir().string();
  spec.timeout_s = NAMING_TIMEOUT_S;
  const support::ProcessResult result = support::system_runner().run(spec);
  EXPECT_EQ(result.exit_code, 1) << result.err;
  EXPECT_EQ(read_claude_output(result.out).kind, ClaudeReply::Kind::error_envelope)
      << result.out << result.err;
  EXPECT_EQ(result.err.find("error:"), std::string::npos) << result.err;

  // The same check catches a bad value: a permission mode the CLI does not know.
  spec.argv.back() = "neverAsk";
  // Depends on the permission mode being the last of the naming arguments, the one replaced above.
  // If that order changes, this run no longer tests the mode.
  const support::ProcessResult bad = support::system_runner().run(spec);
  EXPECT_NE(read_claude_output(bad.out).kind, ClaudeReply::Kind::error_envelope);
}

TEST_F(RealClaude, WithoutTheConnectorTheProbeSaysNotConnected) {
  EXPECT_EQ(calendar_access_ok(deps_), false);
}

}  // namespace
}  // namespace pelloran::naming
