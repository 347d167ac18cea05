/*
 * Picks the microphone probe at compile time, so a build names one probe class and callers see
 * only the interface.
 */
#include "platform/mic_probe.h"

#if defined(__APPLE__)
#include "platform/macos/coreaudio_probe.h"
#else
#include "platform/linux/pulse_mic_probe.h"
#endif

namespace pelloran::platform {

std::unique_ptr<mic_activity::MicActivityProbe> platform_mic_probe() {
#if defined(__APPLE__)
  return std::make_unique<CoreAudioProbe>();
#else
  return std::make_unique<PulseMicProbe>();
#endif
}

}  // namespace pelloran::platform
