// The built `pelloran` without a display, as in an SSH session or a container: its help
// works and the tray says why it cannot start instead of aborting.

#include <gtest/gtest.h>

#include "core/startup.h"
#include "support/process.h"
#include "test_env.h"

namespace pelloran {
namespace {

using testing::TestEnv;

support::ProcessResult run(const std::vector<std::string>& args) {
  support::ProcessSpec spec;
  spec.argv = {(testing::bin_dir() / "pelloran").string()};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.timeout_s = 60;
  return support::SystemProcessRunner().run(spec);
}

TEST(NoDisplay, HelpPrintsTheThreeWaysAndTheTrayExplainsItself) {
  TestEnv env;
  env.set("DISPLAY", std::nullopt);
  env.set("WAYLAND_DISPLAY", std::nullopt);
  env.set("QT_QPA_PLATFORM", std::nullopt);

  const std::string help = startup::help_text();
  for (const char* part : {"usage: pelloran", "pelloran --transcribe", "--dry-run", "--version",
                           "pelloran --install-quick-action", "--verify", "--uninstall",
                           "pelloran --diagnose", "never the API key"}) {
    EXPECT_NE(help.find(part), std::string::npos) << part;
  }
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    auto r = run({flag});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, help);
    EXPECT_EQ(r.err, "");
  }

  const std::string sentence = std::string(startup::NO_DISPLAY_TEXT) + "\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> platform;
  } cases[] = {
      {"bare", {}, std::nullopt},
      {"unknown first argument", {"--x"}, std::nullopt},
      {"xcb asked for", {}, "xcb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.set("QT_QPA_PLATFORM", c.platform);
    auto r = run(c.args);
    EXPECT_EQ(r.exit_code, 1) << "a signal or another status: " << r.err;
    EXPECT_EQ(r.err, sentence);
    EXPECT_EQ(r.out, "");
  }

  // With a display the help still only prints: it never starts the tray.
  env.set("DISPLAY", ":99");
  auto r = run({"--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, help);
}

}  // namespace
}  // namespace pelloran
