#pragma once
// Small RAII guards, a deadline helper and the connection shared by the ports that speak to
// the session bus through sd-bus.

#include <systemd/sd-bus.h>

#include <cmath>
#include <cstdint>
#include <memory>

#include "support/clock.h"

namespace pelloran::platform::sdbus {

struct BusClose {
  void operator()(sd_bus* bus) const noexcept { sd_bus_flush_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusClose>;

struct MessageUnref {
  void operator()(sd_bus_message* m) const noexcept { sd_bus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

struct ErrorGuard {
  sd_bus_error error{};  // all null: SD_BUS_ERROR_NULL without its C compound literal
  ~ErrorGuard() { sd_bus_error_free(&error); }
};

// Microseconds left until `deadline` (monotonic seconds); 0 when it has passed. sd-bus reads
// a time-out of 0 as "its default", so callers stop instead of passing 0 on.
inline std::uint64_t usec_left(double deadline) noexcept {
  const double left = deadline - support::monotonic_now();
  if (left <= 0) return 0;
  return static_cast<std::uint64_t>(std::ceil(left * 1e6));
}

// A ready connection to the session bus, or null when there is none by `deadline`.
// sd_bus_start only begins the handshake, and sd-bus's own wait for a silent daemon is far
// longer than ours, so the authentication and Hello are driven here.
inline BusPtr connect_session_bus(double deadline) noexcept {
  sd_bus* raw = nullptr;
  if (sd_bus_open_user(&raw) < 0) return nullptr;
  BusPtr bus(raw);
  for (;;) {
    int r = sd_bus_process(bus.get(), nullptr);
    if (r < 0) return nullptr;
    if (sd_bus_is_ready(bus.get()) > 0) return bus;
    if (r > 0) continue;
    std::uint64_t left = usec_left(deadline);
    if (left == 0 || sd_bus_wait(bus.get(), left) < 0) return nullptr;
  }
}

}  // namespace pelloran::platform::sdbus
