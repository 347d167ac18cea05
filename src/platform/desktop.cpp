/*
 * Picks the desktop implementation at compile time; the caller owns the new object through the
 * returned pointer.
 */
#include "platform/desktop.h"

#include "platform/linux/xdg_desktop.h"
#include "platform/macos/open_desktop.h"

namespace pelloran::platform {

std::unique_ptr<Desktop> make_desktop() {
#ifdef __APPLE__
  return std::make_unique<OpenDesktop>();
#else
  return std::make_unique<XdgDesktop>();
#endif
}

}  // namespace pelloran::platform
