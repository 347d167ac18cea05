#include "core/notify.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#ifndef __APPLE__
#include "platform/linux/notify_send.h"
#endif
#include "platform/macos/osascript_notifier.h"
#include "support/clock.h"
#include "support/process.h"
#include "test_env.h"

namespace pelloran {
namespace {

using notify::Notification;
using testing::TestEnv;
namespace fs = std::filesystem;

TEST(OsaStr, QuotesOnlyBackslashesAndDoubleQuotes) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"line1\nline2\ttab", "\"line1\nline2\ttab\""},
      {"\\\"", "\"\\\\\\\"\""},  // backslash first, or the quote's new backslash doubles
      {"Caf\xC3\xA9 \xE2\x98\x95 'single'", "\"Caf\xC3\xA9 \xE2\x98\x95 'single'\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(notify::osa_str(c.in), c.want);
  }
  // The documented example: five characters in, a nine-character literal out.
  EXPECT_EQ(notify::osa_str("a\"b\\c").size(), 9u);
}

TEST(Categories, KindsButtonsAndActionKeys) {
  struct Case {
    std::string kind;
    std::vector<std::pair<std::string, std::string>> buttons;  // action key, title
  } cases[] = {
      {notify::KIND_RECORDING, {{"pelloran.recording.stop", "Stop Recording"}}},
      {notify::KIND_ERROR, {{"pelloran.error.log", "Open Log"}}},
      {notify::KIND_SOUND, {{"pelloran.sound.settings", "Open Sound Settings"}}},
      {"", {}},
      {"pelloran", {}},
      {"pelloran.recording.stop", {}},
      {"PELLORAN.ERROR", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& b : notify::buttons_for(c.kind)) {
      got.emplace_back(notify::action_key(c.kind, b.action_id), b.title);
    }
    EXPECT_EQ(got, c.buttons);
  }
  ASSERT_EQ(notify::CATEGORIES().size(), 3u);
  EXPECT_EQ(notify::CATEGORIES()[0].first, notify::KIND_RECORDING);
  EXPECT_EQ(notify::CATEGORIES()[1].first, notify::KIND_ERROR);
  EXPECT_EQ(notify::CATEGORIES()[2].first, notify::KIND_SOUND);
}

// A layer whose answers are scripted; every call lands in a shared log.
struct Log {
  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<Notification> seen;
};

class FakeLayer : public notify::NotificationLayer {
 public:
  // `posts` and `arms` are scripted answers, taken front first; the last one repeats.
  FakeLayer(std::string name, Log& log, std::vector<bool> posts, std::vector<bool> arms)
      : name_(std::move(name)), log_(log), posts_(std::move(posts)), arms_(std::move(arms)) {}
  std::string name() const override { return name_; }
  bool post(const Notification& n) noexcept override {
    std::lock_guard<std::mutex> lock(log_.mutex);
    log_.calls.push_back(name_);
    log_.seen.push_back(n);
    return next(posts_, true);
  }
  bool setup_actions(const notify::Handlers& handlers,
                     const notify::MainScheduler& schedule) noexcept override {
    std::lock_guard<std::mutex> lock(log_.mutex);
    log_.calls.push_back("arm:" + name_);
    const bool arms = next(arms_, false);
    if (arms) {
      handlers_ = handlers;
      schedule_ = schedule;
    }
    return arms;
  }
  notify::Handlers handlers_;
  notify::MainScheduler schedule_;

 private:
  static bool next(std::vector<bool>& script, bool otherwise) {
    const bool answer = script.empty() ? otherwise : script.front();
    if (script.size() > 1) script.erase(script.begin());
    return answer;
  }
  std::string name_;
  Log& log_;
  std::vector<bool> posts_;
  std::vector<bool> arms_;
};

class NotifyLayers : public ::testing::Test {
 protected:
  void TearDown() override { notify::install_layers({}); }
  // Installs layers named "a", "b", ... with the given scripted post (and arm) answers, on
  // the test's clock.
  std::vector<FakeLayer*> install(std::vector<std::vector<bool>> posts,
                                  std::vector<std::vector<bool>> arms = {}) {
    notify::Layers layers;
    std::vector<FakeLayer*> raw;
    for (std::size_t i = 0; i < posts.size(); ++i) {
      auto layer =
          std::make_unique<FakeLayer>(std::string(1, static_cast<char>('a' + i)), log, posts[i],
                                      i < arms.size() ? arms[i] : std::vector<bool>{false});
      raw.push_back(layer.get());
      layers.push_back(std::move(layer));
    }
    notify::install_layers(std::move(layers), [this] { return now.load(); });
    return raw;
  }
  std::vector<std::string> take_calls() {
    std::lock_guard<std::mutex> lock(log.mutex);
    return std::exchange(log.calls, {});
  }
  Log log;
  std::atomic<double> now{1000};
};

TEST_F(NotifyLayers, AFailedLayerRestsForAMinuteThenIsTriedAgain) {
  // "a" fails, takes two banners, fails again, then takes banners; "b" takes whatever
  // reaches it.
  install({{false, true, true, false, true}, {true}});
  struct Step {
    double at;  // seconds after the first post
    std::vector<std::string> asked;
  };
  const Step steps[] = {
      {0, {"a", "b"}},   {30, {"b"}},
      {59.9, {"b"}},     {60, {"a"}},  // rested long enough: asked again, and it takes the banner
      {61, {"a"}},                     // a success clears the mark
      {100, {"a", "b"}}, {159.5, {"b"}},  // the new failure counts from 100, not from the first one
      {160, {"a"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.at);
    now = 1000 + step.at;
    notify::notify("banner", "text");
    EXPECT_EQ(take_calls(), step.asked);
  }
}

TEST_F(NotifyLayers, EveryLayerFailingIsSilentAndTheyAreAllTriedAgainLater) {
  install({{false, false, true}, {false}});
  notify::notify("one", "text");
  EXPECT_EQ(take_calls(), (std::vector<std::string>{"a", "b"}));
  now = now + 10;
  notify::notify("two", "text");
  EXPECT_TRUE(take_calls().empty());
  now = now + 50;
  notify::notify("three", "text");
  EXPECT_EQ(take_calls(), (std::vector<std::string>{"a", "b"}));
  now = now + notify::LAYER_RETRY_S;
  notify::notify("four", "text");
  EXPECT_EQ(take_calls(), (std::vector<std::string>{"a"}));
}

TEST_F(NotifyLayers, AFailureIsTimedWhenTheSlowLayerGivesUp) {
  // A layer that waits out a long deadline: its minute of rest starts when it gave up.
  class Slow : public notify::NotificationLayer {
   public:
    Slow(std::atomic<double>& now, int& asked) : now_(now), asked_(asked) {}
    std::string name() const override { return "slow"; }
    bool post(const Notification&) noexcept override {
      ++asked_;
      now_ = now_ + 30;
      return false;
    }

   private:
    std::atomic<double>& now_;
    int& asked_;
  };
  int asked = 0;
  notify::Layers layers;
  layers.push_back(std::make_unique<Slow>(now, asked));
  notify::install_layers(std::move(layers), [this] { return now.load(); });
  notify::notify("one", "text");  // gives up at +30
  now = now + notify::LAYER_RETRY_S - 1;
  notify::notify("two", "text");
  EXPECT_EQ(asked, 1);
  now = now + 1;
  notify::notify("three", "text");
  EXPECT_EQ(asked, 2);
}

TEST_F(NotifyLayers, ReinstallingStartsAfresh) {
  install({{false}, {true}});
  notify::notify("one", "text");
  install({{true}, {true}});
  take_calls();
  notify::notify("two", "text");
  EXPECT_EQ(take_calls(), (std::vector<std::string>{"a"}));
}

TEST_F(NotifyLayers, NothingInstalledShowsNothing) {
  notify::install_layers({});
  notify::notify("title", "text", "sub", true, notify::KIND_ERROR);
  EXPECT_FALSE(notify::setup_actions({}, [](std::function<void()>) {}));
}

TEST_F(NotifyLayers, PassesEveryFieldThrough) {
  install({{true}});
  notify::notify("Title", "Text", "Sub", true, notify::KIND_RECORDING);
  notify::notify("Plain", "Body");
  ASSERT_EQ(log.seen.size(), 2u);
  const Notification& full = log.seen[0];
  EXPECT_EQ(full.title, "Title");
  EXPECT_EQ(full.text, "Text");
  EXPECT_EQ(full.subtitle, "Sub");
  EXPECT_TRUE(full.sound);
  EXPECT_EQ(full.kind, notify::KIND_RECORDING);
  const Notification& plain = log.seen[1];
  EXPECT_EQ(plain.subtitle, "");
  EXPECT_FALSE(plain.sound);
  EXPECT_EQ(plain.kind, "");
}

TEST_F(NotifyLayers, SetupActionsArmsTheFirstLayerThatCan) {
  // "a" has just failed a post, "b" cannot arm, "c" can, "d" is never asked.
  auto layers = install({{false}, {true}, {true}, {true}}, {{true}, {false}, {true}, {true}});
  notify::notify("warm-up", "text");
  take_calls();

  int stops = 0;
  std::vector<std::function<void()>> queued;
  notify::Handlers handlers{{"pelloran.recording.stop", [&stops] { ++stops; }}};
  EXPECT_TRUE(notify::setup_actions(
      handlers, [&queued](std::function<void()> task) { queued.push_back(std::move(task)); }));
  EXPECT_EQ(take_calls(), (std::vector<std::string>{"arm:b", "arm:c"}));

  // The armed layer got the table and the scheduler the caller gave.
  FakeLayer* c = layers[2];
  ASSERT_EQ(c->handlers_.count("pelloran.recording.stop"), 1u);
  c->schedule_(c->handlers_["pelloran.recording.stop"]);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(stops, 0);
  queued[0]();
  EXPECT_EQ(stops, 1);

  // Armed once: later banners never ask to arm again.
  now = now + 10 * notify::LAYER_RETRY_S;
  notify::notify("later", "text");
  EXPECT_EQ(take_calls(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(NotifyLayers, ButtonsNoLayerCouldArmAreArmedOnceALateServiceTakesABanner) {
  // "a" is a service that is not up yet: it fails its first post and cannot arm, and works
  // from its second try on. "b" always posts and never arms.
  auto layers = install({{false, true}, {true}}, {{false, true}, {false}});
  int stops = 0;
  notify::Handlers handlers{{"pelloran.recording.stop", [&stops] { ++stops; }}};
  EXPECT_FALSE(notify::setup_actions(handlers, [](std::function<void()> task) { task(); }));
  EXPECT_EQ(take_calls(), (std::vector<std::string>{"arm:a", "arm:b"}));

  struct Step {
    double at;
    std::vector<std::string> asked;
  };
  const Step steps[] = {
      // A banner through "b" less than a minute after the last try: no new try yet.
      {1, {"a", "b"}},
      // "b" takes a banner a minute on: arming is tried again, "a" still rests.
      {60, {"b", "arm:b"}},
      // "a" has rested a minute and takes the banner; arming was tried a second ago.
      {61, {"a"}},
      // A minute after the last try, "a" arms.
      {121, {"a", "arm:a"}},
      {300, {"a"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.at);
    now = 1000 + step.at;
    notify::notify("banner", "text");
    EXPECT_EQ(take_calls(), step.asked);
  }
  FakeLayer* a = layers[0];
  ASSERT_EQ(a->handlers_.count("pelloran.recording.stop"), 1u);
  a->schedule_(a->handlers_["pelloran.recording.stop"]);
  EXPECT_EQ(stops, 1);
}

TEST_F(NotifyLayers, SetupActionsIsFalseWhenNoLayerCanArm) {
  install({{true}, {true}});
  EXPECT_FALSE(notify::setup_actions({}, [](std::function<void()>) {}));
  EXPECT_EQ(take_calls(), (std::vector<std::string>{"arm:a", "arm:b"}));
}

TEST_F(NotifyLayers, ConcurrentPostsAreEachDeliveredOnce) {
  install({{false}, {true}});
  constexpr int THREADS = 6, EACH = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < EACH; ++i) notify::notify("t", "x");
    });
  }
  for (auto& t : threads) t.join();
  auto calls = take_calls();
  long a = std::count(calls.begin(), calls.end(), "a");
  long b = std::count(calls.begin(), calls.end(), "b");
  EXPECT_EQ(b, THREADS * EACH);
  // Threads that raced the first failure may each have tried "a"; no more than that.
  EXPECT_GE(a, 1);
  EXPECT_LE(a, THREADS);
}

// Fake command-line tools written into the test's own folder.
class FakeTool : public ::testing::Test {
 protected:
  // A shell script that records its arguments (NUL-separated) and runs `tail`.
  fs::path script(const std::string& name, const std::string& tail = "exit 0") {
    fs::path path = env.root() / "bin" / name;
    env.write_file(
        path, "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" + args_file().string() + "'\n" + tail + "\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  fs::path args_file() const { return env.root() / "args"; }
  std::vector<std::string> recorded_args() const {
    std::string raw = testing::slurp(args_file());
    std::vector<std::string> args;
    std::size_t start = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\0') {
        args.push_back(raw.substr(start, i - start));
        start = i + 1;
      }
    }
    return args;
  }
  TestEnv env;
  support::SystemProcessRunner runner;
};

TEST_F(FakeTool, OsascriptRunsOneDisplayNotificationLine) {
  struct Case {
    Notification n;
    std::string line;
  } cases[] = {
      {{"Transcript ready", "Meeting.txt", "", false, ""},
       "display notification \"Meeting.txt\" with title \"Transcript ready\""},
      {{"Recording", "Started", "Weekly sync", false, notify::KIND_RECORDING},
       "display notification \"Started\" with title \"Recording\" subtitle \"Weekly sync\""},
      {{"Done", "a\"b\\c", "", true, ""},
       "display notification \"a\\\"b\\\\c\" with title \"Done\" sound name \"Glass\""},
      {{"T", "x", "S", true, ""},
       "display notification \"x\" with title \"T\" subtitle \"S\" sound name \"Glass\""},
  };
  platform::OsascriptLayer layer(runner, script("osascript").string());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    fs::remove(args_file());
    EXPECT_TRUE(layer.post(c.n));
    EXPECT_EQ(recorded_args(), (std::vector<std::string>{"-e", c.line}));
  }
}

TEST_F(FakeTool, OsascriptSwallowsEveryFailure) {
  struct Case {
    const char* what;
    std::string program;
  } cases[] = {
      {"exits with an error", script("fails", "echo oops >&2; exit 1").string()},
      {"is missing", (env.root() / "bin" / "no-such-osascript").string()},
      {"hangs", script("hangs", "exec sleep 30").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::OsascriptLayer layer(runner, c.program, 0.3);
    double start = support::monotonic_now();
    EXPECT_TRUE(layer.post({"T", "x", "", false, ""}));
    EXPECT_LT(support::monotonic_now() - start, 5.0);
  }
}

#ifndef __APPLE__
TEST_F(FakeTool, NotifySendGetsTitleAndBodyAsSeparateArguments) {
  struct Case {
    Notification n;
    std::string body;
  } cases[] = {
      {{"Transcript ready", "Meeting.txt", "", false, ""}, "Meeting.txt"},
      {{"Recording", "Started", "Weekly sync", false, ""}, "Weekly sync\nStarted"},
      {{"-starts with a dash", "--also", "", true, notify::KIND_ERROR}, "--also"},
  };
  platform::NotifySendLayer layer(runner, script("notify-send").string());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n.title);
    fs::remove(args_file());
    EXPECT_TRUE(layer.post(c.n));
    EXPECT_EQ(recorded_args(),
              (std::vector<std::string>{"--app-name=Pelloran", "--", c.n.title, c.body}));
  }
}

TEST_F(FakeTool, NotifySendFailsWhenTheToolFailsIsMissingOrHangs) {
  fs::path pid_file = env.root() / "pid";
  struct Case {
    const char* what;
    std::string program;
  } cases[] = {
      {"exits with an error", script("fails", "exit 3").string()},
      {"is missing", (env.root() / "bin" / "no-such-notify-send").string()},
      {"hangs", script("hangs", "echo $$ > '" + pid_file.string() + "'; exec sleep 30").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::NotifySendLayer layer(runner, c.program, 0.3);
    double start = support::monotonic_now();
    EXPECT_FALSE(layer.post({"T", "x", "", false, ""}));
    EXPECT_LT(support::monotonic_now() - start, 5.0);
  }
  // The hung tool was killed (and reaped), not left running.
  std::string pid_text = testing::slurp(pid_file);
  ASSERT_FALSE(pid_text.empty());
  pid_t pid = static_cast<pid_t>(std::stol(pid_text));
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}
#endif

}  // namespace
}  // namespace pelloran
