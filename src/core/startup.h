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

}  // namespace pelloran::startup
