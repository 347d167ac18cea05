#pragma once
// Whether the desktop runs a StatusNotifierItem host. Qt then exports the tray menu over
// D-Bus (com.canonical.dbusmenu) instead of showing its own QMenu, and labels follow that
// protocol's underscore rules.

namespace pelloran::shell {

// True when org.kde.StatusNotifierWatcher is on the session bus and says a host is
// registered (the test Qt makes when it picks its tray backend); false on any failure.
bool status_notifier_host_registered() noexcept;

}  // namespace pelloran::shell
