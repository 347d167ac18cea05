#pragma once
// The floating panel on Qt: a frameless, always-on-top tool window that never takes the focus
// (Qt::WindowDoesNotAcceptFocus, WA_ShowWithoutActivating), shaped round by a mask so it stays
// round without a compositor, on every virtual desktop and off the task bar. It paints the
// picture it is given and reports the mouse in the panel's terms: positions are converted
// from Qt's top-left origin here, and nowhere else.

#include <functional>
#include <memory>

#include "tray/shell.h"

class QPoint;

namespace pelloran::shell {

class ButtonWindow;

class QtFloatingPanel final : public tray::FloatingPanel {
 public:
  // `open_status_menu` opens the status item's menu at a global position (top-left origin).
  QtFloatingPanel(double size, std::function<void(const QPoint&)> open_status_menu);
  ~QtFloatingPanel() override;

  void show() override;
  void hide() override;
  bool visible() const override;
  float_button::Point origin() const override;
  void move_to(float_button::Point origin) override;
  std::vector<float_button::Rect> screens() const override;
  void draw(const discicon::Drawing& picture) override;
  void set_events(tray::FloatingPanelEvents* events) override;
  void set_status_menu_on_right_click(bool on) override;

 private:
  std::unique_ptr<ButtonWindow> window_;
};

}  // namespace pelloran::shell
