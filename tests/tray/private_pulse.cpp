/*
 * Runs a PulseAudio server as a child process and feeds it two steady tones, so that a recording
 * made against it has sound on both tracks. The constructor points the environment at a runtime
 * folder under the test's root and hands over to start(), which brings up the server, the default
 * devices and the tones in that order. A step that fails leaves its reason in why_, which is what
 * ready() reads, and the steps after it are not run. The remaining methods act on the running
 * server through pactl or by ending the child processes.
 */
#include "private_pulse.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <utility>

namespace pelloran::testing {

namespace {

constexpr double SERVER_DEADLINE_S = 30;

}  // namespace

PrivatePulse::PrivatePulse(TestEnv& env) : env_(env) {
  // PULSE_SERVER would take precedence over the runtime folder, so it is cleared to keep clients
  // from reaching another server.
  env.set("PULSE_SERVER", std::nullopt);
  env.set("PULSE_RUNTIME_PATH", (env.root() / "runtime" / "pulse").string());
  start(env);
}

void PrivatePulse::start(TestEnv& env) {
  // restart() comes through here again, so the reason and tones of the previous run must not
  // linger.
  why_.clear();
  tones_.clear();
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
    // The order matters: index 0 is the speakers' tone, which silence_speakers() relies on.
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
            // pactl prints one line per stream, so two newlines mean that both tones are
            // connected.
            return r.status == 0 && std::count(r.out.begin(), r.out.end(), '\n') >= 2;
          },
          SERVER_DEADLINE_S)) {
    why_ = "the tones did not start: " + tones_[0]->output() + tones_[1]->output();
  }
}

void PrivatePulse::silence_speakers() {
  // The slot stays in the vector, only empty, so a second call does nothing more; after
  // silence_both() there is no slot to touch.
  if (!tones_.empty()) tones_[0].reset();
}

bool PrivatePulse::unplug_microphone() {
  const auto modules = run_command({"pactl", "list", "short", "modules"}, 5).out;
  std::istringstream in(modules);
  for (std::string line; std::getline(in, line);) {
    if (line.find("\tmodule-remap-source\t") == std::string::npos) continue;
    // The module's index is the text before the first tab: a line starting "7", tab,
    // "module-remap-source" unloads module 7. Only the first match is unloaded, and without one
    // the result is false.
    return run_command({"pactl", "unload-module", line.substr(0, line.find('\t'))}, 5).status == 0;
  }
  return false;
}

bool PrivatePulse::plug_in_microphone() {
  return run_command({"pactl", "load-module", "module-remap-source", "master=micfeed.monitor",
                      "source_name=mic"},
                     5)
                 .status == 0 &&
         run_command({"pactl", "set-default-source", "mic"}, 5).status == 0;
}

bool PrivatePulse::restart(double gap_s) {
  // The tones go first because they are clients of the server about to be killed. SIGKILL gives
  // the server no chance to shut down in order, and its exit is awaited before the gap begins.
  tones_.clear();
  server_->signal(SIGKILL);
  server_->wait_exit(10);
  ::usleep(static_cast<useconds_t>(gap_s * 1e6));
  start(env_);
  return ready();
}

PrivatePulse::~PrivatePulse() {
  tones_.clear();
  server_.reset();
}

}  // namespace pelloran::testing
