#pragma once
// The string values of a freedesktop.org desktop entry (the file manager's actions, the login
// autostart file): the escapes \s \n \t \r and \\ written and read back.

#include <string>
#include <string_view>

namespace pelloran::desktop_entry {

// `value` with backslash, line feed, tab and carriage return escaped, as every string value of a
// desktop entry is written (after the Exec quoting rule, where there is one).
std::string escape_string(std::string_view value);

// A string value with its escapes undone; an unknown escape and a lone trailing backslash stay
// as written.
std::string unescape_string(std::string_view value);

}  // namespace pelloran::desktop_entry
