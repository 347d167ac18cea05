// The living status icon inside the tray: frames drawn once at the first poll, no animation
// timer while idle, the travelling arc while a job runs, the steady red dot while recording,
// both at once, the bar's appearance, and a tray that cannot draw.

#include <gtest/gtest.h>

#include "icon_fixture.h"
#include "support/fs.h"

namespace pelloran::tray::testing {
namespace {

using discicon::MODE_BOTH;
using discicon::MODE_RECORD;
using discicon::MODE_SPIN;

std::size_t files_in(const fs::path& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); ++it) ++n;
  return n;
}

TEST_F(IconScenario, AnIdleTrayRunsNoAnimationTimerAndItsRendersWriteNoIcon) {
  asset = env.write_file(env.root() / "assets" / "menubar.png", "png").string();
  start_tray();
  EXPECT_EQ(shell.icon.icon_path, asset) << "the asset until the frames exist";
  EXPECT_TRUE(shell.icon.is_template);
  EXPECT_EQ(shell.png_renders, 0) << "nothing is drawn before the first poll";

  poll();
  EXPECT_EQ(shell.png_renders, 48) << "the first poll draws every frame";
  // The first poll's environment probe lands, the next poll settles the first run (a key is
  // there) and the one after hides the setup menu: one-time changes, not renders at rest.
  join_workers();
  poll(2);
  EXPECT_EQ(files_in(frames()), 48u);
  EXPECT_EQ(shown_frame(), "idle-00.png") << "the rendered idle frame is the resting icon";
  EXPECT_TRUE(shell.icon.is_template);

  const std::size_t writes = shell.icon_writes.size();
  const std::size_t menu_writes = shell.writes.size();
  for (int i = 0; i < 20; ++i) {
    poll();
    EXPECT_EQ(anim_timers(), 0) << "poll " << i;
  }
  tray->request_render();
  drain();
  EXPECT_EQ(shell.icon_writes.size(), writes) << "renders at rest write no icon";
  EXPECT_EQ(shell.writes.size(), menu_writes);
  EXPECT_EQ(shell.png_renders, 48) << "frames are drawn once";
}

TEST_F(IconScenario, ARunningJobTurnsTheArcWithTheClockAndItsEndRestoresTheRestingIcon) {
  start_tray();
  poll();
  const std::size_t idle_timers = shell.timer_count();
  job_running(true);
  poll();
  ASSERT_EQ(anim_timers(), 1);
  EXPECT_EQ(shown_frame(), frame_now(MODE_SPIN)) << "the first frame shows at once";
  EXPECT_TRUE(shell.icon.is_template) << "the arc frames follow the bar's colours";

  // Every 0.12 s the next step, by the clock; a late tick skips ahead instead of drifting. A
  // frame is written only when its name changes.
  const std::size_t writes = shell.icon_writes.size();
  std::string last = shown_frame();
  std::size_t changes = 0;
  for (int i = 0; i < 30; ++i) {
    advance(i == 10 ? 0.36 : discicon::ANIM_TICK_S);
    ASSERT_EQ(shown_frame(), frame_now(MODE_SPIN)) << "tick " << i;
    if (shown_frame() != last) ++changes;
    last = shown_frame();
  }
  EXPECT_GE(changes, 25u) << "the frame changes on (nearly) every tick";
  EXPECT_EQ(shell.icon_writes.size() - writes, changes);

  job_running(false);
  poll();
  EXPECT_EQ(anim_timers(), 0) << "nothing moves: no timer";
  EXPECT_EQ(shell.timer_count(), idle_timers);
  EXPECT_EQ(shown_frame(), "idle-00.png");
  EXPECT_TRUE(shell.icon.is_template);
  EXPECT_FALSE(tray->icon().last_icon_frame());
}

TEST_F(IconScenario, RecordingShowsASteadyRedDotAndWithAJobBoth) {
  // Slow to start (until "go") and to stop (until "stop"), so each state can be looked at.
  helper(
      "while [ ! -e \"$flags/go\" ]; do sleep 0.02; done\n"
      "sleep 600 >/dev/null 2>&1 </dev/null & s=$!\n"
      "trap 'while [ ! -e \"$flags/stop\" ]; do sleep 0.02; done; kill $s 2>/dev/null; "
      "echo DONE; exit 0' INT\n"
      "echo READY\n"
      "wait $s\n");
  start_tray();
  poll();

  click_record();  // starting: the dot is red from the click on
  ASSERT_EQ(tray->rec_state(), RecState::starting);
  EXPECT_EQ(anim_timers(), 1);
  EXPECT_EQ(shown_frame(), "record-light-00.png");
  EXPECT_FALSE(shell.icon.is_template) << "a template image would lose the red";
  // The frame holds the red dot.
  const auto bytes = support::read_file(frames() / "record-light-00.png");
  ASSERT_TRUE(bytes);
  EXPECT_NE(bytes->find(std::to_string(discicon::RECORD_RED.r)), std::string::npos) << *bytes;

  flag("go");
  ASSERT_TRUE(wait_state(RecState::recording));
  const std::size_t writes = shell.icon_writes.size();
  for (int i = 0; i < 20; ++i) advance(discicon::ANIM_TICK_S);
  EXPECT_EQ(shell.icon_writes.size(), writes) << "the record frame is steady: set once";

  // The bar turns dark: the next tick shows the dark variant.
  shell.dark_bar = true;
  advance(discicon::ANIM_TICK_S);
  EXPECT_EQ(shown_frame(), "record-dark-00.png");

  job_running(true);
  poll();
  EXPECT_EQ(shown_frame(), frame_now(MODE_BOTH, true));
  advance(discicon::ANIM_TICK_S);
  EXPECT_EQ(shown_frame(), frame_now(MODE_BOTH, true)) << "both turns like spin";
  EXPECT_FALSE(shell.icon.is_template);
  EXPECT_EQ(anim_timers(), 1) << "one timer whatever moves";

  // Stopping with the job still running: the arc alone.
  click_record();
  EXPECT_EQ(tray->rec_state(), RecState::stopping);
  advance(discicon::ANIM_TICK_S);  // the next tick
  EXPECT_EQ(shown_frame(), frame_now(MODE_SPIN));
  EXPECT_TRUE(shell.icon.is_template);
  flag("stop");
  ASSERT_TRUE(wait_state(RecState::idle));
  job_running(false);
  poll();
  EXPECT_EQ(anim_timers(), 0);
  EXPECT_EQ(shown_frame(), "idle-00.png");
}

TEST_F(IconScenario, AMissingOrDamagedFrameIsRedrawnAtTheFirstPoll) {
  // A cache from an earlier run with one frame gone and one cut short.
  start_tray();
  poll();
  ASSERT_EQ(shell.png_renders, 48);
  fs::remove(frames() / "both-dark-03.png");
  support::atomic_write(frames() / "spin-07.png", "\x89PNG\r\n\x1a\n");
  tray.reset();
  shell.png_renders = 0;

  start_tray();
  poll();
  EXPECT_EQ(shell.png_renders, 48);
  EXPECT_TRUE(discicon::looks_like_png(*support::read_file(frames() / "spin-07.png")));
  EXPECT_TRUE(fs::exists(frames() / "both-dark-03.png"));

  // A sound cache is only read.
  tray.reset();
  shell.png_renders = 0;
  start_tray();
  poll();
  EXPECT_EQ(shell.png_renders, 0);
  EXPECT_EQ(shown_frame(), "idle-00.png");
}

TEST_F(IconScenario, WithoutFramesOrAssetTheGlyphStaysAndTheTimerChangesNothing) {
  shell.can_draw = false;
  slow_helper();
  start_tray();
  EXPECT_EQ(shell.icon.icon_path, "");
  EXPECT_EQ(shell.icon.title, GLYPH_IDLE);
  poll();
  EXPECT_EQ(shell.png_renders, 1) << "the first poll tried";
  const std::size_t writes = shell.icon_writes.size();

  click_record();
  EXPECT_EQ(anim_timers(), 1) << "the timer runs while something moves";
  for (int i = 0; i < 10; ++i) advance(discicon::ANIM_TICK_S);
  EXPECT_EQ(shell.icon_writes.size(), writes) << "but each tick returns at once";
  EXPECT_EQ(shell.icon.title, GLYPH_IDLE);
  EXPECT_EQ(shell.png_renders, 1) << "a failed drawing is not tried again";
  flag("go");
  ASSERT_TRUE(wait_state(RecState::recording));
}

}  // namespace
}  // namespace pelloran::tray::testing
