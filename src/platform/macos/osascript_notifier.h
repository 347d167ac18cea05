#pragma once
// Banners through AppleScript's `display notification`, run by `osascript`: the last
// layer on macOS, which works in any process (the system attributes these banners to
// Script Editor).

#include <string>

#include "core/notify.h"
#include "support/process.h"

namespace pelloran::platform {

inline constexpr double OSASCRIPT_TIMEOUT_S = 10.0;

// The one AppleScript line that shows `n`.
std::string osascript_line(const notify::Notification& n);

class OsascriptLayer final : public notify::NotificationLayer {
 public:
  explicit OsascriptLayer(support::ProcessRunner& runner, std::string program = "osascript",
                          double timeout_s = OSASCRIPT_TIMEOUT_S);

  std::string name() const override { return "osascript"; }
  // Always true: as the last layer it swallows every failure, the time-out included.
  bool post(const notify::Notification& n) noexcept override;

 private:
  support::ProcessRunner& runner_;
  std::string program_;
  double timeout_s_;
};

}  // namespace pelloran::platform
