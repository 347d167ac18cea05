/*
 * Computes where a round floating button sits, what pointer movement on it means and which shapes
 * depict it, as plain arithmetic on values the caller passes in. A saved place goes through
 * clamp_position to become a panel origin; DragTracker then expects down, dragged and up in that
 * order and measures travel with is_click. button_drawing depends on neither and builds its shapes
 * from a Look alone. Only DragTracker keeps state between calls.
 */
#include "core/menu/float_button.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace pelloran::float_button {

namespace {

using discicon::Rgba;
using discicon::Shape;

constexpr double DISC_INSET = 6;  // the disc's diameter is the view's size less this
// A pressed disc moves from (2, 4) to (3.5, 2.5), stopping half a unit short of the shadow at (4,
// 2) on each axis.
constexpr Point PRESS_OFFSET{1.5, -1.5};
constexpr Point SHADOW_AT{4, 2};
constexpr Point DISC_AT{2, 4};
constexpr double OUTLINE_W = 2;
constexpr double RIM_INSET = 3;
// The highlight spans 85° to 185° (upper left) and the resting shade -95° to 5° (lower right),
// exactly opposite.
constexpr double HIGHLIGHT_START_DEG = 85;
constexpr double SHADE_START_DEG = -95;
constexpr double RIM_SPAN_DEG = 100;
constexpr double RING_RATIO = 0.44;
constexpr double DOT_RATIO = 0.16;
constexpr Rgba DISC_FILL{0.92, 0.92, 0.92, 1};
constexpr Rgba SHADE{0.62, 0.62, 0.62, 1};
constexpr double PULSE_FLOOR = 0.35;

// A coordinate clamped into [lo, hi]; lo when the range is empty (a screen narrower than the
// button keeps it at the screen's left or bottom edge).
double clamp_into(double v, double lo, double hi) {
  // The outer max lets `lo` win when hi < lo, a case in which std::clamp would be undefined.
  return std::max(lo, std::min(v, hi));
}

Shape oval(Shape::Kind kind, double x, double y, double d, double line_width, const Rgba& c) {
  Shape s;
  s.kind = kind;
  s.x = x;
  s.y = y;
  s.width = s.height = d;
  s.line_width = line_width;
  s.colour = c;
  return s;
}

}  // namespace

std::string visual_state(RecState rec_state) {
  return std::string(
      rec_state == RecState::recording || rec_state == RecState::starting ? STATE_ON : STATE_OFF);
}

bool is_click(double dx, double dy) {
  return std::fabs(dx) <= DRAG_THRESHOLD && std::fabs(dy) <= DRAG_THRESHOLD;
}

Point default_position(const Rect& visible, double size) {
  return {visible.x + (visible.width - size) / 2, visible.y + DEFAULT_BOTTOM_GAP};
}

Point clamp_position(const std::optional<Point>& saved, const std::vector<Rect>& screens,
                     double size) {
  if (screens.empty()) return saved.value_or(Point{});
  if (!saved) return default_position(screens.front(), size);
  Point best = *saved;
  double best_d2 = std::numeric_limits<double>::infinity();
  for (const Rect& s : screens) {
    // On a screen from x = 0 to 1920 with size 56, a saved x of 2000 becomes 1864; a place already
    // inside has distance 0 and stays as it is.
    const Point c{clamp_into(saved->x, s.x, s.x + s.width - size),
                  clamp_into(saved->y, s.y, s.y + s.height - size)};
    const double d2 = (c.x - saved->x) * (c.x - saved->x) + (c.y - saved->y) * (c.y - saved->y);
    // Strictly less, so an equally near later screen does not replace an earlier one.
    if (d2 < best_d2) {
      best_d2 = d2;
      best = c;
    }
  }
  return best;
}

void DragTracker::down(Point at, Point panel_origin) {
  held_ = true;
  dragging_ = false;
  at_down_ = at;
  origin_down_ = panel_origin;
}

// Both points must be in coordinates that do not move with the panel, as the offset is added to
// the origin stored at the press. From a press at x = 100, a move to 103 gives nothing and one to
// 105 shifts the panel by the full 5.
std::optional<Point> DragTracker::dragged(Point at) {
  if (!held_) return std::nullopt;
  const double dx = at.x - at_down_.x;
  const double dy = at.y - at_down_.y;
  if (!dragging_ && !is_click(dx, dy)) dragging_ = true;
  if (!dragging_) return std::nullopt;
  return Point{origin_down_.x + dx, origin_down_.y + dy};
}

DragTracker::Release DragTracker::up() {
  if (!held_) return Release::none;
  const bool was_drag = dragging_;
  held_ = false;
  dragging_ = false;
  return was_drag ? Release::moved : Release::click;
}

discicon::Drawing button_drawing(const Look& look, double size) {
  const double d = size - DISC_INSET;
  const Point press = look.pressed ? PRESS_OFFSET : Point{};
  const double left = DISC_AT.x + press.x;
  const double bottom = DISC_AT.y + press.y;
  const double cx = left + d / 2;
  const double cy = bottom + d / 2;
  const double r = d / 2;

  discicon::Drawing out{size, size, {}};
  // Later shapes cover earlier ones, so the shadow has to come first.
  out.shapes.push_back(
      oval(Shape::Kind::fill_oval, SHADOW_AT.x, SHADOW_AT.y, d, 0, discicon::BLACK));
  out.shapes.push_back(oval(Shape::Kind::fill_oval, left, bottom, d, 0, DISC_FILL));
  out.shapes.push_back(oval(Shape::Kind::stroke_oval, left, bottom, d, OUTLINE_W, discicon::BLACK));
  out.shapes.push_back(discicon::arc(cx, cy, r - RIM_INSET, HIGHLIGHT_START_DEG, RIM_SPAN_DEG,
                                     OUTLINE_W, discicon::WHITE));
  const double turn = look.spinning ? look.theta : 0;
  out.shapes.push_back(
      discicon::arc(cx, cy, r - RIM_INSET, SHADE_START_DEG + turn, RIM_SPAN_DEG, OUTLINE_W, SHADE));
  out.shapes.push_back(discicon::circle(Shape::Kind::stroke_oval, cx, cy, RING_RATIO * r, OUTLINE_W,
                                        discicon::BLACK));
  Rgba dot = discicon::BLACK;
  if (look.state == STATE_ON) {
    // Maps 0.35–1 onto 0–1: a pulse of 0.675 gives k = 0.5 and half the red, while 0.35 gives the
    // same black as "off".
    const double k = std::clamp((look.pulse - PULSE_FLOOR) / (1 - PULSE_FLOOR), 0.0, 1.0);
    dot = {0.92 * k, 0.18 * k, 0.16 * k, 1};
  }
  out.shapes.push_back(discicon::circle(Shape::Kind::fill_oval, cx, cy, DOT_RATIO * r, 0, dot));
  return out;
}

Point point_from_top_left(Point p, const Rect& main) {
  return {p.x - main.x, main.y + main.height - p.y};
}

// The box's bottom edge becomes its origin: on a main screen 1080 high at 0, y = 30 with height
// 1000 gives 50.
Rect rect_from_top_left(const Rect& r, const Rect& main) {
  return {r.x - main.x, main.y + main.height - (r.y + r.height), r.width, r.height};
}

Point origin_to_top_left(Point origin, double height, const Rect& main) {
  return {origin.x + main.x, main.y + main.height - origin.y - height};
}

}  // namespace pelloran::float_button
