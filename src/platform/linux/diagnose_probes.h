#pragma once
// What `pelloran --diagnose` asks a Linux desktop: the sound server through libpulse, the
// services on the session bus through sd-bus, an XEmbed tray on the X display through libxcb,
// and Launch at Login's autostart entry. Each question has its own short time limit, starts
// nothing (no sound server spawned, no bus activation), and never throws: "not running" and
// "no session bus" are answers.

#include <string>

#include "core/diagnose/diagnose.h"

namespace pelloran::platform {

// The sound server's name, version and default sink and source; `library` is libpulse's name.
diagnose::SoundAnswer probe_sound_server(double timeout_s = diagnose::PROBE_TIMEOUT_S,
                                         const std::string& library = "libpulse.so.0") noexcept;

// Bus names the answers are about.
inline constexpr const char* SNI_WATCHER_NAME = "org.kde.StatusNotifierWatcher";
inline constexpr const char* NOTIFICATIONS_NAME = "org.freedesktop.Notifications";
inline constexpr const char* SECRETS_NAME = "org.freedesktop.secrets";
// Evolution Data Server's source registry owns a versioned name ("…Sources5").
inline constexpr const char* EDS_REGISTRY_PREFIX = "org.gnome.evolution.dataserver.Sources";

// The session bus (DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus) and the tray host,
// notification server, Secret Service and calendar registry on it; whether the Secret Service
// holds the product's key item is asked by its attributes, without reading the secret.
diagnose::BusAnswer probe_session_bus(double timeout_s = diagnose::PROBE_TIMEOUT_S) noexcept;

// Whether the X display in DISPLAY has a system tray (the _NET_SYSTEM_TRAY_S<screen>
// selection has an owner); not_checked without DISPLAY.
diagnose::ServiceAnswer probe_xembed_tray() noexcept;

// "on (starts <program>)", "off" or "off (<why>)" from the autostart entry.
std::string launch_at_login_state() noexcept;

// portable_probes() with the four above.
diagnose::Probes linux_diagnose_probes();

}  // namespace pelloran::platform
