#pragma once
// The executable's own front door: the help that `pelloran --help` prints, and whether the
// tray can start where it was asked to.

#include <functional>
#include <optional>
#include <string>

namespace pelloran::startup {

// Said by the tray, on standard error, when there is no graphical session to show it in.
inline constexpr const char* NO_DISPLAY_TEXT =
    "pelloran: the tray needs a graphical session (neither DISPLAY nor WAYLAND_DISPLAY is set); "
    "to transcribe from a terminal, run: pelloran --transcribe FILE\u2026";

// The ways to run `pelloran`, with their options and exit codes.
std::string help_text();

// Looks up an environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const char*)>;

// True when the tray has a display to use: DISPLAY or WAYLAND_DISPLAY is set and not empty, or
// QT_QPA_PLATFORM names a platform that needs neither (offscreen, vnc, eglfs, …).
bool has_graphical_session(const EnvLookup& env);

// Where the tray's windows go, decided before Qt starts. In a Wayland session with Xwayland the
// tray runs on Xwayland: GNOME's and KDE's compositors let an X11 window stay above the others,
// keep its place and not take the focus, which the floating button needs and Wayland's own
// protocols do not grant a client. Without Xwayland it runs natively. QT_QPA_PLATFORM, when the
// user set it, is theirs to choose.
struct DisplayChoice {
  bool wayland_session = false;  // WAYLAND_DISPLAY, or XDG_SESSION_TYPE=wayland
  bool xwayland = false;         // a Wayland session that also has DISPLAY
  // The Qt platform the tray will use: "xcb", "wayland", or the user's QT_QPA_PLATFORM.
  std::string platform;
  bool user_chose = false;  // QT_QPA_PLATFORM was set
  // What to set QT_QPA_PLATFORM to before Qt starts; empty: leave it.
  std::string set_platform;
};
DisplayChoice choose_display(const EnvLookup& env);

// The choice as one line for --diagnose: "Wayland session, tray on Xwayland",
// "Wayland session, tray on Wayland (native)", "X11 session, tray on X11", or with the user's
// QT_QPA_PLATFORM named.
std::string display_line(const DisplayChoice& choice);

}  // namespace pelloran::startup
