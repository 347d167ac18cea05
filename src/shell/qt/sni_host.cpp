#include "shell/qt/sni_host.h"

#include <systemd/sd-bus.h>

#include "platform/linux/session_bus.h"
#include "support/clock.h"

namespace pelloran::shell {

namespace {

// The tray starts on the GUI thread: a bus that accepts the socket and never answers must not
// hold it for sd-bus's own default of 25 s.
constexpr double SNI_HOST_DEADLINE_S = 2.0;

}  // namespace

SniHost status_notifier_host() noexcept {
  const double deadline = support::monotonic_now() + SNI_HOST_DEADLINE_S;
  platform::sdbus::BusPtr bus = platform::sdbus::connect_session_bus(deadline);
  if (!bus) return SniHost::no_bus;
  const std::uint64_t left = platform::sdbus::usec_left(deadline);
  if (left == 0 || sd_bus_set_method_call_timeout(bus.get(), left) < 0) return SniHost::none;
  platform::sdbus::ErrorGuard error;
  int registered = 0;
  const int r =
      sd_bus_get_property_trivial(bus.get(), "org.kde.StatusNotifierWatcher",
                                  "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  "IsStatusNotifierHostRegistered", &error.error, 'b', &registered);
  return r >= 0 && registered != 0 ? SniHost::registered : SniHost::none;
}

}  // namespace pelloran::shell
