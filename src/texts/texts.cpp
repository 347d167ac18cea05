/*
 * Picks the platform's text table at compile time and builds strings from such texts, by filling
 * placeholders or joining lines.
 */
#include "texts/texts.h"

namespace pelloran::texts {

const PlatformTexts& platform_texts() noexcept {
#ifdef __APPLE__
  return macos_texts();
#else
  return linux_texts();
#endif
}

std::string fill(std::string_view tmpl,
                 std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  std::string out;
  out.reserve(tmpl.size());
  std::size_t i = 0;
  while (i < tmpl.size()) {
    bool replaced = false;
    if (tmpl[i] == '{') {
      for (const auto& [key, value] : values) {
        // For a '{' at the very end, i + 1 equals the size, which compare() accepts without
        // throwing; the size test then keeps the '}' lookup in range.
        if (tmpl.compare(i + 1, key.size(), key) == 0 && i + 1 + key.size() < tmpl.size() &&
            tmpl[i + 1 + key.size()] == '}') {
          out += value;
          // Steps past key and braces, 6 characters for "{name}".
          i += key.size() + 2;
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += tmpl[i++];
  }
  return out;
}

std::string join_lines(std::span<const char* const> lines, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += separator;
    out += lines[i];
  }
  return out;
}

}  // namespace pelloran::texts
