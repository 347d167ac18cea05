#pragma once
// The two capture streams, through libpulse (PulseAudio, or PipeWire's pipewire-pulse):
// the default sink's monitor (what this machine plays) and the default source (the
// microphone). Streams and client are named "pelloran-rec" and carry this process's id,
// so a microphone probe can tell our own capture from a meeting application's.

#include <pulse/pulseaudio.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "rec_logic.h"

namespace pelloran::rec {

inline constexpr const char* REC_CLIENT_NAME = "pelloran-rec";
inline constexpr const char* REC_CLIENT_ID = "com.pelloran.rec";

class PulseCapture {
 public:
  struct Events {
    // PCM of one side (null data: a hole of that many bytes). Called on the sound thread.
    std::function<void(Side, const void* data, std::size_t bytes)> data;
    // Something changed that the main thread must look at (a stream or the connection
    // broke, the default devices changed). Called on the sound thread.
    std::function<void()> wake;
  };
  enum class Status { ok, unreachable, denied, failed };
  struct Devices {
    std::optional<std::string> monitor;  // nullopt: no output device
    std::optional<std::string> mic;      // nullopt: only monitors, no input device
  };

  explicit PulseCapture(Events events);
  ~PulseCapture();
  PulseCapture(const PulseCapture&) = delete;
  PulseCapture& operator=(const PulseCapture&) = delete;

  // Connects to the sound server (never starts one). Failures: unreachable, or denied
  // when the server refused this client; `why` gets the server library's reason.
  Status connect(double timeout_s, std::string* why);
  // The monitor and microphone to record now; nullopt (and `why`) when the server does
  // not answer.
  std::optional<Devices> find_devices(double timeout_s, std::string* why);
  // Records `source` for `side` in 16-bit PCM at REC_RATE_HZ, replacing that side's
  // current stream once the new one runs. Failures: denied (access refused) or failed.
  Status open_stream(Side side, const std::string& source, unsigned channels, double timeout_s,
                     std::string* why);
  // The source a side records, "" when it has no stream.
  std::string source_of(Side side) const;

  // Flags for the main thread; each is cleared by reading it.
  bool take_stream_lost(Side side) noexcept;
  bool take_devices_changed() noexcept;
  bool connection_lost() const noexcept { return connection_lost_.load(); }

  // Disconnects the streams and the client and stops the sound thread. Idempotent.
  void close() noexcept;

 private:
  struct Slot {
    PulseCapture* owner = nullptr;
    Side side = Side::system;
    pa_stream* stream = nullptr;
    std::string source;
    std::atomic<bool> lost{false};
  };

  bool wait_until(const std::function<bool()>& done, double timeout_s);
  bool run_operation(pa_operation* op, double timeout_s);
  void drop_stream(pa_stream* stream) noexcept;

  static void on_context_state(pa_context* context, void* self);
  static void on_subscription(pa_context* context, pa_subscription_event_type_t type,
                              uint32_t index, void* self);
  static void on_stream_state(pa_stream* stream, void* slot);
  static void on_stream_read(pa_stream* stream, std::size_t bytes, void* slot);
  static void on_timer(pa_mainloop_api* api, pa_time_event* event, const struct timeval* tv,
                       void* self);

  Events events_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  std::array<Slot, 2> slots_;
  bool connected_ = false;
  bool timed_out_ = false;
  std::atomic<bool> closing_{false};
  std::atomic<bool> connection_lost_{false};
  std::atomic<bool> devices_changed_{false};
};

}  // namespace pelloran::rec
