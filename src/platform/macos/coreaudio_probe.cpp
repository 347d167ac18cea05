#include "platform/macos/coreaudio_probe.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "support/dynamic_library.h"
#include "support/unicode.h"

namespace pelloran::platform {

namespace {

using OSStatus = std::int32_t;
using CFStringRef = const void*;
using CFIndex = long;

using GetPropertyDataSizeFn = OSStatus (*)(std::uint32_t object, const PropertyAddress* address,
                                           std::uint32_t qualifier_size, const void* qualifier,
                                           std::uint32_t* out_size);
using GetPropertyDataFn = OSStatus (*)(std::uint32_t object, const PropertyAddress* address,
                                       std::uint32_t qualifier_size, const void* qualifier,
                                       std::uint32_t* io_size, void* out_data);
using CFStringGetCStringFn = unsigned char (*)(CFStringRef string, char* buffer,
                                               CFIndex buffer_size, std::uint32_t encoding);
using CFReleaseFn = void (*)(const void* ref);

constexpr PropertyAddress address_of(std::uint32_t selector) {
  return {selector, SCOPE_GLOBAL, ELEMENT_MAIN};
}

}  // namespace

struct CoreAudioProbe::Frameworks {
  GetPropertyDataSizeFn get_size = nullptr;
  GetPropertyDataFn get_data = nullptr;
  CFStringGetCStringFn get_cstring = nullptr;
  CFReleaseFn release = nullptr;

  // A bundle-identifier reference as text; a null reference is "". The reference is the
  // caller's to release, whatever the conversion gives.
  std::string text_of(CFStringRef ref) const {
    if (!ref) return {};
    std::string out;
    char buffer[BUNDLE_ID_BUFFER_BYTES] = {};
    if (get_cstring(ref, buffer, static_cast<CFIndex>(sizeof buffer), CF_STRING_ENCODING_UTF8)) {
      out = support::sanitize_utf8(std::string_view(buffer, ::strnlen(buffer, sizeof buffer)));
    }
    release(ref);
    return out;
  }
};

CoreAudioProbe::CoreAudioProbe()
    : CoreAudioProbe(COREAUDIO_FRAMEWORK_PATH, COREFOUNDATION_FRAMEWORK_PATH) {}

CoreAudioProbe::CoreAudioProbe(std::string coreaudio_path, std::string corefoundation_path)
    : coreaudio_path_(std::move(coreaudio_path)),
      corefoundation_path_(std::move(corefoundation_path)) {}

// The framework handles stay open: a probe lives as long as the process in practice, and
// system frameworks are never unloaded anyway.
CoreAudioProbe::~CoreAudioProbe() {
  delete frameworks_;
}

const CoreAudioProbe::Frameworks* CoreAudioProbe::frameworks() {
  std::call_once(loaded_, [this] {
    support::DynamicLibrary audio(coreaudio_path_);
    support::DynamicLibrary foundation(corefoundation_path_);
    Frameworks f;
    const bool ok = audio.resolve("AudioObjectGetPropertyDataSize", f.get_size) &&
                    audio.resolve("AudioObjectGetPropertyData", f.get_data) &&
                    foundation.resolve("CFStringGetCString", f.get_cstring) &&
                    foundation.resolve("CFRelease", f.release);
    if (!ok) return;
    frameworks_ = new Frameworks(f);
  });
  return frameworks_;
}

std::optional<mic_activity::Bundles> CoreAudioProbe::active_input_bundles() noexcept {
  try {
    const Frameworks* f = frameworks();
    if (!f) return std::nullopt;

    const PropertyAddress list_address = address_of(PROPERTY_PROCESS_LIST);
    std::uint32_t size = 0;
    if (f->get_size(AUDIO_SYSTEM_OBJECT, &list_address, 0, nullptr, &size) != 0) {
      return std::nullopt;
    }
    std::size_t count = size / 4;
    if (count == 0) return mic_activity::Bundles{};
    // Room for every byte the size query announced, so a size that is not a multiple of 4
    // can never be written past the end.
    std::vector<std::uint32_t> objects((size + 3) / 4, 0);
    std::uint32_t io_size = size;
    if (f->get_data(AUDIO_SYSTEM_OBJECT, &list_address, 0, nullptr, &io_size, objects.data()) !=
        0) {
      return std::nullopt;
    }
    // Processes that ended between the two queries shorten the list.
    count = std::min<std::size_t>(count, io_size / 4);

    mic_activity::Bundles out;
    const PropertyAddress running_address = address_of(PROPERTY_RUNNING_INPUT);
    const PropertyAddress bundle_address = address_of(PROPERTY_BUNDLE_ID);
    for (std::size_t i = 0; i < count; ++i) {
      std::uint32_t running = 0;
      std::uint32_t running_size = sizeof running;
      if (f->get_data(objects[i], &running_address, 0, nullptr, &running_size, &running) != 0 ||
          running == 0) {
        continue;
      }
      CFStringRef bundle = nullptr;
      std::uint32_t bundle_size = sizeof bundle;
      // The status is not looked at: a failed read leaves the reference null ("").
      f->get_data(objects[i], &bundle_address, 0, nullptr, &bundle_size, &bundle);
      out.insert(support::to_lower(f->text_of(bundle)));
    }
    return out;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<mic_activity::Bundles> active_input_bundles() noexcept {
  static CoreAudioProbe probe;
  return probe.active_input_bundles();
}

}  // namespace pelloran::platform
