// The built `pelloran --diagnose` against real parts: a private session bus with a tray host,
// a notification server, gnome-keyring and Evolution's source registry on it, a private
// sound server, an X server with an XEmbed tray. A key in the environment and another in the
// keyring, and a meeting subject in the settings and in every log: neither key, in any
// 8-character piece, nor the subject may reach the output. With nothing running the report
// still comes, with words for what is missing.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "child.h"
#include "core/keystore.h"
#include "platform/linux/libsecret_store.h"
#include "private_bus.h"
#include "sound_server.h"
#include "support/process.h"
#include "test_env.h"

namespace pelloran {
namespace {

namespace fs = std::filesystem;
using testing::Child;
using testing::PrivateBus;
using testing::slurp;
using testing::SoundKind;
using testing::SoundServer;
using testing::TestEnv;
using testing::wait_until;

// Two different keys, so a failure message, which prints the leaked piece, tells which one got
// out. ENV_KEY goes only into ASSEMBLYAI_API_KEY; STORE_KEY goes into the keyring and also into
// the planted settings and transcription log.
constexpr const char* ENV_KEY = "envKeyQ7w9Zt0123456789abcdefXYZ42";
constexpr const char* STORE_KEY = "storeKeyM4n8Pq98765fedcbaUVW1357";
// The subject planted everywhere, and the words of it that must not show.
constexpr const char* SUBJECT = "Zephyrine Quarterly Budget";
// Searched for word by word, because the planted logs also hold the subject run together as
// ZephyrineQuarterlyBudget, which a search for the phrase with its spaces would miss.
constexpr const char* SUBJECT_WORDS[] = {"Zephyrine", "Quarterly"};
constexpr double START_DEADLINE_S = 30;

std::string scripts(const std::string& name) {
  return std::string(PELLORAN_TEST_SCRIPTS_DIR) + "/" + name;
}

support::ProcessResult diagnose(const std::vector<std::string>& extra = {}) {
  support::ProcessSpec spec;
  spec.argv = {(testing::bin_dir() / "pelloran").string(), "--diagnose"};
  spec.argv.insert(spec.argv.end(), extra.begin(), extra.end());
  spec.timeout_s = 120;  // a bound for a broken build, not a measure
  return support::SystemProcessRunner().run(spec);
}

// Looks for each text anywhere in the output and does not check their order. A text that ends in a
// newline also pins the end of its line; one without it leaves the rest open, such as a version
// number that depends on the machine.
void expect_lines(const std::string& out, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    EXPECT_NE(out.find(line), std::string::npos) << "missing \"" << line << "\" in:\n" << out;
  }
}

// Slides an 8-character window over each key, so a shortened or partly masked key fails as well.
// The 33 characters of ENV_KEY give 26 pieces, starting at 0 to 25. The bound is written as i + 8
// <= size because size - 8 would wrap around for a key shorter than 8.
void expect_nothing_secret(const std::string& out) {
  for (const std::string key : {ENV_KEY, STORE_KEY}) {
    for (std::size_t i = 0; i + 8 <= key.size(); ++i) {
      EXPECT_EQ(out.find(key.substr(i, 8)), std::string::npos)
          << "a piece of a key (" << key.substr(i, 8) << ") in:\n"
          << out;
    }
  }
  for (const char* word : SUBJECT_WORDS) {
    EXPECT_EQ(out.find(word), std::string::npos) << "the subject in:\n" << out;
  }
}

// A user's files after a few meetings: the subject in the settings and in each log.
void plant_files(TestEnv& env) {
  const fs::path dir = env.root() / "config" / "Pelloran";
  const std::string s = SUBJECT;
  // The values call for different treatment in the report: a plain boolean is shown, a list of
  // names becomes its length and a placeholder, and a value holding a key is removed. The other
  // subject fields have no expected line and are covered by the search for the subject alone.
  env.write_file(dir / "config.json", "{\n  \"auto_record\": true,\n  \"projects\": [\"" + s +
                                          "\"],\n"
                                          "  \"last_project\": \"" +
                                          s + "\",\n  \"meeting_title\": \"" + s +
                                          "\",\n"
                                          "  \"notes\": \"" +
                                          std::string(STORE_KEY) + "\"\n}\n");
  // One fixed time for the stamped lines, so the tests can expect them back literally.
  const std::string t = "2026-03-14 09:30:05 ";
  // The first line holds no subject and must come back whole. The SAVED line must keep its opening
  // words and lose the file name: "SAVED as <withheld>".
  env.write_file(dir / "naming.log",
                 t + "NAMING start \u2014 manual recording at 09:30\n" + t +
                     "Calendar \u2192 (no tag) / ZephyrineQuarterlyBudget\n" + t +
                     "NAMING result: ZephyrineQuarterlyBudget-20260314-0930.m4a\n" + t +
                     "SAVED as ZephyrineQuarterlyBudget-20260314-0930.m4a\n");
  // The report must cut the START line right after the "#", so even the recording's number goes
  // with the subject.
  env.write_file(dir / "meeting-sense.log",
                 t + "LIVE #1 via Zoom\n" + t + "START #1 \u2014 recording " + s + "\n");
  env.write_file(dir / "updates.log", t + "CURRENT 1.4.0 \u2014 pelloran.test has nothing newer\n" +
                                          t + "note about " + s + "\n");
  env.write_file(dir / "state" / "transcribe.log",
                 "ffmpeg: /usr/bin/ffmpeg\n[" + s + ".m4a] uploading\n" + "ERROR transcribing /v/" +
                     s + ".m4a: HTTP 401\n" + "\u2705 /v/" + s + ".m4a \u2192 /v/" + s + ".txt\n" +
                     "keychain: lookup said " + STORE_KEY + "\n");
}

TEST(DiagnoseE2E, EverythingAnswersAndNoKeyOrSubjectGetsOut) {
  TestEnv env;
  // Without a display no XEmbed tray can be found, so the tray line has to come from the watcher
  // on the bus.
  env.set("DISPLAY", std::nullopt);
  // Clears any key inherited from the machine running the tests. Otherwise the report could name
  // another variable, and the second run below would never get as far as the secret store.
  for (const char* name : keystore::KEY_VARIABLE_NAMES) env.set(name, std::nullopt);
  SoundServer sound(env, SoundKind::pulseaudio);
  ASSERT_TRUE(sound.ready()) << sound.why();
  // Declared after env and before the service handles: locals are destroyed in reverse order, so
  // the handles go first, then the bus, then the environment.
  PrivateBus bus(env);
  ASSERT_TRUE(bus.started()) << bus.why();
  auto watcher = bus.start_service(
      {"/usr/bin/python3", (testing::source_dir() / "tests" / "tray" / "sni_watcher.py").string(),
       "--out", (env.root() / "items").string()},
      "org.kde.StatusNotifierWatcher", "watcher.log");
  ASSERT_TRUE(watcher) << bus.why();
  auto notifications =
      bus.start_service({"/usr/bin/python3", scripts("fake_notification_server.py"), "--out",
                         (env.root() / "notes").string()},
                        "org.freedesktop.Notifications", "notifications.log");
  ASSERT_TRUE(notifications) << bus.why();
  // With --unlock the daemon reads the keyring password from standard input, which the
  // here-document supplies. exec replaces the shell with the daemon, and --foreground keeps it
  // from detaching, so the process that was started stays the one that serves.
  auto keyring = bus.start_service(
      {"sh", "-c",
       "exec gnome-keyring-daemon --unlock --components=secrets --foreground <<'EOF'\npw\nEOF"},
      "org.freedesktop.secrets", "keyring.log");
  ASSERT_TRUE(keyring) << bus.why();
  auto registry = bus.start_service({"/usr/libexec/evolution-source-registry"},
                                    "org.gnome.evolution.dataserver.Sources5", "registry.log");
  ASSERT_TRUE(registry) << bus.why();
  // Saved through the program's own store class, from this process, so the child has to find the
  // key in the form the program writes it. The keyring daemon must already be answering on the
  // bus.
  const auto stored = platform::LibsecretStore().store(STORE_KEY);
  ASSERT_TRUE(stored.ok) << stored.error.summary << stored.error.detail;
  plant_files(env);

  // Both keys are now available, and the report must name the environment variable as the source:
  // it comes before the secret store.
  env.set("ASSEMBLYAI_API_KEY", ENV_KEY);
  const auto with_env = diagnose();
  EXPECT_EQ(with_env.exit_code, 0) << with_env.err;
  expect_lines(with_env.out,
               {"Sound server:     pulseaudio, version ", "Default sink:     speakers\n",
                "Default source:   mic\n", "Session bus:      connected\n",
                "Tray:             StatusNotifierWatcher\n",
                "Tray host:        answering (a host is registered)\n",
                "Notifications:    answering (fake 1)\n", "Secret Service:   answering\n",
                "Calendars (EDS):  answering (org.gnome.evolution.dataserver.Sources5)\n",
                "API key:          set (environment variable ASSEMBLYAI_API_KEY)\n",
                "auto_record: true\n", "projects: list of 1, <withheld>\n", "notes: <removed>\n",
                "2026-03-14 09:30:05 NAMING start \u2014 manual recording at 09:30\n",
                "2026-03-14 09:30:05 SAVED as <withheld>\n",
                "2026-03-14 09:30:05 START #<withheld>\n", "[<file>] uploading\n",
                "ERROR transcribing <withheld>\n", "keychain: lookup said <removed>\n"});
  expect_nothing_secret(with_env.out);
  // The error stream is searched too, since a warning could quote a setting or a log line.
  expect_nothing_secret(with_env.err);

  // Without the variable the key is found where the tray keeps it, and still not shown.
  env.set("ASSEMBLYAI_API_KEY", std::nullopt);
  const auto from_store = diagnose();
  EXPECT_EQ(from_store.exit_code, 0) << from_store.err;
  expect_lines(from_store.out, {"API key:          set (secret store)\n"});
  expect_nothing_secret(from_store.out);
}

TEST(DiagnoseE2E, ThePipeWireSoundServerIsNamed) {
  TestEnv env;
  // Checked before the server is built, because GTEST_SKIP leaves the test at once and a missing
  // program should count as a skip, not as a failure to start.
  if (const std::string missing = testing::missing_sound_program(SoundKind::pipewire);
      !missing.empty()) {
    GTEST_SKIP() << missing << " is not installed";
  }
  SoundServer sound(env, SoundKind::pipewire);
  ASSERT_TRUE(sound.ready()) << sound.why();
  const auto r = diagnose();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  expect_lines(r.out, {"(on PipeWire ", "Default sink:     speakers\n", "Default source:   mic\n"});
}

TEST(DiagnoseE2E, NothingRunningIsStillAReport) {
  TestEnv env;  // its bus address and sound server lead nowhere
  env.set("DISPLAY", std::nullopt);
  env.set("PULSE_SERVER", std::nullopt);
  for (const char* name : keystore::KEY_VARIABLE_NAMES) env.set(name, std::nullopt);
  plant_files(env);

  const auto alone = diagnose();
  // Missing services are findings, not errors, so the exit code stays 0.
  EXPECT_EQ(alone.exit_code, 0) << alone.err;
  // The API key line must say why the store was not asked. Here the reason is the missing bus; in
  // the second half, with a bus but no keyring, it must change to the missing Secret Service.
  expect_lines(alone.out,
               {"Sound server:     not running", "Session bus:      not connected (",
                "Tray:             none (the floating button stands in; on GNOME, enable the "
                "AppIndicator extension)\n",
                "Tray host:        unknown (no session bus)\n",
                "Notifications:    unknown (no session bus)\n",
                "XEmbed tray:      not checked (no X display)\n",
                "API key:          not set in the environment; the secret store could not be "
                "asked (no session bus)\n"});
  expect_nothing_secret(alone.out);

  // A bus where nothing runs, and a notification server that takes calls and never answers.
  PrivateBus bus(env);
  // Built only after the first run, which has to find no bus at all.
  ASSERT_TRUE(bus.started()) << bus.why();
  auto silent = bus.start_service(
      {"/usr/bin/python3", scripts("silent_dbus_service.py"), "org.freedesktop.Notifications"},
      "org.freedesktop.Notifications", "silent.log");
  ASSERT_TRUE(silent) << bus.why();
  const auto quiet = diagnose();
  EXPECT_EQ(quiet.exit_code, 0) << quiet.err;
  // The silent server owns its name on the bus, so it must be told apart from services that are
  // absent: "not answering" against "not running". The report has to give up on that call by
  // itself, well before the time limit in diagnose().
  expect_lines(quiet.out, {"Session bus:      connected\n", "Tray host:        not running\n",
                           "Notifications:    not answering (no answer in time)\n",
                           "Secret Service:   not running\n", "Calendars (EDS):  not running\n",
                           "API key:          not set in the environment; the secret store "
                           "could not be asked (no Secret Service is running)\n"});
}

TEST(DiagnoseE2E, AnXEmbedTrayOnTheDisplayCounts) {
  TestEnv env;
  const fs::path display_file = env.root() / "display";
  // With -displayfd the X server picks a free display itself and writes its number to descriptor
  // 3, here collected in display_file. No fixed number is needed, so parallel runs do not collide.
  Child xvfb({"Xvfb", "-displayfd", "3", "-screen", "0", "640x480x24", "-nolisten", "tcp"},
             env.root() / "xvfb.log", display_file);
  // The newline marks the number as completely written; reading earlier could yield nothing or
  // only part of it.
  ASSERT_TRUE(wait_until([&] { return slurp(display_file).find('\n') != std::string::npos; },
                         START_DEADLINE_S))
      << xvfb.output();
  const std::string number = slurp(display_file);
  // Drops the newline and adds the colon: "99\n" becomes ":99".
  const std::string display = ":" + number.substr(0, number.find('\n'));
  env.set("DISPLAY", display);

  // A run before the tray starts shows that the display alone does not count as a tray, and that
  // the later answer comes from trayer.
  const auto bare = diagnose();
  EXPECT_EQ(bare.exit_code, 0) << bare.err;
  expect_lines(bare.out, {"XEmbed tray:      not running (on " + display + ")\n",
                          "Display:          X11 session, tray on X11\n"});

  Child trayer({"trayer", "--edge", "top", "--SetDockType", "false"}, env.root() / "trayer.log");
  const std::string answering = "XEmbed tray:      answering (on " + display + ")\n";
  std::string last;
  // trayer needs a moment to claim the tray, so the whole report is run again until it says so.
  // The last report is kept for the failure message and for the check that follows.
  EXPECT_TRUE(wait_until(
      [&] {
        last = diagnose().out;
        return last.find(answering) != std::string::npos;
      },
      START_DEADLINE_S))
      << last << trayer.output();
  expect_lines(last, {"Tray:             XEmbed\n"});

  // A Wayland session that also has Xwayland runs the tray on Xwayland; the user's own choice
  // of Qt platform is named.
  env.set("WAYLAND_DISPLAY", "wayland-1");
  expect_lines(diagnose().out, {"Display:          Wayland session, tray on Xwayland\n"});
  env.set("QT_QPA_PLATFORM", "wayland");
  expect_lines(diagnose().out,
               {"Display:          Wayland session, tray on QT_QPA_PLATFORM=wayland\n"});
  // With the explicit platform gone and no X display left, native Wayland is the one choice
  // remaining.
  env.set("QT_QPA_PLATFORM", std::nullopt);
  env.set("DISPLAY", std::nullopt);
  expect_lines(diagnose().out, {"Display:          Wayland session, tray on Wayland (native)\n"});
}

TEST(DiagnoseE2E, TakesNoArgumentsButHelp) {
  TestEnv env;
  const auto wrong = diagnose({"--everything"});
  // A wrong argument must stop the program before it reports anything: exit code 2, nothing on
  // standard output, and the usage on the error stream. Help is a success and goes to standard
  // output.
  EXPECT_EQ(wrong.exit_code, 2);
  EXPECT_EQ(wrong.out, "");
  EXPECT_NE(wrong.err.find("usage: pelloran --diagnose"), std::string::npos) << wrong.err;
  const auto help = diagnose({"--help"});
  EXPECT_EQ(help.exit_code, 0) << help.err;
  EXPECT_NE(help.out.find("The API key and meeting subjects are never shown."), std::string::npos)
      << help.out;
}

}  // namespace
}  // namespace pelloran
