#pragma once
// Who holds the microphone, from a Linux sound server through libpulse (PulseAudio, or
// PipeWire's pulse server). One connection on a sound thread of its own, subscribed to
// capture streams, clients and sources, keeps the answer current, so a poll only copies
// it: no child process, no round trip to the server per poll.
//
// libpulse is loaded on first use: the command-line personalities of `pelloran` link the
// platform library too, and should not pay for the sound client's libraries at every start.

#include <memory>
#include <optional>
#include <string>

#include "core/sense/mic_activity.h"

namespace pelloran::platform {

class PulseMicProbe final : public mic_activity::MicActivityProbe {
 public:
  struct Options {
    std::string library = "libpulse.so.0";
    // How long an answer waits for a connection attempt in flight (the first one, or a
    // reconnect) to settle before it says "unavailable".
    double settle_timeout_s = 3.0;
    // Pause before reconnecting after the server went away or refused us; it doubles up
    // to the maximum while the server stays away.
    double retry_min_s = 0.5;
    double retry_max_s = 5.0;
  };

  PulseMicProbe();
  explicit PulseMicProbe(Options options);
  ~PulseMicProbe() override;
  PulseMicProbe(const PulseMicProbe&) = delete;
  PulseMicProbe& operator=(const PulseMicProbe&) = delete;

  // The identifiers of every client holding the microphone (see mic_activity's rules);
  // nullopt while no sound server is reachable or libpulse cannot be loaded. The first
  // call connects; the connection then stays up, reconnecting by itself.
  std::optional<mic_activity::Bundles> active_input_bundles() noexcept override;

  // Disconnects and stops the sound thread; a later answer connects again. Idempotent.
  void close() noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelloran::platform
