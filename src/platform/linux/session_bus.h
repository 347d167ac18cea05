#pragma once
// Small RAII guards, a deadline helper and the connection shared by the ports that speak to
// the session bus through sd-bus.

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

#include "support/clock.h"
#include "support/fs.h"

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

// A ready connection to the session bus, or null when there is none by `deadline` (with the
// reason in `why` when asked). sd_bus_start only begins the handshake, and sd-bus's own wait
// for a silent daemon is far longer than ours, so the authentication and Hello are driven here.
inline BusPtr connect_session_bus(double deadline, std::string* why = nullptr) noexcept {
  sd_bus* raw = nullptr;
  if (const int r = sd_bus_open_user(&raw); r < 0) {
    if (why) {
      *why = r == -ENOMEDIUM ? "neither DBUS_SESSION_BUS_ADDRESS nor XDG_RUNTIME_DIR is set"
                             : "cannot connect: " + support::errno_text(-r);
    }
    return BusPtr();
  }
  // A connection that never got ready is closed without the flush BusClose does: flushing
  // waits for the daemon that did not answer, for sd-bus's own 90 s.
  auto fail = [raw, why](std::string reason) noexcept {
    if (why) *why = std::move(reason);
    sd_bus_close_unref(raw);
    return BusPtr();
  };
  for (;;) {
    const int r = sd_bus_process(raw, nullptr);
    if (r < 0) return fail("cannot connect: " + support::errno_text(-r));
    if (sd_bus_is_ready(raw) > 0) return BusPtr(raw);
    if (r > 0) continue;
    const std::uint64_t left = usec_left(deadline);
    if (left == 0 || sd_bus_wait(raw, left) < 0) {
      return fail("the bus did not answer in time");
    }
  }
}

}  // namespace pelloran::platform::sdbus
