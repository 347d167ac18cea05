// Launch at Login on Linux, on the disk: the autostart entry as written, checked by the
// freedesktop.org validator, switched on and off, and the user's own word (Hidden=true, an
// entry of something else) left standing.

#include "platform/linux/xdg_autostart.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "child.h"
#include "support/process.h"
#include "test_env.h"

namespace pelloran::platform {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::TestEnv;

// desktop-file-validate's verdict on `path`: empty when it has nothing to say.
std::string validate(const fs::path& path) {
  const auto r = testing::run_command({"desktop-file-validate", path.string()});
  return r.status == 0 && r.out.empty() && r.err.empty()
             ? ""
             : r.out + r.err + "(status " + std::to_string(r.status) + ")";
}

class XdgAutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!support::find_executable("desktop-file-validate")) {
      GTEST_SKIP() << "desktop-file-validate (desktop-file-utils) is not installed";
    }
  }
  TestEnv env_;
};

TEST_F(XdgAutostartTest, TheEntryGoesWhereTheSessionLooksForIt) {
  EXPECT_EQ(default_autostart_dir(), env_.root() / "config" / "autostart")
      << "XDG_CONFIG_HOME of the test";
  env_.set("XDG_CONFIG_HOME", "relative/path");
  EXPECT_EQ(default_autostart_dir(), env_.home() / ".config" / "autostart");
  env_.set("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(default_autostart_dir(), env_.home() / ".config" / "autostart");
}

TEST_F(XdgAutostartTest, OnWritesAValidEntryNamingTheProgramAndOffRemovesIt) {
  const std::vector<std::string> programs = {
      "/usr/bin/pelloran",
      "/opt/My Apps/100% \"real\" $stuff/pelloran",
      "/home/u/back\\slash/`tick`/pelloran",
  };
  for (const auto& program : programs) {
    SCOPED_TRACE(program);
    XdgAutostart login(program);
    const fs::path file = env_.root() / "config" / "autostart" / "pelloran.desktop";
    ASSERT_EQ(login.path(), file);
    EXPECT_FALSE(login.is_enabled());

    const LoginItemOutcome on = login.set_enabled(true);
    ASSERT_TRUE(on.ok) << on.error_output;
    EXPECT_TRUE(login.is_enabled());
    EXPECT_EQ(validate(file), "");
    const std::string text = slurp(file);
    EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nType=Application\n"), std::string::npos) << text;
    EXPECT_EQ(parse_autostart_entry(text).program, program) << text;
    // Nothing is left beside it.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(file.parent_path())) {
      names.push_back(e.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"pelloran.desktop"});

    // Twice on is still one valid entry.
    ASSERT_TRUE(login.set_enabled(true).ok);
    EXPECT_EQ(slurp(file), text);

    const LoginItemOutcome off = login.set_enabled(false);
    ASSERT_TRUE(off.ok) << off.error_output;
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(login.is_enabled());
    EXPECT_TRUE(login.set_enabled(false).ok) << "off when already off";
  }
}

TEST_F(XdgAutostartTest, TheUsersOwnWordStands) {
  XdgAutostart login("/usr/bin/pelloran");
  const fs::path file = login.path();

  // Hidden=true added by the user (or their desktop's settings) reads as off.
  ASSERT_TRUE(login.set_enabled(true).ok);
  env_.write_file(file, slurp(file) + "Hidden=true\n");
  EXPECT_FALSE(login.is_enabled());
  EXPECT_EQ(validate(file), "");
  // Turning it on again is the user's own click: the entry is written afresh.
  ASSERT_TRUE(login.set_enabled(true).ok);
  EXPECT_TRUE(login.is_enabled());
  EXPECT_EQ(slurp(file).find("Hidden"), std::string::npos);

  // GNOME's switch reads as off too.
  env_.write_file(file,
                  "[Desktop Entry]\nType=Application\nName=Pelloran\n"
                  "Exec=/usr/bin/pelloran\nX-GNOME-Autostart-enabled=false\n");
  EXPECT_FALSE(login.is_enabled());

  // An entry under our name that starts something else is not ours to delete.
  const std::string theirs = "[Desktop Entry]\nType=Application\nName=Mine\nExec=/opt/mine/run\n";
  env_.write_file(file, theirs);
  EXPECT_FALSE(login.is_enabled());
  EXPECT_TRUE(login.set_enabled(false).ok);
  EXPECT_EQ(slurp(file), theirs);

  // Other entries in the folder are never touched.
  const fs::path other = file.parent_path() / "other.desktop";
  env_.write_file(other, theirs);
  ASSERT_TRUE(login.set_enabled(true).ok);
  ASSERT_TRUE(login.set_enabled(false).ok);
  EXPECT_EQ(slurp(other), theirs);
}

TEST_F(XdgAutostartTest, ALinkAtTheEntrysPathIsReplacedNotFollowed) {
  XdgAutostart login("/usr/bin/pelloran");
  const fs::path victim = env_.write_file(env_.root() / "victim.txt", "keep me\n");
  fs::create_directories(login.path().parent_path());
  fs::create_symlink(victim, login.path());
  EXPECT_FALSE(login.is_enabled());
  ASSERT_TRUE(login.set_enabled(true).ok);
  EXPECT_EQ(slurp(victim), "keep me\n");
  EXPECT_FALSE(fs::is_symlink(login.path()));
  EXPECT_TRUE(login.is_enabled());
}

TEST_F(XdgAutostartTest, AFolderThatCannotBeWrittenIsAnOutcomeNotACrash) {
  // A file where the folder should be stops even root (permission bits would not).
  env_.write_file(env_.root() / "config" / "autostart", "a file, not a folder\n");
  XdgAutostart login("/usr/bin/pelloran");
  const LoginItemOutcome on = login.set_enabled(true);
  EXPECT_FALSE(on.ok);
  EXPECT_NE(on.error_output.find("autostart"), std::string::npos) << on.error_output;
  EXPECT_FALSE(login.is_enabled());

  // A program that is not an absolute path is refused before anything is written.
  fs::remove(env_.root() / "config" / "autostart");
  XdgAutostart relative("pelloran");
  EXPECT_FALSE(relative.set_enabled(true).ok);
  EXPECT_FALSE(fs::exists(relative.path()));
}

}  // namespace
}  // namespace pelloran::platform
