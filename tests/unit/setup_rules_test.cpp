// The pure rules behind setup and Launch at Login: the checklist's count and completion, which
// program Launch at Login starts, the autostart entry's Exec quoting and how an entry is read
// back, and the AppleScript commands of the Mac's login item.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/menu/menu_text.h"
#include "platform/linux/xdg_autostart.h"
#include "platform/login_item.h"
#include "platform/macos/login_item.h"

namespace pelloran {
namespace {

using texts::linux_texts;

// The header counts ticks for key, granted permission and transcript, while completion looks at
// key and transcript alone. Two ticks can therefore mean either state: key with transcript is
// complete even after a denial, but permission with transcript is not, because the key is absent.
TEST(SetupChecklist, CountsTicksAndCompletesOnKeyAndTranscriptOnly) {
  struct Case {
    bool key;
    // Three states: unset until the first recording has checked it, false for a denial, true for a
    // grant. Unset and false both leave the row unticked but give different titles.
    std::optional<bool> perm;
    bool transcript;
    std::string header;
    std::string perm_title;
    bool complete;
  } cases[] = {
      {false, std::nullopt, false, "Set up Pelloran \u2014 0 of 3 done",
       "2. Recording Permissions \u2014 checked on the first recording", false},
      {true, std::nullopt, false, "Set up Pelloran \u2014 1 of 3 done",
       "2. Recording Permissions \u2014 checked on the first recording", false},
      {true, true, false, "Set up Pelloran \u2014 2 of 3 done", "2. Recording Permissions", false},
      {true, false, false, "Set up Pelloran \u2014 1 of 3 done",
       "2. Recording Permissions \u2014 check your sound settings", false},
      {false, true, true, "Set up Pelloran \u2014 2 of 3 done", "2. Recording Permissions", false},
      {false, std::nullopt, true, "Set up Pelloran \u2014 1 of 3 done",
       "2. Recording Permissions \u2014 checked on the first recording", false},
      // The permission row counts but never blocks: a denial still completes.
      {true, false, true, "Set up Pelloran \u2014 2 of 3 done",
       "2. Recording Permissions \u2014 check your sound settings", true},
      {true, true, true, "Set up Pelloran \u2014 3 of 3 done", "2. Recording Permissions", true},
  };
  for (const auto& c : cases) {
    // Several rows share a header, so the permission state is added to the label.
    SCOPED_TRACE(c.header + (c.perm ? (*c.perm ? " perm" : " denied") : " unknown"));
    const auto list = menu_text::setup_checklist(c.key, c.perm, c.transcript, linux_texts());
    EXPECT_EQ(list.header, c.header);
    EXPECT_EQ(list.key_tick, c.key);
    EXPECT_EQ(list.permission.title, c.perm_title);
    // Comparing the optional with true yields false for an unset value as well as for a denial, so
    // both expect 0 without a dereference.
    EXPECT_EQ(list.permission.tick, c.perm == true ? 1 : 0);
    EXPECT_EQ(list.try_tick, c.transcript);
    EXPECT_EQ(list.complete, c.complete);
  }
}

// The first argument is the launcher's path, the second says whether this is an installed copy,
// and the third is the running executable. A non-empty launcher path wins by itself; otherwise the
// executable is used, and only when installed.
TEST(LaunchAtLogin, TheProgramItStartsIsTheLaunchersOrTheInstalledOne) {
  using platform::app_bundle_path;
  const std::optional<std::string> none;
  const std::optional<std::string> exe = "/usr/bin/pelloran";
  EXPECT_EQ(app_bundle_path(none, true, exe), exe);
  EXPECT_EQ(app_bundle_path(none, false, exe), none) << "a build tree is not installed";
  EXPECT_EQ(app_bundle_path(std::string(""), true, exe), exe) << "empty counts as unset";
  // The launcher's path is enough even with the installed flag false and no known executable.
  EXPECT_EQ(app_bundle_path(std::string("/opt/launcher/Pelloran"), false, none),
            std::optional<std::string>("/opt/launcher/Pelloran"));
  // An unknown or empty executable gives no program at all, so a caller is not handed an empty
  // path to put in an entry.
  EXPECT_EQ(app_bundle_path(none, true, none), none);
  EXPECT_EQ(app_bundle_path(none, true, std::string("")), none);
}

// Two layers of escaping meet in the Exec line. Inside double quotes, a quote, backtick, dollar or
// backslash gets a backslash; then the file format doubles each backslash. So one quote in the
// path is written as two backslashes and a quote, and one backslash as four. A percent sign is
// doubled because a single one starts a field code, and that alone needs no quotes.
TEST(XdgAutostartRules, ExecArgumentsAreQuotedOnlyWhenTheyMustBe) {
  struct Case {
    std::string path;
    std::string exec;  // as written in the file
  } cases[] = {
      {"/usr/bin/pelloran", "/usr/bin/pelloran"},
      {"/opt/My Apps/pelloran", R"("/opt/My Apps/pelloran")"},
      {"/opt/100%/pelloran", "/opt/100%%/pelloran"},
      {"/opt/it's/pelloran", R"("/opt/it's/pelloran")"},
      {"/opt/a\"b/pelloran", R"("/opt/a\\"b/pelloran")"},
      {"/opt/$HOME/pelloran", R"("/opt/\\$HOME/pelloran")"},
      {"/opt/back\\slash/pelloran", R"("/opt/back\\\\slash/pelloran")"},
      {"/opt/`x`/pelloran", R"("/opt/\\`x\\`/pelloran")"},
      {"/home/u/~tools/pelloran", R"("/home/u/~tools/pelloran")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(platform::desktop_exec_argument(c.path), c.exec);
    // What the entry says is read back as the same program.
    const auto entry = platform::parse_autostart_entry(platform::autostart_entry(c.path));
    EXPECT_EQ(entry.program, c.path);
    // Writer and checker must agree on every path in the table, or an entry just written would be
    // reported as switched off.
    EXPECT_TRUE(platform::autostart_enabled(platform::autostart_entry(c.path), c.path));
  }
  // An entry is read line by line, so a newline in the path is refused instead of being written
  // out.
  EXPECT_THROW(platform::desktop_exec_argument("/opt/a\nb"), std::invalid_argument);
  // The program must be an absolute path; a relative or empty one throws before any entry text is
  // returned.
  EXPECT_THROW(platform::autostart_entry("relative/pelloran"), std::invalid_argument);
  EXPECT_THROW(platform::autostart_entry(""), std::invalid_argument);
}

// Only keys in the [Desktop Entry] group count, so an Exec or Hidden under another group changes
// nothing. The first word of Exec is unquoted and compared whole: arguments after it are ignored,
// but pelloran-tray does not match pelloran.
TEST(XdgAutostartRules, AnEntryIsOnlyWhenItNamesThisProgramAndNoOneSwitchedItOff) {
  const std::string exe = "/usr/bin/pelloran";
  struct Case {
    const char* name;
    // The rows that append a Hidden line rely on autostart_entry() ending with a newline inside
    // the [Desktop Entry] group; otherwise the added text would not be a key of that group.
    std::string text;
    bool enabled;
  } cases[] = {
      {"ours", platform::autostart_entry(exe), true},
      {"hidden by the user", platform::autostart_entry(exe) + "Hidden=true\n", false},
      {"hidden, spaced", platform::autostart_entry(exe) + "Hidden = true\n", false},
      {"Hidden=false", platform::autostart_entry(exe) + "Hidden=false\n", true},
      {"switched off in GNOME",
       "[Desktop Entry]\nType=Application\nExec=/usr/bin/pelloran\n"
       "X-GNOME-Autostart-enabled=false\n",
       false},
      {"another installation", "[Desktop Entry]\nType=Application\nExec=/opt/old/pelloran\n",
       false},
      {"a longer name", "[Desktop Entry]\nExec=/usr/bin/pelloran-tray\n", false},
      {"with arguments", "[Desktop Entry]\nExec=/usr/bin/pelloran --quiet\n", true},
      {"quoted", "[Desktop Entry]\nExec=\"/usr/bin/pelloran\" %U\n", true},
      {"comments and blank lines", "# mine\n\n[Desktop Entry]\n# x\nExec=/usr/bin/pelloran\n",
       true},
      {"Exec in another group",
       "[Desktop Entry]\nType=Application\n[Desktop Action x]\nExec=/usr/bin/pelloran\n", false},
      {"Hidden in another group",
       "[Desktop Entry]\nExec=/usr/bin/pelloran\n[Desktop Action x]\nHidden=true\n", true},
      {"no Exec", "[Desktop Entry]\nType=Application\n", false},
      {"unclosed quote", "[Desktop Entry]\nExec=\"/usr/bin/pelloran\n", false},
      {"CRLF lines", "[Desktop Entry]\r\nExec=/usr/bin/pelloran\r\nHidden=true\r\n", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::autostart_enabled(c.text, exe), c.enabled);
  }
}

// Inside an AppleScript string a double quote and a backslash each get a backslash in front, and
// the whole is wrapped in quotes. A path left unescaped could end the string early and break the
// command.
TEST(MacLoginItemRules, CommandsQuoteThePathAndTheListMatchesTheNameExactly) {
  EXPECT_EQ(platform::applescript_string(R"(/Apps/Pel "lo"\ran.app)"),
            R"("/Apps/Pel \"lo\"\\ran.app")");
  // The script is one element of the argument list, so it needs AppleScript quoting but no shell
  // quoting.
  EXPECT_EQ(platform::login_item_add_cmd("/Applications/Pelloran.app", "osascript"),
            (std::vector<std::string>{
                "osascript", "-e",
                "tell application \"System Events\" to make login item at end with properties "
                "{path:\"/Applications/Pelloran.app\", hidden:false}"}));
  // The item is added by path but deleted by name, the same name that is looked for in the list
  // output.
  EXPECT_EQ(platform::login_item_remove_cmd("osascript"),
            (std::vector<std::string>{
                "osascript", "-e",
                "tell application \"System Events\" to delete login item \"Pelloran\""}));
  EXPECT_EQ(platform::login_item_list_cmd("osascript"),
            (std::vector<std::string>{
                "osascript", "-e",
                "tell application \"System Events\" to get the name of every login item"}));

  // The output is cut at commas, each piece loses its surrounding blanks and line end, and the
  // rest must equal the name, case included. A substring search would wrongly accept "Pelloran
  // Helper" and "MyPelloran".
  struct Case {
    const char* output;
    bool enabled;
  } cases[] = {
      {"Pelloran\n", true},
      {"Dropbox, Pelloran, Slack\n", true},
      {"Dropbox,Pelloran", true},
      {"  Dropbox ,   Pelloran   ,Slack", true},
      {"Pelloran Helper, Dropbox", false},
      {"MyPelloran", false},
      {"pelloran", false},
      {"", false},
      {", ,", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(platform::is_login_item_enabled(c.output), c.enabled);
  }
}

}  // namespace
}  // namespace pelloran
