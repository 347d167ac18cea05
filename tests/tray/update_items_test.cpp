// Settings ▸ Check for Updates… on the in-memory shell: the item while a check runs, the
// banner and updates.log line of every outcome (also against a real HTTPS server), the
// Download / Later dialog, the watchdog that gives the item back from a wedged worker, and a
// build without an update site.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "child.h"
#include "core/config.h"
#include "core/notify.h"
#include "core/paths.h"
#include "core/setup/update_check.h"
#include "fake_desktop.h"
#include "fake_update_site.h"
#include "scenario_deps.h"
#include "shell/headless_shell.h"
#include "test_env.h"
#include "tray/pelloran_tray.h"
#include "tray/update_items.h"

namespace pelloran::tray {
namespace {

namespace fs = std::filesystem;
using pelloran::testing::TestEnv;
using shell::HeadlessShell;
using support::json;

// Upper bound in seconds on waiting for a real worker thread, not a pause: the wait ends as soon
// as its condition holds. It has to stay above the 8 s after which the real check gives up, or the
// slow-server case would fail here first.
constexpr double THREAD_DEADLINE_S = 30;

using pelloran::testing::FakeDesktop;

struct Banner {
  std::string title, text, kind;
};

// Runs a real PelloranTray on the test thread against a HeadlessShell, with clocks, workers,
// banners and browser replaced by members a test can set or read. A test picks its worker mode and
// site, calls start(), clicks the item, and then drains or polls the shell so that a worker's
// result reaches the menu.
class UpdateScenario : public ::testing::Test {
 protected:
  TrayDeps deps() {
    TrayDeps d = pelloran::testing::scenario_deps([this] { return wall; }, [this] { return mono; });
    // Three ways to run a worker: on a real thread, parked in held until the test calls it, or
    // inline before the click returns. The flags are read at each call, and threaded wins when
    // both are set.
    d.start_worker = [this](std::function<void()> work) {
      if (threaded) {
        threads.emplace_back(std::move(work));
      } else if (hold) {
        held.push_back(std::move(work));
      } else {
        work();
      }
    };
    d.notify = [this](const std::string& t, const std::string& m, const std::string& k) {
      banners.push_back({t, m, k});
    };
    d.desktop = desktop;
    d.pelloran_exe = "/opt/pelloran/bin/pelloran";
    d.root = env.root() / "root";
    d.log_path = transcribe_log_path();
    d.update_site = site;
    // Reads check through the fixture at call time, so a test can swap the stub between clicks
    // without rebuilding the tray. The counter goes up first, so a stub that throws is counted
    // too. With no stub set, the real check runs against site.
    d.check_updates = [this] {
      ++checks;
      if (check) return check();
      return updates::check(VERSION, site);
    };
    return d;
  }
  // Saved before start() builds the tray, so the tray finds the first run already marked as done.
  void SetUp() override { config::save(config::FIRST_RUN_DONE_KEY, true); }
  void TearDown() override {
    // Joined before the members are destroyed: a worker still uses the fixture through its
    // captures, and destroying a std::thread that is still joinable ends the process.
    for (auto& t : threads) t.join();
  }
  // Builds the tray from the fixture's current settings, so site has to be set before this call.
  // Work held during construction is moved out of held and run here, and its banners are dropped,
  // so afterwards held and banners contain only what the test's own clicks cause.
  void start() {
    tray = std::make_unique<PelloranTray>(shell, deps());
    // The launch probe answers at once; only the checks are held.
    for (auto& w : std::exchange(held, {})) w();
    shell.drain();
    banners.clear();
  }
  // Moves both clocks by the same amount before advancing the shell, so whatever runs during the
  // advance already reads the new time. The final drain then delivers anything that was posted to
  // the main thread.
  void poll(double seconds = POLL_INTERVAL_S) {
    wall += seconds;
    mono += seconds;
    shell.advance(seconds);
    shell.drain();
  }
  // Matches on the start of the title because the same row changes its text while a check runs, so
  // both wordings have to be recognised. Returns null when Settings has no such row.
  MenuItemPtr update_item() const {
    for (const auto& row : shell.find("Settings")->children()) {
      if (row->title().rfind("Check for Updates", 0) == 0 ||
          row->title().rfind("Checking for", 0) == 0)
        return row;
    }
    return nullptr;
  }
  // updates.log without its time stamps.
  std::vector<std::string> log_lines() const {
    std::vector<std::string> out;
    const std::string text = pelloran::testing::slurp(updates::updates_log_path());
    // Expects each line to have a 20-character prefix, the stamp and its separator, and to end in
    // a newline. Text from offset 20 up to the newline is kept, and the next line starts one past
    // it.
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\n', at);
      out.push_back(text.substr(at + 20, end - at - 20));
      at = end + 1;
    }
    return out;
  }
  // Drains on the calling thread before each look at the condition, because a worker's result
  // takes effect only when the main thread handles it. Returns false if the deadline passes first.
  bool drain_until(const std::function<bool()>& ready) {
    return pelloran::testing::wait_until(
        [&] {
          shell.drain();
          return ready();
        },
        THREAD_DEADLINE_S);
  }

  TestEnv env;
  HeadlessShell shell;
  double wall = 1'800'000'000;
  double mono = 5000;
  updates::Site site{"pelloran.test", "", {}};
  std::function<updates::Result()> check;
  // Atomic because check_updates raises it on a worker thread in threaded mode while the test
  // thread may read it.
  std::atomic<int> checks = 0;
  bool threaded = false;
  bool hold = false;
  std::vector<std::thread> threads;
  std::vector<std::function<void()>> held;
  std::vector<Banner> banners;
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  // Declared last so that it is destroyed first: the tray holds a reference to shell and callbacks
  // that use the members above.
  std::unique_ptr<PelloranTray> tray;
};

updates::Result result_of(std::string kind, std::string version = "", std::string url = "",
                          std::string notes = "") {
  updates::Result r;
  r.kind = std::move(kind);
  r.version = std::move(version);
  r.url = std::move(url);
  r.notes_url = std::move(notes);
  return r;
}

TEST_F(UpdateScenario, TheItemIsGreyedWhileACheckRunsAndASecondClickIsIgnored) {
  hold = true;
  check = [] { return result_of(std::string(updates::UP_TO_DATE), VERSION); };
  start();
  MenuItemPtr it = update_item();
  ASSERT_TRUE(it);
  EXPECT_EQ(it->title(), "Check for Updates\u2026");
  ASSERT_TRUE(it->has_action());

  // With hold set, the click only parks the work in held, which freezes the check in flight for
  // the assertions that follow.
  it->trigger();
  EXPECT_EQ(it->title(), "Checking for updates\u2026");
  EXPECT_FALSE(it->has_action());
  ASSERT_EQ(held.size(), 1u) << "the check runs on a worker";
  // Calls the handler directly because the greyed item no longer has an action to trigger. This
  // shows that the handler itself refuses a second check, not just the menu.
  tray->update_items().check_for_updates();  // a second click
  EXPECT_EQ(held.size(), 1u);
  poll();
  EXPECT_EQ(it->title(), "Checking for updates\u2026") << "renders keep it while in flight";
  EXPECT_TRUE(banners.empty());

  // Runs the parked check as the worker would. The title must not change yet, since menu changes
  // belong to the main thread and wait for the drain below.
  held.front()();
  held.clear();
  EXPECT_EQ(it->title(), "Checking for updates\u2026") << "the result waits for the main thread";
  shell.drain();
  EXPECT_EQ(it->title(), "Check for Updates\u2026");
  EXPECT_TRUE(it->has_action());
  EXPECT_EQ(checks, 1);
  ASSERT_EQ(banners.size(), 1u);
  EXPECT_EQ(banners[0].title, "Pelloran");
  EXPECT_EQ(banners[0].text, "You're on 1.4.0 \u2014 that's the latest version.");
  EXPECT_EQ(banners[0].kind, "");
  EXPECT_TRUE(shell.alerts.empty()) << "no dialog unless there is an update";
  EXPECT_EQ(log_lines(),
            (std::vector<std::string>{"CHECK \u2014 asked from the menu (running 1.4.0)",
                                      "CURRENT 1.4.0 \u2014 pelloran.test has nothing newer"}));

  // Ten polls with nothing new write nothing to the item.
  shell.writes.clear();
  for (int i = 0; i < 10; ++i) poll();
  // Checks the recorded writes rather than the title, which would look the same if each poll
  // rewrote it with identical text.
  for (const auto& w : shell.writes) EXPECT_NE(w.item_title, "Check for Updates\u2026");
}

TEST_F(UpdateScenario, ANewerVersionOffersTheDownloadPageAndOnlyOnTheSite) {
  struct Case {
    const char* name;
    updates::Result result;
    std::size_t answer;  // 0 Download, 1 Later
    std::vector<std::string> opened;
    std::string log_tail;
    std::optional<std::string> second_banner;
  } cases[] = {
      {"download",
       result_of(std::string(updates::UPDATE_AVAILABLE), "1.5.0", "https://pelloran.test/get",
                 "https://www.pelloran.test/notes"),
       0,
       {"https://pelloran.test/get"},
       "DOWNLOAD \u2014 opened https://pelloran.test/get",
       std::nullopt},
      {"later",
       result_of(std::string(updates::UPDATE_AVAILABLE), "1.5.0", "https://pelloran.test/get"),
       1,
       {},
       "LATER \u2014 user dismissed the update dialog",
       std::nullopt},
      {"a link off the site",
       result_of(std::string(updates::UPDATE_AVAILABLE), "1.5.0", "https://evil.test/get"),
       0,
       {},
       "BLOCKED \u2014 refused to open 'https://evil.test/get'",
       "Pelloran \u2014 download link looked wrong"},
  };
  // All cases share one tray, started on the first pass, so banners, alerts and opened pages are
  // cleared each time. The log is not cleared and keeps growing, which is why only its last line
  // is compared.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check = [r = c.result] { return r; };
    if (!tray) start();
    banners.clear();
    shell.alerts.clear();
    desktop->clear();
    // The activation count is never reset between cases, so the test compares it with its value
    // just before the click.
    const int activations = shell.activations;
    // Queued before the click because the dialog is answered during the drain. The number indexes
    // the buttons in order: 0 is Download, 1 is Later.
    shell.alert_answers = {c.answer};
    tray->update_items().check_for_updates();
    shell.drain();

    // At least one, not exactly one: the case with the link off the site adds an error banner
    // after the offer. The exact count is checked at the end of the loop.
    ASSERT_GE(banners.size(), 1u);
    EXPECT_EQ(banners[0].title, "Pelloran 1.5.0 is available");
    EXPECT_EQ(banners[0].text,
              "You're running 1.4.0. Open the download page when it suits you \u2014 nothing "
              "installs itself.");
    ASSERT_EQ(shell.alerts.size(), 1u);
    EXPECT_GT(shell.activations, activations) << "brought to the front";
    EXPECT_EQ(shell.alerts[0].title, "Pelloran 1.5.0 is available");
    EXPECT_EQ(shell.alerts[0].buttons, (std::vector<std::string>{"Download", "Later"}));
    const std::string body =
        "You're running 1.4.0. Download opens the Pelloran download page in your browser; "
        "Pelloran never installs anything on its own.";
    // Only the download case supplies a notes address, so only its message gets the extra
    // paragraph; the other two must match the plain body exactly.
    EXPECT_EQ(shell.alerts[0].message, c.result.notes_url.empty()
                                           ? body
                                           : body + "\n\nRelease notes: " + c.result.notes_url);
    EXPECT_EQ(desktop->opened(), c.opened);
    EXPECT_EQ(log_lines().back(), c.log_tail);
    if (c.second_banner) {
      ASSERT_EQ(banners.size(), 2u);
      EXPECT_EQ(banners[1].title, *c.second_banner);
      EXPECT_EQ(banners[1].text,
                "That update link didn't point at pelloran.test, so Pelloran didn't open it. "
                "Visit pelloran.test directly.");
      EXPECT_EQ(banners[1].kind, notify::KIND_ERROR);
    } else {
      EXPECT_EQ(banners.size(), 1u);
    }
  }
}

// A build without an update site: each click is answered at once on the main thread, and
// neither a worker nor the check runs, so nothing can reach the network.
TEST_F(UpdateScenario, WithoutASiteEachClickSaysSoAndAsksNobody) {
  // Must come before start(), which hands the site to the tray.
  site = {};
  hold = true;
  // If the check were called after all, this stub would answer locally and checks would no longer
  // be 0, so the mistake would show without any network traffic.
  check = [] { return result_of(std::string(updates::UP_TO_DATE), VERSION); };
  start();
  MenuItemPtr it = update_item();
  ASSERT_TRUE(it);
  for (int click = 1; click <= 2; ++click) {
    SCOPED_TRACE(click);
    banners.clear();
    it->trigger();
    // Since hold is set and start() emptied held, any worker started by the click would be found
    // here.
    EXPECT_TRUE(held.empty()) << "no worker started";
    ASSERT_EQ(banners.size(), 1u);
    EXPECT_EQ(banners[0].title, "Pelloran");
    EXPECT_EQ(banners[0].text, "This build of Pelloran has no update site configured.");
    EXPECT_EQ(banners[0].kind, "");
    EXPECT_EQ(it->title(), "Check for Updates\u2026");
    EXPECT_TRUE(it->has_action()) << "never left greyed";
  }
  poll();
  EXPECT_EQ(checks, 0);
  EXPECT_TRUE(shell.alerts.empty());
  EXPECT_TRUE(desktop->opened().empty());
  const std::string asked = "CHECK \u2014 asked from the menu (running 1.4.0)";
  const std::string answered = "NO SITE \u2014 this build has no update site; nothing was asked";
  // Two lines per click: the request is logged even though nobody is asked. The list is compared
  // whole, so an extra line would fail too.
  EXPECT_EQ(log_lines(), (std::vector<std::string>{asked, answered, asked, answered}));
}

TEST_F(UpdateScenario, AWedgedWorkerGivesTheItemBackAfterNinetySecondsWithOneBanner) {
  hold = true;
  check = [] { return result_of(std::string(updates::UP_TO_DATE), VERSION); };
  start();
  MenuItemPtr it = update_item();
  it->trigger();
  ASSERT_EQ(held.size(), 1u);

  // 90 seconds exactly is still in time.
  for (int i = 0; i < 30; ++i) poll();
  EXPECT_FALSE(it->has_action());
  EXPECT_TRUE(banners.empty());
  // One default poll is 3 s, so the thirty before this reach 90 s and leave the item greyed, while
  // this one makes 93 s. The limit is therefore exclusive: the watchdog acts only after more than
  // 90 s.
  poll();  // 93 s
  EXPECT_TRUE(it->has_action());
  EXPECT_EQ(it->title(), "Check for Updates\u2026");
  ASSERT_EQ(banners.size(), 1u);
  EXPECT_EQ(banners[0].title, "Pelloran \u2014 update check didn't finish");
  EXPECT_EQ(banners[0].text, "The update check didn't finish. Try again in a moment.");
  EXPECT_EQ(banners[0].kind, notify::KIND_ERROR);
  EXPECT_EQ(log_lines().back(), "WEDGED \u2014 worker never reported back; item restored");
  // Now 153 s after the click with the worker still silent, and the count must stay at one: the
  // watchdog does not fire again for a check it has already given up on.
  poll(60);
  EXPECT_EQ(banners.size(), 1u) << "once per check";

  // The abandoned worker still reports; its result is shown like any other.
  held.front()();
  held.clear();
  shell.drain();
  ASSERT_EQ(banners.size(), 2u);
  EXPECT_EQ(banners[1].title, "Pelloran");
  EXPECT_TRUE(it->has_action());

  // A new check that wedges gets its own banner.
  it->trigger();
  // A single 91 s step is enough to pass the limit. The poll after it must not add another banner,
  // so the total is exactly three: the first wedge, the late result and this wedge.
  poll(91);
  poll();
  EXPECT_EQ(banners.size(), 3u);
}

TEST_F(UpdateScenario, ACheckThatThrowsIsLoggedAndStillAnswered) {
  // The worker runs inline here, so an exception that escaped it would come straight out of
  // trigger() and fail the test. It has to be caught inside the work and turned into a result.
  check = []() -> updates::Result { throw std::runtime_error("disk on fire"); };
  start();
  update_item()->trigger();
  shell.drain();
  ASSERT_EQ(banners.size(), 1u);
  EXPECT_EQ(banners[0].title, "Pelloran \u2014 update check didn't finish");
  EXPECT_EQ(banners[0].text, "The update check didn't finish. Try again in a moment.");
  const auto lines = log_lines();
  // Three lines: the click, the raised exception and the failed outcome. An assertion rather than
  // an expectation, because the lines are indexed next.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "RAISED \u2014 updates.check raised exception: disk on fire");
  EXPECT_EQ(lines[2],
            "FAILED The update check didn't finish. Try again in a moment. [updates.check raised "
            "exception: disk on fire]");
  EXPECT_TRUE(update_item()->has_action());
}

// The real check from the tray against the local HTTPS site: each outcome's banner and log line.
TEST_F(UpdateScenario, EveryOutcomeOverHttpsHasItsBannerAndLogLine) {
  // No check stub is set in this test, so every click goes through the real updates::check, on a
  // real thread, to this server.
  pelloran::testing::FakeUpdateSite server(
      env.root() / "site", fs::path(PELLORAN_TEST_SCRIPTS_DIR) / "fake_update_site.py");
  site = server.site();
  threaded = true;
  start();
  const std::string manifest = "pelloran.test/version.json";
  const std::string malformed = "pelloran.test sent something Pelloran couldn't read.";
  const std::string server_down = "pelloran.test couldn't tell us the current version right now.";
  // Several cases offer 1.5.0, which is newer than the running 1.4.0, so only the rule under test
  // can stop the offer. The 65,537-byte body is one byte over the 65,536 limit. In the @ case the
  // text before the @ is user information, so the real host is evil.test although the link begins
  // with pelloran.test.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, json>> routes;
    std::string title;
    std::string text;
    std::string log;  // the outcome line
  } cases[] = {
      {"up to date",
       {{manifest, {{"status", 200}, {"body", pelloran::testing::manifest_body("1.4.0")}}}},
       "Pelloran",
       "You're on 1.4.0 \u2014 that's the latest version.",
       "CURRENT 1.4.0 \u2014 pelloran.test has nothing newer"},
      {"newer",
       {{manifest, {{"status", 200}, {"body", pelloran::testing::manifest_body("1.5.0")}}}},
       "Pelloran 1.5.0 is available",
       "You're running 1.4.0. Open the download page when it suits you \u2014 nothing installs "
       "itself.",
       "UPDATE 1.5.0 available (running 1.4.0) \u2014 download https://pelloran.test/download, "
       "notes \u2014"},
      {"404",
       {{manifest, {{"status", 404}}}},
       "Pelloran \u2014 update check didn't finish",
       server_down,
       "FAILED " + server_down + " [HTTP 404 from https://pelloran.test/version.json]"},
      {"500",
       {{manifest, {{"status", 500}}}},
       "Pelloran \u2014 update check didn't finish",
       server_down,
       "FAILED " + server_down + " [HTTP 500 from https://pelloran.test/version.json]"},
      {"65,537 bytes",
       {{manifest,
         {{"status", 200},
          {"body", pelloran::testing::manifest_body("1.5.0", "https://pelloran.test/d", 65537)}}}},
       "Pelloran \u2014 update check didn't finish",
       malformed,
       "FAILED " + malformed + " [body larger than 65536 bytes]"},
      {"to the www. host",
       {{manifest,
         {{"status", 301}, {"headers", {{"Location", "https://www.pelloran.test/version.json"}}}}},
        {"www.pelloran.test/version.json",
         {{"status", 200}, {"body", pelloran::testing::manifest_body("1.4.0")}}}},
       "Pelloran",
       "You're on 1.4.0 \u2014 that's the latest version.",
       "CURRENT 1.4.0 \u2014 pelloran.test has nothing newer"},
      {"to another host",
       {{manifest,
         {{"status", 302}, {"headers", {{"Location", "https://evil.test/version.json"}}}}}},
       "Pelloran \u2014 update check didn't finish",
       malformed,
       "FAILED " + malformed +
           " [refused redirect off pelloran.test to 'https://evil.test/version.json']"},
      {"an http link",
       {{manifest,
         {{"status", 200},
          {"body", pelloran::testing::manifest_body("1.5.0", "http://pelloran.test/d")}}}},
       "Pelloran \u2014 update check didn't finish",
       malformed,
       "FAILED " + malformed +
           " [unusable manifest: '{\"version\": \"1.5.0\", \"url\": \"http://pelloran.test/d\"}']"},
      {"the @ trick",
       {{manifest,
         {{"status", 200},
          {"body",
           pelloran::testing::manifest_body("1.5.0", "https://pelloran.test@evil.test/")}}}},
       "Pelloran \u2014 update check didn't finish",
       malformed,
       "FAILED " + malformed +
           " [unusable manifest: '{\"version\": \"1.5.0\", \"url\": "
           "\"https://pelloran.test@evil.test/\"}']"},
      {"a slow server",
       {{manifest,
         {{"status", 200}, {"body", pelloran::testing::manifest_body("1.4.0")}, {"delay", 30}}}},
       "Pelloran \u2014 update check didn't finish",
       "pelloran.test didn't answer in time \u2014 try again in a moment.",
       "FAILED pelloran.test didn't answer in time \u2014 try again in a moment. [timed out after "
       "8s]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Routes are replaced before the click because the worker may ask at once, and an answer left
    // from the previous case would otherwise still be served.
    server.clear_routes();
    for (const auto& [where, answer] : c.routes) server.route(where, answer);
    banners.clear();
    shell.alert_answers = {1};  // "Later" when a dialog comes
    update_item()->trigger();
    // The banner, the dialog and its log line all come from the same drain, so once a banner is
    // seen the log is complete for this case. The slow server also ends in time, as the check
    // stops after 8 s.
    ASSERT_TRUE(drain_until([&] { return !banners.empty(); }));
    EXPECT_EQ(banners[0].title, c.title);
    EXPECT_EQ(banners[0].text, c.text);
    EXPECT_EQ(banners[0].kind, c.title == "Pelloran \u2014 update check didn't finish"
                                   ? std::string(notify::KIND_ERROR)
                                   : std::string());
    const auto lines = log_lines();
    ASSERT_GE(lines.size(), 2u);
    // The click's line, then the outcome (and the dialog's answer after a newer version).
    const bool dialog = c.title != "Pelloran" && c.title.find("available") != std::string::npos;
    // Counted from the end because the log grows over all cases. After the first case there are 2
    // lines and the outcome is at index 1. The second case adds CHECK, UPDATE and LATER, making 5
    // lines, so its outcome is at 5 - 2 = 3 and its click at 2.
    const std::size_t outcome = lines.size() - (dialog ? 2 : 1);
    EXPECT_EQ(lines[outcome - 1], "CHECK \u2014 asked from the menu (running 1.4.0)");
    EXPECT_EQ(lines[outcome], c.log);
    // Also needed by the next case, whose click would do nothing on an item left greyed.
    EXPECT_TRUE(update_item()->has_action());
  }
}

}  // namespace
}  // namespace pelloran::tray
