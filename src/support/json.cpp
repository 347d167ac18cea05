/*
 * Turns text into optional JSON values, and JSON values back into text or a truth value. Malformed
 * input ends as nullopt, and bad UTF-8 in a dump as replacement characters, so callers test
 * results instead of catching parse errors. The functions share no state, and the ordered
 * overloads differ in keeping object keys in insertion order.
 */
#include "support/json.h"

namespace pelloran::support {

std::optional<json> parse_json(std::string_view text) noexcept {
  try {
    json value = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    // With exceptions off, a syntax error gives a discarded value, which is distinct from JSON
    // null: the text "null" passes this test.
    if (value.is_discarded()) return std::nullopt;
    return value;
  } catch (...) {
    // Catches what the flag does not cover, such as running out of memory; an exception leaving a
    // noexcept function would end the process.
    return std::nullopt;
  }
}

std::optional<ordered_json> parse_ordered_json(std::string_view text) noexcept {
  try {
    ordered_json value = ordered_json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
  } catch (...) {
    return std::nullopt;
  }
}

std::string dump_ascii(const ordered_json& value, int indent) {
  return value.dump(indent, ' ', /*ensure_ascii=*/true, json::error_handler_t::replace);
}

std::string dump_ascii(const json& value, int indent) {
  return value.dump(indent, ' ', true, json::error_handler_t::replace);
}

// The switch reads each value as its own type, so no get<> can throw.
// NOLINTBEGIN(bugprone-exception-escape)
namespace {
// Strings and containers count by emptiness, not content: "0" and [0] are both true.
template <typename J>
bool truthy(const J& v) noexcept {
  switch (v.type()) {
    case J::value_t::null:
    case J::value_t::discarded:
      return false;
    case J::value_t::boolean:
      return v.template get<bool>();
    case J::value_t::number_integer:
      return v.template get<int64_t>() != 0;
    case J::value_t::number_unsigned:
      return v.template get<uint64_t>() != 0;
    case J::value_t::number_float:
      return v.template get<double>() != 0.0;
    case J::value_t::string:
      return !v.template get_ref<const std::string&>().empty();
    case J::value_t::array:
    case J::value_t::object:
    case J::value_t::binary:
      return !v.empty();
  }
  return false;
}
}  // namespace

bool json_truthy(const json& value) noexcept {
  return truthy(value);
}
bool json_truthy(const ordered_json& value) noexcept {
  return truthy(value);
}
// NOLINTEND(bugprone-exception-escape)

std::optional<std::string> json_as_text(const json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  // Nested literals keep their JSON spelling: true alone gives "True", but [true] gives "[true]".
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace pelloran::support
