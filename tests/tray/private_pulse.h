#pragma once
// A private PulseAudio for the tray's end-to-end tests: a null sink as the speakers, another
// ("micfeed") whose monitor is remapped as the microphone ("mic"), both the defaults, and a
// tone playing into each so both tracks of a recording hold sound. The test's environment
// points at it (PULSE_RUNTIME_PATH under the test's runtime folder), so the capture helper
// that a tray started afterwards spawns records from it.

#include <memory>
#include <string>
#include <vector>

#include "child.h"
#include "test_env.h"

namespace pelloran::testing {

class PrivatePulse {
 public:
  // Start it before the desktop: the server needs neither a display nor a session bus.
  explicit PrivatePulse(TestEnv& env);
  ~PrivatePulse();
  PrivatePulse(const PrivatePulse&) = delete;
  PrivatePulse& operator=(const PrivatePulse&) = delete;

  // False (and why() says why) when the server or a tone did not come up.
  bool ready() const { return why_.empty(); }
  const std::string& why() const { return why_; }

  // The meeting's tone stops: the speakers play nothing from now on.
  void silence_speakers();
  // Both tones stop: the test plays what it wants into "speakers" and "micfeed" itself.
  void silence_both() { tones_.clear(); }
  // The microphone goes away as an unplugged one does, and comes back. True on success.
  bool unplug_microphone();
  bool plug_in_microphone();
  // The server dies as a crashed one does and is started again `gap_s` later, with its devices
  // and tones. True once it is back.
  bool restart(double gap_s);

 private:
  void start(TestEnv& env);

  TestEnv& env_;
  std::unique_ptr<Child> server_;
  std::vector<std::unique_ptr<Child>> tones_;
  std::string why_;
};

}  // namespace pelloran::testing
