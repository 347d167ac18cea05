#pragma once
// Notifications (banners). notify() never fails: each delivery layer that cannot take a
// banner hands it to the next, and the last one swallows every failure.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/clock.h"

namespace pelloran::notify {

inline constexpr const char* KIND_RECORDING = "pelloran.recording";
inline constexpr const char* KIND_ERROR = "pelloran.error";
// A recording that sounds wrong (a silent side): its button opens the sound settings.
inline constexpr const char* KIND_SOUND = "pelloran.sound";
inline constexpr const char* SOUND_NAME = "Glass";
// How long a layer that failed a post is passed over before it is tried again.
inline constexpr double LAYER_RETRY_S = 60;

struct Notification {
  std::string title;
  std::string text;
  std::string subtitle;
  bool sound = false;
  std::string kind;
};

struct ActionButton {
  std::string action_id;
  std::string title;
};

// Each kind with its ordered buttons, in table order.
const std::vector<std::pair<std::string, std::vector<ActionButton>>>& CATEGORIES();
// The buttons of a kind; empty for any other kind.
std::vector<ActionButton> buttons_for(std::string_view kind);
// "<kind>.<action_id>".
std::string action_key(std::string_view kind, std::string_view action_id);

using Handler = std::function<void()>;
using Handlers = std::map<std::string, Handler>;
// Runs a task on the caller's main thread (the tray's event loop).
using MainScheduler = std::function<void(std::function<void()>)>;

// One way of showing a banner.
class NotificationLayer {
 public:
  virtual ~NotificationLayer() = default;
  virtual std::string name() const = 0;
  // True when this layer took the banner; false hands it on. Must not throw.
  virtual bool post(const Notification& n) noexcept = 0;
  // Arms action buttons for the kinds in CATEGORIES(); true when armed.
  virtual bool setup_actions(const Handlers& handlers, const MainScheduler& schedule) noexcept {
    (void)handlers;
    (void)schedule;
    return false;
  }
};

using Layers = std::vector<std::unique_ptr<NotificationLayer>>;

// Installs the process's delivery layers, in order (the executable does this once at
// start with the platform's ports), with the clock that times their retries. Before any
// install, notify() shows nothing.
void install_layers(Layers layers, support::MonotonicClock clock = support::monotonic_now);

// Posts one banner through the first layer that takes it. A layer that failed is passed over
// for LAYER_RETRY_S seconds, then tried again; a post it takes clears the mark. So a broken
// service stalls at most one banner a minute, and one that starts late (a notification daemon
// that comes up after the tray at login, or restarts) gets the banners from then on.
void notify(const std::string& title, const std::string& text, const std::string& subtitle = "",
            bool sound = false, const std::string& kind = "") noexcept;

// Arms the action buttons (tray process, main thread, once). True when a layer armed them.
// When none could, the request is kept: after a banner gets through, arming is tried again
// (at most every LAYER_RETRY_S seconds), so buttons appear once a late service can show them.
bool setup_actions(Handlers handlers, MainScheduler schedule) noexcept;

// `text` as an AppleScript string literal: backslashes doubled, double quotes escaped,
// wrapped in double quotes; nothing else changes.
std::string osa_str(std::string_view text);

}  // namespace pelloran::notify
