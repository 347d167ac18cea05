#pragma once
// Percent-encoding of bytes: letters, digits and the given extra characters pass through; every
// other byte becomes %XX (upper-case hex).

#include <string>
#include <string_view>

namespace pelloran::support {

inline std::string percent_encode(std::string_view bytes, std::string_view keep_also) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      keep_also.find(static_cast<char>(c)) != keep_also.npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 0xf]);
    }
  }
  return out;
}

}  // namespace pelloran::support
