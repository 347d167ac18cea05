// The naming settings items on the in-memory shell: the Microsoft 365 opt-in and its consent
// alert, "Check Naming Setup…" with its worker and watchdog, and the naming warning with its
// click. The calendar's status, the `claude` finder and the process runner are the test's; no
// test starts a real child process.

#include "tray/naming_settings_items.h"

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/config.h"
#include "core/paths.h"
#include "fake_desktop.h"
#include "scenario_deps.h"
#include "shell/headless_shell.h"
#include "support/process.h"
#include "test_env.h"
#include "tray/pelloran_tray.h"

namespace pelloran::tray {
namespace {

namespace fs = std::filesystem;
using pelloran::testing::TestEnv;
using shell::HeadlessShell;

// The Linux lines of the naming health, as the user reads them.
constexpr const char* LINE_NONE = "\u26a0 Add a calendar to name recordings after meetings\u2026";
// Expected when Microsoft 365 naming works but the calendar status is "denied". With status
// "unavailable" the tray shows LINE_M365 instead, and that line is not clickable while this one
// is.
constexpr const char* LINE_M365_ONLY =
    "No calendar found \u2014 recording names come from Microsoft 365 instead";
constexpr const char* LINE_M365 = "Recording names come from your Microsoft 365 calendar";
constexpr const char* LINE_CALENDAR = "Recordings are named after your calendar meetings";
constexpr const char* CHECK_LINE = "Check Naming Setup\u2026";
constexpr const char* CHECKING_LINE = "Checking naming setup\u2026";
// Output of "claude mcp list" with the connector signed in. It differs from MCP_FAILED in the mark
// and words after the address. Both are returned with exit code 0, so the check has to judge by
// the text and not by the exit code.
constexpr const char* MCP_CONNECTED =
    "Checking MCP server health...\n\n"
    "claude.ai Microsoft 365: https://microsoft365.mcp.claude.com/mcp - \u2714 Connected\n";
constexpr const char* MCP_FAILED =
    "Checking MCP server health...\n\n"
    "claude.ai Microsoft 365: https://microsoft365.mcp.claude.com/mcp - \u2717 Failed to "
    "connect\n";

// One notification as the tray handed it to the notify callback. The defaulted comparison covers
// title, text and kind, so whole lists of banners can be compared in one assertion.
struct Banner {
  std::string title, text, kind;
  bool operator==(const Banner&) const = default;
};

// Lets GoogleTest print a readable banner when a comparison fails. It has to stay in the namespace
// of Banner to be found by argument-dependent lookup.
std::ostream& operator<<(std::ostream& os, const Banner& b) {
  return os << "{" << b.title << " | " << b.text << " | " << b.kind << "}";
}

// Answers every run with `answer`; records runs and detached starts.
struct FakeRunner : support::ProcessRunner {
  // Held while a call is recorded or counted, so a run from another thread would not corrupt the
  // lists.
  std::mutex mu;
  support::ProcessResult answer;
  std::vector<support::ProcessSpec> runs;
  std::vector<support::ProcessSpec> spawned;
  bool refuse_spawn = false;
  support::ProcessResult run(const support::ProcessSpec& spec) override {
    std::lock_guard lock(mu);
    runs.push_back(spec);
    return answer;
  }
  pid_t spawn_detached(const support::ProcessSpec& spec) override {
    // Throws before anything is recorded, so a refused start leaves `spawned` as it was.
    if (refuse_spawn) throw support::SpawnError("no such program");
    std::lock_guard lock(mu);
    spawned.push_back(spec);
    return 4242;
  }
  std::size_t run_count() {
    std::lock_guard lock(mu);
    return runs.size();
  }
};

using pelloran::testing::FakeDesktop;

// Runs a whole tray on the in-memory shell with fake clocks, workers, calendar status and process
// runner. A test sets the members, calls start(), moves time with poll(), and clicks with
// trigger(). The lambdas from deps() keep a pointer to the fixture and read its members when
// called, so changing `claude` or `statuses` after start() still takes effect.
class NamingItemsScenario : public ::testing::Test {
 protected:
  NamingItemsScenario() {
    // The calendar apps are looked for on PATH; by default there are none.
    env.set("PATH", (env.root() / "no-apps").string());
  }

  // Builds a fresh set of dependencies for one tray. The clocks are passed as functions because
  // the tray must see `wall` and `mono` as they move, not their values at start.
  TrayDeps deps() {
    TrayDeps d = pelloran::testing::scenario_deps([this] { return wall; }, [this] { return mono; });
    // Stands in for a worker thread. Normally the work runs at once, before this call returns.
    // With `hold_workers` set it is queued, which lets a test look at the state between the start
    // of a worker and its end.
    d.start_worker = [this](std::function<void()> work) {
      if (hold_workers) {
        held.push_back(std::move(work));
      } else {
        work();
      }
    };
    d.notify = [this](const std::string& t, const std::string& m, const std::string& k) {
      banners.push_back({t, m, k});
    };
    d.desktop = desktop;
    d.runner = &runner;
    d.root = env.root() / "root";
    d.session_options = [] {
      recorder::SessionOptions o;
      // No capture helper is ever found here, so these scenarios do not depend on one being
      // installed.
      o.locate_helper = [] { return std::optional<fs::path>(); };
      return o;
    };
    d.naming.runner = &runner;
    d.naming.find_claude = [this] { return claude; };
    // Hands out the scripted answers in order and keeps the last. With {"not_determined",
    // "not_determined", "unavailable"}, reads one and two give "not_determined" and read three and
    // later give "unavailable". An empty list also answers "unavailable".
    d.naming.calendar.status = [this] {
      ++status_reads;
      if (!statuses.empty()) {
        std::string s = statuses.front();
        if (statuses.size() > 1) statuses.erase(statuses.begin());
        return s;
      }
      return std::string("unavailable");
    };
    return d;
  }

  // Starts a tray, or replaces the running one. The old tray goes first because it holds a
  // reference to the old shell. The new shell starts with no recorded alerts, which is why table
  // tests can expect exactly one alert per case. The clocks, banners, runner records and settings
  // file carry over, so a test that loops must reset what it compares.
  void start() {
    tray.reset();
    shell = std::make_unique<HeadlessShell>();
    tray = std::make_unique<PelloranTray>(*shell, deps());
    shell->drain();
    run_held();  // the launch's environment probe
  }
  // Lets n poll intervals pass. Both clocks move before the shell's timers fire, so a timer
  // callback already sees the new time. The drain then runs whatever the callbacks posted to the
  // main thread.
  void poll(int n = 1) {
    for (int i = 0; i < n; ++i) {
      wall += POLL_INTERVAL_S;
      mono += POLL_INTERVAL_S;
      shell->advance(POLL_INTERVAL_S);
      shell->drain();
    }
  }
  // Runs the held workers, then what they handed to the main thread.
  void run_held() {
    // The list is moved out before anything runs, because a worker may start another one. That one
    // lands in `held` for a later call and does not disturb this loop. The clear() puts the
    // moved-from vector into a known empty state.
    auto batch = std::move(held);
    held.clear();
    for (auto& w : batch) w();
    // The shell may be gone when a test lets a worker outlive the tray.
    if (shell) shell->drain();
  }

  // The worker started last (the polls' environment probes may be held too).
  std::function<void()> take_last() {
    // `held` must not be empty here, since back() on an empty vector is undefined. Callers assert
    // its size first.
    auto work = std::move(held.back());
    held.pop_back();
    return work;
  }

  // Items are found by position, counted from zero, so a row added above one of them means
  // changing these indexes. The warning is the fourth row of the menu.
  MenuItem& warn() const { return *shell->root->children()[3]; }
  MenuItemPtr settings() const { return shell->root->children()[14]; }
  MenuItem& m365() const { return *settings()->children()[5]; }
  MenuItem& check() const { return *settings()->children()[6]; }
  // What the warning shows: its line, or nullopt while hidden.
  std::optional<std::string> warning() const {
    // A hidden item may still carry a title, so visibility is checked first.
    if (warn().hidden()) return std::nullopt;
    return warn().title();
  }
  // Reads the settings file afresh and keeps three states apart: nullopt when the key was never
  // written, otherwise the saved true or false. This is how a test tells a cancelled alert from a
  // saved "off".
  std::optional<bool> saved_opt_in() const {
    const auto settings = config::load();
    if (!settings.contains(config::CLAUDE_NAMING_KEY)) return std::nullopt;
    return settings[config::CLAUDE_NAMING_KEY].get<bool>();
  }
  // Writes the setting directly, without the consent alert, so a test can begin with the opt-in
  // already decided.
  void opt_in(bool on) const { config::save(config::CLAUDE_NAMING_KEY, on); }

  TestEnv env;
  std::unique_ptr<HeadlessShell> shell;
  // Fixed starting points, moved by poll() alone, so results do not depend on the machine's clock.
  double wall = 1'800'000'000;
  double mono = 5000;
  FakeRunner runner;
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  std::optional<std::string> claude = std::string("/opt/claude/bin/claude");
  // The calendar's answers in order; the last one repeats.
  std::vector<std::string> statuses{"unavailable"};
  int status_reads = 0;
  bool hold_workers = false;
  std::vector<std::function<void()>> held;
  std::vector<Banner> banners;
  // Declared last so that it is destroyed first: the tray refers to the shell, the runner and the
  // callbacks into this fixture, and these must still exist while it shuts down.
  std::unique_ptr<PelloranTray> tray;
};

// Walks the toggle through cancel, on and off. Entries in `alert_answers` are button indexes, so
// with the buttons {"Turn On", "Cancel"} a 1 cancels and a 0 consents.
TEST_F(NamingItemsScenario, TheConsentAlertAloneTurnsTheOptInOnAndTurningOffAsksNothing) {
  start();
  ASSERT_EQ(m365().title(), "Name Recordings from Microsoft 365: Off");
  ASSERT_FALSE(m365().checked());

  // Cancel: nothing changes, not even the settings file.
  shell->alert_answers = {1};
  m365().trigger();
  ASSERT_EQ(shell->alerts.size(), 1u);
  const AlertSpec& consent = shell->alerts[0];
  EXPECT_EQ(consent.title, "Send meeting lookups to Anthropic and Microsoft?");
  EXPECT_EQ(consent.message,
            "Pelloran can name each recording after the Outlook meeting you are in, by asking "
            "the Claude Code CLI already installed on this computer to look it up through your "
            "Microsoft 365 connector.\n\n"
            "If you turn this on, then once per recording Pelloran sends the current time and "
            "your configured project tags to Anthropic, and your Outlook calendar is read "
            "through Microsoft. The meeting's title comes back and becomes the filename.\n\n"
            "Leave it off and recordings are named from your own calendar app, or from the time "
            "\u2014 both entirely on this computer. You can change this at any time in "
            "Settings.");
  EXPECT_EQ(consent.buttons, (std::vector<std::string>{"Turn On", "Cancel"}));
  EXPECT_EQ(shell->activations, 1) << "the alert comes to the front";
  EXPECT_FALSE(m365().checked());
  EXPECT_EQ(m365().title(), "Name Recordings from Microsoft 365: Off");
  // Checks for nullopt rather than false: cancelling must not write the key at all.
  EXPECT_EQ(saved_opt_in(), std::nullopt);
  EXPECT_TRUE(banners.empty());

  // Turn On.
  shell->alert_answers = {0};
  m365().trigger();
  EXPECT_EQ(shell->alerts.size(), 2u);
  EXPECT_TRUE(m365().checked());
  EXPECT_EQ(m365().title(), "Name Recordings from Microsoft 365: On");
  EXPECT_EQ(saved_opt_in(), true);
  EXPECT_EQ(
      banners,
      (std::vector<Banner>{{"Pelloran",
                            "Recordings will be named from your Microsoft 365 calendar. Settings "
                            "\u25b8 Check Naming Setup\u2026 confirms the connector is signed in.",
                            ""}}));

  // Off again: no alert.
  m365().trigger();
  // Still the two alerts from before. Consent is asked for on the way in and not on the way out.
  EXPECT_EQ(shell->alerts.size(), 2u);
  EXPECT_FALSE(m365().checked());
  EXPECT_EQ(m365().title(), "Name Recordings from Microsoft 365: Off");
  EXPECT_EQ(saved_opt_in(), false);
  EXPECT_EQ(banners.back(),
            (Banner{"Pelloran",
                    "Microsoft 365 naming is off. Nothing about your meetings leaves this "
                    "computer \u2014 recordings are named from your calendar, or from the time.",
                    ""}));
  EXPECT_EQ(runner.run_count(), 0u) << "the toggle never starts claude";
}

// Maps calendar status, opt-in and presence of claude to the warning line. Two cases are easy to
// miss: an opt-in without claude counts as no source, so LINE_NONE appears, and "not_determined"
// keeps the warning hidden, because a missing calendar is not yet established.
TEST_F(NamingItemsScenario, TheWarningFollowsTheHealthAndOnlyTheCalendarLinesAreClickable) {
  struct Case {
    const char* name;
    const char* calendar;
    bool opted_in;
    bool has_claude;
    std::optional<std::string> line;  // nullopt: hidden
    bool clickable;
  };
  const std::vector<Case> cases = {
      {"no calendar, opt-in off", "unavailable", false, true, LINE_NONE, true},
      {"calendar denied, opt-in off", "denied", false, true, LINE_NONE, true},
      {"opt-in on without claude", "restricted", true, false, LINE_NONE, true},
      {"a calendar", "authorized", false, true, std::nullopt, false},
      {"a calendar not asked yet", "not_determined", false, false, std::nullopt, false},
      {"a calendar and Microsoft 365", "authorized", true, true, std::nullopt, false},
      {"Microsoft 365 without a calendar system", "unavailable", true, true, LINE_M365, false},
      {"Microsoft 365, calendar denied", "denied", true, true, LINE_M365_ONLY, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    statuses = {c.calendar};
    // The settings file survives from case to case, so the opt-in is written each time, also when
    // it is false.
    opt_in(c.opted_in);
    claude = c.has_claude ? std::optional<std::string>("/opt/claude/bin/claude") : std::nullopt;
    start();
    poll();
    EXPECT_EQ(warning(), c.line);
    EXPECT_EQ(warn().has_action(), c.clickable);
    // Unchanged health: later renders leave the item alone.
    shell->writes.clear();
    poll(3);
    tray->render_now();
    // The shell logs title and state writes by item. No write may name the warning while its
    // health is unchanged, even after a forced render.
    for (const auto& w : shell->writes) EXPECT_NE(w.item_title, warn().title());
  }
  EXPECT_EQ(runner.run_count(), 0u) << "the health never starts claude";
}

// No poll() happens after the clicks: draining the shell is enough, so the toggle itself must
// cause the health to be read again. The line is LINE_M365 and not LINE_M365_ONLY because the
// status is "unavailable", not "denied".
TEST_F(NamingItemsScenario, TheTogglesNewHealthShowsAtTheNextRender) {
  statuses = {"unavailable"};
  start();
  poll();
  ASSERT_EQ(warning(), LINE_NONE);
  shell->alert_answers = {0};
  m365().trigger();
  shell->drain();
  EXPECT_EQ(warning(), LINE_M365);
  EXPECT_FALSE(warn().has_action());
  m365().trigger();
  shell->drain();
  EXPECT_EQ(warning(), LINE_NONE);
  EXPECT_TRUE(warn().has_action());
}

// The first poll still sees "not_determined". By the second the script has reached "unavailable"
// and the warning appears.
TEST_F(NamingItemsScenario, AHealthReadBeforeTheCalendarAnsweredIsReadAgainAtThePolls) {
  // The desktop calendars answer the status query from a worker: "not_determined" until then.
  statuses = {"not_determined", "not_determined", "unavailable"};
  start();
  poll();
  EXPECT_EQ(warning(), std::nullopt) << "not known yet: no warning";
  poll();
  EXPECT_EQ(warning(), LINE_NONE);
  // The last scripted answer repeats, so the warning text would look the same if the tray kept
  // asking. Counting the reads is what shows that it stopped.
  const int reads = status_reads;
  poll(5);
  EXPECT_EQ(status_reads, reads) << "a known answer is not asked for again";
  EXPECT_EQ(warning(), LINE_NONE);
}

// A click on the calendar warning says what the ways to a calendar are, then opens what the
// user picks: the first calendar app found, or the settings file (its folder while there is none).
TEST_F(NamingItemsScenario, AClickOnTheCalendarWarningExplainsAndOpensWhatIsPicked) {
  struct Case {
    const char* name;
    std::vector<std::string> installed;
    std::vector<std::string> argv;  // relative to the apps folder; empty: the folder is opened
  };
  const std::vector<Case> cases = {
      {"GNOME Calendar first", {"gnome-calendar", "evolution", "korganizer"}, {"gnome-calendar"}},
      {"then Evolution's calendar", {"evolution", "korganizer"}, {"evolution", "-c", "calendar"}},
      {"then KOrganizer", {"korganizer"}, {"korganizer"}},
      {"none: the settings folder", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder is numbered by the case's place in the table, found from its address, so `c` must
    // stay a reference. The first case gets "apps-0", which is used again after the loop.
    const fs::path apps = env.root() / ("apps-" + std::to_string(&c - cases.data()));
    fs::create_directories(apps);
    for (const auto& name : c.installed) {
      // An executable script is enough to count as a program on PATH. It is never run, because the
      // fake runner only records the start.
      fs::permissions(env.write_file(apps / name, "#!/bin/sh\n"), fs::perms::owner_all);
    }
    env.set("PATH", apps.string());
    runner.spawned.clear();
    desktop->clear();
    start();
    poll();
    ASSERT_TRUE(warn().has_action());
    // What the first button does depends on the case: it opens the calendar app when one was
    // found, and the settings file when none was.
    shell->alert_answers = {0};  // the first button
    warn().trigger();
    ASSERT_EQ(shell->alerts.size(), 1u);
    EXPECT_EQ(shell->alerts[0].title, CALENDAR_HELP_TITLE);
    EXPECT_NE(shell->alerts[0].message.find("\"calendar_files\""), std::string::npos);
    if (c.argv.empty()) {
      // No calendar app to offer: the settings file comes first.
      EXPECT_EQ(shell->alerts[0].buttons,
                (std::vector<std::string>{OPEN_SETTINGS_FILE_BUTTON, "Close"}));
      EXPECT_TRUE(runner.spawned.empty());
      // The file may not exist yet in a fresh home, and then its folder is what opens.
      const fs::path shown =
          fs::exists(config_path()) ? config_path() : config_path().parent_path();
      EXPECT_EQ(desktop->opened(), std::vector<std::string>{shown.string()});
      continue;
    }
    EXPECT_EQ(shell->alerts[0].buttons,
              (std::vector<std::string>{OPEN_CALENDAR_BUTTON, OPEN_SETTINGS_FILE_BUTTON, "Close"}));
    ASSERT_EQ(runner.spawned.size(), 1u);
    std::vector<std::string> want = c.argv;
    // Only the program becomes a full path and the arguments stay. For the second case this gives
    // the path of "evolution" in "apps-1", then "-c" and "calendar".
    want.front() = (apps / want.front()).string();
    EXPECT_EQ(runner.spawned[0].argv, want);
    EXPECT_TRUE(runner.spawned[0].new_session) << "the app outlives the tray";
    EXPECT_FALSE(runner.spawned[0].capture_output);
    EXPECT_TRUE(desktop->opened().empty());
  }

  // The settings file itself once it exists; Close opens nothing.
  env.set("PATH", (env.root() / "apps-0").string());
  // Saving any key creates the settings file. The tray is still the one from the last case, which
  // found no app. PATH has changed since, so the apps must be looked up at the click for the
  // answers below to fit three buttons: 1 is the settings file and 2 is Close.
  config::save(config::FIRST_RUN_DONE_KEY, true);
  runner.spawned.clear();
  desktop->clear();
  shell->alert_answers = {1, 2};
  warn().trigger();
  warn().trigger();
  EXPECT_EQ(desktop->opened(), std::vector<std::string>{config_path().string()});
  EXPECT_TRUE(runner.spawned.empty());

  // An app that cannot be started leaves the folder as the way in.
  runner.refuse_spawn = true;
  desktop->clear();
  // Picks the calendar app, whose start now throws. The folder is expected although the settings
  // file exists by this point.
  shell->alert_answers = {0};
  warn().trigger();
  EXPECT_EQ(desktop->opened(), std::vector<std::string>{config_path().parent_path().string()});
}

// Runs the check from click to banner for each mix of opt-in, claude and calendar. The mcp answer
// is set even where claude must not be asked, so a wrongly started probe would show up in the
// runner's records.
TEST_F(NamingItemsScenario, CheckNamingSetupProbesOnlyWhenOptedInAndReportsWhatItFound) {
  struct Case {
    const char* name;
    bool opted_in;
    bool has_claude;
    const char* calendar;
    support::ProcessResult mcp;
    Banner banner;
    std::optional<std::string> warning_after;
  };
  // A finished run with exit code 0, whatever the text says about the connector.
  auto answered = [](const char* out) {
    support::ProcessResult r;
    r.exit_code = 0;
    r.out = out;
    return r;
  };
  // No output and no verdict: the check must treat it like a connector that is not signed in.
  support::ProcessResult timed_out;
  timed_out.timed_out = true;
  const std::vector<Case> cases = {
      {"opt-in off",
       false,
       true,
       "unavailable",
       answered(MCP_CONNECTED),
       {"Naming setup",
        std::string("Microsoft 365 naming is off, so nothing was contacted. ") + LINE_NONE, ""},
       LINE_NONE},
      {"opt-in off, a calendar",
       false,
       true,
       "authorized",
       answered(MCP_CONNECTED),
       {"Naming setup",
        std::string("Microsoft 365 naming is off, so nothing was contacted. ") + LINE_CALENDAR, ""},
       std::nullopt},
      {"no claude",
       true,
       false,
       "authorized",
       answered(MCP_CONNECTED),
       {"Naming setup \u2014 Claude Code isn't installed",
        "Microsoft 365 naming is on, but the claude command isn't on this computer, so nothing "
        "was contacted. Recordings will be named from your calendar, or from the time.",
        ""},
       std::nullopt},
      {"connected, no calendar system",
       true,
       true,
       "unavailable",
       answered(MCP_CONNECTED),
       {"Naming setup \u2014 Microsoft 365 connected", LINE_M365, ""},
       LINE_M365},
      {"connected, a calendar",
       true,
       true,
       "authorized",
       answered(MCP_CONNECTED),
       {"Naming setup \u2014 Microsoft 365 connected",
        "Recordings will be named after your meetings.", ""},
       std::nullopt},
      {"signed out, a calendar",
       true,
       true,
       "authorized",
       answered(MCP_FAILED),
       {"Naming setup \u2014 Microsoft 365 not signed in",
        "Your Claude Code Microsoft 365 connector isn't authenticated, so recordings will be "
        "named from your calendar or the time. Run \u201cclaude mcp list\u201d in a terminal to "
        "reconnect it.",
        ""},
       std::nullopt},
      // The opt-in with claude present counted as connected until the probe said otherwise.
      {"signed out, no calendar",
       true,
       true,
       "unavailable",
       answered(MCP_FAILED),
       {"Naming setup \u2014 Microsoft 365 not signed in", LINE_NONE, ""},
       LINE_NONE},
      {"probe timed out",
       true,
       true,
       "denied",
       timed_out,
       {"Naming setup \u2014 Microsoft 365 not signed in", LINE_NONE, ""},
       LINE_NONE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    opt_in(c.opted_in);
    claude = c.has_claude ? std::optional<std::string>("/opt/claude/bin/claude") : std::nullopt;
    statuses = {c.calendar};
    runner.answer = c.mcp;
    runner.runs.clear();
    banners.clear();
    // Set before start(), which then runs the launch's own worker, so the check started below can
    // be caught before it does anything.
    hold_workers = true;
    start();
    poll();

    check().trigger();
    EXPECT_EQ(check().title(), CHECKING_LINE);
    EXPECT_FALSE(check().has_action()) << "disabled while the check runs";
    // The item has no action now, so a click could not get this far. Calling the method directly
    // tests its own guard against a second check.
    tray->naming_items().check_naming_setup();  // a second click, as the action would take it
    ASSERT_EQ(held.size(), 1u) << "one check at a time";
    EXPECT_EQ(runner.run_count(), 0u) << "nothing runs on the main thread";

    run_held();
    // Compares the whole list, so a second banner from the same check would fail too.
    EXPECT_EQ(banners, std::vector<Banner>{c.banner});
    EXPECT_EQ(check().title(), CHECK_LINE);
    EXPECT_TRUE(check().has_action());
    // The probe's result also feeds the warning. In the "signed out, no calendar" case the opt-in
    // had counted as connected, and the failed probe turns the line into LINE_NONE.
    EXPECT_EQ(warning(), c.warning_after);
    if (c.opted_in && c.has_claude) {
      ASSERT_EQ(runner.runs.size(), 1u);
      EXPECT_EQ(runner.runs[0].argv,
                (std::vector<std::string>{"/opt/claude/bin/claude", "mcp", "list"}));
      // Only the last folder name is compared, since the part before it depends on the test's
      // temporary directory.
      EXPECT_EQ(fs::path(runner.runs[0].cwd).filename(), "claude-work");
    } else {
      EXPECT_TRUE(runner.runs.empty()) << "nothing is contacted without the opt-in and claude";
    }
  }
}

// Simulates a worker that hangs. Thirty polls make 90 s, so one poll is 3 s; the release comes
// after more than 90 s, which is at the 31st poll, 93 s after the click.
TEST_F(NamingItemsScenario, AWedgedCheckIsReleasedSilentlyAfterNinetySecondsAndReportsLater) {
  opt_in(true);
  runner.answer.exit_code = 0;
  runner.answer.out = MCP_CONNECTED;
  hold_workers = true;
  start();
  check().trigger();
  ASSERT_EQ(held.size(), 1u);
  // Taken out of the queue so that run_held() cannot finish it by accident. It stays stuck until
  // the test calls it.
  auto first = take_last();

  poll(30);  // exactly 90 s: not yet
  EXPECT_EQ(check().title(), CHECKING_LINE);
  EXPECT_FALSE(check().has_action());
  poll();
  EXPECT_EQ(check().title(), CHECK_LINE);
  EXPECT_TRUE(check().has_action());
  EXPECT_TRUE(banners.empty()) << "the watchdog posts nothing";

  // A new check runs; the old worker's late answer is posted but leaves the new check alone.
  run_held();
  // The queue was emptied just before, so probes left by the 31 polls are not counted and the
  // single entry is the new check.
  check().trigger();
  ASSERT_EQ(held.size(), 1u);
  auto second = take_last();
  first();
  shell->drain();
  EXPECT_EQ(banners.size(), 1u);
  EXPECT_EQ(banners.back().title, "Naming setup \u2014 Microsoft 365 connected");
  // The late answer belongs to the released check. If it reset the item, the user could start
  // another check while the second one was still running.
  EXPECT_EQ(check().title(), CHECKING_LINE);
  second();
  shell->drain();
  EXPECT_EQ(banners.size(), 2u);
  EXPECT_EQ(check().title(), CHECK_LINE);
  EXPECT_TRUE(check().has_action());
}

// The worker must not touch the tray or the shell after they are gone. With no shell to drain, the
// banner can only arrive if the worker posts it through a callback it holds itself. The opt-in was
// never set, so no probe is involved.
TEST_F(NamingItemsScenario, ACheckThatOutlivesTheTrayStillReports) {
  hold_workers = true;
  start();
  check().trigger();
  ASSERT_EQ(held.size(), 1u);
  // The tray goes before the shell it refers to.
  tray.reset();
  shell.reset();
  run_held();
  EXPECT_EQ(banners.size(), 1u);
}

// The text is the type's name without its namespace, then a colon and the message, cut to 180
// characters in total. The prefix "logic_error: " takes 13, so 167 of the 300 x's remain. A thrown
// int is not a std::exception and has no message, so it gives the fixed text.
TEST(NamingFailureText, NamesTheKindAndCutsTheText) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a standard error", std::make_exception_ptr(std::runtime_error("boom")),
       "runtime_error: boom"},
      {"our own error", std::make_exception_ptr(support::SpawnError("no claude")),
       "SpawnError: no claude"},
      {"a long text", std::make_exception_ptr(std::logic_error(std::string(300, 'x'))),
       "logic_error: " + std::string(180 - 13, 'x')},
      {"not an exception", std::make_exception_ptr(42), "unknown error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_text(c.error), c.want);
  }
}

}  // namespace
}  // namespace pelloran::tray
