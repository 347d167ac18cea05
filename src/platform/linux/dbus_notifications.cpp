/*
 * Shows notifications through the session bus and passes button clicks back to the program.
 * Posting connects on first use and asks the server once what it supports; buttons are added only
 * after setup_actions has subscribed to clicks and started the listener thread. Posting threads
 * and the listener share one connection, so mutex_ guards each use of it. A click travels from the
 * signal callback to pending_, and from there to the caller's scheduler once the lock is released.
 */
#include "platform/linux/dbus_notifications.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "platform/linux/session_bus.h"
#include "support/clock.h"
#include "support/xml.h"

namespace pelloran::platform {

namespace {

using sdbus::ErrorGuard;
using sdbus::MessagePtr;
using sdbus::usec_left;

constexpr const char* SERVICE = "org.freedesktop.Notifications";
constexpr const char* OBJECT_PATH = "/org/freedesktop/Notifications";
constexpr const char* INTERFACE = "org.freedesktop.Notifications";
constexpr const char* APP_NAME = "Pelloran";
// The freedesktop sound theme's name closest to a short chime.
constexpr const char* SOUND_THEME_NAME = "message-new-instant";
// Bounds the memory for ids: with 256 remembered, a further post drops the oldest, and a click on
// that one is then ignored.
constexpr std::size_t POSTED_IDS_KEPT = 256;

std::string body_of(const notify::Notification& n) {
  // The service has no subtitle; it leads the body on a line of its own.
  if (n.subtitle.empty()) return n.text;
  return n.subtitle + "\n" + n.text;
}

}  // namespace

DbusNotificationLayer::DbusNotificationLayer(double timeout_s) : timeout_s_(timeout_s) {}

// The order matters: the listener sees stop_ only after poll() returns, so the eventfd is written
// to wake it. It must have ended before the descriptor, the match and the bus it uses are
// released.
DbusNotificationLayer::~DbusNotificationLayer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  if (listener_.joinable()) {
    std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    listener_.join();
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
  sd_bus_slot_unref(match_);
  sd_bus_close_unref(bus_);
}

// Expects mutex_ to be held. bus_ is set only once the time-out is in place, so after a failure
// the next call starts afresh. A timeout_s_ of 2 becomes 2000000 microseconds.
bool DbusNotificationLayer::ensure_connected(double deadline) noexcept {
  if (bus_) return true;
  sdbus::BusPtr bus = sdbus::connect_session_bus(deadline);
  if (!bus) return false;
  const auto timeout_usec = static_cast<std::uint64_t>(timeout_s_ * 1e6);
  if (sd_bus_set_method_call_timeout(bus.get(), timeout_usec) < 0) return false;
  bus_ = bus.release();
  return true;
}

// Expects mutex_ to be held and bus_ to be connected. The answer counts as known only when the
// whole list was read; otherwise the next call asks again.
bool DbusNotificationLayer::ensure_capabilities(double deadline) noexcept {
  if (caps_known_) return true;
  std::uint64_t left = usec_left(deadline);
  if (left == 0) return false;
  sd_bus_message* raw = nullptr;
  if (sd_bus_message_new_method_call(bus_, &raw, SERVICE, OBJECT_PATH, INTERFACE,
                                     "GetCapabilities") < 0) {
    return false;
  }
  MessagePtr call(raw);
  ErrorGuard error;
  raw = nullptr;
  if (sd_bus_call(bus_, call.get(), left, &error.error, &raw) < 0) return false;
  MessagePtr reply(raw);
  if (sd_bus_message_enter_container(reply.get(), 'a', "s") < 0) return false;
  const char* cap = nullptr;
  int r;
  while ((r = sd_bus_message_read(reply.get(), "s", &cap)) > 0) {
    std::string_view c(cap);
    if (c == "body-markup") body_markup_ = true;
    if (c == "actions") has_actions_ = true;
  }
  if (r < 0) return false;
  caps_known_ = true;
  return true;
}

bool DbusNotificationLayer::post(const notify::Notification& n) noexcept {
  try {
    // One deadline covers waiting for the lock, connecting, asking for capabilities and the call
    // itself, so slow early steps leave less time for the later ones.
    const double deadline = support::monotonic_now() + timeout_s_;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ensure_connected(deadline) || !ensure_capabilities(deadline)) return false;

    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_method_call(bus_, &raw, SERVICE, OBJECT_PATH, INTERFACE, "Notify") < 0) {
      return false;
    }
    MessagePtr call(raw);
    std::string body = body_of(n);
    if (body_markup_)
      body = support::xml_escape(body);  // the body may be markup: literal text stays literal
    sd_bus_message* m = call.get();
    // The arguments must follow the order of Notify: application name, id to replace (0 makes a
    // new notification), icon, title, body, then actions, hints and expiry. The final -1 leaves
    // the expiry to the server.
    if (sd_bus_message_append(m, "susss", APP_NAME, 0u, "", n.title.c_str(), body.c_str()) < 0 ||
        sd_bus_message_open_container(m, 'a', "s") < 0) {
      return false;
    }
    // Without a running listener a click would reach nobody, so the action list stays empty until
    // then.
    if (armed_) {
      for (const auto& button : notify::buttons_for(n.kind)) {
        std::string key = notify::action_key(n.kind, button.action_id);
        if (sd_bus_message_append(m, "ss", key.c_str(), button.title.c_str()) < 0) return false;
      }
    }
    if (sd_bus_message_close_container(m) < 0) return false;
    int r = n.sound ? sd_bus_message_append(m, "a{sv}", 2, "sound-name", "s", SOUND_THEME_NAME,
                                            "suppress-sound", "b", 0)
                    : sd_bus_message_append(m, "a{sv}", 0);
    if (r < 0 || sd_bus_message_append(m, "i", -1) < 0) return false;

    std::uint64_t left = usec_left(deadline);
    // A zero must not reach sd_bus_call, which would take it as its default time-out.
    if (left == 0) return false;
    ErrorGuard error;
    sd_bus_message* reply_raw = nullptr;
    if (sd_bus_call(bus_, m, left, &error.error, &reply_raw) < 0) return false;
    MessagePtr reply(reply_raw);
    std::uint32_t id = 0;
    if (sd_bus_message_read(reply.get(), "u", &id) < 0) return false;
    // Still under mutex_, which the listener needs to dispatch signals, so even a very quick click
    // finds its id here.
    posted_ids_.push_back(id);
    if (posted_ids_.size() > POSTED_IDS_KEPT) posted_ids_.pop_front();
    if (armed_) {
      // The call may have read signals off the socket into sd-bus's queue, where the
      // listener's poll() cannot see them.
      std::uint64_t one = 1;
      (void)!::write(wake_fd_, &one, sizeof one);
    }
    return true;
  } catch (...) {
    return false;
  }
}

// The signal goes to every client on the bus, hence the check against our own ids. The handler is
// only queued, because running it here would hold mutex_. Exceptions are stopped before they reach
// the C library.
struct DbusNotificationLayer::Callbacks {
  // Runs inside sd_bus_process, on the listener thread, with mutex_ held.
  static int on_action_invoked(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
    auto* self = static_cast<DbusNotificationLayer*>(userdata);
    try {
      std::uint32_t id = 0;
      const char* key = nullptr;
      if (sd_bus_message_read(m, "us", &id, &key) < 0 || !key) return 0;
      const auto& ids = self->posted_ids_;
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) return 0;
      auto it = self->handlers_.find(key);
      if (it != self->handlers_.end() && it->second) self->pending_.push_back(it->second);
    } catch (...) {
    }
    return 0;
  }
};

bool DbusNotificationLayer::setup_actions(const notify::Handlers& handlers,
                                          const notify::MainScheduler& schedule) noexcept {
  try {
    const double deadline = support::monotonic_now() + timeout_s_;
    std::lock_guard<std::mutex> lock(mutex_);
    // The listener and match already exist, so a repeated call only swaps the handlers and
    // scheduler.
    if (armed_) {
      handlers_ = handlers;
      schedule_ = schedule;
      return true;
    }
    if (!ensure_connected(deadline) || !ensure_capabilities(deadline) || !has_actions_) {
      return false;
    }
    // The match is added synchronously (bounded by the method-call time-out), so a true
    // result means the bus already routes the signal to us.
    if (sd_bus_match_signal(bus_, &match_, SERVICE, OBJECT_PATH, INTERFACE, "ActionInvoked",
                            &Callbacks::on_action_invoked, this) < 0) {
      match_ = nullptr;
      return false;
    }
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ >= 0) {
      handlers_ = handlers;
      schedule_ = schedule;
      try {
        listener_ = std::thread(&DbusNotificationLayer::listen, this);
        // Set only once the thread runs, since the destructor and post rely on the wake descriptor
        // from then on.
        armed_ = true;
        return true;
      } catch (...) {
      }
      ::close(wake_fd_);
      wake_fd_ = -1;
    }
    match_ = sd_bus_slot_unref(match_);
    return false;
  } catch (...) {
    return false;
  }
}

void DbusNotificationLayer::listen() noexcept {
  bool broken = false;  // once the connection fails, only the stop wake-up matters
  for (;;) {
    std::vector<notify::Handler> ready;
    notify::MainScheduler schedule;
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {-1, 0, 0}};
    int wait_ms = -1;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) return;
      int r = 0;
      // Each call handles at most one message, so it repeats until nothing is left; messages
      // already in the queue would not wake poll().
      while (!broken && (r = sd_bus_process(bus_, nullptr)) > 0) {
      }
      int events = broken || r < 0 ? -1 : sd_bus_get_events(bus_);
      std::uint64_t when = UINT64_MAX;
      if (events < 0 || sd_bus_get_timeout(bus_, &when) < 0) {
        broken = true;
      } else {
        fds[1] = {sd_bus_get_fd(bus_), static_cast<short>(events), 0};
        if (when != UINT64_MAX) {
          timespec ts{};
          ::clock_gettime(CLOCK_MONOTONIC, &ts);
          std::uint64_t now = static_cast<std::uint64_t>(ts.tv_sec) * 1000000u +
                              static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
          // sd-bus gives an absolute monotonic time in microseconds. Rounding up avoids waking too
          // early and spinning: 1500 left gives 2 ms. The wait is capped at a minute.
          wait_ms =
              when <= now
                  ? 0
                  : static_cast<int>(std::min<std::uint64_t>((when - now + 999) / 1000, 60000));
        }
      }
      ready.swap(pending_);
      if (!ready.empty()) schedule = schedule_;
    }
    // Runs without the lock, so a scheduler that calls straight back into post cannot deadlock.
    for (auto& handler : ready) {
      try {
        if (schedule) schedule(std::move(handler));
      } catch (...) {
      }
    }
    int n = ::poll(fds, fds[1].fd >= 0 ? 2 : 1, wait_ms);
    if (n > 0 && (fds[0].revents & POLLIN)) {
      // Reading resets the eventfd's counter; otherwise the next poll() would return at once.
      std::uint64_t value;
      (void)!::read(wake_fd_, &value, sizeof value);
    }
  }
}

}  // namespace pelloran::platform
