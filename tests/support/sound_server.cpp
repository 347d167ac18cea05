/*
 * Brings up a sound server with the same named devices for either kind, and can kill and restart
 * its pulse side. The constructor sets the environment first, because the server processes and
 * pactl find each other through it, and then calls start(). start() launches the processes, polls
 * "pactl info" until the server answers, and chooses the default devices. Failures leave ready_
 * false and a reason in why_.
 */
#include "sound_server.h"

#include <signal.h>

#include "support/process.h"

namespace pelloran::testing {

namespace {

constexpr double DEADLINE_S = 20;

}  // namespace

std::string sound_kind_name(SoundKind kind) {
  return kind == SoundKind::pulseaudio ? "PulseAudio" : "PipeWire";
}

std::string missing_sound_program(SoundKind kind) {
  const std::vector<const char*> programs =
      kind == SoundKind::pipewire
          ? std::vector<const char*>{"pipewire", "pipewire-pulse", "wireplumber", "pactl", "parec"}
          : std::vector<const char*>{"pulseaudio", "pactl", "parec"};
  for (const char* program : programs) {
    if (!support::find_executable(program)) return program;
  }
  return "";
}

bool pactl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  support::ProcessSpec spec;
  spec.argv = argv;
  spec.timeout_s = 10;
  return support::system_runner().run(spec).exit_code == 0;
}

SoundServer::SoundServer(TestEnv& env, SoundKind kind, bool own_bus) : env_(env), kind_(kind) {
  // One folder per kind, so a test binary can run one server of each in turn.
  runtime_ = env.root() / (kind == SoundKind::pulseaudio ? "pulse-runtime" : "pipewire-runtime");
  fs::create_directories(runtime_);
  fs::permissions(runtime_, fs::perms::owner_all);
  env.set("XDG_RUNTIME_DIR", runtime_.string());
  // An inherited PULSE_SERVER would override the lookup of the local socket and send clients to
  // another server.
  env.set("PULSE_SERVER", std::nullopt);
  if (kind == SoundKind::pulseaudio) {
    env.set("PULSE_RUNTIME_PATH", (runtime_ / "pulse").string());
  } else {
    env.set("PULSE_RUNTIME_PATH", std::nullopt);
    if (own_bus) {
      // Must come before start(): the bus exports its address, and pipewire and wireplumber
      // inherit it when launched.
      bus_ = std::make_unique<PrivateBus>(env);
      if (!bus_->started()) {
        why_ = "no private D-Bus: " + bus_->why();
        return;
      }
    }
  }
  start();
}

void SoundServer::start() {
  // Cleared first, so a restart that returns early does not keep the earlier run's true.
  ready_ = false;
  if (kind_ == SoundKind::pulseaudio) {
    // "-n" skips the default script, so the modules named here are the ones loaded. What a test
    // plays into micfeed comes out of its monitor and so out of the source "mic".
    pulse_ = std::make_unique<Child>(
        std::vector<std::string>{
            "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--system=false",
            "--use-pid-file=no", "--high-priority=no", "--realtime=no", "--log-target=stderr", "-L",
            "module-native-protocol-unix auth-anonymous=1", "-L",
            "module-null-sink sink_name=speakers", "-L", "module-null-sink sink_name=micfeed", "-L",
            "module-remap-source master=micfeed.monitor source_name=mic"},
        env_.root() / "pulseaudio.log");
  } else {
    // Null on the first start; after crash() both processes are still held, and just
    // pipewire-pulse is launched.
    if (!pipewire_) {
      pipewire_ = std::make_unique<Child>(std::vector<std::string>{"pipewire"},
                                          env_.root() / "pipewire.log");
      // wireplumber connects through this socket, so it is launched once the socket exists.
      if (!wait_until([&] { return fs::exists(runtime_ / "pipewire-0"); }, DEADLINE_S)) {
        why_ = "pipewire did not start: " + pipewire_->output();
        return;
      }
      wireplumber_ = std::make_unique<Child>(std::vector<std::string>{"wireplumber"},
                                             env_.root() / "wireplumber.log");
    }
    pulse_ = std::make_unique<Child>(std::vector<std::string>{"pipewire-pulse"},
                                     env_.root() / "pipewire-pulse.log");
  }
  if (!wait_until([] { return pactl({"info"}); }, DEADLINE_S)) {
    why_ = "the pulse server did not answer: " + pulse_->output();
    return;
  }
  if (kind_ == SoundKind::pipewire) {
    // PulseAudio got its modules on the command line. Here they belong to the pipewire-pulse
    // process and must be loaded again after each start.
    ready_ =
        pactl({"load-module", "module-null-sink", "sink_name=speakers"}) &&
        pactl({"load-module", "module-null-sink", "sink_name=micfeed"}) &&
        pactl({"load-module", "module-remap-source", "master=micfeed.monitor", "source_name=mic"});
    if (!ready_) {
      why_ = "cannot load the null sinks";
      return;
    }
  }
  // Retried as a pair, since new devices may not be selectable at once; both commands must succeed
  // in the same attempt.
  ready_ = wait_until(
      [] {
        return pactl({"set-default-sink", "speakers"}) && pactl({"set-default-source", "mic"});
      },
      DEADLINE_S);
  if (!ready_) {
    why_ = "cannot choose the default devices";
    if (wireplumber_) why_ += "; wireplumber says: " + wireplumber_->output();
  }
}

// Needs a running pulse_, so each call must follow a start() that launched one. SIGKILL leaves the
// server no chance to clean up, and the wait comes before the handle is dropped.
void SoundServer::crash() {
  ::kill(pulse_->pid(), SIGKILL);
  pulse_->wait_exit(10);
  pulse_.reset();
}

}  // namespace pelloran::testing
