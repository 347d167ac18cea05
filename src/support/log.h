#pragma once
// Lines on standard error, where a failure that nothing shows the user (a timer callback, a
// worker, a best-effort save) is still told: "pelloran: <what>" for the terminal, the login
// session's journal and bug reports. Logging never fails its caller.

#include <exception>
#include <sstream>
#include <string>
#include <string_view>

namespace pelloran::support {

// Writes `line` (a whole line, its line end included) to standard error with one write, so
// lines of several threads never interleave. Never throws.
void write_log_line(std::string_view line) noexcept;

// "pelloran: " and the parts, as an ostream prints them, on one line. Never throws.
template <typename... Parts>
void log_error(const Parts&... parts) noexcept {
  try {
    std::ostringstream out;
    out << "pelloran: ";
    (out << ... << parts);
    out << '\n';
    write_log_line(out.str());
  } catch (...) {
  }
}

// "pelloran: <what>: <the exception's text>", or "pelloran: <what>" when `error` carries no
// text. Never throws.
void log_exception(std::string_view what,
                   const std::exception_ptr& error = std::current_exception()) noexcept;

// Runs `step`; whatever it throws is logged ("<what> failed: <why>") and goes no further. For
// timer callbacks, renders and menu actions, where nothing may unwind into the event loop.
template <typename F>
void guarded(std::string_view what, F&& step) noexcept {
  try {
    step();
  } catch (...) {
    try {
      log_exception(std::string(what) + " failed");
    } catch (...) {
    }
  }
}

}  // namespace pelloran::support
