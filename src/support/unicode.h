#pragma once
// Unicode helpers over utf8proc. Strings are UTF-8 throughout.

#include <cstddef>
#include <string>
#include <string_view>

namespace pelloran::support {

bool is_valid_utf8(std::string_view text) noexcept;
// Replaces every invalid byte sequence with U+FFFD.
std::string sanitize_utf8(std::string_view text);
// Canonical composition (NFC); invalid input is sanitized first.
std::string nfc(std::string_view text);
// Number of code points (invalid bytes count one each).
std::size_t codepoint_length(std::string_view text) noexcept;
// The first `max_codepoints` code points of `text`.
std::string truncate_codepoints(std::string_view text, std::size_t max_codepoints);
// Strips white space (Unicode White_Space, as Python's str.strip()) from both ends.
std::string trim(std::string_view text);
bool is_blank(std::string_view text);
// Lower-cases every code point (simple case mapping).
std::string to_lower(std::string_view text);
// Case folding for case-insensitive comparison.
std::string casefold(std::string_view text);

// Code points of `text`; every invalid byte becomes U+FFFD.
std::u32string decode_utf8(std::string_view text);
// UTF-8 of `codepoints`; values that are not Unicode scalar values become U+FFFD.
std::string encode_utf8(std::u32string_view codepoints);
// The two-letter general category ("Lu", "Nd", "Zs", "Cn" …) of one code point.
std::string_view general_category(char32_t cp) noexcept;
// Letter (L*) and number (N*) categories: what counts as a word character in any script.
bool is_letter_or_number(char32_t cp) noexcept;
// Punctuation (P*) and separator (Z*) categories.
bool is_punctuation_or_separator(char32_t cp) noexcept;
// Simple (one-to-one) case mappings of one code point; unchanged when it has none.
char32_t simple_upper(char32_t cp) noexcept;
char32_t simple_lower(char32_t cp) noexcept;

}  // namespace pelloran::support
