#include "private_pulse.h"

#include <algorithm>
#include <utility>

namespace pelloran::testing {

namespace {

constexpr double SERVER_DEADLINE_S = 30;

}  // namespace

PrivatePulse::PrivatePulse(TestEnv& env) {
  env.set("PULSE_SERVER", std::nullopt);
  env.set("PULSE_RUNTIME_PATH", (env.root() / "runtime" / "pulse").string());
  server_ = std::make_unique<Child>(
      std::vector<std::string>{
          "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--system=false",
          "--use-pid-file=no", "--high-priority=no", "--realtime=no", "--log-target=stderr",
          "--log-level=error", "-L", "module-native-protocol-unix auth-anonymous=1", "-L",
          "module-null-sink sink_name=speakers", "-L", "module-null-sink sink_name=micfeed", "-L",
          "module-remap-source master=micfeed.monitor source_name=mic"},
      env.root() / "pulseaudio.log");
  if (!wait_until(
          [] {
            return run_command({"pactl", "info"}, 5).status == 0;
          },
          SERVER_DEADLINE_S)) {
    why_ = "PulseAudio did not start: " + server_->output();
    return;
  }
  for (const auto& [what, device] :
       {std::pair{"set-default-sink", "speakers"}, std::pair{"set-default-source", "mic"}}) {
    const auto r = run_command({"pactl", what, device});
    if (r.status != 0) {
      why_ = std::string("pactl ") + what + " failed: " + r.err;
      return;
    }
  }
  // The meeting's side at 440 Hz, the user's at 660 Hz, for as long as any test runs.
  for (const auto& [sink, hz] : {std::pair{"speakers", 440}, std::pair{"micfeed", 660}}) {
    tones_.push_back(std::make_unique<Child>(
        std::vector<std::string>{"ffmpeg", "-nostdin", "-v", "error", "-re", "-f", "lavfi", "-i",
                                 "sine=frequency=" + std::to_string(hz), "-f", "pulse", "-device",
                                 sink, "tone"},
        env.root() / (std::string("tone-") + sink + ".log")));
  }
  // A tone is playing once its stream is connected to the sink.
  if (!wait_until(
          [] {
            const auto r = run_command({"pactl", "list", "short", "sink-inputs"}, 5);
            return r.status == 0 && std::count(r.out.begin(), r.out.end(), '\n') >= 2;
          },
          SERVER_DEADLINE_S)) {
    why_ = "the tones did not start: " + tones_[0]->output() + tones_[1]->output();
  }
}

PrivatePulse::~PrivatePulse() {
  tones_.clear();
  server_.reset();
}

}  // namespace pelloran::testing
