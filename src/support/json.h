#pragma once
// JSON helpers over nlohmann/json that never throw on outside input.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace pelloran::support {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Parses text; nullopt when it is not valid JSON in UTF-8.
std::optional<json> parse_json(std::string_view text) noexcept;
std::optional<ordered_json> parse_ordered_json(std::string_view text) noexcept;

// Serialises with every non-ASCII character as a \u escape. `indent` < 0: one line.
// Invalid UTF-8 inside strings is replaced by U+FFFD rather than failing.
std::string dump_ascii(const ordered_json& value, int indent = -1);
std::string dump_ascii(const json& value, int indent = -1);

// Python-style truth of a JSON value: false for null, false, 0, "", [] and {}.
// NOLINTBEGIN(bugprone-exception-escape): never throws (see json.cpp)
bool json_truthy(const json& value) noexcept;
bool json_truthy(const ordered_json& value) noexcept;
// NOLINTEND(bugprone-exception-escape)

// A JSON value converted to text the way a script's str() would: strings as
// they are, numbers and literals in JSON form. nullopt for null.
std::optional<std::string> json_as_text(const json& value);

}  // namespace pelloran::support
