// The living icon as a desktop shows it: the real tray on a private X server, read back over
// the StatusNotifierItem's IconPixmap (as a panel's tray host would) and, with an XEmbed tray
// (trayer), from the screen's pixels. While a job runs the frames keep changing, and they stop
// when it ends; while recording the dot is red; frames are drawn once into the cache.

#include <gtest/gtest.h>

#include <set>

#include "icon_qt_fixture.h"

namespace pelloran::testing {
namespace {

// What the status item shows, as a tray host reads it.
struct ItemIcon {
  std::string digest;
  int red = 0;
  bool operator==(const ItemIcon&) const = default;
};

class IconOnTheDesktop : public QtTrayTest {
 protected:
  // The icon now, from IconPixmap or the tray's area of the screen.
  virtual std::optional<ItemIcon> icon() const = 0;
  // A click that starts a recording, and one that stops it once it runs.
  virtual void start_recording() = 0;
  virtual void stop_recording() = 0;

  // The same icon twice, a tick or more apart: nothing moves.
  std::optional<ItemIcon> steady_icon(double seconds) const {
    std::optional<ItemIcon> steady;
    wait_until(
        [&] {
          const auto a = icon();
          if (!a) return false;
          support::sleep_for_s(0.3);
          const auto b = icon();
          if (b && *a == *b) steady = b;
          return steady.has_value();
        },
        seconds);
    return steady;
  }
  // Distinct icons seen until `count` were seen (or the deadline); each must satisfy `check`.
  std::set<std::string> distinct_icons(std::size_t count, double seconds,
                                       const std::function<void(const ItemIcon&)>& check) const {
    std::set<std::string> seen;
    wait_until(
        [&] {
          if (const auto i = icon()) {
            check(*i);
            seen.insert(i->digest);
          }
          return seen.size() >= count;
        },
        seconds);
    return seen;
  }

  // A job turns the arc, its end brings the resting icon back, a recording shows the red dot,
  // and both at once turn with the red dot showing.
  void run_the_icon_through_its_modes() {
    // The resting icon once the first poll has drawn the frames.
    ASSERT_TRUE(wait_until(
        [&] {
          std::error_code ec;
          return std::distance(fs::directory_iterator(frames_dir(), ec),
                               fs::directory_iterator()) == 48;
        },
        POLL_DEADLINE_S))
        << tray_log();
    const auto idle = steady_icon(POLL_DEADLINE_S);
    ASSERT_TRUE(idle) << tray_log();
    EXPECT_EQ(idle->red, 0);

    write_job(job_status::STATE_RUNNING);
    const auto turning = distinct_icons(5, POLL_DEADLINE_S, [](const ItemIcon& i) {
      EXPECT_EQ(i.red, 0) << "no red while only transcribing";
    });
    EXPECT_GE(turning.size(), 5u) << "the arc turns while the job runs\n" << tray_log();

    write_job(job_status::STATE_DONE);
    EXPECT_TRUE(wait_until(
        [&] {
          const auto now = steady_icon(1);
          return now && *now == *idle;
        },
        POLL_DEADLINE_S))
        << "the resting icon is back when the job ends";

    start_recording();
    std::optional<ItemIcon> recording;
    EXPECT_TRUE(wait_until(
        [&] {
          recording = icon();
          return recording && recording->red >= min_red_;
        },
        CHANGE_DEADLINE_S))
        << "the red dot while recording\n"
        << tray_log();
    const auto steady = steady_icon(CHANGE_DEADLINE_S);
    ASSERT_TRUE(steady) << "the recording icon holds still";
    EXPECT_GE(steady->red, min_red_);

    write_job(job_status::STATE_RUNNING);
    const auto both = distinct_icons(4, POLL_DEADLINE_S, [&](const ItemIcon& i) {
      EXPECT_GE(i.red, min_red_) << "the dot stays red while the arc turns";
    });
    EXPECT_GE(both.size(), 4u);

    write_job(job_status::STATE_DONE);
    stop_recording();
    EXPECT_TRUE(wait_until(
        [&] {
          const auto now = steady_icon(1);
          return now && *now == *idle;
        },
        POLL_DEADLINE_S))
        << "at rest again after the stop\n"
        << tray_log();
  }

  // Red pixels that make the dot: a 64-pixel pixmap over D-Bus, a panel-sized icon on screen.
  int min_red_ = 20;
};

class IconOverStatusNotifier : public IconOnTheDesktop {
 protected:
  std::optional<ItemIcon> icon() const override {
    const auto r =
        run_command({"/usr/bin/python3", (scripts_dir() / "sni_icon.py").string(), bus_});
    if (r.status != 0) return std::nullopt;
    const json j = support::parse_json(r.out).value_or(json::object());
    if (!j.contains("digest")) return std::nullopt;
    return ItemIcon{j["digest"], j["red"]};
  }
  void start_recording() override {
    ASSERT_TRUE(click_menu("\u25cf Start Meeting Recording")) << tray_log();
  }
  void stop_recording() override {
    ASSERT_TRUE(wait_for_status_line_prefix("Pelloran: Recording", POLL_DEADLINE_S));
    ASSERT_TRUE(click_menu("\u25a0 Stop Recording")) << tray_log();
  }
};

TEST_F(IconOverStatusNotifier, FramesTurnWhileAJobRunsStopWhenItEndsAndTheDotIsRedWhileRecording) {
  desktop_->start_tray_host();
  start_tray();
  run_the_icon_through_its_modes();
  // Drawn once: a second start finds the frames and only reads them.
  const auto drawn_at = fs::last_write_time(frames_dir() / "spin-07.png");
  stop_tray();
  start_tray();
  EXPECT_TRUE(wait_for_status_line_prefix("Add your AssemblyAI key", POLL_DEADLINE_S));
  EXPECT_TRUE(wait_until([&] { return icon().has_value(); }, POLL_DEADLINE_S));
  EXPECT_EQ(fs::last_write_time(frames_dir() / "spin-07.png"), drawn_at);
}

class IconInXEmbedTray : public IconOnTheDesktop {
 protected:
  void SetUp() override {
    QtTrayTest::SetUp();
    min_red_ = 6;
    trayer_ = std::make_unique<Child>(
        std::vector<std::string>{"trayer", "--edge", "top", "--align", "right", "--widthtype",
                                 "request", "--height", "28", "--expand", "false", "--SetDockType",
                                 "true", "--SetPartialStrut", "true"},
        env_.root() / "trayer.log");
    ASSERT_TRUE(wait_until(
        [&] {
          const auto r = run_command({"xdotool", "search", "--onlyvisible", "--class", "trayer"});
          if (r.status != 0 || r.out.empty()) return false;
          trayer_window_ = r.out.substr(0, r.out.find('\n'));
          return true;
        },
        ITEM_DEADLINE_S))
        << trayer_->output();
  }
  void TearDown() override {
    QtTrayTest::TearDown();
    trayer_.reset();
  }
  // The tray's area of the screen.
  std::optional<ItemIcon> icon() const override {
    const WindowGeometry g = geometry(trayer_window_);
    if (g.width <= 0 || g.height <= 0) return std::nullopt;
    const Grab shot = grab(g.x, g.y, g.width, g.height);
    if (shot.rgb.empty()) return std::nullopt;
    return ItemIcon{std::to_string(std::hash<std::string>{}(shot.rgb)), shot.red()};
  }
  // Without a menu over D-Bus, the floating button records.
  void click_button() const {
    const std::string button = find_window(BUTTON_TITLE, ITEM_DEADLINE_S);
    ASSERT_FALSE(button.empty()) << tray_log();
    const WindowGeometry g = geometry(button);
    ASSERT_EQ(run_command({"xdotool", "mousemove", std::to_string(g.x + g.width / 2),
                           std::to_string(g.y + g.height / 2), "click", "1"})
                  .status,
              0);
  }
  void start_recording() override { click_button(); }
  // A click while the recording is still starting only shakes the button: click until the red
  // goes.
  void stop_recording() override {
    EXPECT_TRUE(wait_until(
        [&] {
          click_button();
          return wait_until(
              [&] {
                const auto i = icon();
                return i && i->red == 0;
              },
              2);
        },
        CHANGE_DEADLINE_S))
        << tray_log();
  }
  // Docked once the tray's window holds a window of ours.
  bool docked() const {
    const auto r = run_command({"xwininfo", "-tree", "-id", trayer_window_});
    return r.out.find("pelloran") != std::string::npos;
  }

  std::unique_ptr<Child> trayer_;
  std::string trayer_window_;
};

TEST_F(IconInXEmbedTray, FramesTurnWhileAJobRunsStopWhenItEndsAndTheDotIsRedWhileRecording) {
  write_settings({{"float_button", true}});
  start_tray(false);
  ASSERT_TRUE(wait_until([&] { return docked(); }, ITEM_DEADLINE_S)) << tray_log();
  run_the_icon_through_its_modes();
}

}  // namespace
}  // namespace pelloran::testing
