// Meeting titles and project tags come from calendars and a hand-edited settings file:
// any bytes, valid UTF-8 or not, must give a safe file-name part, never a crash. The
// input is split at its first NUL into a tag and a title; its first byte picks a limit.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/naming/recording_name.h"
#include "support/unicode.h"

namespace {

// What every component promises: valid UTF-8, no "-", no "." or "_" at either end,
// at most `limit` characters.
void check_component(const std::string& out, std::size_t limit) {
  using namespace pelloran;
  if (!support::is_valid_utf8(out)) std::abort();
  if (out.find('-') != std::string::npos) std::abort();
  if (support::codepoint_length(out) > limit) std::abort();
  if (!out.empty()) {
    for (const char end : {out.front(), out.back()}) {
      if (end == '.' || end == '_') std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelloran;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t limit = size > 0 ? data[0] % 64 : 48;

  const std::string component = naming::sanitize_component(input, limit);
  check_component(component, limit);

  const std::string title = naming::pascal_case_title(input, limit);
  if (title != naming::FALLBACK_TITLE) check_component(title, limit);
  if (title.empty()) std::abort();

  const std::size_t nul = input.find('\0');
  if (nul != std::string_view::npos) {
    const std::vector<std::string> tags = {std::string(input.substr(0, nul))};
    const std::string project = naming::project_for_title(input.substr(nul + 1), tags);
    check_component(project, naming::MAX_PROJECT_CHARS);
  }

  const std::string fingerprint = naming::redact(input);
  if (!support::is_valid_utf8(fingerprint)) std::abort();
  return 0;
}
