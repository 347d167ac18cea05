// The macOS Automator workflow contract, run here with fake `pbs` and `plutil` (the fake plutil
// really parses the file with Python's plistlib) and /bin/sh standing in for /bin/zsh: the
// bundle's files and modes, legacy cleanup, byte-identical reinstalls, the executable chosen in
// bundle mode and the refusals, registration, the command line's exit codes, and the smoke test.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/setup/quick_action.h"
#include "platform/macos/automator_workflow.h"
#include "support/process.h"
#include "test_env.h"

namespace pelloran::platform {
namespace {

using testing::TestEnv;

// Gives each test a private Services folder, fake command-line tools and a copy of the built
// executable, all wired together through config_. Tests steer the fakes by writing files into
// tools_ (registry.txt, plutil-fails), and adjust config_ before they construct an
// AutomatorWorkflow from it.
class Automator : public ::testing::Test {
 protected:
  void SetUp() override {
    // The installed places (/Applications, a checkout): a folder of this test's that the port
    // is told lasts; everything else under the test's folder lies in /tmp.
    lasting_ = env_.root() / "lasting";
    fs::create_directories(lasting_);
    // Canonicalising needs an existing folder, so it follows the creation. It also precedes the
    // paths below, so exe_ and installed_app_exe are built on the resolved form.
    lasting_ = fs::canonical(lasting_);
    config_.lasting_places = {lasting_};
    tools_ = env_.root() / "tools";
    // Logs its arguments, one line per call, and answers only -dump, with registry.txt. Without
    // that file it prints nothing and still exits 0, which stands for a service that is not listed
    // yet.
    tool("pbs", "echo \"$*\" >>'" + (tools_ / "pbs.log").string() +
                    "'\n[ \"$1\" = -dump ] && cat '" + (tools_ / "registry.txt").string() +
                    "' 2>/dev/null\nexit 0\n");
    tool("plutil", "[ -e '" + (tools_ / "plutil-fails").string() +
                       "' ] && { echo \"$2: bad\"; exit 1; }\n"
                       "python3 -c 'import plistlib, sys; plistlib.load(open(sys.argv[1], "
                       "\"rb\"))' \"$2\" && echo \"$2: OK\"\n");
    config_.services_dir = env_.home() / "Library" / "Services";
    config_.pbs = (tools_ / "pbs").string();
    config_.plutil = (tools_ / "plutil").string();
    config_.shell = "/bin/sh";
    config_.installed_app_exe = lasting_ / "Applications/Pelloran.app/Contents/MacOS/Pelloran";
    // Sleeping just advances now_, so a wait for registration ends at once in real time while now_
    // still records how long the port believed it waited.
    config_.clocks.monotonic = [this] { return now_; };
    config_.clocks.sleep = [this](double s) { now_ += s; };
    exe_ = lasting_ / "Pelloran.app/Contents/MacOS/Pelloran";
    fs::create_directories(exe_.parent_path());
    // A real executable, because the smoke test runs it. It is a copy, so a test can delete it.
    fs::copy_file(testing::bin_dir() / "pelloran", exe_);
  }
  void tool(const std::string& name, const std::string& body) {
    const fs::path p = env_.write_file(tools_ / name, "#!/bin/sh\n" + body);
    fs::permissions(p, fs::perms::owner_all);
  }
  quick_action::InstallRequest bundle(const fs::path& exe) const {
    return {.exe = exe, .frozen = true, .root = lasting_, .all = false};
  }
  // Permission bits only. A path that cannot be read gives 0, so a missing file fails the mode
  // checks instead of passing unnoticed.
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
  }

  TestEnv env_;
  fs::path lasting_, tools_, exe_;
  double now_ = 1000;
  AutomatorConfig config_;
};

TEST_F(Automator, InstallWritesTheBundleRegistersAndReinstallsByteForByte) {
  // A workflow under another name in the same Services folder, which the install must remove as a
  // whole: two levels up from Info.plist is the .workflow folder.
  const fs::path legacy = env_.write_file(
      config_.services_dir / "Transcribe with Vostrel.workflow/Contents/Info.plist", "old");
  AutomatorWorkflow port(config_);
  auto outcome = port.install(bundle(exe_));
  const fs::path wf = port.workflow_path();
  EXPECT_EQ(wf, config_.services_dir / "Transcribe with Pelloran.workflow");
  EXPECT_EQ(outcome.written, std::vector<fs::path>{wf});
  EXPECT_FALSE(fs::exists(legacy.parent_path().parent_path()));
  for (const fs::path& d : {config_.services_dir, wf, wf / "Contents"})
    EXPECT_EQ(mode_of(d), 0700u);
  const std::string info = testing::slurp(wf / "Contents/Info.plist");
  const std::string doc = testing::slurp(wf / "Contents/document.wflow");
  EXPECT_EQ(mode_of(wf / "Contents/Info.plist"), 0600u);
  EXPECT_EQ(mode_of(wf / "Contents/document.wflow"), 0600u);
  // The expected bytes are rebuilt from the script the install returned, which ties the reported
  // script to what is on disk.
  EXPECT_EQ(info, quick_action::plist_xml(quick_action::service_info_plist()));
  EXPECT_EQ(doc, quick_action::plist_xml(quick_action::workflow_document(outcome.script)));
  EXPECT_EQ(quick_action::embedded_exe(outcome.script), exe_.string());

  std::vector<std::string> lines;
  for (const auto& c : outcome.checks) lines.push_back(c.text);
  // registry.txt does not exist yet, so both property lists pass while registration stays
  // unconfirmed. That is a warning in the checks, not a failed install.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "   plutil Info.plist: OK", "   plutil document.wflow: OK",
                       "   pbs registered: \u26a0\ufe0f  not yet listed (may need a re-login)"}));
  EXPECT_FALSE(outcome.registered);
  // Only the fake sleep moves now_, so reaching this value shows that the port kept polling for
  // the full wait.
  EXPECT_GE(now_, 1000 + quick_action::REGISTER_WAIT_S) << "gave up before its time";
  const std::string calls = testing::slurp(tools_ / "pbs.log");
  // rfind from position 0 is a prefix test: one update, one flush, then at least two dumps.
  // Further dumps are allowed, since their number depends on the polling interval.
  EXPECT_EQ(calls.rfind("-update\n-flush\n-dump\n-dump\n", 0), 0u) << calls;

  // With the menu title in the dump, the second install reports success, and its files must match
  // the first ones byte for byte.
  env_.write_file(tools_ / "registry.txt",
                  "NSMenuItem = { default = \"Transcribe with Pelloran\"; }");
  outcome = port.install(bundle(exe_));
  EXPECT_TRUE(outcome.registered);
  EXPECT_EQ(outcome.checks.back().text, "   pbs registered: \u2705 yes (Finder can offer it)");
  EXPECT_EQ(testing::slurp(wf / "Contents/Info.plist"), info);
  EXPECT_EQ(testing::slurp(wf / "Contents/document.wflow"), doc);

  EXPECT_EQ(port.uninstall(), std::vector<fs::path>{wf});
  EXPECT_FALSE(fs::exists(wf));
  EXPECT_EQ(port.uninstall(), std::vector<fs::path>{wf}) << "nothing installed is not an error";
}

// Covers both sources of a volatile location: the running bundle and, outside bundle mode, the
// checkout root. The first install provides a workflow that each refusal must leave unchanged.
TEST_F(Automator, BundleModeNamesALastingExecutableOrRefusesAndKeepsTheOldWorkflow) {
  AutomatorWorkflow port(config_);
  ASSERT_NO_THROW(port.install(bundle(exe_)));
  const fs::path doc = port.workflow_path() / "Contents/document.wflow";
  const std::string before = testing::slurp(doc);

  // Running from a volatile place (a disk image, say): /Applications' copy when it is the
  // program itself, else a refusal naming the running bundle.
  const fs::path image_exe = env_.root() / "Pelloran.app/Contents/MacOS/Pelloran";
  env_.write_file(image_exe, "x");
  struct Case {
    const char* name;
    std::optional<std::string> installed;  // bytes of /Applications' executable
    // True if stable_frozen_exe should pick the installed copy; false if the install must be
    // refused.
    bool used;
  } cases[] = {
      {"Mach-O", std::string("\xCF\xFA\xED\xFE rest"), true},
      {"universal", std::string("\xCA\xFE\xBA\xBE rest"), true},
      {"shell launcher", std::string("#!/bin/sh\nexec x\n"), false},
      {"truncated", std::string("\xCF\xFA"), false},
      {"missing", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Clears the previous case's copy; otherwise "missing" would find the file left by
    // "truncated".
    fs::remove(config_.installed_app_exe, ec);
    if (c.installed) {
      env_.write_file(config_.installed_app_exe, *c.installed);
      fs::permissions(config_.installed_app_exe, fs::perms::owner_all);
    }
    // Only the choice is checked here. A real install would rewrite the document that the later
    // cases compare with `before`.
    if (c.used) {
      EXPECT_EQ(port.stable_frozen_exe(image_exe), config_.installed_app_exe);
      continue;
    }
    try {
      port.install(bundle(image_exe));
      ADD_FAILURE() << "installed";
    } catch (const quick_action::QuickActionError& e) {
      // The message names the .app folder, three levels above the executable, since that is what
      // the user drags.
      EXPECT_EQ(std::string(e.what()),
                "Drag Pelloran to Applications and open it from there, then install the Quick "
                "Action. It is running from " +
                    (env_.root() / "Pelloran.app").string() +
                    ", which won't still be there later.");
    }
    EXPECT_EQ(testing::slurp(doc), before);
  }

  // A checkout under /tmp is refused with its root as given.
  const fs::path tmp_root = env_.root() / "checkout";
  try {
    // exe_ itself lies in the lasting folder, so with frozen off it is the root alone that causes
    // the refusal. The folder is never created; its path is enough.
    port.install({.exe = exe_, .frozen = false, .root = tmp_root, .all = false});
    ADD_FAILURE() << "installed";
  } catch (const quick_action::QuickActionError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Move the Pelloran folder somewhere permanent (your home folder, say) and run "
              "install.sh again, then install the Quick Action. It is at " +
                  tmp_root.string() + ", which won't still be there later.");
  }
  EXPECT_EQ(testing::slurp(doc), before);
}

TEST_F(Automator, SmokeTestDispatchesAndReportsAMissingExecutable) {
  // Listed before the install, so registration is confirmed without waiting. The clocks are reset
  // below, and an unlisted service would cost the whole wait in real time.
  env_.write_file(tools_ / "registry.txt", "Transcribe with Pelloran");
  config_.clocks = {};  // the dry run takes real time
  AutomatorWorkflow port(config_);
  ASSERT_NO_THROW(port.install(bundle(exe_)));
  const auto [ok, message] = port.verify(bundle(exe_));
  EXPECT_TRUE(ok) << message;
  EXPECT_EQ(message, quick_action::SMOKE_OK_MESSAGE);

  // The script still names the executable; once it is gone the abort block logs and exits 0.
  const std::string script = port.command_string(bundle(exe_));
  fs::remove(exe_);
  // Calls smoke_test directly rather than through verify, so that the script built before the
  // removal is used and the wait for output lasts only 1 s.
  quick_action::SmokeRun run;
  run.command = [&](const fs::path& media) {
    return quick_action::shell_command("/bin/sh", script, media);
  };
  run.repo_root = lasting_.string();
  run.tmp_dir = env_.tmp();
  run.timeout_s = 1;
  support::SystemProcessRunner runner;
  const auto [ok2, message2] = quick_action::smoke_test(run, runner, config_.clocks);
  EXPECT_FALSE(ok2);
  // The shell's output is empty because the abort block writes to the log, checked next, and not
  // to the terminal.
  EXPECT_EQ(message2, "no dry-run output within 1s. shell said: ''");
  const std::string log = testing::slurp(env_.root() / "config/Pelloran/state/transcribe.log");
  // The match begins at the "Z", so whatever precedes it on the log line is not compared.
  EXPECT_NE(log.find("Z Pelloran quick action aborted: Pelloran has moved or is missing \u2014 "
                     "open Pelloran, then choose Install Finder Quick Action from its menu.\n"),
            std::string::npos)
      << log;
}

TEST_F(Automator, CommandLineCountsAFailedPropertyListOnlyUnderVerify) {
  env_.write_file(tools_ / "registry.txt", "Transcribe with Pelloran");
  // The fake tests only for the marker's existence, so an empty file is enough to fail both
  // property lists.
  env_.write_file(tools_ / "plutil-fails", "");
  config_.clocks = {};  // the dry run takes real time
  AutomatorWorkflow port(config_);
  const fs::path wf = port.workflow_path();
  const std::string head =
      "\u2705 Installed Quick Action: " + wf.string() + "\n" +
      "   plutil Info.plist: FAILED: " + (wf / "Contents/Info.plist").string() +
      ": bad\n   plutil document.wflow: FAILED: " + (wf / "Contents/document.wflow").string() +
      ": bad\n   pbs registered: \u2705 yes (Finder can offer it)\n";
  const std::string tail =
      "\nRight-click a video/audio file in Finder \u2192 look for\n"
      "   \"Transcribe with Pelloran\"  (possibly under a \"Quick Actions\" submenu).\n"
      "If it doesn't appear, enable it in:\n"
      "   System Settings \u25b8 General \u25b8 Login Items & Extensions \u25b8 (scroll to\n"
      "   Extensions) \u25b8 Finder / Quick Actions \u2014 tick 'Transcribe with Pelloran'.\n";
  // The same two failed checks give exit code 0 without arguments and 1 under --verify, even
  // though the smoke test itself succeeds there.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
  } cases[] = {
      {{}, 0, head + tail},
      {{"--verify"},
       1,
       head +
           "   runtime smoke: \u2705 embedded command dispatched \u2014 dry-run transcript "
           "produced\n" +
           tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.size());
    ::testing::internal::CaptureStdout();
    // A non-fatal check, so the capture is still ended below when the code is wrong; gtest allows
    // one stdout capture at a time.
    EXPECT_EQ(quick_action::quick_action_main(c.args, port, bundle(exe_)), c.code);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.out);
  }
}

}  // namespace
}  // namespace pelloran::platform
