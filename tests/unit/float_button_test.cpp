/*
 * Pins down how a floating record button looks, moves and reacts, using plain values for states,
 * points and rectangles. The recording state picks the look, which goes into a drawing made of
 * shapes together with press, pulse and spin. Pointer travel decides between click and drag, and a
 * saved place is pulled back onto a screen. Button coordinates have y growing upwards, and the
 * last test converts them from and to top-left ones. The drag tracker carries state between calls:
 * down comes first, then the moves, and up ends the hold.
 */
#include "core/menu/float_button.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace pelloran::float_button {
namespace {

using discicon::Shape;

TEST(VisualState, OnlyStartingAndRecordingLightTheDot) {
  struct Case {
    RecState rec_state;
    std::string_view want;
  };
  const Case cases[] = {{RecState::starting, STATE_ON},
                        {RecState::recording, STATE_ON},
                        {RecState::idle, STATE_OFF},
                        {RecState::stopping, STATE_OFF}};
  for (const auto& c : cases) {
    SCOPED_TRACE(rec_state_name(c.rec_state));
    EXPECT_EQ(visual_state(c.rec_state), c.want);
  }
}

TEST(IsClick, FourPointsOnEitherAxisIsStillAClick) {
  struct Case {
    double dx, dy;
    bool click;
  };
  // Each axis is measured by itself and the limit is inclusive: (4, 4) is a click although the
  // pointer travelled about 5.66 in a straight line, while (0, -4.01) is not.
  const Case cases[] = {{0, 0, true},     {4, 4, true},      {-4, -4, true},
                        {4, -4, true},    {4.5, 0, false},   {0, 4.5, false},
                        {-4.5, 0, false}, {0, -4.01, false}, {100, 100, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.dx) + "," + std::to_string(c.dy));
    EXPECT_EQ(is_click(c.dx, c.dy), c.click);
  }
}

TEST(ClampPosition, KeepsTheWholeButtonOnAScreenThatExists) {
  const Rect main{0, 0, 1440, 875};
  const Rect right{1440, 0, 1920, 1055};
  const Rect above{0, 875, 1440, 900};
  struct Case {
    const char* what;
    std::optional<Point> saved;
    std::vector<Rect> screens;
    Point want;
  };
  // The button is 56 wide and high, so on main its lower left corner can go up to x 1440 - 56 =
  // 1384 and y 875 - 56 = 819. Centred means x (1440 - 56) / 2 = 692, with y 25 + 24 = 49 on the
  // first screen listed. In the tie, y 847 lies 28 above 819 and 28 below 875, so both screens
  // need the same shift and list order decides.
  const Case cases[] = {
      {"never moved: centred, 24 above the bottom of the main screen",
       std::nullopt,
       {{0, 25, 1440, 850}, right},
       {692, 49}},
      {"left of the only screen", Point{-500, 300}, {main}, {0, 300}},
      {"inside stays put", Point{100, 200}, {main}, {100, 200}},
      {"the far corner keeps the whole button inside", Point{5000, 5000}, {main}, {1384, 819}},
      {"far right of the main screen lands on the nearer second screen",
       Point{3000, 500},
       {main, right},
       {3000, 500}},
      {"beyond the second screen's right edge", Point{4000, 500}, {main, right}, {3304, 500}},
      {"a screen that is gone: back on the nearest one",
       Point{-2000, 100},
       {right, main},
       {0, 100}},
      {"on a tie the earlier screen wins", Point{700, 847}, {main, above}, {700, 819}},
      {"on a tie the earlier screen wins, listed the other way",
       Point{700, 847},
       {above, main},
       {700, 875}},
      {"no screens: the saved place", Point{-500, 300}, {}, {-500, 300}},
      {"no screens and no saved place", std::nullopt, {}, {0, 0}},
      {"a screen narrower than the button: its left and bottom edges",
       Point{10, 10},
       {{0, 0, 40, 40}},
       {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(clamp_position(c.saved, c.screens), c.want);
  }
}

TEST(DragTracker, ThePressReleaseRulesOfTheButton) {
  using R = DragTracker::Release;
  // The panel goes to its origin at the press plus the pointer's travel: 520 - 500 = 20 gives x
  // 120, and 280 - 300 = -20 gives y 80.
  const Point origin{100, 100};
  struct Move {
    Point at;
    std::optional<Point> panel;  // where the panel goes
    bool pressed;                // drawn sunk after the move
  };
  struct Case {
    const char* what;
    std::vector<Move> moves;
    R release;
  };
  const Case cases[] = {
      {"no move", {}, R::click},
      {"released 4 right and 4 up", {{{504, 304}, std::nullopt, true}}, R::click},
      {"4.5 away: a drag that the panel follows",
       {{{504.5, 300}, Point{104.5, 100}, false}, {{520, 280}, Point{120, 80}, false}},
       R::moved},
      {"back within the threshold after a drag is still a drag",
       {{{500, 295}, Point{100, 95}, false}, {{501, 301}, Point{101, 101}, false}},
       R::moved},
      {"wiggling within the threshold stays a click",
       {{{503, 297}, std::nullopt, true}, {{497, 303}, std::nullopt, true}},
       R::click},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DragTracker t;
    t.down({500, 300}, origin);
    EXPECT_TRUE(t.pressed());
    for (const auto& m : c.moves) {
      // The move comes before the look at pressed, since it is the move past the threshold that
      // raises the button. That choice sticks until up: at (501, 301) the travel is only 1 on each
      // axis, yet the panel goes to (101, 101).
      EXPECT_EQ(t.dragged(m.at), m.panel);
      EXPECT_EQ(t.pressed(), m.pressed);
      EXPECT_TRUE(t.held());
    }
    EXPECT_EQ(t.up(), c.release);
    EXPECT_FALSE(t.held());
    EXPECT_FALSE(t.pressed());
    // Nothing is held any more: moves and releases mean nothing.
    EXPECT_EQ(t.dragged({900, 900}), std::nullopt);
    EXPECT_EQ(t.up(), R::none);
  }
}

// The shapes of one kind in the button's picture, in painting order.
std::vector<Shape> of_kind(const discicon::Drawing& d, Shape::Kind kind) {
  std::vector<Shape> out;
  for (const auto& s : d.shapes)
    if (s.kind == kind) out.push_back(s);
  return out;
}

TEST(ButtonDrawing, ShadowStaysThePressSinksTheDiscTheDotFollowsStateAndPulse) {
  const auto rest = button_drawing({});
  EXPECT_EQ(rest.width, 56);
  EXPECT_EQ(rest.height, 56);
  const auto fills = of_kind(rest, Shape::Kind::fill_oval);
  ASSERT_EQ(fills.size(), 3u);  // shadow, disc, dot
  EXPECT_EQ(fills[0].x, 4);
  EXPECT_EQ(fills[0].y, 2);
  EXPECT_EQ(fills[0].width, 50);
  EXPECT_EQ(fills[0].colour, discicon::BLACK);
  EXPECT_EQ(fills[1].x, 2);
  EXPECT_EQ(fills[1].y, 4);
  EXPECT_EQ(fills[1].colour, (discicon::Rgba{0.92, 0.92, 0.92, 1}));

  const auto pressed = button_drawing({.pressed = true});
  const auto pressed_fills = of_kind(pressed, Shape::Kind::fill_oval);
  EXPECT_EQ(pressed_fills[0], fills[0]) << "the shadow never moves";
  // The shadow's corner is (4, 2) and the resting disc's (2, 4). Sinking by 1.5 on both axes takes
  // the disc to (3.5, 2.5), which leaves an offset of 0.5 from the shadow.
  EXPECT_EQ(pressed_fills[1].x, 3.5) << "the disc sinks right";
  EXPECT_EQ(pressed_fills[1].y, 2.5) << "and down, towards its shadow";
  EXPECT_EQ(pressed_fills[2].x - fills[2].x, 1.5) << "the dot sinks with it";

  // Arcs: the highlight (upper left) and the shade (lower right at rest).
  const auto arcs = of_kind(rest, Shape::Kind::stroke_arc);
  ASSERT_EQ(arcs.size(), 2u);
  EXPECT_EQ(arcs[0].start_deg, 85);
  EXPECT_EQ(arcs[0].span_deg, 100);
  EXPECT_EQ(arcs[0].colour, discicon::WHITE);
  EXPECT_EQ(arcs[0].width, 2 * 22);  // r − 3 with r = 25
  // Half a turn from the highlight: 85 - 180 = -95. While spinning, theta is added, so 72 gives
  // -95 + 72 = -23.
  EXPECT_EQ(arcs[1].start_deg, -95);
  EXPECT_EQ(button_drawing({.theta = 72}).shapes, rest.shapes) << "the shade turns only "
                                                                  "while spinning";
  EXPECT_EQ(of_kind(button_drawing({.spinning = true, .theta = 72}), Shape::Kind::stroke_arc)[1]
                .start_deg,
            -23);

  struct Dot {
    std::string_view state;
    double pulse;
    discicon::Rgba colour;
  };
  // The pulse range 0.35 to 1 is stretched to 0 to 1 and scales the lit colour: 0.675 gives 0.325
  // / 0.65 = 0.5, hence red 0.92 × 0.5 = 0.46. In the off state the dot is black even at full
  // pulse.
  const Dot dots[] = {
      {STATE_ON, 1.0, {0.92, 0.18, 0.16, 1}},
      {STATE_ON, 0.35, {0, 0, 0, 1}},
      {STATE_ON, 0.675, {0.46, 0.09, 0.08, 1}},
      {STATE_ON, 0.1, {0, 0, 0, 1}},  // below the floor: clamped
      {STATE_ON, 1.5, {0.92, 0.18, 0.16, 1}},
      {STATE_OFF, 1.0, {0, 0, 0, 1}},
  };
  for (const auto& d : dots) {
    SCOPED_TRACE(std::string(d.state) + " " + std::to_string(d.pulse));
    const Shape dot =
        button_drawing({.state = std::string(d.state), .pulse = d.pulse}).shapes.back();
    EXPECT_EQ(dot.kind, Shape::Kind::fill_oval);
    EXPECT_NEAR(dot.colour.r, d.colour.r, 1e-9);
    EXPECT_NEAR(dot.colour.g, d.colour.g, 1e-9);
    EXPECT_NEAR(dot.colour.b, d.colour.b, 1e-9);
    EXPECT_NEAR(dot.width, 2 * 0.16 * 25, 1e-9);
  }
}

TEST(TopLeftConversion, ConvertsAtTheEdgeAndBack) {
  // A 1920 × 1080 main screen right of a 1280 × 1024 one that starts 56 lower.
  const Rect main{1280, 0, 1920, 1080};
  struct Case {
    Rect top_left;
    Rect want;
  };
  // Left edges shift by main's x, and y is counted up from main's bottom edge: the 56 high button
  // at (1380, 1000) gives x 1380 - 1280 = 100 and y 1080 - (1000 + 56) = 24.
  const Case cases[] = {
      {{1280, 0, 1920, 1080}, {0, 0, 1920, 1080}},
      {{1280, 0, 1920, 1050}, {0, 30, 1920, 1050}},  // a panel along the bottom
      {{0, 56, 1280, 1024}, {-1280, 0, 1280, 1024}},
      {{1380, 1000, 56, 56}, {100, 24, 56, 56}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.top_left.x) + "," + std::to_string(c.top_left.y));
    const Rect got = rect_from_top_left(c.top_left, main);
    EXPECT_EQ(got, c.want);
    // Going back needs the height too, because the corner changes from lower left to upper left:
    // 1080 - 24 - 56 = 1000.
    EXPECT_EQ(origin_to_top_left({got.x, got.y}, got.height, main),
              (Point{c.top_left.x, c.top_left.y}));
  }
  // A pointer moving down the screen moves down in the button's terms.
  const Point a = point_from_top_left({1300, 100}, main);
  const Point b = point_from_top_left({1300, 110}, main);
  EXPECT_EQ(a, (Point{20, 980}));
  EXPECT_EQ(b.y - a.y, -10);
}

}  // namespace
}  // namespace pelloran::float_button
