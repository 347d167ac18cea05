#include "platform/linux/libical_api.h"

#include <mutex>

#include "support/dynamic_library.h"

namespace pelloran::platform::libical {

// A declarator cannot be parenthesised: `name` is a plain identifier here.
// NOLINTNEXTLINE(bugprone-macro-parentheses)
#define PELLORAN_LIBICAL_POINTER(name) decltype(&::name) name = nullptr;
PELLORAN_LIBICAL_FUNCTIONS(PELLORAN_LIBICAL_POINTER)
#undef PELLORAN_LIBICAL_POINTER

namespace {

std::once_flag load_once;
bool loaded = false;
std::string why_not;

}  // namespace

bool load() noexcept {
  try {
    // The pointers are written here alone, and every reader passes this once flag first.
    std::call_once(load_once, [] {
      support::DynamicLibrary lib(LIBICAL_LIBRARY);
#define PELLORAN_LIBICAL_RESOLVE(name) lib.resolve(#name, name);
      PELLORAN_LIBICAL_FUNCTIONS(PELLORAN_LIBICAL_RESOLVE)
#undef PELLORAN_LIBICAL_RESOLVE
      if (lib.ok()) {
        loaded = true;
      } else {
        why_not = lib.error();
      }
    });
  } catch (...) {
    return false;
  }
  return loaded;
}

std::string load_error() {
  load();
  return why_not;
}

}  // namespace pelloran::platform::libical
