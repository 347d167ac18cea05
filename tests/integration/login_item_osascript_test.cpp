// Launch at Login on the Mac, against a fake `osascript` that plays System Events: it keeps the
// login items in a file, answers the three scripts the port sends (and nothing else), and can
// be told to refuse the way macOS does when Automation access is denied.

#include "platform/macos/login_item.h"

#include <gtest/gtest.h>
#include <filesystem>
#include <string>
#include <vector>

#include "core/menu/menu_text.h"
#include "test_env.h"

namespace pelloran::platform {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::TestEnv;

// Items live in "items", one name per line; "paths" records the path of each item added.
// Every run leaves its script in call-N.script. The file "mode" makes it refuse ("deny":
// error -1743 on stderr, exit 1) or fail to find the item ("missing").
constexpr const char* FAKE_OSASCRIPT = R"SH(#!/bin/sh
here=$(dirname "$0")
n=$(( $(cat "$here/count" 2>/dev/null || echo 0) + 1 ))
echo "$n" > "$here/count"
[ "$1" = "-e" ] || { echo "usage: osascript -e SCRIPT" >&2; exit 2; }
printf '%s' "$2" > "$here/call-$n.script"
mode=$(cat "$here/mode" 2>/dev/null)
if [ "$mode" = deny ]; then
  echo "execution error: Not authorized to send Apple events to System Events. (-1743)" >&2
  exit 1
fi
touch "$here/items"
case $2 in
  'tell application "System Events" to get the name of every login item')
    paste -sd, "$here/items" | sed 's/,/, /g' ;;
  'tell application "System Events" to make login item at end with properties {path:'*)
    # The path is the AppleScript literal between {path: and , hidden:false}.
    lit=${2#*\{path:}; lit=${lit%, hidden:false\}}
    printf '%s\n' "$lit" >> "$here/paths"
    echo Pelloran >> "$here/items"
    echo "login item Pelloran" ;;
  'tell application "System Events" to delete login item "Pelloran"')
    if [ "$mode" = missing ] || ! grep -qx Pelloran "$here/items"; then
      echo "execution error: System Events got an error: Can't get login item \"Pelloran\". (-1728)" >&2
      exit 1
    fi
    grep -vx Pelloran "$here/items" > "$here/items.new"; mv "$here/items.new" "$here/items" ;;
  *) echo "unexpected script: $2" >&2; exit 3 ;;
esac
)SH";

class OsascriptLoginItemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = env_.root() / "osa";
    tool_ = env_.write_file(dir_ / "osascript", FAKE_OSASCRIPT);
    fs::permissions(tool_, fs::perms::owner_all);
  }
  std::string script(int n) const {
    return slurp(dir_ / ("call-" + std::to_string(n) + ".script"));
  }

  TestEnv env_;
  fs::path dir_;
  fs::path tool_;
};

TEST_F(OsascriptLoginItemTest, OnAndOffRoundTripThroughSystemEvents) {
  env_.write_file(dir_ / "items", "Dropbox\nPelloran Helper\n");
  OsascriptLoginItem login("/Applications/Pelloran.app", tool_.string());
  EXPECT_FALSE(login.is_enabled()) << "a longer name is not ours";

  const LoginItemOutcome on = login.set_enabled(true);
  ASSERT_TRUE(on.ok) << on.error_output;
  EXPECT_EQ(slurp(dir_ / "paths"), "\"/Applications/Pelloran.app\"\n");
  EXPECT_TRUE(login.is_enabled());

  const LoginItemOutcome off = login.set_enabled(false);
  ASSERT_TRUE(off.ok) << off.error_output;
  EXPECT_FALSE(login.is_enabled());
  EXPECT_EQ(slurp(dir_ / "items"), "Dropbox\nPelloran Helper\n");
  EXPECT_EQ(script(2),
            "tell application \"System Events\" to make login item at end with "
            "properties {path:\"/Applications/Pelloran.app\", hidden:false}");
  EXPECT_EQ(script(4), "tell application \"System Events\" to delete login item \"Pelloran\"");
}

TEST_F(OsascriptLoginItemTest, APathWithQuotesAndBackslashesReachesSystemEventsIntact) {
  const std::string bundle = R"(/Users/a "quoted" name/back\slash/Pelloran.app)";
  OsascriptLoginItem login(bundle, tool_.string());
  ASSERT_TRUE(login.set_enabled(true).ok);
  // The literal as AppleScript reads it: quotes and backslashes escaped once each.
  EXPECT_EQ(slurp(dir_ / "paths"), R"("/Users/a \"quoted\" name/back\\slash/Pelloran.app")"
                                   "\n");
}

TEST_F(OsascriptLoginItemTest, RefusalsAndFailuresKeepTheStateAndSayWhy) {
  env_.write_file(dir_ / "mode", "deny");
  OsascriptLoginItem login("/Applications/Pelloran.app", tool_.string());
  EXPECT_FALSE(login.is_enabled()) << "the list fails: nothing is named";
  LoginItemOutcome r = login.set_enabled(true);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error_output.find("-1743"), std::string::npos) << r.error_output;
  // On the Mac that output gets the Automation message.
  EXPECT_EQ(menu_text::login_item_failure(true, r.error_output, texts::macos_texts()).title,
            "Launch at Login \u2014 macOS said no");

  env_.write_file(dir_ / "mode", "missing");
  r = login.set_enabled(false);
  EXPECT_FALSE(r.ok);
  const menu_text::Notice n =
      menu_text::login_item_failure(false, r.error_output, texts::macos_texts());
  EXPECT_EQ(n.title, "Launch at Login \u2014 didn't take");
  EXPECT_NE(n.message.find("could not remove Pelloran from your login items (execution error"),
            std::string::npos)
      << n.message;

  // No osascript at all: the change cannot even be attempted.
  OsascriptLoginItem absent("/Applications/Pelloran.app", (dir_ / "nope").string());
  EXPECT_FALSE(absent.is_enabled());
  EXPECT_THROW(absent.set_enabled(true), LoginItemError);
}

}  // namespace
}  // namespace pelloran::platform
