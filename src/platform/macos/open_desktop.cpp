/*
 * Opens or reveals a target by running the `open` tool. Both public methods go through run(),
 * which has open_argument() vet and normalise the target before a process is started. Nothing is
 * reported back to the caller: refusals, time-outs and exceptions end up in the log.
 */
#include "platform/macos/open_desktop.h"
#include "support/log.h"

#include <cctype>
#include <filesystem>
#include <iostream>
#include <utility>

namespace pelloran::platform {

namespace {

// "https://...", "mailto:...": a scheme (a letter, then letters, digits, "+", "-", ".")
// followed by a colon.
bool looks_like_url(const std::string& target) {
  // The casts to unsigned char matter: the cctype functions are undefined for negative char
  // values, which UTF-8 bytes can be.
  if (target.empty() || !std::isalpha(static_cast<unsigned char>(target.front()))) return false;
  for (char c : target) {
    if (c == ':') return true;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  // No colon was found, as in "notes.txt", so the text counts as a path.
  return false;
}

}  // namespace

std::string open_argument(const std::string& target) {
  if (target.empty() || target.front() == '-') return "";
  if (target.front() == '/' || looks_like_url(target)) return target;
  // Resolved against the current directory of this process; the file need not exist.
  return std::filesystem::absolute(target).string();
}

OpenDesktop::OpenDesktop(std::string program, support::ProcessRunner& runner, double timeout_s)
    : program_(std::move(program)), runner_(runner), timeout_s_(timeout_s) {}

void OpenDesktop::open(const std::string& target) noexcept {
  run("open", target, false);
}

void OpenDesktop::reveal(const std::string& path) noexcept {
  run("reveal", path, true);
}

void OpenDesktop::run(const std::string& action, const std::string& target, bool reveal) noexcept {
  try {
    const std::string argument = open_argument(target);
    // An empty argument is how open_argument() signals a refusal, so no process is started.
    if (argument.empty()) {
      support::log_error("refused to ", action, " \"", target, "\"");
      return;
    }
    support::ProcessSpec spec;
    spec.argv = {program_};
    if (reveal) spec.argv.emplace_back("-R");
    spec.argv.push_back(argument);
    spec.capture_output = true;
    spec.timeout_s = timeout_s_;
    // Its own process group, so a time-out also ends whatever it started.
    spec.new_session = true;
    const support::ProcessResult result = runner_.run(spec);
    // A non-zero exit status is not logged; only the time-out is.
    if (result.timed_out) {
      support::log_error(action, " of ", argument, " timed out");
    }
  } catch (const std::exception& e) {
    support::log_error("cannot ", action, ' ', target, ": ", e.what());
  } catch (...) {
    support::log_error("cannot ", action, ' ', target);
  }
}

}  // namespace pelloran::platform
