#pragma once
// A fast reader for the small flat JSON records that processes leave for each other
// (one object of strings, numbers and literals), for readers that go over many of them
// on every poll. It decides only what it fully understands and leaves everything else
// to parse_json: whatever it returns is exactly what parse_json would have given.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/json.h"

namespace pelloran::support {

// Members of a flat object in document order (a repeated key appears twice).
using FlatMembers = std::vector<std::pair<std::string, json>>;

namespace flat_json_detail {

class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  std::optional<FlatMembers> object() {
    FlatMembers members;
    members.reserve(16);
    skip_ws();
    if (!eat('{')) return std::nullopt;
    skip_ws();
    if (!eat('}')) {
      for (;;) {
        skip_ws();
        std::string key;
        if (!string_token(key)) return std::nullopt;
        skip_ws();
        if (!eat(':')) return std::nullopt;
        skip_ws();
        json value;
        if (!scalar(value)) return std::nullopt;
        members.emplace_back(std::move(key), std::move(value));
        skip_ws();
        if (eat('}')) break;
        if (!eat(',')) return std::nullopt;
      }
    }
    skip_ws();
    if (pos_ != s_.size()) return std::nullopt;
    return members;
  }

 private:
  void skip_ws() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool eat(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool word(std::string_view w) {
    if (s_.substr(pos_, w.size()) != w) return false;
    pos_ += w.size();
    return true;
  }

  bool scalar(json& out) {
    if (pos_ >= s_.size()) return false;
    switch (s_[pos_]) {
      case '"': {
        std::string text;
        if (!string_token(text)) return false;
        out = std::move(text);
        return true;
      }
      case 'n':
        out = nullptr;
        return word("null");
      case 't':
        out = true;
        return word("true");
      case 'f':
        out = false;
        return word("false");
      default:
        return number_token(out);  // also refuses '[' and '{'
    }
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  bool hex4(unsigned& out) {
    if (pos_ + 4 > s_.size()) return false;
    out = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const int h = hex(s_[pos_ + i]);
      if (h < 0) return false;
      out = out * 16 + static_cast<unsigned>(h);
    }
    pos_ += 4;
    return true;
  }
  static void append_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Raw bytes outside ASCII are refused: validating UTF-8 is parse_json's business.
  bool string_token(std::string& out) {
    if (!eat('"')) return false;
    for (;;) {
      if (pos_ >= s_.size()) return false;
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20 || c >= 0x80) return false;
      if (c != '\\') {
        std::size_t end = pos_ + 1;
        while (end < s_.size()) {
          const auto d = static_cast<unsigned char>(s_[end]);
          if (d == '"' || d == '\\' || d < 0x20 || d >= 0x80) break;
          ++end;
        }
        out.append(s_.substr(pos_, end - pos_));
        pos_ = end;
        continue;
      }
      ++pos_;
      if (pos_ >= s_.size()) return false;
      switch (s_[pos_++]) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          unsigned cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            unsigned low = 0;
            if (!eat('\\') || !eat('u') || !hex4(low) || low < 0xDC00 || low > 0xDFFF) {
              return false;
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }
  void digits() {
    while (pos_ < s_.size() && is_digit(s_[pos_])) ++pos_;
  }

  // Numbers get the type parse_json gives them: a non-negative integer that fits is
  // unsigned, a negative one that fits is signed, anything else is a double.
  bool number_token(json& out) {
    const std::size_t start = pos_;
    const bool negative = eat('-');
    bool integer = true;
    if (!eat('0')) {
      if (pos_ >= s_.size() || s_[pos_] < '1' || s_[pos_] > '9') return false;
      digits();
    }
    if (eat('.')) {
      integer = false;
      if (pos_ >= s_.size() || !is_digit(s_[pos_])) return false;
      digits();
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      integer = false;
      ++pos_;
      if (!eat('+')) eat('-');
      if (pos_ >= s_.size() || !is_digit(s_[pos_])) return false;
      digits();
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + pos_;
    if (integer) {
      if (negative) {
        int64_t v = 0;
        auto [end, ec] = std::from_chars(first, last, v);
        if (ec == std::errc() && end == last) {
          out = v;
          return true;
        }
      } else {
        uint64_t v = 0;
        auto [end, ec] = std::from_chars(first, last, v);
        if (ec == std::errc() && end == last) {
          out = v;
          return true;
        }
      }
    }
    double v = 0;
    auto [end, ec] = std::from_chars(negative ? first + 1 : first, last, v);
    if (ec != std::errc() || end != last) return false;  // out of range: left undecided
    out = negative ? -v : v;
    return true;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace flat_json_detail

// The members of `text` when it is one flat JSON object written in ASCII; nullopt when
// it is anything else or holds something to leave to parse_json (raw non-ASCII bytes,
// nested values, lone surrogates, numbers out of range, invalid syntax).
inline std::optional<FlatMembers> scan_flat_object(std::string_view text) noexcept {
  try {
    return flat_json_detail::Scanner(text).object();
  } catch (...) {
    return std::nullopt;
  }
}

// The member named `key` (the last one when repeated, as parse_json keeps), or nullptr.
inline const json* flat_find(const FlatMembers& members, std::string_view key) noexcept {
  auto it = std::find_if(members.rbegin(), members.rend(),
                         [&](const auto& member) { return member.first == key; });
  return it == members.rend() ? nullptr : &it->second;
}

}  // namespace pelloran::support
