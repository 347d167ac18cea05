#pragma once
// Banners through the desktop's notification service (org.freedesktop.Notifications on
// the session bus), with action buttons reported back by its ActionInvoked signal.

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/notify.h"

struct sd_bus;
struct sd_bus_slot;

namespace pelloran::platform {

// The longest any one post (connecting included) waits for the bus.
inline constexpr double DBUS_CALL_TIMEOUT_S = 2.0;

class DbusNotificationLayer final : public notify::NotificationLayer {
 public:
  // Opens nothing: the bus connection is made by the first post or setup_actions, so
  // a process that shows no banner never pays for it.
  explicit DbusNotificationLayer(double timeout_s = DBUS_CALL_TIMEOUT_S);
  ~DbusNotificationLayer() override;
  DbusNotificationLayer(const DbusNotificationLayer&) = delete;
  DbusNotificationLayer& operator=(const DbusNotificationLayer&) = delete;

  std::string name() const override { return "dbus"; }
  // False when there is no session bus, no notification service, or no answer in time.
  bool post(const notify::Notification& n) noexcept override;
  // Listens for ActionInvoked on a listener thread and hands each known action's handler
  // to `schedule`. True when the signal match is in place. Buttons are shown only after
  // this succeeded, so a banner never offers a button that nothing answers.
  bool setup_actions(const notify::Handlers& handlers,
                     const notify::MainScheduler& schedule) noexcept override;

 private:
  bool ensure_connected(double deadline) noexcept;
  bool ensure_capabilities(double deadline) noexcept;
  void listen() noexcept;
  // The sd-bus callbacks (defined beside the implementation, with its C types).
  struct Callbacks;

  const double timeout_s_;
  // sd-bus objects are not thread-safe: every use of bus_ and of the fields below
  // happens under mutex_.
  std::mutex mutex_;
  sd_bus* bus_ = nullptr;
  sd_bus_slot* match_ = nullptr;
  bool caps_known_ = false;
  bool body_markup_ = false;
  bool has_actions_ = false;
  bool armed_ = false;
  notify::Handlers handlers_;
  notify::MainScheduler schedule_;
  // Ids of the banners this connection posted; a click on anyone else's is not ours.
  std::deque<std::uint32_t> posted_ids_;
  // Handlers found by the signal callback, scheduled once the lock is released.
  std::vector<notify::Handler> pending_;

  std::thread listener_;
  int wake_fd_ = -1;
  bool stop_ = false;  // under mutex_
};

}  // namespace pelloran::platform
