// The Linux microphone probe against real sound servers started here: a private
// PulseAudio, and PipeWire with its pulse server and WirePlumber when they are installed.
// Each has a null sink "speakers" as the output and a null sink "micfeed" remapped into a
// source "mic" that stands in for the microphone. Capture clients with chosen identities
// come and go; the probe's answer must follow, and must survive the server's restart.

#include "platform/linux/pulse_mic_probe.h"
#include "platform/mic_probe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child.h"
#include "sound_server.h"
#include "support/process.h"
#include "test_env.h"

namespace pelloran::platform {
namespace {

namespace fs = std::filesystem;
using mic_activity::Bundles;
using testing::TestEnv;

const std::string TOOLS = PELLORAN_TEST_TOOLS_DIR;
const std::string HELPER = PELLORAN_REC_HELPER;
constexpr double DEADLINE_S = 20;

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A client that runs while the test does: stdout lines readable, stdin writable, killed
// with its group on destruction.
class Client {
 public:
  explicit Client(const std::vector<std::string>& argv) {
    support::ProcessSpec spec;
    spec.argv = argv;
    spec.stdin_mode = support::Stdio::pipe;
    spec.stderr_mode = support::Stdio::null;
    spec.own_process_group = true;
    child_ = support::system_runner().start(spec);
    in_ = child_->take_stdin();
    out_ = child_->take_stdout();
  }
  ~Client() { kill(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  pid_t pid() const { return child_->pid(); }
  void kill() {
    if (!child_->poll_exit()) {
      ::kill(-child_->pid(), SIGKILL);
      child_->wait_exit(10);
    }
  }
  void say(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(in_.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Waits for a stdout line equal to `expected` (other lines are skipped).
  bool expect_line(const std::string& expected, double timeout_s = DEADLINE_S) {
    const double deadline = now_s() + timeout_s;
    for (;;) {
      for (std::size_t nl; (nl = buffer_.find('\n')) != std::string::npos;) {
        const std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        if (line == expected) return true;
      }
      const double left = deadline - now_s();
      if (left <= 0) return false;
      pollfd p{out_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
      char buf[512];
      const ssize_t n = ::read(out_.get(), buf, sizeof buf);
      if (n <= 0) return false;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  std::unique_ptr<support::Child> child_;
  support::UniqueFd in_;
  support::UniqueFd out_;
  std::string buffer_;
};

using testing::SoundServer;
using Server = testing::SoundKind;

std::string server_name(const ::testing::TestParamInfo<Server>& info) {
  return testing::sound_kind_name(info.param);
}

class PulseMicProbeTest : public ::testing::TestWithParam<Server> {
 protected:
  void SetUp() override {
    const std::string missing = testing::missing_sound_program(GetParam());
    if (!missing.empty()) GTEST_SKIP() << missing << " is not installed";
    env_.set("DISPLAY", std::nullopt);
    server_ = std::make_unique<SoundServer>(env_, GetParam());
    ASSERT_TRUE(server_->ready()) << server_->why();
    // The meeting application: parec under the name of Zoom's binary, so the server
    // reports application.process.binary = "zoom" as it would for Zoom itself.
    zoom_ = env_.root() / "bin" / "zoom";
    fs::create_directories(zoom_.parent_path());
    fs::copy_file(*support::find_executable("parec"), zoom_);
  }

  // Waits until the probe's answer is `expected`; the last answer otherwise.
  std::optional<Bundles> answer_becomes(const std::optional<Bundles>& expected,
                                        double timeout_s = DEADLINE_S) {
    std::optional<Bundles> last;
    testing::wait_until(
        [&] {
          last = probe_.active_input_bundles();
          return last == expected;
        },
        timeout_s);
    return last;
  }

  std::unique_ptr<Client> zoom_call(const std::string& source = "mic") {
    return std::make_unique<Client>(std::vector<std::string>{zoom_.string(), "-r", "-d", source});
  }

  std::unique_ptr<Client> mic_client(std::vector<std::string> args) {
    args.insert(args.begin(), TOOLS + "/mic_client");
    auto client = std::make_unique<Client>(args);
    EXPECT_TRUE(client->expect_line("READY"));
    return client;
  }

  TestEnv env_;
  std::unique_ptr<SoundServer> server_;
  fs::path zoom_;
  PulseMicProbe probe_;
};

const Bundles NONE = {};
const Bundles ZOOM = {"us.zoom.xos"};

TEST_P(PulseMicProbeTest, AMeetingAppCapturingIsSeenAndGoneOnceItIsKilled) {
  EXPECT_EQ(answer_becomes(NONE), NONE);
  auto call = zoom_call();
  EXPECT_EQ(answer_becomes(ZOOM), ZOOM);
  // The platform's own probe is this one, and its first answer waits for the listing.
  EXPECT_EQ(platform_mic_probe()->active_input_bundles(), ZOOM);
  call->kill();
  EXPECT_EQ(answer_becomes(NONE), NONE);
}

TEST_P(PulseMicProbeTest, CorkedMonitorAndOwnHelperStreamsDoNotHoldTheMicrophone) {
  // Corked: set up, recording nothing.
  auto corked = mic_client({"--source", "mic", "--corked", "--client-prop",
                            "application.process.binary=teams-for-linux"});
  // A monitor: this machine's output, not the microphone.
  auto monitor = zoom_call("speakers.monitor");
  // Our own capture helper: both its streams.
  const fs::path dir = env_.root() / "rec";
  fs::create_directories(dir);
  Client helper({HELPER, "--dir", dir.string()});
  ASSERT_TRUE(helper.expect_line("READY")) << "pelloran-rec did not start";
  // A client that only borrows the helper's name is not the helper.
  auto impostor = mic_client({"--source", "mic", "--stream-name", "pelloran-rec", "--client-prop",
                              "application.name=pelloran-rec"});
  // And one that does hold the microphone, under a sandbox id.
  auto slack = mic_client({"--source", "mic", "--client-prop", "application.id=com.slack.Slack"});

  const Bundles expected = {"com.tinyspeck.slackmacgap", "mic_client"};
  EXPECT_EQ(answer_becomes(expected), expected);

  corked->say("uncork");
  ASSERT_TRUE(corked->expect_line("UNCORKED"));
  const Bundles uncorked = {"com.tinyspeck.slackmacgap", "mic_client", "com.microsoft.teams2"};
  EXPECT_EQ(answer_becomes(uncorked), uncorked);
  corked->say("cork");
  ASSERT_TRUE(corked->expect_line("CORKED"));
  EXPECT_EQ(answer_becomes(expected), expected);
}

TEST_P(PulseMicProbeTest, AServerRestartReadsAsUnavailableThenAnswersAgain) {
  auto call = zoom_call();
  EXPECT_EQ(answer_becomes(ZOOM), ZOOM);
  server_->crash();
  EXPECT_EQ(answer_becomes(std::nullopt), std::nullopt);
  server_->start();
  ASSERT_TRUE(server_->ready()) << server_->why();
  // The call's client died with the server; the probe reconnects by itself.
  EXPECT_EQ(answer_becomes(NONE), NONE);
  auto again = zoom_call();
  EXPECT_EQ(answer_becomes(ZOOM), ZOOM);
}

INSTANTIATE_TEST_SUITE_P(Servers, PulseMicProbeTest,
                         ::testing::Values(Server::pulseaudio, Server::pipewire), server_name);

TEST(PulseMicProbeUnavailableTest, NoServerAndNoLibraryAreUnavailableNotEmpty) {
  TestEnv env;
  env.set("PULSE_SERVER", std::nullopt);
  env.set("PULSE_RUNTIME_PATH", (env.root() / "nowhere").string());
  PulseMicProbe::Options options;
  options.settle_timeout_s = 5;
  PulseMicProbe no_server(options);
  EXPECT_EQ(no_server.active_input_bundles(), std::nullopt);
  options.library = "libpulse-that-does-not-exist.so.0";
  PulseMicProbe no_library(options);
  EXPECT_EQ(no_library.active_input_bundles(), std::nullopt);
  EXPECT_EQ(no_library.active_input_bundles(), std::nullopt);
}

}  // namespace
}  // namespace pelloran::platform
