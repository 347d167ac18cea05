// The floating record button inside the tray, on the in-memory shell's panel: it mirrors the
// recording, a click takes the record item's path, a press that moves becomes a drag whose end
// is saved, the menu item shows and hides it, and without a tray it stands in for the icon.

#include <gtest/gtest.h>

#include "core/config.h"
#include "core/menu/menu_text.h"
#include "icon_fixture.h"
#include "texts/texts.h"

namespace pelloran::tray::testing {
namespace {

namespace fb = float_button;

// Adds the button's view to the icon scenario. panel() and look() dereference what a render has
// made, so a test must first bring the panel into being, by the setting, the menu item or a
// missing tray.
class FloatScenario : public IconScenario {
 protected:
  void enable_in_settings() { config::save(config::FLOAT_BUTTON_KEY, true); }
  // The tray and its first poll, whose recording render makes the button.
  void start_and_poll() {
    start_tray();
    poll();
  }
  MenuItemPtr toggle() const { return shell.find("Pelloran Button"); }
  shell::HeadlessPanel& panel() const {
    EXPECT_NE(shell.panel, nullptr);
    return *shell.panel;
  }
  const fb::Look& look() { return tray->float_button().button()->look(); }
  // Adds 1 for each banner whose title and text both match exactly, so a test can tell a message
  // said once from one that was repeated.
  std::size_t banners_titled(const std::string& title, const std::string& text) {
    std::size_t n = 0;
    for (const auto& b : banners()) n += b.title == title && b.text == text;
    return n;
  }
};

// Takes one recording from idle to idle with two clicks on the panel. The helper's sleep runs in
// the background because a shell in "wait" runs its INT trap at once, while a foreground sleep
// would hold the trap back.
TEST_F(FloatScenario, ShownAtTheFirstRenderWhenOnAndItsClickRecordsLikeTheMenuItem) {
  // Its stop waits for "stop", so the stopping state can be looked at before it ends.
  helper(
      "sleep 600 >/dev/null 2>&1 </dev/null & s=$!\n"
      "trap 'while [ ! -e \"$flags/stop\" ]; do sleep 0.02; done; kill $s 2>/dev/null; "
      "echo DONE; exit 0' INT\n"
      "echo READY\n"
      "wait $s\n");
  enable_in_settings();
  start_and_poll();
  ASSERT_NE(shell.panel, nullptr);
  EXPECT_TRUE(panel().shown);
  EXPECT_EQ(toggle()->title(), "Pelloran Button: Enabled");
  EXPECT_TRUE(toggle()->checked());
  // The x is half of what the button leaves free: a button 56 points wide on a screen 1440 wide
  // gives (1440 - 56) / 2 = 692.
  EXPECT_EQ(panel().at, (fb::Point{692, 24})) << "never moved: centred at the bottom";
  EXPECT_EQ(look().state, "off");

  panel().click();
  EXPECT_EQ(tray->rec_state(), RecState::starting) << "the click took the record item's path";
  EXPECT_EQ(look().state, "on") << "the dot lights at the click";
  EXPECT_EQ(record_title(), "\u22ef Starting recording\u2026");
  ASSERT_TRUE(wait_state(RecState::recording));
  EXPECT_EQ(look().state, "on");
  // The dot is the last shape of the picture, so back() reads its colour; the alpha of 1 means it
  // is not dimmed.
  EXPECT_EQ(panel().picture->shapes.back().colour, (discicon::Rgba{0.92, 0.18, 0.16, 1}))
      << "full red when the recording starts";

  panel().click();
  EXPECT_EQ(tray->rec_state(), RecState::stopping);
  EXPECT_EQ(look().state, "off") << "black from the stop on";
  flag("stop");
  ASSERT_TRUE(wait_state(RecState::idle));
  EXPECT_TRUE(wait_banner("Pelloran"));
}

// slow_helper() holds the recording in the starting state until flag("go"), which leaves time to
// click again and watch the whole shake.
TEST_F(FloatScenario, AClickWhileStartingOrStoppingShakesOnceAndChangesNothing) {
  slow_helper();
  enable_in_settings();
  start_and_poll();
  const fb::Point rest = panel().at;
  panel().click();
  ASSERT_EQ(tray->rec_state(), RecState::starting);
  // Forgets earlier moves, so the list checked below holds the shake alone.
  panel().moves.clear();

  panel().click();
  panel().click();  // during the shake: no second shake
  EXPECT_EQ(tray->rec_state(), RecState::starting);
  const auto timers = shell.timer_intervals();
  // Two clicks were made, yet one shake timer exists: the second click neither starts another nor
  // stacks on the first.
  EXPECT_EQ(std::count(timers.begin(), timers.end(), fb::NUDGE_TICK_S), 1);
  advance(1);
  std::vector<double> xs;
  for (const auto& m : panel().moves) {
    xs.push_back(m.x - rest.x);
    EXPECT_EQ(m.y, rest.y);
  }
  // Offsets from the resting x, in order. They swing to both sides with falling size and end on 0,
  // so the shake leaves no drift behind.
  EXPECT_EQ(xs, (std::vector<double>{3, -3, 2, -2, 1, 0, 0})) << "then back exactly at rest";
  EXPECT_EQ(panel().at, rest);
  EXPECT_FALSE(tray->float_button().button()->nudging());
  EXPECT_EQ(tray->rec_state(), RecState::starting);
  flag("go");
  ASSERT_TRUE(wait_state(RecState::recording));
}

TEST_F(FloatScenario, ADragMovesTheButtonSavesItsPlaceAndARestartPutsItBack) {
  enable_in_settings();
  start_and_poll();
  const fb::Point start = panel().at;  // (692, 24)
  // A point inside the button, 20 points in from its origin each way. The panel should follow the
  // pointer's displacement from here, not jump to the pointer itself.
  const fb::Point grip{start.x + 20, start.y + 20};

  panel().press(grip);
  EXPECT_TRUE(look().pressed) << "the disc sinks while pressed";
  panel().drag_to({grip.x + 4, grip.y - 4});
  EXPECT_EQ(panel().at, start) << "within 4 points nothing moves";
  // Past the threshold the full displacement counts, with nothing taken off for the first 4
  // points: (692 + 104.5, 24 + 300) = (796.5, 324).
  panel().drag_to({grip.x + 104.5, grip.y + 300});
  EXPECT_EQ(panel().at, (fb::Point{start.x + 104.5, start.y + 300}));
  EXPECT_FALSE(look().pressed) << "a drag lifts the disc";
  // This is within 4 points of the grip again. If the threshold were tested afresh on each move,
  // the release could turn into a click.
  panel().drag_to({grip.x + 2, grip.y + 1});  // back near the start: still a drag
  panel().drag_to({grip.x + 300, grip.y + 400});
  panel().release({grip.x + 300, grip.y + 400});
  EXPECT_EQ(tray->rec_state(), RecState::idle) << "a drag is not a click";
  // The saved place is the panel's origin, not the pointer: 692 + 300 = 992 and 24 + 400 = 424.
  EXPECT_EQ(config::float_button_pos(), (std::pair<double, double>{992, 424}));

  // Destroying the tray takes the panel with it, so the next start has to get the place from the
  // settings.
  tray.reset();
  ASSERT_EQ(shell.panel, nullptr);
  start_and_poll();
  EXPECT_EQ(panel().at, (fb::Point{992, 424})) << "back where it was left";

  // Left on a screen that is gone: back at the nearest place on one that exists.
  tray.reset();
  // Just x lies outside the screen, so x is pulled to the edge at 0 and y keeps its 300.
  config::save(config::FLOAT_BUTTON_POS_KEY, support::ordered_json::array({-500, 300}));
  start_and_poll();
  EXPECT_EQ(panel().at, (fb::Point{0, 300}));
  tray.reset();
  config::save(config::FLOAT_BUTTON_POS_KEY, support::ordered_json::array({5000, 2000}));
  // The second screen spans x from 1440 to 3360 and y from 0 to 1055. With a 56-point button the
  // furthest origin is 3360 - 56 = 3304 and 1055 - 56 = 999, so the far point (5000, 2000) lands
  // in that corner.
  shell.screens = {{0, 0, 1440, 875}, {1440, 0, 1920, 1055}};
  start_and_poll();
  EXPECT_EQ(panel().at, (fb::Point{3304, 999}));
}

// Hiding keeps the panel object and its place; the later steps rely on that when they read panel()
// while it is not shown.
TEST_F(FloatScenario, TheMenuItemHidesAndShowsItAtItsPlaceWithTheStateOfNow) {
  slow_helper();
  start_tray();
  poll();
  EXPECT_EQ(shell.panel, nullptr) << "off by default: no panel";
  EXPECT_EQ(toggle()->title(), "Pelloran Button: Disabled");

  toggle()->trigger();
  ASSERT_NE(shell.panel, nullptr);
  EXPECT_TRUE(panel().shown);
  EXPECT_TRUE(config::float_button_enabled());
  EXPECT_EQ(toggle()->title(), "Pelloran Button: Enabled");
  EXPECT_TRUE(toggle()->checked());

  // A drag of 100 points each way, so that the place checked after hiding and showing differs from
  // the default one.
  panel().press({700, 40});
  panel().drag_to({800, 140});
  panel().release({800, 140});
  const fb::Point placed = panel().at;

  toggle()->trigger();
  EXPECT_FALSE(panel().shown);
  EXPECT_FALSE(config::float_button_enabled());
  EXPECT_EQ(toggle()->title(), "Pelloran Button: Disabled");
  EXPECT_FALSE(toggle()->checked());

  // The state changes while the button is hidden. Its look is then out of date, and showing it has
  // to bring the look up to now without waiting for another poll.
  click_record();  // from the menu while the button is hidden
  const int draws = panel().draws;
  poll();
  EXPECT_EQ(panel().draws, draws) << "a hidden button is not redrawn";

  toggle()->trigger();
  EXPECT_TRUE(panel().shown);
  EXPECT_EQ(panel().at, placed);
  EXPECT_EQ(look().state, "on") << "shown with the recording state of now";
  flag("go");
  ASSERT_TRUE(wait_state(RecState::recording));
}

// Icon and button both take their step from the same clock through rotation_step(), so the test
// computes the step once per tick and holds both to it.
TEST_F(FloatScenario, TheButtonTurnsAndBreathesInPhaseWithTheIcon) {
  slow_helper();
  enable_in_settings();
  start_tray();
  poll();
  // The poll after each change of the job is what lets the tray notice it.
  job_running(true);
  poll();
  for (int i = 0; i < 20; ++i) {
    advance(discicon::ANIM_TICK_S);
    const int step = discicon::rotation_step(wall.load());
    ASSERT_EQ(shown_frame(), discicon::frame_name(discicon::MODE_SPIN, step));
    EXPECT_TRUE(look().spinning);
    EXPECT_DOUBLE_EQ(look().theta, discicon::step_angle(step)) << "tick " << i;
    // The shade arc of the picture turned with it.
    EXPECT_DOUBLE_EQ(panel().picture->shapes[4].start_deg, -95 + discicon::step_angle(step));
  }

  // Recording alone: a steady red dot at full strength.
  job_running(false);
  // The slow helper keeps this recording in the starting state to the end of the test; the dot
  // counts as on from the click.
  click_record();
  poll();
  for (int i = 0; i < 5; ++i) advance(discicon::ANIM_TICK_S);
  EXPECT_EQ(look().state, "on");
  EXPECT_FALSE(look().spinning);
  EXPECT_EQ(look().pulse, 1.0);

  // Recording while a job runs: the dot breathes with the turn.
  job_running(true);
  poll();
  // Matching pulse_alpha() alone would also pass if that value stayed at 1. This flag demands that
  // the dot falls below half strength at least once in the 15 ticks.
  bool dimmed = false;
  for (int i = 0; i < 15; ++i) {
    advance(discicon::ANIM_TICK_S);
    const int step = discicon::rotation_step(wall.load());
    EXPECT_DOUBLE_EQ(look().pulse, discicon::pulse_alpha(step));
    dimmed = dimmed || look().pulse < 0.5;
  }
  EXPECT_TRUE(dimmed);
  flag("go");
  ASSERT_TRUE(wait_state(RecState::recording));
}

// The clicks come at 0, 10 and 31 seconds on the test's clock.
TEST_F(FloatScenario, WhereRecordingIsUnsupportedClicksSaySoAtMostEveryThirtySeconds) {
  rec_supported = false;
  enable_in_settings();
  start_and_poll();
  const std::string line = texts::platform_texts().recording_unsupported_line;
  panel().click();
  EXPECT_EQ(banners_titled("Pelloran", line), 1u);
  advance(10);
  panel().click();
  EXPECT_EQ(banners_titled("Pelloran", line), 1u) << "10 s later: quiet";
  // The quiet click at 10 s must not restart the interval. If it did, this click would come just
  // 21 s into a new one and stay quiet too.
  advance(21);
  panel().click();
  EXPECT_EQ(banners_titled("Pelloran", line), 2u) << "31 s after the first";
  EXPECT_EQ(tray->rec_state(), RecState::idle);
}

// Keeps the saved setting apart from what the session shows: the menu row goes to Disabled while
// the setting stays true.
TEST_F(FloatScenario, APanelThatCannotBeMadeTurnsTheItemOffForTheSessionOnly) {
  shell.has_panels = false;
  enable_in_settings();
  start_and_poll();
  EXPECT_EQ(toggle()->title(), "Pelloran Button: Disabled");
  EXPECT_FALSE(toggle()->checked());
  EXPECT_TRUE(config::float_button_enabled()) << "the next launch tries again";
  poll(3);
  EXPECT_EQ(toggle()->title(), "Pelloran Button: Disabled") << "not retried at every render";
}

TEST_F(FloatScenario, WithoutATrayTheButtonStandsInWithTheTraysMenuUntilOneAppears) {
  shell.tray = false;
  // No poll follows: with no tray, starting is enough to make the panel and show the banner.
  start_tray();
  ASSERT_NE(shell.panel, nullptr) << "shown although the setting is off";
  EXPECT_TRUE(panel().shown);
  EXPECT_FALSE(config::float_button_enabled());
  EXPECT_EQ(toggle()->title(), "Pelloran Button: Disabled");
  EXPECT_EQ(banners_titled(NO_TRAY_TITLE, texts::platform_texts().no_tray_message), 1u);

  const MenuItemPtr menu = panel().right_click();
  // Compares the pointers, so a copy with the same rows would not pass.
  ASSERT_EQ(menu, shell.root) << "the right click opens the tray's own menu";
  std::vector<std::string> rows;
  for (const auto& r : menu->children()) rows.push_back(r->is_separator() ? "---" : r->title());
  // Checks that these rows are present, not their order or that there are no others.
  for (const char* want : {"\u25cf Start Meeting Recording", "History", "Recordings Folder",
                           "Pelloran Button: Disabled", "Settings", "Quit Pelloran"}) {
    EXPECT_NE(std::find(rows.begin(), rows.end(), want), rows.end()) << want;
  }

  poll(5);
  EXPECT_TRUE(panel().shown);
  EXPECT_EQ(banners_titled(NO_TRAY_TITLE, texts::platform_texts().no_tray_message), 1u)
      << "said once";

  // A tray appears: the setting (off) decides again.
  shell.tray = true;
  poll();
  EXPECT_FALSE(panel().shown);
  // The menu is taken off the panel as soon as a tray offers it, even though the panel object
  // still exists.
  EXPECT_EQ(panel().right_click(), nullptr);
  poll(5);
  EXPECT_FALSE(panel().shown);

  // The tray host goes away (a panel that restarts): the button stands in again, with the
  // menu; no second banner. It comes back: the setting decides once more.
  shell.tray = false;
  poll();
  EXPECT_TRUE(panel().shown);
  EXPECT_EQ(panel().right_click(), shell.root);
  EXPECT_EQ(banners_titled(NO_TRAY_TITLE, texts::platform_texts().no_tray_message), 1u);
  shell.tray = true;
  poll();
  EXPECT_FALSE(panel().shown);
  EXPECT_EQ(panel().right_click(), nullptr);
}

// Here the button has two reasons to be shown. The tray's arrival removes one, so the panel stays
// and loses just its right-click menu.
TEST_F(FloatScenario, WithoutATrayAndTheSettingOnTheButtonStaysWhenATrayAppears) {
  shell.tray = false;
  enable_in_settings();
  start_tray();
  EXPECT_TRUE(panel().shown);
  EXPECT_NE(panel().right_click(), nullptr);
  shell.tray = true;
  poll();
  EXPECT_TRUE(panel().shown);
  EXPECT_EQ(panel().right_click(), nullptr);
}

// The counterpart of the tests without a tray: with the setting off and a tray present, neither a
// panel nor the banner may appear.
TEST_F(FloatScenario, WithATrayNothingStandsIn) {
  start_tray();
  poll(2);
  EXPECT_EQ(shell.panel, nullptr);
  EXPECT_EQ(banners_titled(NO_TRAY_TITLE, texts::platform_texts().no_tray_message), 0u);
}

TEST_F(FloatScenario, AButtonThatCannotStayOnTopSaysHowToPinItOnce) {
  // Set before the tray starts, so it already holds when the first panel is made.
  shell.panels_on_top = false;
  enable_in_settings();
  start_and_poll();
  ASSERT_NE(shell.panel, nullptr);
  const texts::PlatformTexts& texts = texts::platform_texts();
  EXPECT_EQ(banners_titled(texts.float_button_pin_title, texts.float_button_pin_message), 1u);
  // Turned off and on again, in the same run: not said again.
  toggle()->trigger();
  drain();
  toggle()->trigger();
  drain();
  poll(2);
  EXPECT_TRUE(panel().shown);
  EXPECT_EQ(banners_titled(texts.float_button_pin_title, texts.float_button_pin_message), 1u);
}

// Same steps with panels_on_top left at its default, which ties the hint to that flag and not to
// showing the button.
TEST_F(FloatScenario, APanelThatStaysOnTopNeedsNoPinHint) {
  enable_in_settings();
  start_and_poll();
  const texts::PlatformTexts& texts = texts::platform_texts();
  EXPECT_EQ(banners_titled(texts.float_button_pin_title, texts.float_button_pin_message), 0u);
}

}  // namespace
}  // namespace pelloran::tray::testing
