#include "platform/ports.h"

#include "core/notify.h"

namespace pelloran::platform {

void install_platform_ports() noexcept {
  // Notification layers are wired here once their ports exist.
}

}  // namespace pelloran::platform
