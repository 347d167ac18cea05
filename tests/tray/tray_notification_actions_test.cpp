// The tray's notification buttons end to end: a real notification layer on a private session
// bus with a fake notification service that clicks, and the tray on the in-memory shell.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/notify.h"
#include "core/paths.h"
#include "fake_desktop.h"
#include "platform/linux/dbus_notifications.h"
#include "private_bus.h"
#include "shell/headless_shell.h"
#include "test_env.h"
#include "tray/pelloran_tray.h"

namespace pelloran::tray {
namespace {

using pelloran::testing::FakeDesktop;

// Records what would have been started in the background.
struct DetachedRunner : support::ProcessRunner {
  std::mutex mu;
  std::vector<std::vector<std::string>> started;
  support::ProcessResult run(const support::ProcessSpec&) override { return {}; }
  pid_t spawn_detached(const support::ProcessSpec& spec) override {
    std::lock_guard lock(mu);
    started.push_back(spec.argv);
    return 4242;
  }
  std::vector<std::vector<std::string>> argvs() {
    std::lock_guard lock(mu);
    return started;
  }
};

TEST(TrayNotificationActions, OpenLogAndOpenSoundSettingsClickedOnBannersDoWhatTheySay) {
  testing::TestEnv env;
  testing::PrivateBus bus(env);
  ASSERT_TRUE(bus.started()) << bus.why();
  const auto calls = env.root() / "calls.jsonl";
  auto server = bus.start_service(
      {"/usr/bin/python3", std::string(PELLORAN_TEST_SCRIPTS_DIR) + "/fake_notification_server.py",
       "--out", calls.string()},
      "org.freedesktop.Notifications", "server.log");
  ASSERT_TRUE(server) << bus.why();
  notify::Layers layers;
  layers.push_back(std::make_unique<platform::DbusNotificationLayer>());
  notify::install_layers(std::move(layers));

  shell::HeadlessShell shell;
  auto desktop = std::make_shared<FakeDesktop>();
  TrayDeps deps;
  deps.start_worker = [](std::function<void()>) {};  // no environment probe here
  deps.desktop = desktop;
  deps.log_path = transcribe_log_path();
  // The sound settings program is whichever of the desktop's is installed: here pavucontrol.
  const auto bin = env.root() / "bin";
  env.write_file(bin / "pavucontrol", "#!/bin/sh\n");
  std::filesystem::permissions(bin / "pavucontrol", std::filesystem::perms::owner_all);
  env.set("PATH", bin.string() + ":/usr/bin:/bin");
  DetachedRunner runner;
  deps.runner = &runner;
  {
    PelloranTray tray(shell, deps);  // arms the buttons with the real layer
    // The service clicks the first button of a banner titled "click-me"; for an error banner
    // that is "Open Log". A recording banner's "Stop Recording" does nothing while idle.
    // The recording banner goes first: its click is then drained before the log opens, so
    // the idle check below sees it.
    tray.notify("click-me", "Recording", notify::KIND_RECORDING);
    tray.notify("click-me", "Upload failed.", notify::KIND_ERROR);
    ASSERT_TRUE(testing::wait_until(
        [&] {
          shell.drain();
          return !desktop->opened().empty();
        },
        10))
        << testing::slurp(env.root() / "server.log");
    shell.drain();
    EXPECT_EQ(desktop->opened(), std::vector<std::string>{transcribe_log_path()});
    EXPECT_EQ(tray.rec_state(), RecState::idle);

    // A silent side's banner: its button opens the sound settings.
    tray.notify("click-me", "Pelloran hears you but not the meeting", notify::KIND_SOUND);
    ASSERT_TRUE(testing::wait_until(
        [&] {
          shell.drain();
          return !runner.argvs().empty();
        },
        10));
    EXPECT_EQ(runner.argvs(),
              std::vector<std::vector<std::string>>{{(bin / "pavucontrol").string()}});
  }
  notify::install_layers({});
}

}  // namespace
}  // namespace pelloran::tray
