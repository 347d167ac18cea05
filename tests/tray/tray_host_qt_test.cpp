// The desktops people log into, with the real tray: a tray host that starts after Pelloran (as
// at every login with Launch at Login), goes away and comes back, on X11 (Xvfb) and in GNOME's
// compositor (mutter) with and without Xwayland. In a Wayland session with Xwayland the tray
// runs on Xwayland, where its floating button stays above the meeting's window, keeps its place
// and takes no focus; without Xwayland it runs natively and says once how to pin the button.

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "icon_qt_fixture.h"
#include "texts/texts.h"
#include "tray/float_button_items.h"

namespace pelloran::testing {
namespace {

// How late the host comes: after the tray has looked for one and given up.
constexpr double HOST_LATE_S = 5;

const char* kind_name(DesktopKind kind) {
  switch (kind) {
    case DesktopKind::xvfb:
      return "Xvfb";
    case DesktopKind::mutter_xwayland:
      return "MutterXwayland";
    case DesktopKind::mutter_wayland:
      return "MutterWayland";
  }
  return "?";
}

class TrayOnDesktop : public QtTrayTest, public ::testing::WithParamInterface<DesktopKind> {
 protected:
  DesktopKind desktop_kind() const override { return GetParam(); }
  bool has_x() const { return GetParam() != DesktopKind::mutter_wayland; }

  void start_notifications() {
    notes_ = env_.root() / "notifications.jsonl";
    notifier_ = std::make_unique<Child>(
        std::vector<std::string>{
            "/usr/bin/python3",
            (fs::path(PELLORAN_TEST_INTEGRATION_DIR) / "fake_notification_server.py").string(),
            "--out", notes_.string()},
        env_.root() / "notification-server.log");
    ASSERT_TRUE(wait_until([] { return name_has_owner("org.freedesktop.Notifications"); },
                           ITEM_DEADLINE_S));
  }
  // How many banners with this title and text were posted.
  std::size_t banners(const std::string& summary, const std::string& body) const {
    std::size_t n = 0;
    std::istringstream in(slurp(notes_));
    for (std::string line; std::getline(in, line);) {
      const auto b = support::parse_json(line);
      n += b && (*b)["summary"] == summary && (*b)["body"] == body;
    }
    return n;
  }
  bool log_says(const std::string& text, double seconds) const {
    return wait_until([&] { return tray_log().find(text) != std::string::npos; }, seconds);
  }
  // The floating button's X window, "" when there is none (or no X).
  static std::string button_window() {
    const auto r = run_command({"xdotool", "search", "--name", BUTTON_TITLE});
    return r.status == 0 ? r.out.substr(0, r.out.find('\n')) : "";
  }
  bool button_viewable(bool want, double seconds) const {
    return wait_until(
        [&] {
          const std::string w = button_window();
          return (!w.empty() && geometry(w).viewable) == want;
        },
        seconds);
  }

  std::unique_ptr<Child> notifier_;
  fs::path notes_;
};

// No host at start: the button stands in. A host 5 s later gets the icon, with its menu, and the
// button follows its setting (off) again. The host goes: the button is back. It comes back: so
// does the icon.
TEST_P(TrayOnDesktop, ATrayHostThatComesLateGetsTheIconAndOneThatGoesBringsTheButtonBack) {
  start_notifications();
  start_tray(false);
  ASSERT_TRUE(log_says("no system tray was found", ITEM_DEADLINE_S)) << tray_log();
  if (has_x()) {
    EXPECT_TRUE(button_viewable(true, ITEM_DEADLINE_S)) << tray_log();
  }
  ASSERT_TRUE(wait_until(
      [&] { return banners(tray::NO_TRAY_TITLE, texts::linux_texts().no_tray_message) == 1; },
      CHANGE_DEADLINE_S))
      << slurp(notes_);

  std::this_thread::sleep_for(std::chrono::duration<double>(HOST_LATE_S));
  const auto host_at = std::chrono::steady_clock::now();
  desktop_->start_tray_host();
  bus_ = desktop_->wait_for_item(ITEM_DEADLINE_S);
  ASSERT_FALSE(bus_.empty()) << "the late host never got the icon\n" << tray_log();
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - host_at).count();
  RecordProperty("item_registered_after_s", std::to_string(took));
  EXPECT_TRUE(wait_for_status_line_prefix("Add your AssemblyAI key", CHANGE_DEADLINE_S))
      << desktop_->rows(bus_).dump(1);
  EXPECT_NE(find_row(desktop_->rows(bus_), "Quit Pelloran"), nullptr) << "the menu is readable";
  EXPECT_TRUE(log_says("a system tray appeared", POLL_DEADLINE_S)) << tray_log();
  if (has_x()) {
    EXPECT_TRUE(button_viewable(false, POLL_DEADLINE_S)) << "the setting is off";
  }

  desktop_->stop_tray_host();
  EXPECT_TRUE(log_says("the system tray went away", POLL_DEADLINE_S)) << tray_log();
  if (has_x()) {
    EXPECT_TRUE(button_viewable(true, POLL_DEADLINE_S)) << "the button stands in";
  }

  // The same icon registers again under its name: a new icon in its place would flicker, and
  // the host would be left holding the name of the one that went.
  const std::string first_item = bus_;
  desktop_->forget_items();
  desktop_->start_tray_host();
  bus_ = desktop_->wait_for_item(ITEM_DEADLINE_S);
  ASSERT_FALSE(bus_.empty()) << "the icon did not come back\n" << tray_log();
  EXPECT_EQ(bus_, first_item);
  EXPECT_TRUE(wait_for_status_line_prefix("Add your AssemblyAI key", CHANGE_DEADLINE_S));
  if (has_x()) {
    EXPECT_TRUE(button_viewable(false, POLL_DEADLINE_S));
  }
  EXPECT_EQ(banners(tray::NO_TRAY_TITLE, texts::linux_texts().no_tray_message), 1u)
      << "the banner is said once, at start";
}

INSTANTIATE_TEST_SUITE_P(Desktops, TrayOnDesktop,
                         ::testing::Values(DesktopKind::xvfb, DesktopKind::mutter_xwayland,
                                           DesktopKind::mutter_wayland),
                         [](const auto& info) { return std::string(kind_name(info.param)); });

class TrayOnMutterXwayland : public QtTrayTest {
 protected:
  DesktopKind desktop_kind() const override { return DesktopKind::mutter_xwayland; }
  std::string wait_for_button() const {
    const std::string w = find_window(BUTTON_TITLE, ITEM_DEADLINE_S);
    EXPECT_FALSE(w.empty()) << tray_log();
    EXPECT_TRUE(wait_until([&] { return geometry(w).viewable; }, ITEM_DEADLINE_S)) << tray_log();
    return w;
  }
};

// The tray runs on Xwayland: its button is an X window that mutter keeps above the others, that
// takes no focus, that a click on records, and that comes back where it was saved.
TEST_F(TrayOnMutterXwayland, TheButtonStaysAboveTakesNoFocusRecordsAndKeepsItsPlace) {
  desktop_->start_tray_host();
  write_settings({{"float_button", true}, {"float_button_pos", json::array({300, 200})}});
  start_tray();
  const std::string button = wait_for_button();
  ASSERT_FALSE(button.empty());
  const auto props = run_command({"xprop", "-id", button}).out;
  for (const char* want : {"_NET_WM_STATE_ABOVE", "Client accepts input or input focus: False"}) {
    EXPECT_NE(props.find(want), std::string::npos) << want << '\n' << props;
  }
  // The saved place, in the button's terms (lower-left origin), on the 1280 × 800 monitor.
  const WindowGeometry at = geometry(button);
  EXPECT_EQ(at.x, 300);
  EXPECT_EQ(at.y, 800 - 200 - 56);

  // Another application's window, opened after the button and focused: the button stays above.
  Child other({"xmessage", "-title", "other-app", "-geometry", "400x300+250+400", "typing here"},
              env_.root() / "xmessage.log");
  const std::string other_window = find_window("^other-app$", ITEM_DEADLINE_S);
  ASSERT_FALSE(other_window.empty()) << other.output();
  ASSERT_TRUE(wait_until([&] { return geometry(other_window).viewable; }, ITEM_DEADLINE_S));
  const auto stacking = [] {
    return run_command({"xprop", "-root", "_NET_CLIENT_LIST_STACKING"}).out;
  };
  const auto index_of = [](const std::string& list, const std::string& window) {
    // xdotool prints decimal ids; the root property lists them in hex.
    std::ostringstream hex;
    hex << "0x" << std::hex << std::stoul(window);
    return list.find(hex.str());
  };
  EXPECT_TRUE(wait_until(
      [&] {
        const std::string list = stacking();
        const auto b = index_of(list, button), o = index_of(list, other_window);
        return b != std::string::npos && o != std::string::npos && b > o;
      },
      CHANGE_DEADLINE_S))
      << "the button is not above the other window: " << stacking();

  // A click records and leaves the focus with the other window.
  const auto active = [] { return run_command({"xprop", "-root", "_NET_ACTIVE_WINDOW"}).out; };
  const std::string before = active();
  const WindowGeometry g = geometry(button);
  ASSERT_EQ(run_command({"xdotool", "mousemove", std::to_string(g.x + g.width / 2),
                         std::to_string(g.y + g.height / 2), "click", "1"})
                .status,
            0);
  EXPECT_TRUE(wait_for_status_line_prefix("Pelloran: Recording", CHANGE_DEADLINE_S))
      << status_line() << '\n'
      << tray_log();
  EXPECT_EQ(active(), before) << "the click took the focus";

  // The picture users see. Rootless Xwayland's root window is empty, so each window is grabbed
  // on its own and laid on a grey desktop at its place, in the stacking order mutter keeps.
  if (const char* shots = std::getenv("PELLORAN_SCREENSHOT_DIR")) {
    std::vector<std::string> argv{"ffmpeg", "-loglevel", "error", "-y",
                                  "-f",     "lavfi",     "-i",    "color=c=0x607080:s=1280x800"};
    std::string graph = "[0]";
    int input = 1;
    for (const std::string& w : {other_window, button}) {
      const fs::path part = env_.root() / ("window-" + w + ".png");
      const WindowGeometry wg = geometry(w);
      (void)run_command({"ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-window_id", w,
                         "-i", desktop_->display(), "-frames:v", "1", part.string()});
      argv.insert(argv.end(), {"-i", part.string()});
      graph += "[" + std::to_string(input) + "]overlay=" + std::to_string(wg.x) + ":" +
               std::to_string(wg.y) + "[v" + std::to_string(input) + "];[v" +
               std::to_string(input) + "]";
      ++input;
    }
    graph.erase(graph.rfind(';'));
    argv.insert(argv.end(), {"-filter_complex", graph, "-map",
                             "[v" + std::to_string(input - 1) + "]", "-frames:v", "1",
                             (fs::path(shots) / "float-button-mutter-xwayland.png").string()});
    (void)run_command(argv);
  }

  // After a restart it is where it was.
  start_tray();
  const std::string again = wait_for_button();
  EXPECT_EQ(geometry(again).x, 300);
  EXPECT_EQ(geometry(again).y, 800 - 200 - 56);
}

// On Xwayland the alerts, the key window and the file picker open in front and take the
// keyboard: the window mutter makes active is ours.
TEST_F(TrayOnMutterXwayland, ItsDialogsOpenInFrontAndTakeTheKeyboard) {
  desktop_->start_accessibility();
  desktop_->start_tray_host();
  start_tray();
  // The active window's name, as mutter says it on Xwayland; "" when none is active.
  const auto active_name = [] {
    const std::string root = run_command({"xprop", "-root", "_NET_ACTIVE_WINDOW"}).out;
    const auto at = root.find("# 0x");
    if (at == std::string::npos) return std::string();
    const std::string id = root.substr(at + 2, root.find_first_of(",\n", at) - at - 2);
    if (id == "0x0") return std::string();
    return run_command({"xprop", "-id", id, "WM_NAME", "WM_CLASS"}).out;
  };
  const auto ours_active = [&](const std::string& title) {
    return wait_until([&] { return active_name().find(title) != std::string::npos; },
                      CHANGE_DEADLINE_S);
  };

  Child picker(
      {"/usr/bin/python3", (scripts_dir() / "menu.py").string(), bus_, "click", "3. Try It"},
      env_.root() / "pick.log");
  EXPECT_TRUE(wait_until(
      [&] {
        return !active_name().empty() && active_name().find("Pelloran Button") == std::string::npos;
      },
      ITEM_DEADLINE_S));
  const std::string picked = active_name();
  EXPECT_NE(picked.find("\"pelloran\""), std::string::npos)
      << "the file picker is not active: " << picked;
  (void)run_command({"xdotool", "key", "Escape"});
  EXPECT_TRUE(exited_zero(picker.wait_exit(CHANGE_DEADLINE_S))) << picker.output();

  Child clicker({"/usr/bin/python3", (scripts_dir() / "menu.py").string(), bus_, "click",
                 "Set AssemblyAI API Key"},
                env_.root() / "click.log");
  ASSERT_EQ(desktop_->a11y({"has", "Connect AssemblyAI", std::to_string(ITEM_DEADLINE_S)}).status,
            0)
      << tray_log();
  EXPECT_TRUE(ours_active("\"Pelloran\"")) << "the alert is not active: " << active_name();
  ASSERT_EQ(desktop_->a11y({"press", "I Have a Key"}).status, 0);
  ASSERT_EQ(
      desktop_->a11y({"has", "Paste your AssemblyAI API key", std::to_string(ITEM_DEADLINE_S)})
          .status,
      0)
      << tray_log();
  EXPECT_TRUE(ours_active("AssemblyAI API Key"))
      << "the key window is not active: " << active_name();
  ASSERT_EQ(desktop_->a11y({"press", "Cancel"}).status, 0);
  EXPECT_TRUE(exited_zero(clicker.wait_exit(CHANGE_DEADLINE_S))) << clicker.output();
}

// Without Xwayland the tray runs natively: the button shows, says once how to pin it, and the
// whole menu works through the StatusNotifierItem.
class TrayOnMutterWayland : public TrayOnDesktop {};

TEST_P(TrayOnMutterWayland, NativeTrayShowsTheButtonSaysHowToPinItAndItsMenuWorks) {
  start_notifications();
  desktop_->start_tray_host();
  write_settings({{"float_button", true}});
  start_tray();
  const texts::PlatformTexts& t = texts::linux_texts();
  EXPECT_TRUE(
      wait_until([&] { return banners(t.float_button_pin_title, t.float_button_pin_message) == 1; },
                 ITEM_DEADLINE_S))
      << slurp(notes_) << tray_log();
  EXPECT_TRUE(wait_for_status_line_prefix("Add your AssemblyAI key", CHANGE_DEADLINE_S));
  ASSERT_TRUE(click_menu("\u25cf Start Meeting Recording")) << desktop_->rows(bus_).dump(1);
  EXPECT_TRUE(wait_for_status_line_prefix("Pelloran: Recording", CHANGE_DEADLINE_S))
      << status_line() << '\n'
      << tray_log();
  ASSERT_TRUE(click_menu("\u25a0 Stop Recording"));
  EXPECT_TRUE(wait_for_status_line_prefix("Add your AssemblyAI key", CHANGE_DEADLINE_S))
      << status_line();
  // Turned off and on: the hint is not said again in this run.
  ASSERT_TRUE(click_menu("Pelloran Button"));
  ASSERT_TRUE(click_menu("Pelloran Button"));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(banners(t.float_button_pin_title, t.float_button_pin_message), 1u);
  EXPECT_EQ(tray_log().find("QPlatformNativeInterface"), std::string::npos)
      << "Qt tried the X11 tray on Wayland:\n"
      << tray_log();
}

INSTANTIATE_TEST_SUITE_P(Native, TrayOnMutterWayland,
                         ::testing::Values(DesktopKind::mutter_wayland),
                         [](const auto& info) { return std::string(kind_name(info.param)); });

}  // namespace
}  // namespace pelloran::testing
