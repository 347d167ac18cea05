#include "platform/linux/notify_send.h"

#include <utility>

namespace pelloran::platform {

NotifySendLayer::NotifySendLayer(support::ProcessRunner& runner, std::string program,
                                 double timeout_s)
    : runner_(runner), program_(std::move(program)), timeout_s_(timeout_s) {}

bool NotifySendLayer::post(const notify::Notification& n) noexcept {
  try {
    support::ProcessSpec spec;
    // "--" keeps a title or text that begins with a dash from being read as an option.
    // The service has no subtitle; it leads the body on a line of its own.
    spec.argv = {program_, "--app-name=Pelloran", "--", n.title,
                 n.subtitle.empty() ? n.text : n.subtitle + "\n" + n.text};
    spec.capture_output = false;
    spec.timeout_s = timeout_s_;
    // Its own session, so a time-out kills anything it started as well.
    spec.new_session = true;
    return runner_.run(spec).ok();
  } catch (...) {
    return false;
  }
}

}  // namespace pelloran::platform
