// The tray's "Install File Manager Action" item: the banner for each outcome of the installer,
// the second try for every file manager when none was found, and a worker that outlives the
// tray (it holds copies only).

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/notify.h"
#include "shell/headless_shell.h"
#include "tray/pelloran_tray.h"
#include "tray/quick_action_items.h"

namespace pelloran::tray {
namespace {

// Checks what the tray tells the user after an install attempt and which requests reach the
// installer. The table test calls install_and_report directly with a fake that records each
// request, then returns or throws as the case dictates. The second test goes through
// install_quick_action instead: the clicks queue their work in a vector, the context and the items
// object are destroyed, and the work runs after that. Requests and banners are kept outside that
// scope so they can still be compared at the end.
struct FakeInstaller : quick_action::Installer {
  std::function<quick_action::InstallOutcome(const quick_action::InstallRequest&)> on_install;
  std::vector<quick_action::InstallRequest> requests;
  quick_action::InstallOutcome install(const quick_action::InstallRequest& r) override {
    // Recorded before the answer runs, so a request whose install throws still counts: the refused
    // and failed cases each expect one entry.
    requests.push_back(r);
    return on_install(r);
  }
  std::vector<fs::path> uninstall() override { return {}; }
  std::pair<bool, std::string> verify(const quick_action::InstallRequest&, double) override {
    return {true, ""};
  }
  quick_action::ScriptOs os() const override { return quick_action::ScriptOs::linux_desktop; }
};

quick_action::InstallOutcome written(bool registered) {
  quick_action::InstallOutcome o;
  // Both variants name one written entry, so cases built from them differ in `registered` alone.
  // The path is a label; the fake creates nothing there.
  o.written = {"/d/entry"};
  o.registered = registered;
  return o;
}

TEST(QuickActionItems, BannerForEveryOutcome) {
  // Longer than both limits below, so each cut shows: a QuickActionError keeps 400 characters, the
  // runtime_error 200.
  const std::string long_text(500, 'x');
  struct Case {
    const char* name;
    std::function<quick_action::InstallOutcome(const quick_action::InstallRequest&)> install;
    // The `all` flag of each request in order: {false, true} is a first try and one retry, {false}
    // shows that no second try was made.
    std::vector<bool> all_asked;
    QuickActionBanner banner;
  } cases[] = {
      {"installed",
       [](auto&) { return written(true); },
       {false},
       {"File manager action installed",
        "Right-click a media file \u2192 \"Transcribe with Pelloran\".", ""}},
      {"none found: every file manager",
       [](const quick_action::InstallRequest& r) {
         // The first request has `all` false and gets an empty outcome; the retry has it true and
         // succeeds, so the banner equals that of a plain install.
         return r.all ? written(true) : quick_action::InstallOutcome{};
       },
       {false, true},
       {"File manager action installed",
        "Right-click a media file \u2192 \"Transcribe with Pelloran\".", ""}},
      {"not registered",
       [](auto&) { return written(false); },
       {false},
       {"File manager action installed",
        "Installed, but not registered yet \u2014 log out/in if it doesn't appear in the "
        "right-click menu.",
        ""}},
      {"refused",
       [&](auto&) -> quick_action::InstallOutcome {
         throw quick_action::QuickActionError(long_text);
       },
       {false},
       {"Quick Action not installed", std::string(400, 'x'), notify::KIND_ERROR}},
      {"failed",
       [&](auto&) -> quick_action::InstallOutcome { throw std::runtime_error(long_text); },
       {false},
       {"Quick Action install failed", std::string(200, 'x'), notify::KIND_ERROR}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fake for each case, so the recorded requests start empty.
    FakeInstaller installer;
    installer.on_install = c.install;
    const QuickActionBanner b = QuickActionItems::install_and_report(
        installer, {.exe = "/p/pelloran", .frozen = true, .root = "/r", .all = false});
    EXPECT_EQ(b.title, c.banner.title);
    EXPECT_EQ(b.message, c.banner.message);
    EXPECT_EQ(b.kind, c.banner.kind);
    std::vector<bool> asked;
    for (const auto& r : installer.requests) {
      asked.push_back(r.all);
      EXPECT_EQ(r.exe, "/p/pelloran") << "the pelloran executable, never the tray's";
    }
    EXPECT_EQ(asked, c.all_asked);
  }
}

// The least of a tray a controller needs.
class FakeContext : public TrayContext {
 public:
  // The test sets five fields of the deps; the others are whatever with_defaults makes of them.
  explicit FakeContext(TrayDeps deps) : deps_(with_defaults(std::move(deps))) {}
  Shell& shell() override { return shell_; }
  const TrayDeps& deps() const override { return deps_; }
  void notify(const std::string&, const std::string&, const std::string&) override {
    ADD_FAILURE() << "the worker posts through its own copy of notify";
  }
  void request_render() override {}
  void refresh_env_now() override {}
  std::function<void(Action)> main_poster() override {
    // Drops what it is given, so a banner sent by way of the main thread would be missing from the
    // final comparison.
    return [](Action) {};
  }
  bool quitting() const override { return false; }
  void render_now() override {}
  void render_all() override {}
  void post_main(Action) override {}
  void start_worker(std::function<void()> work) override { deps_.start_worker(std::move(work)); }
  void spawn_transcribe(const std::vector<std::string>&) override {
    ADD_FAILURE() << "installing the action starts no transcription";
  }
  void keep_for_recovery(const std::filesystem::path&) override {}

 private:
  shell::HeadlessShell shell_;
  TrayDeps deps_;
};

TEST(QuickActionItems, TheWorkerRunsAfterTheTrayIsGoneWithTheTraysPelloran) {
  std::vector<std::function<void()>> workers;
  std::vector<std::string> banners;
  // Shared because the fake that records a request belongs to whoever called the factory and may
  // be gone when the checks run.
  auto seen = std::make_shared<std::vector<quick_action::InstallRequest>>();
  TrayDeps deps;
  // Keeps the work instead of running it, which lets the test choose a moment after the tray is
  // destroyed.
  deps.start_worker = [&](std::function<void()> w) { workers.push_back(std::move(w)); };
  deps.notify = [&](const std::string& t, const std::string& m, const std::string&) {
    banners.push_back(t + ": " + m);
  };
  deps.pelloran_exe = "/opt/p/bin/pelloran";
  deps.root = "/src";
  deps.frozen = false;
  {
    // Lives on the heap inside this block: at its end `items` goes first, then the context it
    // refers to, and both queued workers are still waiting.
    auto ctx = std::make_unique<FakeContext>(deps);
    QuickActionItems items(*ctx, [seen] {
      auto fake = std::make_unique<FakeInstaller>();
      fake->on_install = [seen](const quick_action::InstallRequest& r) {
        seen->push_back(r);
        return written(true);
      };
      return fake;
    });
    items.install_quick_action();
    items.install_quick_action();  // each click its own worker
  }
  ASSERT_EQ(workers.size(), 2u);
  // Runs on the test thread with neither the context nor `items` alive. The notify copy still
  // works because `banners` is declared outside the block.
  for (auto& w : workers) w();
  ASSERT_EQ(seen->size(), 2u);
  EXPECT_EQ((*seen)[0].exe, "/opt/p/bin/pelloran");
  EXPECT_EQ((*seen)[0].root, "/src");
  EXPECT_FALSE((*seen)[0].frozen);
  EXPECT_EQ(banners, std::vector<std::string>(
                         2,
                         "File manager action installed: Right-click a media file \u2192 "
                         "\"Transcribe with Pelloran\"."));
}

}  // namespace
}  // namespace pelloran::tray
