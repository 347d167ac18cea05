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

namespace pelloran::notify {

inline constexpr const char* KIND_RECORDING = "pelloran.recording";
inline constexpr const char* KIND_ERROR = "pelloran.error";
inline constexpr const char* SOUND_NAME = "Glass";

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
// start with the platform's ports). Before any install, notify() shows nothing.
void install_layers(Layers layers);

// Posts one banner through the first layer that takes it. A layer that failed is skipped
// for the rest of the process, so a broken service never stalls a run twice.
void notify(const std::string& title, const std::string& text, const std::string& subtitle = "",
            bool sound = false, const std::string& kind = "") noexcept;

// Arms the action buttons (tray process, main thread, once). True when a layer armed them.
bool setup_actions(Handlers handlers, MainScheduler schedule) noexcept;

// `text` as an AppleScript string literal: backslashes doubled, double quotes escaped,
// wrapped in double quotes; nothing else changes.
std::string _osa_str(std::string_view text);

}  // namespace pelloran::notify
