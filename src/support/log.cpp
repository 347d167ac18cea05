/*
 * Writes finished lines to standard error, ignoring write failures, and turns a held exception
 * into one such line.
 */
#include "support/log.h"

#include <unistd.h>

#include "support/fs.h"

namespace pelloran::support {

void write_log_line(std::string_view line) noexcept {
  (void)write_all(STDERR_FILENO, line);
}

void log_exception(std::string_view what, const std::exception_ptr& error) noexcept {
  try {
    // An exception_ptr reveals its text only by rethrowing; a null one falls through to the bare
    // message.
    if (error) std::rethrow_exception(error);
    log_error(what);
  } catch (const std::exception& e) {
    log_error(what, ": ", e.what());
  } catch (...) {
    log_error(what);
  }
}

}  // namespace pelloran::support
