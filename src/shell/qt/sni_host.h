#pragma once
// Whether the desktop runs a StatusNotifierItem host. Qt then exports the tray menu over
// D-Bus (com.canonical.dbusmenu) instead of showing its own QMenu, and labels follow that
// protocol's underscore rules.

namespace pelloran::shell {

// What the session bus says of a StatusNotifierItem host (the test Qt makes when it picks its
// tray backend): no bus answered within a short deadline, no host, or a host registered with
// org.kde.StatusNotifierWatcher.
enum class SniHost { no_bus, none, registered };
SniHost status_notifier_host() noexcept;

}  // namespace pelloran::shell
