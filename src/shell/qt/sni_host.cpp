#include "shell/qt/sni_host.h"

#include <systemd/sd-bus.h>

namespace pelloran::shell {

bool status_notifier_host_registered() noexcept {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return false;
  sd_bus_error error{};  // all null: SD_BUS_ERROR_NULL without its C compound literal
  int registered = 0;
  const int r = sd_bus_get_property_trivial(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
      "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered", &error, 'b', &registered);
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
  return r >= 0 && registered != 0;
}

}  // namespace pelloran::shell
