// The desktop notification layer against a private session bus and a fake
// notification service (fake_notification_server.py).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "core/notify.h"
#include "platform/linux/dbus_notifications.h"
#include "private_bus.h"
#include "support/clock.h"
#include "support/json.h"
#include "test_env.h"

namespace pelloran {
namespace {

namespace fs = std::filesystem;
using support::json;
using testing::TestEnv;

// A private session bus without service activation, so "no service" means exactly that.
class PrivateBus : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bus_.started()) << bus_.why(); }

  void TearDown() override {
    notify::install_layers({});
    server_.reset();
  }

  void start_server() {
    server_ =
        bus_.start_service({"/usr/bin/python3",
                            std::string(PELLORAN_TEST_SCRIPTS_DIR) + "/fake_notification_server.py",
                            "--out", out_.string()},
                           "org.freedesktop.Notifications", "server.log");
    ASSERT_TRUE(server_) << bus_.why();
  }

  // The Notify calls the server has recorded, in order.
  std::vector<json> received() const {
    std::vector<json> calls;
    std::string text = testing::slurp(out_);
    std::size_t start = 0, end;
    while ((end = text.find('\n', start)) != std::string::npos) {
      auto parsed = support::parse_json(std::string_view(text).substr(start, end - start));
      if (parsed) calls.push_back(*parsed);
      start = end + 1;
    }
    return calls;
  }

  TestEnv env;
  testing::PrivateBus bus_{env};
  fs::path out_ = env.root() / "notify-calls.jsonl";
  std::unique_ptr<testing::Child> server_;
};

// The tray's main thread, as far as these tests need one: a queue drained by the test.
struct MainQueue {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::function<void()>> tasks;

  notify::MainScheduler scheduler() {
    return [this](std::function<void()> task) {
      std::lock_guard<std::mutex> lock(mutex);
      tasks.push_back(std::move(task));
      changed.notify_all();
    };
  }
  // Waits (bounded) for at least one task; returns everything queued by then.
  std::deque<std::function<void()>> wait_for_tasks(double seconds) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, std::chrono::duration<double>(seconds),
                     [this] { return !tasks.empty(); });
    return std::exchange(tasks, {});
  }
};

// A layer that takes every banner, to see what falls through.
class Catcher : public notify::NotificationLayer {
 public:
  explicit Catcher(std::vector<std::string>& titles) : titles_(titles) {}
  std::string name() const override { return "catcher"; }
  bool post(const notify::Notification& n) noexcept override {
    titles_.push_back(n.title);
    return true;
  }

 private:
  std::vector<std::string>& titles_;
};

TEST_F(PrivateBus, BannersCarryTitleBodyAndButtonsOnlyOnceArmed) {
  start_server();
  notify::Layers layers;
  layers.push_back(std::make_unique<platform::DbusNotificationLayer>());
  notify::install_layers(std::move(layers));

  struct Case {
    notify::Notification n;
    std::string body;
    json actions;
    json hints;
  } cases[] = {
      // Posted before setup_actions: nothing would answer a click, so no buttons.
      {{"Before", "error before arming", "", false, notify::KIND_ERROR},
       "error before arming",
       json::array(),
       json::object()},
      {{"Upload failed", "Check your network.", "", false, notify::KIND_ERROR},
       "Check your network.",
       {"pelloran.error.log", "Open Log"},
       json::object()},
      {{"Recording", "Started at 10:00", "", false, notify::KIND_RECORDING},
       "Started at 10:00",
       {"pelloran.recording.stop", "Stop Recording"},
       json::object()},
      {{"Saved", "Weekly.m4a", "", false, ""}, "Weekly.m4a", json::array(), json::object()},
      {{"Transcript ready", "Weekly.txt", "Project X", true, "no.such.kind"},
       "Project X\nWeekly.txt",
       json::array(),
       {{"sound-name", "message-new-instant"}, {"suppress-sound", false}}},
      // The service renders markup; literal text must stay literal.
      {{"Q&A <draft>", "Q&A <draft>.m4a", "", false, ""},
       "Q&amp;A &lt;draft&gt;.m4a",
       json::array(),
       json::object()},
  };
  MainQueue main;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& n = cases[i].n;
    notify::notify(n.title, n.text, n.subtitle, n.sound, n.kind);
    if (i == 0) {
      ASSERT_TRUE(notify::setup_actions({{"pelloran.error.log", [] {}}}, main.scheduler()));
    }
  }
  std::vector<json> calls = received();
  ASSERT_EQ(calls.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].n.title);
    const json& call = calls[i];
    EXPECT_EQ(call["app_name"], "Pelloran");
    EXPECT_EQ(call["replaces_id"], 0);
    EXPECT_EQ(call["app_icon"], "");
    EXPECT_EQ(call["expire_timeout"], -1);
    EXPECT_EQ(call["summary"], cases[i].n.title);
    EXPECT_EQ(call["body"], cases[i].body);
    EXPECT_EQ(call["actions"], cases[i].actions);
    EXPECT_EQ(call["hints"], cases[i].hints);
  }
}

TEST_F(PrivateBus, AClickedButtonRunsItsHandlerThroughTheMainScheduler) {
  start_server();
  notify::Layers layers;
  layers.push_back(std::make_unique<platform::DbusNotificationLayer>());
  notify::install_layers(std::move(layers));

  MainQueue main;
  std::vector<std::string> ran;
  std::thread::id ran_on;
  notify::Handlers handlers{
      {"pelloran.recording.stop",
       [&] {
         ran.push_back("stop");
         ran_on = std::this_thread::get_id();
       }},
      {"pelloran.error.log", [&] { ran.push_back("log"); }},
  };
  ASSERT_TRUE(notify::setup_actions(handlers, main.scheduler()));

  // The server clicks these in order: "Open Log" on another client's banner id, the
  // banner body of ours (the "default" action), then our "Stop Recording". Only the last
  // is ours to act on; signals arrive in order, so a wrongly taken click would be
  // scheduled before it.
  notify::notify("click-stray", "x", "", false, notify::KIND_ERROR);
  notify::notify("click-default", "x", "", false, notify::KIND_RECORDING);
  notify::notify("click-me", "x", "", false, notify::KIND_RECORDING);

  auto tasks = main.wait_for_tasks(10.0);
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_TRUE(ran.empty()) << "a handler ran off the main thread";
  tasks.front()();
  EXPECT_EQ(ran, (std::vector<std::string>{"stop"}));
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST_F(PrivateBus, WithoutAServiceTheNextLayerTakesTheBanner) {
  std::vector<std::string> caught;
  notify::Layers layers;
  layers.push_back(std::make_unique<platform::DbusNotificationLayer>());
  layers.push_back(std::make_unique<Catcher>(caught));
  notify::install_layers(std::move(layers));

  EXPECT_FALSE(notify::setup_actions({}, [](std::function<void()>) {}));
  double start = support::monotonic_now();
  notify::notify("first", "x");
  notify::notify("second", "x");
  EXPECT_LT(support::monotonic_now() - start, platform::DBUS_CALL_TIMEOUT_S + 1.0);
  EXPECT_EQ(caught, (std::vector<std::string>{"first", "second"}));
}

TEST_F(PrivateBus, AServiceThatStartsLateGetsTheBannersAndButtonsAfterTheRest) {
  // The tray at login: the notification service is not up yet, and a fallback takes the
  // first banners. Time is the test's.
  double now = 1000;
  std::vector<std::string> caught;
  notify::Layers layers;
  layers.push_back(std::make_unique<platform::DbusNotificationLayer>());
  layers.push_back(std::make_unique<Catcher>(caught));
  notify::install_layers(std::move(layers), [&now] { return now; });
  MainQueue main;
  int stops = 0;
  EXPECT_FALSE(notify::setup_actions({{"pelloran.recording.stop", [&stops] { ++stops; }}},
                                     main.scheduler()));

  notify::notify("before the service", "x");
  start_server();
  now += 30;
  notify::notify("while the layer rests", "x");
  EXPECT_EQ(caught, (std::vector<std::string>{"before the service", "while the layer rests"}));
  EXPECT_TRUE(received().empty());

  now += 31;  // 61 s after the failure
  notify::notify("after the rest", "x", "", false, notify::KIND_RECORDING);
  notify::notify("click-me", "x", "", false, notify::KIND_RECORDING);
  EXPECT_EQ(caught.size(), 2u) << "the fallback took a banner the service could show";
  const std::vector<json> calls = received();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["summary"], "after the rest");
  // The buttons were armed by the banner that got through, so the next one carries them and
  // its click reaches the handler.
  EXPECT_EQ(calls[0]["actions"], json::array());
  EXPECT_EQ(calls[1]["actions"], json({"pelloran.recording.stop", "Stop Recording"}));
  auto tasks = main.wait_for_tasks(10.0);
  ASSERT_EQ(tasks.size(), 1u);
  tasks.front()();
  EXPECT_EQ(stops, 1);
}

// A "bus" that accepts connections and never says a word.
class SilentBus : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = env.root() / "silent-bus";
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd_, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(path_.string().size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, path_.c_str());
    ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd_, 8), 0);
    env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + path_.string());
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connection_waiting() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
  TestEnv env;
  fs::path path_;
  int fd_ = -1;
};

TEST_F(SilentBus, ConnectsOnlyOnFirstPostAndGivesUpAtTheDeadline) {
  platform::DbusNotificationLayer layer;
  EXPECT_FALSE(connection_waiting()) << "constructing the layer opened the bus";

  double start = support::monotonic_now();
  EXPECT_FALSE(layer.post({"T", "x", "", false, ""}));
  double took = support::monotonic_now() - start;
  EXPECT_TRUE(connection_waiting());
  EXPECT_GE(took, platform::DBUS_CALL_TIMEOUT_S - 0.1);
  EXPECT_LT(took, platform::DBUS_CALL_TIMEOUT_S + 1.0);
}

TEST(NoBus, PostFailsAtOnce) {
  TestEnv env;
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (env.root() / "nothing-here").string());
  platform::DbusNotificationLayer layer;
  double start = support::monotonic_now();
  EXPECT_FALSE(layer.post({"T", "x", "", false, ""}));
  EXPECT_FALSE(layer.setup_actions({}, [](std::function<void()>) {}));
  EXPECT_LT(support::monotonic_now() - start, 1.0);
}

}  // namespace
}  // namespace pelloran
