/*
 * Turns one JSON member into a double or an int64_t, or into nullopt when it cannot be read as
 * one. The two public functions switch on the JSON type: booleans and numbers convert directly,
 * and strings go to the text parsers in the unnamed namespace. Those trim the text, take the sign
 * off, copy the digits without their underscores into a plain buffer and leave the conversion to
 * std::from_chars. No state is kept between calls.
 */
#include "core/transcribe/lenient_numbers.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

#include "support/unicode.h"

namespace pelloran::job_status {

namespace {

// Folds only A to Z, so the result does not depend on the locale.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Copies a run of digits that may hold single underscores between digits into `out`.
// Returns the position after the run, or npos when the run is empty or badly grouped.
std::size_t take_digits(std::string_view s, std::size_t pos, std::string& out) {
  std::size_t start = pos;
  // An underscore is skipped only with a digit on both sides: "1_000" appends "1000", but "1__0"
  // stops after the "1". The caller must therefore check what follows the returned position.
  while (pos < s.size()) {
    if (is_digit(s[pos])) {
      out.push_back(s[pos++]);
    } else if (s[pos] == '_' && pos > start && pos + 1 < s.size() && is_digit(s[pos + 1])) {
      ++pos;
    } else {
      break;
    }
  }
  return pos == start ? std::string_view::npos : pos;
}

// For a plain decimal ("123.45e-6") that is out of a double's range: true when it is
// too large, false when it is too small.
bool overflows(std::string_view plain) {
  std::size_t e = plain.find('e');
  std::string_view mantissa = plain.substr(0, e);
  int64_t exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = plain.substr(e + 1);
    bool neg = !digits.empty() && digits[0] == '-';
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
    // The cap keeps a very long exponent from overflowing int64_t; its sign is applied afterwards.
    for (char c : digits) exponent = std::min<int64_t>(exponent * 10 + (c - '0'), 1'000'000'000);
    if (neg) exponent = -exponent;
  }
  // Position of the first significant digit relative to the decimal point.
  std::size_t dot = mantissa.find('.');
  std::size_t int_len = dot == std::string_view::npos ? mantissa.size() : dot;
  std::size_t first = mantissa.find_first_not_of("0.");
  if (first == std::string_view::npos) return false;  // zero never overflows
  // Reads the mantissa as 0.ddd times ten to the magnitude: "123.45" gives 3, "0.001" gives -2.
  // The value is already known to be out of range, so the sign of magnitude plus exponent settles
  // the direction: 1 + 400 for "1e400", 1 - 400 for "1e-400".
  int64_t magnitude = first < int_len ? static_cast<int64_t>(int_len - first)
                                      : -static_cast<int64_t>(first - int_len - 1);
  return magnitude + exponent > 0;
}

std::optional<double> float_from_text(std::string_view raw) {
  const std::string trimmed = support::trim(raw);
  // The view points into `trimmed`, which must outlive it.
  std::string_view s = trimmed;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    // std::from_chars accepts no leading plus, so the sign is kept aside and applied to the
    // result.
    s.remove_prefix(1);
  }
  if (ascii_iequals(s, "inf") || ascii_iequals(s, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (ascii_iequals(s, "nan")) return std::numeric_limits<double>::quiet_NaN();

  std::string plain;
  std::size_t pos = 0;
  bool mantissa_digits = false;
  if (pos < s.size() && is_digit(s[pos])) {
    pos = take_digits(s, pos, plain);
    if (pos == std::string_view::npos) return std::nullopt;
    mantissa_digits = true;
  }
  if (pos < s.size() && s[pos] == '.') {
    plain.push_back('.');
    ++pos;
    if (pos < s.size() && is_digit(s[pos])) {
      pos = take_digits(s, pos, plain);
      if (pos == std::string_view::npos) return std::nullopt;
      mantissa_digits = true;
    }
  }
  // "5." and ".5" pass, a lone "." does not.
  if (!mantissa_digits) return std::nullopt;
  if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
    plain.push_back('e');
    ++pos;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) plain.push_back(s[pos++]);
    // An exponent needs at least one digit, so "1e" and "1e+" are rejected.
    pos = take_digits(s, pos, plain);
    if (pos == std::string_view::npos) return std::nullopt;
  }
  // Leftover text such as the "abc" of "12abc" rejects the whole value.
  if (pos != s.size()) return std::nullopt;

  double value = 0;
  auto [end, ec] = std::from_chars(plain.data(), plain.data() + plain.size(), value);
  if (end != plain.data() + plain.size()) return std::nullopt;
  // std::from_chars leaves `value` unmodified here and does not tell which end of the range was
  // passed.
  if (ec == std::errc::result_out_of_range) {
    // Text beyond a double's range is infinity, text below it zero.
    value = overflows(plain) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::optional<int64_t> int_from_text(std::string_view raw) {
  const std::string trimmed = support::trim(raw);
  std::string_view s = trimmed;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  std::string plain;
  // The minus is parsed with the digits because the lowest int64_t has no positive counterpart.
  if (negative) plain.push_back('-');
  std::size_t pos = take_digits(s, 0, plain);
  // Also rejects empty text, since npos never equals the size, and the text "12.5": only JSON
  // numbers are truncated.
  if (pos != s.size()) return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(plain.data(), plain.data() + plain.size(), value);
  if (ec != std::errc() || end != plain.data() + plain.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<double> lenient_float(const support::json& v) {
  switch (v.type()) {
    case support::json::value_t::boolean:
      return v.get<bool>() ? 1.0 : 0.0;
    case support::json::value_t::number_integer:
    case support::json::value_t::number_unsigned:
    case support::json::value_t::number_float:
      return v.get<double>();
    case support::json::value_t::string:
      // Text can yield infinity or NaN, so callers must cope with both.
      return float_from_text(v.get_ref<const std::string&>());
    default:
      return std::nullopt;
  }
}

std::optional<int64_t> lenient_int(const support::json& v) {
  switch (v.type()) {
    case support::json::value_t::boolean:
      return v.get<bool>() ? 1 : 0;
    case support::json::value_t::number_integer:
      return v.get<int64_t>();
    case support::json::value_t::number_unsigned: {
      uint64_t u = v.get<uint64_t>();
      // Checked before the cast, which would otherwise turn large values negative.
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
      return static_cast<int64_t>(u);
    }
    case support::json::value_t::number_float: {
      // Truncation gives 2 for 2.9 and -2 for -2.9. The range check must precede the cast, which
      // is undefined for NaN, infinity or a value that does not fit; -2^63 itself fits.
      double d = std::trunc(v.get<double>());
      // 2^63 is exactly representable; anything at or beyond it does not fit.
      if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) {
        return std::nullopt;
      }
      return static_cast<int64_t>(d);
    }
    case support::json::value_t::string:
      return int_from_text(v.get_ref<const std::string&>());
    default:
      return std::nullopt;
  }
}

}  // namespace pelloran::job_status
