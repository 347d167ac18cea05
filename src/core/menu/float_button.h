#pragma once
// The floating record button's rules, without a window: its visual state, where it goes on
// the screens that exist, what a press-move-release means (a click or a drag), the short shake
// that acknowledges a click the tray cannot act on, and its picture as shapes.
//
// Positions are in screen points with the origin at the lower left of the main screen and y
// growing upwards; a screen is its visible frame (without panels and docks), the main screen
// first. A window system whose origin is the top left converts at its edge, once, with the
// helpers at the end.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/menu/discicon.h"

namespace pelloran::float_button {

// The panel and its view are square.
inline constexpr double BUTTON_SIZE = 56;
// A release within this many points of its press (on both axes) is a click.
inline constexpr double DRAG_THRESHOLD = 4;
// With no saved place, the button sits this far above the bottom of the main screen.
inline constexpr double DEFAULT_BOTTOM_GAP = 24;
inline constexpr std::string_view STATE_OFF = "off";
inline constexpr std::string_view STATE_ON = "on";
// The shake: one offset from the resting x per tick, then back to rest.
inline constexpr double NUDGE_TICK_S = 0.035;
inline constexpr double NUDGE_OFFSETS[] = {3, -3, 2, -2, 1, 0};
// "Recording is not supported" is said at most this often after clicks.
inline constexpr double UNSUPPORTED_NOTICE_EVERY_S = 30;

struct Point {
  double x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

// "on" while starting or recording; "off" for every other state, unknown ones included, so
// an unexpected state never lights the dot.
std::string visual_state(RecState rec_state);
// True when both |dx| and |dy| are at most DRAG_THRESHOLD.
bool is_click(double dx, double dy);
// Centred horizontally, DEFAULT_BOTTOM_GAP above the bottom of `visible`.
Point default_position(const Rect& visible, double size = BUTTON_SIZE);
// Where the button goes: with no screens the saved place (or 0, 0); with no saved place the
// default on the main screen; else the nearest place that keeps the whole button inside one
// screen (the earlier screen on a tie), so a button left on a screen that is gone comes back
// at the nearest place on one that exists.
Point clamp_position(const std::optional<Point>& saved, const std::vector<Rect>& screens,
                     double size = BUTTON_SIZE);

// What a press, moves and a release on the button mean. A press remembers where it was and
// where the panel was; a move further than the threshold starts a drag, which the panel
// follows from then on (coming back within the threshold does not make it a click again);
// the release reports a click or the end of a drag.
class DragTracker {
 public:
  enum class Release { none, click, moved };

  void down(Point at, Point panel_origin);
  // Where the panel goes for a move to `at`: nullopt without a press, or before the move has
  // left the threshold.
  std::optional<Point> dragged(Point at);
  // What the release was; none without a press.
  Release up();

  bool held() const { return held_; }
  // Pressed: held and not dragging (the disc is drawn sunk).
  bool pressed() const { return held_ && !dragging_; }
  bool dragging() const { return dragging_; }

 private:
  bool held_ = false;
  bool dragging_ = false;
  Point at_down_;
  Point origin_down_;
};

// How the button looks now.
struct Look {
  std::string state = std::string(STATE_OFF);
  bool spinning = false;  // a transcription runs: the shade arc turns
  double theta = 0;       // the shade arc's rotation in degrees, while spinning
  double pulse = 1;       // the red dot's intensity input, 0.35 to 1
  bool pressed = false;   // the disc sinks towards its shadow
};
// The button's picture in a `size` square: a fixed shadow, a light disc with a black outline,
// a white highlight and a grey shade arc on its rim, the ring of the "☉" mark and its dot
// (red while "on", dimming with the pulse; black while "off").
discicon::Drawing button_drawing(const Look& look, double size = BUTTON_SIZE);

// Conversions from a top-left-origin window system, where `main` is the main screen's full
// geometry in that system (its top left, width and height).
Point point_from_top_left(Point p, const Rect& main);
Rect rect_from_top_left(const Rect& r, const Rect& main);
// The top-left corner, in the window system, of a box of `height` whose lower-left corner is
// `origin`.
Point origin_to_top_left(Point origin, double height, const Rect& main);

}  // namespace pelloran::float_button
