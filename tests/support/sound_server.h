#pragma once
// A private sound server for a test: PulseAudio, or PipeWire with its pulse server and
// WirePlumber, under the test's own XDG_RUNTIME_DIR. Each has a null sink "speakers" as the
// output (the default sink) and a null sink "micfeed" remapped into a source "mic" that
// stands in for the microphone (the default source). Every client a test starts afterwards
// talks to it.

#include <memory>
#include <string>
#include <vector>

#include "child.h"
#include "private_bus.h"
#include "test_env.h"

namespace pelloran::testing {

enum class SoundKind { pulseaudio, pipewire };

// "PulseAudio" or "PipeWire".
std::string sound_kind_name(SoundKind kind);
// The first program `kind` needs that is not installed (with pactl and parec); "" when none.
std::string missing_sound_program(SoundKind kind);
// pactl ARGS… against the test's server; true when it exited 0.
bool pactl(const std::vector<std::string>& args);

class SoundServer {
 public:
  // Starts the server; ready() tells whether it came up, why() why not. PipeWire needs a
  // session bus: with `own_bus` it gets a private one, otherwise it uses the test's.
  SoundServer(TestEnv& env, SoundKind kind, bool own_bus = true);
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  bool ready() const { return ready_; }
  const std::string& why() const { return why_; }
  SoundKind kind() const { return kind_; }

  // Starts the pulse server again after crash() (PipeWire itself keeps running).
  void start();
  // The pulse server dies as a crashed one would.
  void crash();

 private:
  TestEnv& env_;
  SoundKind kind_;
  fs::path runtime_;
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<Child> pipewire_;
  std::unique_ptr<Child> wireplumber_;
  std::unique_ptr<Child> pulse_;
  bool ready_ = false;
  std::string why_;
};

}  // namespace pelloran::testing
