#pragma once
// The file-manager action installer of the running platform.

#include <memory>

#include "core/setup/quick_action.h"

namespace pelloran::platform {

// Finder's Automator workflow on macOS; the Nautilus, Nemo and Dolphin entries elsewhere.
std::unique_ptr<quick_action::Installer> make_quick_action_installer();

}  // namespace pelloran::platform
