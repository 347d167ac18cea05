/*
 * Checks how start-up reads the session from environment variables: whether a graphical display
 * can be reached, and which Qt platform the tray should run on. Both functions take a lookup
 * callback, so each row supplies its own small environment and the real one is neither read nor
 * changed. The display choice is then turned into a one-line description, which is compared as
 * well.
 */
#include "core/startup.h"

#include <gtest/gtest.h>

#include <map>

namespace pelloran::startup {
namespace {

// A QT_QPA_PLATFORM list passes without a display if one of its entries needs none:
// "xcb;offscreen" passes, "wayland;xcb" does not. Variants such as wayland-egl count as wayland,
// and options after a colon do not matter.
TEST(HasGraphicalSession, NeedsADisplayUnlessQtIsToldOtherwise) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool expected;
  } cases[] = {
      {"nothing set", {}, false},
      {"X11", {{"DISPLAY", ":0"}}, true},
      {"Wayland", {{"WAYLAND_DISPLAY", "wayland-0"}}, true},
      {"empty values", {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, false},
      {"offscreen asked for", {{"QT_QPA_PLATFORM", "offscreen"}}, true},
      {"platform with options", {{"QT_QPA_PLATFORM", "vnc:size=800x600"}}, true},
      {"xcb still needs DISPLAY", {{"QT_QPA_PLATFORM", "xcb"}}, false},
      {"wayland still needs WAYLAND_DISPLAY", {{"QT_QPA_PLATFORM", "wayland-egl"}}, false},
      {"fallback list of display platforms", {{"QT_QPA_PLATFORM", "wayland;xcb"}}, false},
      {"fallback list ending offscreen", {{"QT_QPA_PLATFORM", "xcb;offscreen"}}, true},
      {"empty platform", {{"QT_QPA_PLATFORM", ""}}, false},
      {"xcb with a display", {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", ":99"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A missing variable gives no value while an empty one gives an empty string, so the code
    // under test has to treat the two alike by itself.
    auto lookup = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(has_graphical_session(lookup), c.expected);
  }
}

TEST(ChooseDisplay, AWaylandSessionWithXwaylandRunsTheTrayThereUnlessTheUserChose) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string platform;      // what the tray will use
    // Non-empty only for a Wayland session that also has DISPLAY and no platform chosen by the
    // user.
    std::string set_platform;  // what start-up sets QT_QPA_PLATFORM to ("": nothing)
    std::string line;
  } cases[] = {
      {"X11", {{"DISPLAY", ":0"}}, "xcb", "", "X11 session, tray on X11"},
      {"Wayland with Xwayland",
       {{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}},
       "xcb",
       "xcb",
       "Wayland session, tray on Xwayland"},
      {"Wayland by session type, with Xwayland",
       {{"XDG_SESSION_TYPE", "wayland"}, {"DISPLAY", ":1"}},
       "xcb",
       "xcb",
       "Wayland session, tray on Xwayland"},
      {"Wayland alone",
       {{"WAYLAND_DISPLAY", "wayland-0"}},
       "wayland",
       "",
       "Wayland session, tray on Wayland (native)"},
      {"the user's choice stands",
       {{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}, {"QT_QPA_PLATFORM", "wayland"}},
       "wayland",
       "",
       "Wayland session, tray on QT_QPA_PLATFORM=wayland"},
      {"an empty choice is none",
       {{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}, {"QT_QPA_PLATFORM", ""}},
       "xcb",
       "xcb",
       "Wayland session, tray on Xwayland"},
      {"an X11 session type with a stale WAYLAND_DISPLAY",
       {{"XDG_SESSION_TYPE", "x11"}, {"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", ""}},
       "xcb",
       "",
       "X11 session, tray on X11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lookup = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    const DisplayChoice choice = choose_display(lookup);
    EXPECT_EQ(choice.platform, c.platform);
    EXPECT_EQ(choice.set_platform, c.set_platform);
    // The line needs more than the two fields above: native Wayland and a user's own choice of
    // wayland agree in both, yet their lines differ.
    EXPECT_EQ(display_line(choice), c.line);
  }
}

}  // namespace
}  // namespace pelloran::startup
