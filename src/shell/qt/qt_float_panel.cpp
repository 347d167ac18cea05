/*
 * Shows the floating button as a frameless Qt window that stays on top, and turns its mouse input
 * into panel events. Callers count from the main screen's lower left while Qt counts from the top
 * left, so positions are converted in both directions against the main screen's current geometry.
 * draw() stores a picture, adjusts the window's mask and requests a repaint, which takes its image
 * from a small cache. The constructor creates the native window, because show() sets X11
 * properties on it before mapping it.
 */
#include "shell/qt/qt_float_panel.h"

#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QWidget>
#include <cmath>
#include <exception>
#include <iostream>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include "shell/qt/qt_icons.h"
#include "support/log.h"

namespace pelloran::shell {

namespace fb = float_button;

namespace {

// The main screen's full geometry in Qt's terms; the origin of the panel's terms is its lower
// left.
fb::Rect main_screen() {
  const QScreen* primary = QGuiApplication::primaryScreen();
  if (primary == nullptr) return {};
  const QRect g = primary->geometry();
  return {static_cast<double>(g.x()), static_cast<double>(g.y()), static_cast<double>(g.width()),
          static_cast<double>(g.height())};
}

fb::Point from_qt(const QPointF& p) {
  return fb::point_from_top_left({p.x(), p.y()}, main_screen());
}

// Each call waits for the server's reply, one round trip per name. The reply is allocated by xcb
// and has to be freed here; a failed request gives XCB_ATOM_NONE.
xcb_atom_t intern(xcb_connection_t* c, const char* name) {
  const auto cookie =
      xcb_intern_atom(c, 0, static_cast<uint16_t>(std::char_traits<char>::length(name)), name);
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, cookie, nullptr);
  if (reply == nullptr) return XCB_ATOM_NONE;
  const xcb_atom_t atom = reply->atom;
  std::free(reply);
  return atom;
}

// On X11: on every virtual desktop and off the task bar and pager. Qt keeps the states it
// finds on an unmapped window and adds its own (above others, from WindowStaysOnTopHint); a
// window manager clears them when the window is withdrawn, so this runs before every show.
void pin_to_all_desktops(QWidget& window) {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  // On Wayland there is no X11 interface, so the window is left as Qt made it.
  if (x11 == nullptr || x11->connection() == nullptr) return;
  xcb_connection_t* c = x11->connection();
  const auto id = static_cast<xcb_window_t>(window.winId());
  const uint32_t all_desktops = 0xFFFFFFFF;
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, intern(c, "_NET_WM_DESKTOP"), XCB_ATOM_CARDINAL,
                      32, 1, &all_desktops);
  const xcb_atom_t states[] = {intern(c, "_NET_WM_STATE_STICKY"),
                               intern(c, "_NET_WM_STATE_SKIP_TASKBAR"),
                               intern(c, "_NET_WM_STATE_SKIP_PAGER")};
  // Appended rather than replaced, so that states already in the property survive.
  xcb_change_property(c, XCB_PROP_MODE_APPEND, id, intern(c, "_NET_WM_STATE"), XCB_ATOM_ATOM, 32,
                      static_cast<uint32_t>(std::size(states)), states);
  // xcb buffers requests; this sends them now, ahead of the show that follows.
  xcb_flush(c);
}

}  // namespace

// The widget behind the panel. The event sink is borrowed and may be null. A left press starts a
// gesture, a left release ends it, and moves count only in between.
class ButtonWindow final : public QWidget {
 public:
  // These flags and the attributes below keep the window from taking focus when it shows or is
  // clicked, so the application in use keeps the keyboard.
  ButtonWindow(double size, std::function<void(const QPoint&)> open_status_menu)
      : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                             Qt::WindowDoesNotAcceptFocus),
        open_status_menu_(std::move(open_status_menu)) {
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
    setWindowTitle("Pelloran Button");
    // Rounded to whole units: 47.5 gives a square of 48.
    const int px = static_cast<int>(std::lround(size));
    setFixedSize(px, px);
  }

  void set_picture(const discicon::Drawing& picture) {
    picture_ = picture;
    // Without a compositor a translucent window shows black where it paints nothing: the mask
    // keeps the window to the picture's discs. Only a press moves them; the animation does not.
    std::vector<discicon::Shape> discs;
    // Arcs are left out of the comparison, so a picture that differs only in its arcs does not set
    // the mask again.
    for (const auto& s : picture_.shapes) {
      if (s.kind != discicon::Shape::Kind::stroke_arc) discs.push_back(s);
    }
    if (discs != discs_) {
      discs_ = std::move(discs);
      setMask(drawing_region(picture_, 1.0));
    }
    // Only schedules a paint, so several pictures set before the event loop runs can cost a single
    // one.
    update();
  }

  tray::FloatingPanelEvents* events = nullptr;
  bool status_menu = false;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    // Source mode overwrites the old pixels together with their alpha. The default mode would
    // blend translucent parts over the previous picture.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.drawImage(0, 0, painted(picture_));
  }

  void mousePressEvent(QMouseEvent* e) override {
    if (e->button() == Qt::RightButton) {
      // A right press is never passed to the event sink, whether or not the menu opens.
      if (status_menu && open_status_menu_) {
        support::guarded("the button's menu",
                         [&] { open_status_menu_(e->globalPosition().toPoint()); });
      }
      return;
    }
    if (e->button() != Qt::LeftButton || events == nullptr) return;
    // Set only once a sink is there to hear of the press, so a sink attached in mid-gesture gets
    // no drag or release without its press.
    left_down_ = true;
    support::guarded("a press on the button",
                     [&] { events->panel_mouse_down(from_qt(e->globalPosition())); });
  }

  void mouseMoveEvent(QMouseEvent* e) override {
    if (!left_down_ || events == nullptr) return;
    support::guarded("a drag of the button",
                     [&] { events->panel_mouse_dragged(from_qt(e->globalPosition())); });
  }

  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() != Qt::LeftButton || !left_down_) return;
    // Cleared before the sink is checked, so the gesture ends even if the sink was removed while
    // the button was down.
    left_down_ = false;
    if (events == nullptr) return;
    support::guarded("a click on the button",
                     [&] { events->panel_mouse_up(from_qt(e->globalPosition())); });
  }

 private:
  // `picture` painted on a transparent image the size of the window. The animation shows the
  // same few pictures again and again (one per rotation step), so the last ones are kept.
  const QImage& painted(const discicon::Drawing& picture) {
    // The list runs from least to most recently used. A hit moves its node to the end without
    // copying the image, and the returned reference stays valid until that entry is dropped.
    for (auto it = painted_.begin(); it != painted_.end(); ++it) {
      if (it->first == picture) {
        painted_.splice(painted_.end(), painted_, it);
        return painted_.back().second;
      }
    }
    const qreal ratio = devicePixelRatioF();
    // The image is sized in device pixels: a 48 unit window at ratio 2 gets 96 by 96 pixels, while
    // painting still uses 48 units.
    QImage image(size() * ratio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    // A new QImage holds uninitialised memory, so it must be cleared before anything is painted on
    // it.
    image.fill(Qt::transparent);
    {
      // The inner scope ends this painter before the image is moved into the list.
      QPainter painter(&image);
      paint_drawing(painter, picture, 1.0);
    }
    // With 40 kept, a 41st picture pushes out the front one, which has gone unused the longest.
    if (painted_.size() >= PAINTED_KEPT) painted_.pop_front();
    painted_.emplace_back(picture, std::move(image));
    return painted_.back().second;
  }

  static constexpr std::size_t PAINTED_KEPT = 40;
  std::function<void(const QPoint&)> open_status_menu_;
  discicon::Drawing picture_;
  std::list<std::pair<discicon::Drawing, QImage>> painted_;
  std::vector<discicon::Shape> discs_;
  bool left_down_ = false;
};

QtFloatingPanel::QtFloatingPanel(double size, std::function<void(const QPoint&)> open_status_menu)
    : window_(std::make_unique<ButtonWindow>(size, std::move(open_status_menu))) {
  window_->winId();  // the native window, so it can be placed and pinned before it shows
}

QtFloatingPanel::~QtFloatingPanel() = default;

void QtFloatingPanel::show() {
  pin_to_all_desktops(*window_);
  window_->show();
  window_->raise();
}

void QtFloatingPanel::hide() {
  window_->hide();
}

bool QtFloatingPanel::visible() const {
  return window_->isVisible();
}

fb::Point QtFloatingPanel::origin() const {
  const QRect g = window_->geometry();
  const fb::Rect r =
      fb::rect_from_top_left({static_cast<double>(g.x()), static_cast<double>(g.y()),
                              static_cast<double>(g.width()), static_cast<double>(g.height())},
                             main_screen());
  return {r.x, r.y};
}

void QtFloatingPanel::move_to(fb::Point origin) {
  // The window's height takes part because the panel's origin is the lower corner, while Qt places
  // a window by its upper one.
  const fb::Point top_left =
      fb::origin_to_top_left(origin, static_cast<double>(window_->height()), main_screen());
  window_->move(static_cast<int>(std::lround(top_left.x)),
                static_cast<int>(std::lround(top_left.y)));
}

std::vector<fb::Rect> QtFloatingPanel::screens() const {
  std::vector<fb::Rect> out;
  // Every screen is converted against this one rectangle, so all the results share a single
  // coordinate space.
  const fb::Rect main = main_screen();
  const QScreen* primary = QGuiApplication::primaryScreen();
  auto add = [&](const QScreen* s) {
    // The available area leaves out space that docks and task bars reserve, where the desktop
    // reports it.
    const QRect a = s->availableGeometry();
    out.push_back(
        fb::rect_from_top_left({static_cast<double>(a.x()), static_cast<double>(a.y()),
                                static_cast<double>(a.width()), static_cast<double>(a.height())},
                               main));
  };
  // The main screen goes first, and the loop below skips it so that it is listed once.
  if (primary != nullptr) add(primary);
  for (const QScreen* s : QGuiApplication::screens()) {
    if (s != primary) add(s);
  }
  return out;
}

void QtFloatingPanel::draw(const discicon::Drawing& picture) {
  window_->set_picture(picture);
}

void QtFloatingPanel::set_events(tray::FloatingPanelEvents* events) {
  // The sink is not owned: whoever sets it must pass null before destroying it, or the next mouse
  // event would use a dead pointer.
  window_->events = events;
}

void QtFloatingPanel::set_status_menu_on_right_click(bool on) {
  window_->status_menu = on;
}

}  // namespace pelloran::shell
