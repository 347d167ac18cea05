#include "core/startup.h"

#include <gtest/gtest.h>

#include <map>

namespace pelloran::startup {
namespace {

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
    auto lookup = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(has_graphical_session(lookup), c.expected);
  }
}

}  // namespace
}  // namespace pelloran::startup
