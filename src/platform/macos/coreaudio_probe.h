#pragma once
// Who holds the microphone on a Mac: CoreAudio's process objects (one per client of the
// audio system, with its bundle identifier and whether it runs input: the state behind
// the system's microphone indicator). Readable without a permission and without opening a
// stream. The two frameworks are loaded at run time through their fixed paths, so a Mac
// without the interface (before macOS 14) or any other system answers "unavailable"
// instead of failing to start. Plain C interfaces only, so this builds and is tested
// everywhere against a library that plays CoreAudio.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "core/sense/mic_activity.h"

namespace pelloran::platform {

inline constexpr const char* COREAUDIO_FRAMEWORK_PATH =
    "/System/Library/Frameworks/CoreAudio.framework/CoreAudio";
inline constexpr const char* COREFOUNDATION_FRAMEWORK_PATH =
    "/System/Library/Frameworks/CoreFoundation.framework/CoreFoundation";

// CoreAudio's AudioObjectPropertyAddress.
struct PropertyAddress {
  std::uint32_t mSelector;
  std::uint32_t mScope;
  std::uint32_t mElement;
};

// Four ASCII characters packed big-endian ("prs#" -> 0x70727323).
constexpr std::uint32_t fourcc(const char (&code)[5]) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
}

inline constexpr std::uint32_t AUDIO_SYSTEM_OBJECT = 1;
inline constexpr std::uint32_t PROPERTY_PROCESS_LIST = fourcc("prs#");
inline constexpr std::uint32_t PROPERTY_RUNNING_INPUT = fourcc("piri");
inline constexpr std::uint32_t PROPERTY_BUNDLE_ID = fourcc("pbid");
inline constexpr std::uint32_t SCOPE_GLOBAL = fourcc("glob");
inline constexpr std::uint32_t ELEMENT_MAIN = 0;
inline constexpr std::uint32_t CF_STRING_ENCODING_UTF8 = 0x08000100;
inline constexpr std::size_t BUNDLE_ID_BUFFER_BYTES = 512;

class CoreAudioProbe final : public mic_activity::MicActivityProbe {
 public:
  // The frameworks at their system paths.
  CoreAudioProbe();
  // Other library paths (tests).
  CoreAudioProbe(std::string coreaudio_path, std::string corefoundation_path);
  ~CoreAudioProbe() override;
  CoreAudioProbe(const CoreAudioProbe&) = delete;
  CoreAudioProbe& operator=(const CoreAudioProbe&) = delete;

  // The lower-cased bundle identifiers of every process running audio input ("" for one
  // without an identifier); the empty set when there are no process objects; nullopt when
  // the frameworks cannot be loaded (then or on an earlier call: a failed load is never
  // retried) or the process list cannot be read. Never throws.
  std::optional<mic_activity::Bundles> active_input_bundles() noexcept override;

 private:
  struct Frameworks;
  const Frameworks* frameworks();

  std::string coreaudio_path_;
  std::string corefoundation_path_;
  std::once_flag loaded_;
  Frameworks* frameworks_ = nullptr;
};

// The process-wide probe at the system paths: the frameworks are loaded at most once for
// the whole life of the process.
std::optional<mic_activity::Bundles> active_input_bundles() noexcept;

}  // namespace pelloran::platform
