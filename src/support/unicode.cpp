/*
 * Checks, cleans, measures, cuts and converts UTF-8 text with utf8proc. The functions that scan a
 * string share each_codepoint, which settles in one place how invalid bytes are treated, and each
 * then decides whether to keep, count or replace them. nfc and casefold go through map_with
 * instead, which sanitizes first. The functions for a single code point check its range and then
 * ask utf8proc's tables.
 */
#include "support/unicode.h"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>

namespace pelloran::support {

namespace {

// U+FFFD, the replacement character; it takes three bytes in UTF-8.
constexpr utf8proc_int32_t kReplacement = 0xFFFD;

// Calls fn(codepoint) for each code point; invalid bytes arrive as -1, one byte each.
template <typename Fn>
void each_codepoint(std::string_view text, Fn&& fn) {
  auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = -1;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // Stepping one byte past an error keeps the loop moving and picks up the next valid character.
    // The bytes 41 FF 42 arrive as 0x41, -1, 0x42, and a cut-off E2 82 arrives as two errors.
    if (n <= 0) {
      fn(-1, p, 1);
      p += 1;
      left -= 1;
    } else {
      fn(cp, p, n);
      p += n;
      left -= n;
    }
  }
}

// cp has to be a valid code point, because utf8proc_encode_char does not check that itself. Four
// bytes are the longest UTF-8 form.
void append_cp(std::string& out, utf8proc_int32_t cp) {
  utf8proc_uint8_t buf[4];
  utf8proc_ssize_t n = utf8proc_encode_char(cp, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

bool is_space(utf8proc_int32_t cp) {
  if (cp < 0) return false;
  if (cp == 0x1c || cp == 0x1d || cp == 0x1e || cp == 0x1f || cp == 0x85) return true;
  const utf8proc_property_t* prop = utf8proc_get_property(cp);
  // The category test is needed beside the bidi classes: a no-break space (U+00A0) is in Zs but
  // has none of the three classes, while tab and newline are caught by class S and class B.
  if (prop->category == UTF8PROC_CATEGORY_ZS) return true;
  return prop->bidi_class == UTF8PROC_BIDI_CLASS_WS || prop->bidi_class == UTF8PROC_BIDI_CLASS_B ||
         prop->bidi_class == UTF8PROC_BIDI_CLASS_S;
}

std::string map_with(std::string_view text, int options) {
  // utf8proc_map rejects a whole string for one invalid byte, so the text is cleaned first. If
  // mapping still fails, the caller gets the cleaned but unmapped text.
  std::string clean = sanitize_utf8(text);
  utf8proc_uint8_t* out = nullptr;
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(clean.data()),
                                    static_cast<utf8proc_ssize_t>(clean.size()), &out,
                                    static_cast<utf8proc_option_t>(options));
  if (n < 0) return clean;
  // utf8proc allocates the result with malloc, so it must go back through free, even if building
  // the string throws.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owner(out, &std::free);
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

}  // namespace

bool is_valid_utf8(std::string_view text) noexcept {
  bool ok = true;
  each_codepoint(text, [&](utf8proc_int32_t cp, const utf8proc_uint8_t*, utf8proc_ssize_t) {
    if (cp < 0) ok = false;
  });
  return ok;
}

// The result can be longer than the input, as one bad byte becomes three; the reserve is only a
// starting size.
std::string sanitize_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  each_codepoint(text, [&](utf8proc_int32_t cp, const utf8proc_uint8_t* p, utf8proc_ssize_t n) {
    if (cp < 0) {
      append_cp(out, kReplacement);
    } else {
      out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
    }
  });
  return out;
}

std::string nfc(std::string_view text) {
  return map_with(text, UTF8PROC_STABLE | UTF8PROC_COMPOSE);
}

std::size_t codepoint_length(std::string_view text) noexcept {
  std::size_t count = 0;
  each_codepoint(text,
                 [&](utf8proc_int32_t, const utf8proc_uint8_t*, utf8proc_ssize_t) { ++count; });
  return count;
}

std::string truncate_codepoints(std::string_view text, std::size_t max_codepoints) {
  std::size_t count = 0;
  std::size_t bytes = 0;
  each_codepoint(text, [&](utf8proc_int32_t, const utf8proc_uint8_t*, utf8proc_ssize_t n) {
    if (count < max_codepoints) {
      ++count;
      bytes += static_cast<std::size_t>(n);
    }
  });
  return std::string(text.substr(0, bytes));
}

std::string trim(std::string_view text) {
  // text.size() marks "nothing found yet", as no code point starts there. For " ab  " begin
  // becomes 1 and end 3, giving "ab"; for blank text end stays 0 and the result is empty. Invalid
  // bytes count as content and are kept.
  std::size_t begin = text.size();
  std::size_t end = 0;
  std::size_t offset = 0;
  each_codepoint(text, [&](utf8proc_int32_t cp, const utf8proc_uint8_t*, utf8proc_ssize_t n) {
    if (!is_space(cp)) {
      if (begin == text.size()) begin = offset;
      end = offset + static_cast<std::size_t>(n);
    }
    offset += static_cast<std::size_t>(n);
  });
  if (begin >= end) return {};
  return std::string(text.substr(begin, end - begin));
}

bool is_blank(std::string_view text) {
  return trim(text).empty();
}

std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  each_codepoint(text, [&](utf8proc_int32_t cp, const utf8proc_uint8_t* p, utf8proc_ssize_t n) {
    if (cp < 0) {
      out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
    } else {
      // The length in bytes may change: the Kelvin sign (U+212A, three bytes) becomes a one-byte
      // k.
      append_cp(out, utf8proc_tolower(cp));
    }
  });
  return out;
}

std::string casefold(std::string_view text) {
  return map_with(text, UTF8PROC_STABLE | UTF8PROC_CASEFOLD);
}

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  each_codepoint(text, [&](utf8proc_int32_t cp, const utf8proc_uint8_t*, utf8proc_ssize_t) {
    out.push_back(static_cast<char32_t>(cp < 0 ? kReplacement : cp));
  });
  return out;
}

std::string encode_utf8(std::u32string_view codepoints) {
  std::string out;
  out.reserve(codepoints.size());
  for (char32_t c : codepoints) {
    const auto cp = static_cast<utf8proc_int32_t>(c);
    // The range test comes first because a large char32_t turns negative in the cast. Surrogates
    // such as 0xD800 are within range but fail the validity test.
    append_cp(out, c <= 0x10FFFF && utf8proc_codepoint_valid(cp) ? cp : kReplacement);
  }
  return out;
}

std::string_view general_category(char32_t cp) noexcept {
  if (cp > 0x10FFFF) return "Cn";
  return utf8proc_category_string(static_cast<utf8proc_int32_t>(cp));
}

bool is_letter_or_number(char32_t cp) noexcept {
  // Category names are never empty, so front() is valid. A combining accent ("Mn") is neither
  // letter nor number.
  const char major = general_category(cp).front();
  return major == 'L' || major == 'N';
}

bool is_punctuation_or_separator(char32_t cp) noexcept {
  // An underscore ("Pc") counts here, but a plus sign ("Sm") does not, nor does a tab ("Cc"),
  // which trim does strip.
  const char major = general_category(cp).front();
  return major == 'P' || major == 'Z';
}

char32_t simple_upper(char32_t cp) noexcept {
  if (cp > 0x10FFFF) return cp;
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(cp)));
}

char32_t simple_lower(char32_t cp) noexcept {
  if (cp > 0x10FFFF) return cp;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
}

}  // namespace pelloran::support
