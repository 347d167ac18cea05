// The floating record button as the X server sees it: a 56-point window above the others that
// never takes the focus, a synthetic click (xdotool) that records through the recording
// control, a drag whose end lands in config.json and survives a restart, a saved place off
// every screen clamped back, and on a desktop without a tray the button standing in for the
// icon with the tray's menu on a right click.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "icon_qt_fixture.h"
#include "texts/texts.h"
#include "tray/float_button_items.h"

namespace pelloran::testing {
namespace {

constexpr const char* ADD_KEY_LINE = "Add your AssemblyAI key to get started\u2026";

class FloatingButtonOnX : public QtTrayTest {
 protected:
  std::string wait_for_button() const {
    const std::string w = find_window(BUTTON_TITLE, ITEM_DEADLINE_S);
    EXPECT_FALSE(w.empty()) << tray_log();
    EXPECT_TRUE(wait_until([&] { return geometry(w).viewable; }, ITEM_DEADLINE_S)) << tray_log();
    return w;
  }
  static void xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = run_command(argv);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  void click(const std::string& window, const std::string& button = "1") const {
    const WindowGeometry g = geometry(window);
    xdotool({"mousemove", std::to_string(g.x + g.width / 2), std::to_string(g.y + g.height / 2),
             "click", button});
  }
  int red_on(const std::string& window) const {
    const WindowGeometry g = geometry(window);
    return grab(g.x, g.y, g.width, g.height).red();
  }
};

TEST_F(FloatingButtonOnX, ItStaysAboveTakesNoFocusAndAClickRecordsThroughTheRecordItem) {
  desktop_->start_tray_host();
  write_settings({{"float_button", true}});
  start_tray();
  const std::string button = wait_for_button();
  ASSERT_FALSE(button.empty());

  const auto props = run_command({"xprop", "-id", button}).out;
  for (const char* want : {"_NET_WM_STATE_ABOVE", "Client accepts input or input focus: False",
                           "_NET_WM_WINDOW_TYPE_UTILITY", "_NET_WM_DESKTOP(CARDINAL) = 4294967295",
                           "_NET_WM_STATE_SKIP_TASKBAR"}) {
    EXPECT_NE(props.find(want), std::string::npos) << want << '\n' << props;
  }
  const WindowGeometry g = geometry(button);
  EXPECT_EQ(g.width, 56);
  EXPECT_EQ(g.height, 56);
  // Never moved: centred, 24 points above the bottom of the 800 × 600 screen.
  EXPECT_EQ(g.x, 372);
  EXPECT_EQ(g.y, 600 - 24 - 56);
  EXPECT_EQ(red_on(button), 0) << "a black dot at rest";

  // The user is typing in another application.
  Child other({"xmessage", "-title", "other-app", "-geometry", "+20+20", "typing here"},
              env_.root() / "xmessage.log");
  const std::string other_window = find_window("^other-app$", ITEM_DEADLINE_S);
  ASSERT_FALSE(other_window.empty()) << other.output();
  ASSERT_TRUE(wait_until([&] { return geometry(other_window).viewable; }, ITEM_DEADLINE_S));
  xdotool({"windowfocus", "--sync", other_window});
  auto focused = [] {
    const auto r = run_command({"xdotool", "getwindowfocus"});
    return r.out.substr(0, r.out.find('\n'));
  };
  ASSERT_EQ(focused(), other_window);

  click(button);
  EXPECT_TRUE(wait_for_status_line_prefix("Pelloran: Recording", CHANGE_DEADLINE_S))
      << status_line() << '\n'
      << tray_log();
  EXPECT_TRUE(wait_until([&] { return red_on(button) > 20; }, CHANGE_DEADLINE_S))
      << "the dot turns red";
  EXPECT_EQ(focused(), other_window) << "the click left the focus where it was";

  click(button);
  EXPECT_TRUE(wait_until([&] { return status_line() == ADD_KEY_LINE; }, CHANGE_DEADLINE_S))
      << status_line() << '\n'
      << tray_log();
  EXPECT_TRUE(wait_until([&] { return red_on(button) == 0; }, CHANGE_DEADLINE_S));
  EXPECT_EQ(focused(), other_window);
}

TEST_F(FloatingButtonOnX, ADragIsSavedARestartPutsItBackAndAPlaceOffTheScreenIsClamped) {
  desktop_->start_tray_host();
  write_settings({{"float_button", true}});
  start_tray();
  std::string button = wait_for_button();
  ASSERT_FALSE(button.empty());
  const WindowGeometry at = geometry(button);

  // Grab it near the middle and move it 100 right and 80 up, through a few motions.
  const int gx = at.x + 28, gy = at.y + 28;
  xdotool({"mousemove", std::to_string(gx), std::to_string(gy), "mousedown", "1"});
  for (auto [dx, dy] :
       {std::pair{2, -1}, std::pair{30, -20}, std::pair{70, -60}, std::pair{100, -80}}) {
    xdotool({"mousemove", std::to_string(gx + dx), std::to_string(gy + dy)});
  }
  xdotool({"mouseup", "1"});

  // Saved in the button's own terms: its lower-left corner, y counted up from the bottom.
  const json want = json::array({at.x + 100, 600 - (at.y - 80) - 56});
  EXPECT_TRUE(wait_until([&] { return settings()["float_button_pos"] == want; }, CHANGE_DEADLINE_S))
      << settings().dump() << '\n'
      << tray_log();
  EXPECT_TRUE(wait_until(
      [&] {
        const WindowGeometry g = geometry(button);
        return g.x == at.x + 100 && g.y == at.y - 80;
      },
      CHANGE_DEADLINE_S));
  EXPECT_EQ(status_line().rfind("Pelloran: Recording", 0), std::string::npos)
      << "a drag is not a click";

  start_tray();
  button = wait_for_button();
  EXPECT_EQ(geometry(button).x, at.x + 100);
  EXPECT_EQ(geometry(button).y, at.y - 80);

  struct Case {
    json saved;
    int x, y;  // where the window shows, top-left origin
  };
  const Case cases[] = {
      {json::array({-500, 300}), 0, 600 - 300 - 56},
      {json::array({5000, 5000}), 800 - 56, 0},
      {"not a place", 372, 600 - 24 - 56},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.saved.dump());
    stop_tray();
    write_settings({{"float_button", true}, {"float_button_pos", c.saved}});
    start_tray();
    button = wait_for_button();
    const WindowGeometry g = geometry(button);
    EXPECT_EQ(g.x, c.x);
    EXPECT_EQ(g.y, c.y);
  }
}

// Qt keeps popup menus out of the accessibility tree, so the right-click menu is driven from the
// keyboard: its last row is the tray's own Quit item, and choosing it ends the tray.
TEST_F(FloatingButtonOnX, WithoutATrayItStandsInSaysSoOnceAndItsRightClickOpensTheTraysMenu) {
  const fs::path notes = env_.root() / "notifications.jsonl";
  Child server({"/usr/bin/python3",
                (fs::path(PELLORAN_TEST_INTEGRATION_DIR) / "fake_notification_server.py").string(),
                "--out", notes.string()},
               env_.root() / "notification-server.log");
  ASSERT_TRUE(
      wait_until([] { return name_has_owner("org.freedesktop.Notifications"); }, ITEM_DEADLINE_S));
  start_tray(false);  // the setting is off, and no tray runs
  const std::string button = wait_for_button();
  ASSERT_FALSE(button.empty());

  ASSERT_TRUE(wait_until([&] { return !slurp(notes).empty(); }, ITEM_DEADLINE_S)) << tray_log();
  const auto note = support::parse_json(slurp(notes)).value_or(json::object());
  EXPECT_EQ(note["summary"], tray::NO_TRAY_TITLE);
  EXPECT_EQ(note["body"], texts::platform_texts().no_tray_message);

  // A left click records, as on a desktop with a tray.
  click(button);
  EXPECT_TRUE(wait_until([&] { return red_on(button) > 20; }, CHANGE_DEADLINE_S)) << tray_log();

  // The right click opens a menu beside the button: a second window of ours, as tall as the
  // tray's menu.
  click(button, "3");
  std::string menu;
  EXPECT_TRUE(wait_until(
      [&] {
        const auto r =
            run_command({"xdotool", "search", "--onlyvisible", "--classname", "^pelloran$"});
        std::istringstream in(r.out);
        for (std::string w; std::getline(in, w);) {
          if (w != button && geometry(w).height > 200) menu = w;
        }
        return !menu.empty();
      },
      CHANGE_DEADLINE_S))
      << tray_log();
  // Its last row is the tray's Quit: the recording is saved and the tray ends.
  xdotool({"key", "Up"});
  xdotool({"key", "Return"});
  const auto status = tray_->wait_exit(EXIT_DEADLINE_S);
  EXPECT_TRUE(exited_zero(status)) << tray_log();
  tray_.reset();

  const std::string all = slurp(notes);
  std::size_t said = 0;
  for (std::size_t at = all.find("stands in for the tray icon"); at != std::string::npos;
       at = all.find("stands in for the tray icon", at + 1)) {
    ++said;
  }
  EXPECT_EQ(said, 1u) << "said once\n" << all;
}

TEST_F(FloatingButtonOnX, WithoutATrayItStandsInUntilOneAppearsThenFollowsItsSetting) {
  start_tray(false);  // the setting is off, and no tray runs
  const std::string button = wait_for_button();
  ASSERT_FALSE(button.empty());
  Child trayer({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height",
                "28", "--expand", "false", "--SetDockType", "true"},
               env_.root() / "trayer.log");
  EXPECT_TRUE(wait_until([&] { return !geometry(button).viewable; }, POLL_DEADLINE_S))
      << tray_log();
  EXPECT_TRUE(wait_until(
      [&] {
        const auto r = run_command({"xdotool", "search", "--onlyvisible", "--class", "trayer"});
        if (r.out.empty()) return false;
        const std::string panel = r.out.substr(0, r.out.find('\n'));
        return run_command({"xwininfo", "-tree", "-id", panel}).out.find("pelloran") !=
               std::string::npos;
      },
      ITEM_DEADLINE_S))
      << "the icon is in the tray now\n"
      << tray_log();
  stop_tray();
}

}  // namespace
}  // namespace pelloran::testing
