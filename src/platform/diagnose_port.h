#pragma once
// The probes `pelloran --diagnose` asks on the running platform.

#include "core/diagnose/diagnose.h"

namespace pelloran::platform {

// Linux: the sound server, the session bus's services, the X display's tray and the
// autostart entry, besides the portable ones. Elsewhere: the portable ones alone.
diagnose::Probes platform_diagnose_probes();

}  // namespace pelloran::platform
