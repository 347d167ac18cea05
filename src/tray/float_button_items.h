#pragma once
// The floating record button and its menu item. A round button above every window mirrors the
// recording state (black dot at rest, red while recording, the shade arc turning while files
// transcribe); a click on it takes the record item's path, a drag moves it and saves the
// place. The item "Pelloran Button: Enabled / Disabled" shows or hides it.
//
// Without a tray to show the status item in (no system tray and no StatusNotifierItem host at
// start), the button stands in for it whatever the setting: it shows, its right click opens
// the tray's menu, and one banner says so. Once a tray appears, the setting decides again.
//
// Main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/menu/float_button.h"
#include "tray/shell.h"

namespace pelloran::tray {

class TrayContext;

inline constexpr const char* NO_TRAY_TITLE = "Pelloran";

// The button on its panel: the state it shows, the press-drag-release rules, the shake.
class FloatingButton final : public FloatingPanelEvents {
 public:
  // Builds the panel at the clamped saved place, hidden. Throws std::runtime_error when the
  // shell has no floating panel.
  FloatingButton(Shell& shell, Action on_click, std::function<void(float_button::Point)> on_moved);
  ~FloatingButton() override;
  FloatingButton(const FloatingButton&) = delete;
  FloatingButton& operator=(const FloatingButton&) = delete;

  // Re-reads the saved place, clamps it to the screens attached now, moves there and comes to
  // the front without taking the focus.
  void show();
  void hide();
  bool visible() const;
  // Stores the state and the spinning flag, resets the pulse and redraws; nothing when both
  // are unchanged.
  void set_visual_state(const std::string& state, bool spinning);
  // The animation tick's angle and pulse; ignored unless spinning or "on".
  void set_anim(double theta, double pulse);
  // A short side-to-side shake: the click arrived and nothing changes. Nothing while a shake
  // runs or a mouse button is held on the button.
  void nudge();
  bool nudging() const { return nudge_timer_ != 0; }
  void set_status_menu_on_right_click(bool on);
  const float_button::Look& look() const { return look_; }
  FloatingPanel& panel() { return *panel_; }

  // FloatingPanelEvents
  void panel_mouse_down(float_button::Point at) override;
  void panel_mouse_dragged(float_button::Point at) override;
  void panel_mouse_up(float_button::Point at) override;

 private:
  void redraw();
  void nudge_tick();

  Shell& shell_;
  Action on_click_;
  std::function<void(float_button::Point)> on_moved_;
  std::unique_ptr<FloatingPanel> panel_;
  float_button::Look look_;
  float_button::DragTracker drag_;
  TimerId nudge_timer_ = 0;
  std::size_t nudge_index_ = 0;
  float_button::Point nudge_rest_;
};

class FloatButtonItems {
 public:
  // `rec_state`: the recording state now; `toggle_recording`: the record item's action.
  FloatButtonItems(TrayContext& ctx, std::function<RecState()> rec_state, Action toggle_recording);
  ~FloatButtonItems();
  FloatButtonItems(const FloatButtonItems&) = delete;
  FloatButtonItems& operator=(const FloatButtonItems&) = delete;

  // Row 9: "Pelloran Button: Enabled" / "…: Disabled", checked to match the setting.
  MenuItemPtr toggle_item() const { return item_; }

  // At start: without a tray, the button stands in for the status item (shown, with the
  // tray's menu on a right click) and one banner says so.
  void check_tray_at_start();
  // Every poll while standing in: once a tray can show the status item, the setting decides.
  void poll_tray();
  bool standing_in() const { return standing_in_; }

  // Every recording render: creates and shows the button when it is wanted, and pushes the
  // state pair (visual state, a job running) when it changed.
  void render_float_button(RecState rec_state, bool busy);
  // The button's click: the record item's path, unless recording is unsupported (one banner
  // per 30 s) or a start or stop is under way (a shake).
  void float_button_clicked();
  // Menu action of the toggle item.
  void toggle_float_button();
  // The animation tick's hook.
  void set_anim(double theta, double pulse);

  FloatingButton* button() { return button_.get(); }

 private:
  bool wanted() const;
  void on_moved(float_button::Point origin);

  TrayContext& ctx_;
  std::function<RecState()> rec_state_;
  Action toggle_recording_;
  MenuItemPtr item_;
  std::unique_ptr<FloatingButton> button_;
  std::optional<std::pair<std::string, bool>> last_float_state_;
  bool pin_hint_said_ = false;
  bool standing_in_ = false;
  // Creating or showing the panel failed: off until the item is switched on again.
  bool failed_ = false;
  std::optional<double> unsupported_notified_at_;  // monotonic seconds
};

}  // namespace pelloran::tray
