#pragma once
// Banners through the `notify-send` command: the last resort on Linux, for desktops
// whose notification service this process cannot reach directly.

#include <string>

#include "core/notify.h"
#include "support/process.h"

namespace pelloran::platform {

inline constexpr double NOTIFY_SEND_TIMEOUT_S = 10.0;

class NotifySendLayer final : public notify::NotificationLayer {
 public:
  explicit NotifySendLayer(support::ProcessRunner& runner, std::string program = "notify-send",
                           double timeout_s = NOTIFY_SEND_TIMEOUT_S);

  std::string name() const override { return "notify-send"; }
  // True when the program started and exited 0 within the limit; false otherwise
  // (missing program, failure, time-out - the child is killed then).
  bool post(const notify::Notification& n) noexcept override;

 private:
  support::ProcessRunner& runner_;
  std::string program_;
  double timeout_s_;
};

}  // namespace pelloran::platform
