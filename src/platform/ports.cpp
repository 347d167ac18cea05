#include "platform/ports.h"

#include <memory>

#include "core/notify.h"
#include "platform/secret_store_ports.h"
#include "support/process.h"

#ifdef __APPLE__
#include "platform/macos/osascript_notifier.h"
#else
#include "platform/linux/dbus_notifications.h"
#include "platform/linux/notify_send.h"
#endif

namespace pelloran::platform {

void install_platform_ports() noexcept {
  try {
    notify::Layers layers;
#ifdef __APPLE__
    // The UserNotifications and NSUserNotification layers belong in front of this one;
    // they are not built.
    layers.push_back(std::make_unique<OsascriptLayer>(support::system_runner()));
#else
    layers.push_back(std::make_unique<DbusNotificationLayer>());
    layers.push_back(std::make_unique<NotifySendLayer>(support::system_runner()));
#endif
    notify::install_layers(std::move(layers));
  } catch (...) {
    // Without layers every banner is dropped, which is what a banner may cost.
  }
  install_secret_store();
}

}  // namespace pelloran::platform
