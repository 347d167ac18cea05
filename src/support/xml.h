#pragma once
// Text inside XML and the markup that notification servers read: &, < and > escaped.

#include <string>
#include <string_view>

namespace pelloran::support {

// `text` with & < > written as entities; quotes stay (the text goes between tags, never into
// an attribute).
inline std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace pelloran::support
