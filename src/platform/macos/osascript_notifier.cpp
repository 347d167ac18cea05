/*
 * Shows a notification by composing one AppleScript line and passing it to osascript with -e.
 * post() waits for the command to end or time out, and discards its result.
 */
#include "platform/macos/osascript_notifier.h"

#include <utility>

namespace pelloran::platform {

std::string osascript_line(const notify::Notification& n) {
  std::string line =
      "display notification " + notify::osa_str(n.text) + " with title " + notify::osa_str(n.title);
  // Subtitle and sound are optional clauses, left out entirely when not wanted, so the shortest
  // line has just text and title.
  if (!n.subtitle.empty()) line += " subtitle " + notify::osa_str(n.subtitle);
  if (n.sound) line += std::string(" sound name \"") + notify::SOUND_NAME + "\"";
  return line;
}

OsascriptLayer::OsascriptLayer(support::ProcessRunner& runner, std::string program,
                               double timeout_s)
    : runner_(runner), program_(std::move(program)), timeout_s_(timeout_s) {}

bool OsascriptLayer::post(const notify::Notification& n) noexcept {
  try {
    support::ProcessSpec spec;
    spec.argv = {program_, "-e", osascript_line(n)};
    spec.capture_output = true;  // read and dropped, so nothing lands in our own output
    spec.timeout_s = timeout_s_;
    spec.new_session = true;
    (void)runner_.run(spec);
  } catch (...) {
  }
  return true;
}

}  // namespace pelloran::platform
