#pragma once
// The microphone probe of the platform this build is for.

#include <memory>

#include "core/sense/mic_activity.h"

namespace pelloran::platform {

// Linux: the sound server's capture streams through libpulse; macOS: CoreAudio's process
// objects. Nothing connects or loads until the first answer is asked for.
std::unique_ptr<mic_activity::MicActivityProbe> platform_mic_probe();

}  // namespace pelloran::platform
