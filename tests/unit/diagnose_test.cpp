// The diagnostic report's redaction and assembly: settings and log lines show what a bug
// report needs and never a key or a meeting subject; every probe's answer, including none at
// all, reads as words; a probe that hangs does not hold the report.

#include "core/diagnose/diagnose.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <string>
#include <vector>

#include "core/paths.h"
#include "test_env.h"

namespace pelloran::diagnose {
namespace {

using support::ordered_json;
using testing::TestEnv;

// Mixes letters with digits in one unbroken run. The fixture puts it both in the environment and
// in a setting called "notes", so the report has to drop it from a place where no setting name
// gives it away.
constexpr const char* ENV_KEY = "e2eEnvKey0123456789abcdefABCDEF01";
// Its length matters: these 36 characters are what the settings test expects in "text of 36
// characters". The report tests search for "Quarterly" and "Zephyrine", so keep both words if the
// text changes.
constexpr const char* SUBJECT = "Quarterly Budget with Zephyrine Corp";
// A key of words alone: nothing about it looks like a key, only knowing it finds it.
constexpr const char* WORD_KEY = "correcthorsebatterystaple";

// The report must not contain any 8-character slice of `secret`.
void expect_no_slice(const std::string& text, const std::string& secret) {
  // Adding to i instead of subtracting from the size keeps the unsigned arithmetic from wrapping
  // when the secret is shorter than a slice; such a secret is simply not checked. With 8-character
  // slices, a 24-character key gives 17 slices, starting at 0 to 16.
  for (std::size_t i = 0; i + SECRET_SLICE_CHARS <= secret.size(); ++i) {
    const std::string slice = secret.substr(i, SECRET_SLICE_CHARS);
    EXPECT_EQ(text.find(slice), std::string::npos) << "slice \"" << slice << "\" in:\n" << text;
  }
}

TEST(DiagnoseRedaction, SettingsShowFlagsPathsAndOriginsButNeverSecretsOrFreeText) {
  // Parsing into ordered_json keeps the keys in the order written here, which lets the expected
  // lines be compared by position.
  const ordered_json settings = ordered_json::parse(R"({
    "recording_dir": "~/Videos/Pelloran",
    "auto_record": true,
    "float_button_pos": [120.5, 40],
    "assemblyai_api_origin": "https://api.eu.assemblyai.com",
    "assemblyai_speech_models": ["universal-3-pro", "universal-2"],
    "calendar_files": ["~/cal/work.ics"],
    "assemblyai_api_key": "short",
    "GitHubToken": "ghp",
    "password": 1234,
    "claude_cli": "/opt/sk0123456789abcdefghij0123/claude",
    "naming_model": "hk_live_0123456789abcdefghijKLMN",
    "projects": ["ACME", "Zephyrine"],
    "last_project": "Zephyrine",
    "note": "Quarterly Budget with Zephyrine Corp",
    "m365": {"title": "Quarterly Budget"},
    "Budget review": 1,
    "nothing": null
  })");
  // Several rules meet here. "password" is removed for its name although its value is a plain
  // number, while "claude_cli" has a harmless name but loses its whole value because one path
  // segment looks like a key. Withheld values still give type and size, so "Zephyrine" becomes
  // "text of 9 characters". A name can be free text too, which is why "Budget review" disappears
  // along with its value.
  const std::vector<std::string> expected = {
      "recording_dir: \"~/Videos/Pelloran\"",
      "auto_record: true",
      "float_button_pos: [120.5,40]",
      "assemblyai_api_origin: \"https://api.eu.assemblyai.com\"",
      "assemblyai_speech_models: [\"universal-3-pro\", \"universal-2\"]",
      "calendar_files: [\"~/cal/work.ics\"]",
      "assemblyai_api_key: <removed>",
      "GitHubToken: <removed>",
      "password: <removed>",
      "claude_cli: <removed>",
      "naming_model: <removed>",
      "projects: list of 2, <withheld>",
      "last_project: text of 9 characters, <withheld>",
      "note: text of 36 characters, <withheld>",
      "m365: object of 1 keys, <withheld>",
      "<withheld> (a setting whose name is not one of ours)",
      "nothing: null",
  };
  // Comparing whole vectors also fails on an extra, missing or reordered line, which a search for
  // single lines would let through.
  EXPECT_EQ(settings_lines(settings), expected);
}

TEST(DiagnoseRedaction, SecretLookingNamesInAnyCase) {
  // The words are matched regardless of case and also inside longer names: "ApiKey" and
  // "access_TOKEN" must both count.
  for (const char* name :
       {"api_key", "ApiKey", "access_TOKEN", "client_secret", "Password", "passwd", "oauth",
        "authorization", "credentials", "cookie", "session_id", "private_pem"}) {
    EXPECT_TRUE(name_looks_secret(name)) << name;
  }
  // Guards against matching too widely, which would empty the report of useful settings.
  // "assemblyai_api_origin" shares "api" with "api_key", so that part alone must not make a name
  // secret.
  for (const char* name : {"recording_dir", "projects", "float_button_pos", "auto_record",
                           "naming_model", "assemblyai_api_origin", "calendar_files"}) {
    EXPECT_FALSE(name_looks_secret(name)) << name;
  }
}

TEST(DiagnoseRedaction, KeyLikeRunsAreRemovedWhereverTheyStand) {
  // In the third case the slash does not protect the short piece before it: "ab12cd34/" goes
  // together with the longer run that follows, leaving one marker. In the second case the ordinary
  // folders around the key survive, so a slash does not condemn the whole path either.
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"keychain: refused 0123456789abcdef0123456789abcdef", "keychain: refused <removed>"},
      {"/home/u/sk0123456789abcdefghij0123/x", "/home/u/<removed>/x"},
      {"token=ab12cd34/ef56gh78ij90kl12mn34op56 end", "token=<removed> end"},
      // Paths, versions, addresses and words stay.
      {"/usr/lib/x86_64-linux-gnu/libpulse.so.0", "/usr/lib/x86_64-linux-gnu/libpulse.so.0"},
      {"ffmpeg version 5.1.6-0+deb12u1", "ffmpeg version 5.1.6-0+deb12u1"},
      {"https://pelloran.test/download/Pelloran-1.5.0.zip",
       "https://pelloran.test/download/Pelloran-1.5.0.zip"},
      {"extract-queued-behind-another-job", "extract-queued-behind-another-job"},
      {"sha256:0a1b2c3d (12 chars)", "sha256:0a1b2c3d (12 chars)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(scrub_key_like_runs(c.text), c.expected);
    // Ties the two functions together: the yes-or-no answer must be true exactly when scrubbing
    // changes the text. If one rule is altered without the other, a settings value could be judged
    // differently from the same text in a log.
    EXPECT_EQ(value_looks_like_key(c.text), c.text != c.expected);
  }
}

TEST(DiagnoseRedaction, KnownSecretsLeaveNoSliceBehind) {
  // Made of three different 8-character blocks, 24 characters in all, so the cases can cut out a
  // first block, a last block or a piece that straddles the joins.
  const std::string key = "abcdefgh12345678ZYXWVUTS";
  // The piece "2345678ZYX" is 10 characters long and so contains three overlapping slices, yet one
  // marker must replace all of it. The case with "|" uses blocks of exactly 8 characters, the
  // shortest that must be found; the last case stays one below that on both sides of the space.
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"key " + key + " end", "key <removed> end"},
      // A piece of the key alone, cut anywhere, is still found.
      {"tail=2345678ZYX.", "tail=<removed>."},
      {"head " + key.substr(0, 8) + "|" + key.substr(16), "head <removed>|<removed>"},
      // Seven characters are no slice.
      {"abcdefg 1234567", "abcdefg 1234567"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The second secret has five characters, fewer than one slice, and occurs in none of the
    // texts; having it in the list must not disturb the handling of the long key.
    const std::string out = scrub_known_secrets(c.text, {key, "short"});
    EXPECT_EQ(out, c.expected);
    // Checks the result independently of the expected text, so a mistake in the table cannot hide
    // a surviving piece of the key.
    expect_no_slice(out, key);
  }
}

TEST(DiagnoseRedaction, LogLinesKeepTheEventKindAndNeverTheSubject) {
  // The stamp ends with a space, so the event text begins right after it. Withheld lines keep the
  // stamp, because the time of an event is useful and tells nothing about the meeting.
  const std::string t = "2026-03-14 09:30:05 ";
  // A line is kept only as far as its wording is recognised for its kind. "auto (Zoom call)" stays
  // whole, while "auto (Zephyrine call)" is cut back to "NAMING start —". In the same way "claude
  // exited -9" keeps its number but "claude exited Zephyrine" loses the word. For "START #3" with
  // an unrecognised ending the cut falls right after "#", so the number goes as well. Recognised
  // text is still scrubbed for key-like runs, as the "keychain:" lines show.
  struct Case {
    LogKind kind;
    std::string line;
    std::string expected;
  } cases[] = {
      // Naming: the start and the fixed outcomes stay; names, titles and files do not.
      {LogKind::naming, t + "NAMING start \u2014 manual recording at 09:30",
       t + "NAMING start \u2014 manual recording at 09:30"},
      {LogKind::naming, t + "NAMING start \u2014 auto (Zoom call) recording at 09:30",
       t + "NAMING start \u2014 auto (Zoom call) recording at 09:30"},
      {LogKind::naming, t + "NAMING start \u2014 auto (Zephyrine call) recording at 09:30",
       t + "NAMING start \u2014 <withheld>"},
      {LogKind::naming, t + "Calendar \u2192 ACME / QuarterlyBudgetZephyrine",
       t + "Calendar \u2192 <withheld>"},
      {LogKind::naming, t + "NAMING result: ACME-QuarterlyBudget-20260314-0930.m4a",
       t + "NAMING result: <withheld>"},
      {LogKind::naming, t + "NAMING result: no smart source \u2014 deterministic fallback",
       t + "NAMING result: no smart source \u2014 deterministic fallback"},
      {LogKind::naming, t + "SAVED as ACME-QuarterlyBudget-20260314-0930.m4a",
       t + "SAVED as <withheld>"},
      {LogKind::naming,
       t + "M365 \u2192 ACME / Budget  [Outlook event: sha256:1a2b3c4d (30 chars)]",
       t + "M365 \u2192 <withheld>"},
      {LogKind::naming, t + "M365: claude exited -9", t + "M365: claude exited -9"},
      {LogKind::naming, t + "M365: claude exited Zephyrine", t + "M365: claude exited <withheld>"},
      {LogKind::naming, t + "Calendar file skipped: /home/u/Zephyrine.ics (unreadable)",
       t + "Calendar file skipped: <withheld>"},
      {LogKind::naming, t + "Something new: Quarterly Budget", t + "<withheld>"},
      {LogKind::naming, "Quarterly Budget without a stamp", "<withheld>"},
      {LogKind::naming, "[earlier lines dropped]", "[earlier lines dropped]"},
      {LogKind::naming, "[line truncated] QuarterlyBudget", "[line truncated] <withheld>"},
      // Meeting sense: identities and labels stay; a calendar title does not.
      {LogKind::meeting_sense, t + "MIC ['us.zoom.xos']", t + "MIC ['us.zoom.xos']"},
      {LogKind::meeting_sense, t + "LIVE #3 via Zoom", t + "LIVE #3 via Zoom"},
      {LogKind::meeting_sense, t + "START #3 \u2014 recording Zoom",
       t + "START #3 \u2014 recording Zoom"},
      {LogKind::meeting_sense, t + "START #3 \u2014 recording sha256:1a2b3c4d (30 chars)",
       t + "START #<withheld>"},
      {LogKind::meeting_sense, t + "END #3", t + "END #3"},
      // Update checks.
      {LogKind::updates, t + "CURRENT 1.4.0 \u2014 pelloran.test has nothing newer",
       t + "CURRENT 1.4.0 \u2014 pelloran.test has nothing newer"},
      {LogKind::updates, t + "NO SITE \u2014 this build has no update site; nothing was asked",
       t + "NO SITE \u2014 this build has no update site; nothing was asked"},
      // Transcription runs: the run's own words, never the file.
      {LogKind::transcription, "ffmpeg: /usr/bin/ffmpeg", "ffmpeg: /usr/bin/ffmpeg"},
      {LogKind::transcription, "[Quarterly Budget.m4a] uploading", "[<file>] uploading"},
      {LogKind::transcription, "[Quarterly Budget.m4a] status: processing",
       "[<file>] status: processing"},
      {LogKind::transcription, "[Quarterly Budget.m4a] \u2248 $0.12 \u00b7 1 h 4 min",
       "[<file>] \u2248 $0.12 \u00b7 1 h 4 min"},
      {LogKind::transcription, "[a] \u2248 $0.555555553888888833n", "[<file>] \u2248 $<removed>"},
      {LogKind::transcription, "[a] status: Quarterly Budget", "[<file>] <withheld>"},
      {LogKind::transcription, "ERROR transcribing /v/Quarterly Budget.m4a: HTTP 401",
       "ERROR transcribing <withheld>"},
      {LogKind::transcription, "\u2705 Quarterly Budget.m4a \u2192 Quarterly Budget.txt",
       "\u2705 <withheld>"},
      {LogKind::transcription, "[skip] Quarterly Budget.m4a: already being transcribed (job 1)",
       "[skip] <withheld>"},
      {LogKind::transcription, "keychain: lookup failed: 0123456789abcdef0123456789abcdef",
       "keychain: lookup failed: <removed>"},
      {LogKind::transcription, "Secret Service: lookup failed: 0123456789abcdef0123456789abcdef",
       "Secret Service: lookup failed: <removed>"},
      {LogKind::transcription,
       "2026-03-14T09:30:05Z Pelloran quick action aborted: Pelloran was moved",
       "2026-03-14T09:30:05Z Pelloran quick action aborted: Pelloran was moved"},
      {LogKind::transcription, "2026-03-14T09:30:05Z Quarterly Budget",
       "2026-03-14T09:30:05Z <withheld>"},
      {LogKind::transcription, "Quarterly Budget", "<withheld>"},
      // Control characters cannot rewrite the screen.
      {LogKind::updates, t + "FAILED network [\x1b[2Jgone]", t + "FAILED network [?[2Jgone]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(safe_log_line(c.kind, c.line), c.expected);
  }
}

TEST(DiagnoseRedaction, ApiKeyLineNamesTheSourceOnly) {
  // The first row has every source present and the environment must win; in the second the secret
  // store wins over the old settings field. "Absent" and "unknown" are kept apart so that a store
  // which could not be asked is not reported as having no key.
  struct Case {
    KeySources sources;
    std::string expected;
  } cases[] = {
      {{"AAI_KEY", StoredKey::found, true, true, ""}, "set (environment variable AAI_KEY)"},
      {{std::nullopt, StoredKey::found, true, false, ""}, "set (secret store)"},
      {{std::nullopt, StoredKey::found_locked, false, false, ""},
       "set (secret store, locked: unlocking it asks for the login password)"},
      {{std::nullopt, StoredKey::absent, true, false, ""},
       "set (settings file, old plaintext field: moved to the secret store on next use)"},
      {{std::nullopt, StoredKey::absent, false, true, ""}, "set (.env.local of the checkout)"},
      {{std::nullopt, StoredKey::absent, false, false, ""}, "not set"},
      {{std::nullopt, StoredKey::unknown, false, false, "no session bus"},
       "not set in the environment; the secret store could not be asked (no session bus)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(api_key_line(c.sources), c.expected);
  }
}

// A world with a key in the environment and a meeting subject in the settings and every log.
class DiagnoseReport : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, so a test that needs other files, variables or probes
  // replaces them afterwards and leaves the rest in place.
  void SetUp() override {
    const fs::path dir = env_.root() / "config" / "Pelloran";
    // Raw string pieces are joined around the two constants to form valid JSON. WORD_KEY sits
    // inside "recording_dir", a setting whose value is otherwise shown, so the report must cut out
    // the key and keep "/v/".
    env_.write_file(dir / "config.json", std::string(R"({"auto_record": true, "last_project": ")") +
                                             SUBJECT + R"(", "notes": ")" + ENV_KEY +
                                             R"(", "recording_dir": "/v/)" + WORD_KEY + "\"}");
    env_.write_file(dir / "naming.log",
                    std::string("2026-03-14 09:30:05 Calendar \u2192 ACME / ") + SUBJECT + "\n");
    env_.write_file(dir / "meeting-sense.log",
                    std::string("2026-03-14 09:30:05 START #1 \u2014 recording ") + SUBJECT + "\n");
    env_.write_file(
        dir / "state" / "transcribe.log",
        std::string("[") + SUBJECT + ".m4a] uploading\nkeychain: said " + WORD_KEY + "\n");
    vars_["ASSEMBLYAI_API_KEY"] = ENV_KEY;
    // A second variable holds a different key. The report names ASSEMBLYAI_API_KEY as the source,
    // but the value of this one has to be scrubbed as well.
    vars_["AAI_KEY"] = WORD_KEY;
    // The lambda looks into vars_ when it is called, not when it is set up, so a test can change
    // or clear the map later and the probe follows. A name that is not in the map gives nullopt,
    // which is different from a variable set to an empty text.
    probes_.env = [this](const char* name) -> std::optional<std::string> {
      auto it = vars_.find(name);
      if (it == vars_.end()) return std::nullopt;
      return it->second;
    };
    // Long enough that a slow machine does not turn an ordinary answer into an abandoned probe;
    // the test of a hanging probe sets its own short limit.
    probes_.deadline_s = 30;
  }

  TestEnv env_;
  std::map<std::string, std::string> vars_;
  Probes probes_;
};

TEST_F(DiagnoseReport, AnswersReadAsWordsAndNoKeyOrSubjectGetsOut) {
  probes_.sound = [] {
    SoundAnswer s;
    s.state = SoundAnswer::State::answering;
    s.server_name = "PulseAudio (on PipeWire 1.0.5)";
    s.server_version = "15.0.0";
    s.default_sink = "speakers";
    s.default_source = "mic";
    return s;
  };
  // Gives the services different states on purpose, so the report must word them one by one:
  // on_demand, for example, becomes "not running; the bus starts it on demand".
  probes_.session_bus = [] {
    BusAnswer b;
    b.connected = true;
    b.status_notifier_watcher = {ServiceState::answering, "a host is registered"};
    b.notifications = {ServiceState::answering, "dunst 1.9.0"};
    b.secrets = {ServiceState::on_demand, ""};
    b.calendar_registry = {ServiceState::not_running, ""};
    return b;
  };
  probes_.find_ffmpeg = [] { return std::optional<std::string>("/usr/bin/ffmpeg"); };
  probes_.ffmpeg_version = [](const std::string&) {
    return std::optional<std::string>("ffmpeg version 5.1.6");
  };
  // The report is kept as an object as well as text because abandoned_probe is checked on it
  // directly.
  const Report report = build_report(probes_);
  const std::string text = format_report(report);

  // Most parts end with a newline, which proves that nothing follows on that line, such as the
  // rest of a subject after "<withheld>". "updates.log (" is left open because the fixture writes
  // no such log and only its heading is of interest.
  for (const char* part :
       {"Sound server:     PulseAudio (on PipeWire 1.0.5), version 15.0.0\n",
        "Default sink:     speakers\n", "Default source:   mic\n",
        "Tray host:        answering (a host is registered)\n",
        "Notifications:    answering (dunst 1.9.0)\n",
        "Secret Service:   not running; the bus starts it on demand\n",
        "Calendars (EDS):  not running\n", "XEmbed tray:      not checked\n",
        "ffmpeg:           /usr/bin/ffmpeg\n", "ffmpeg version 5.1.6\n",
        "API key:          set (environment variable ASSEMBLYAI_API_KEY)\n", "auto_record: true\n",
        "notes: <removed>\n", "[<file>] uploading\n", "recording_dir: \"/v/<removed>\"\n",
        "keychain: said <removed>\n", "2026-03-14 09:30:05 Calendar \u2192 <withheld>\n",
        "2026-03-14 09:30:05 START #<withheld>\n", "updates.log ("}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\nin:\n" << text;
  }
  EXPECT_FALSE(report.abandoned_probe);
  expect_no_slice(text, ENV_KEY);
  expect_no_slice(text, WORD_KEY);
  // Only the distinctive words are searched for; "with" is an ordinary word that the report may
  // use itself.
  for (const char* word : {"Quarterly", "Zephyrine"}) {
    EXPECT_EQ(text.find(word), std::string::npos) << word << " in:\n" << text;
  }
}

TEST_F(DiagnoseReport, NothingAnsweringIsStillAReport) {
  // Without this the key line would name an environment variable and the secret store would not
  // come into it.
  vars_.clear();
  probes_.sound = [] {
    SoundAnswer s;
    s.state = SoundAnswer::State::not_running;
    s.detail = "Connection refused";
    return s;
  };
  probes_.session_bus = [] {
    BusAnswer b;
    b.why = "cannot connect: No such file or directory";
    // The assignments run from right to left, so the one no_bus answer reaches all four services.
    b.status_notifier_watcher = b.notifications = b.secrets =
        b.calendar_registry = {ServiceState::no_bus, ""};
    return b;
  };
  probes_.find_ffmpeg = [] { return std::optional<std::string>(); };
  const std::string text = format_report(build_report(probes_));
  // The last part joins two probes: no key in the environment, and a secret store that cannot be
  // reached because the bus is down. The missing bus must appear as the reason instead of a plain
  // "not set".
  for (const char* part :
       {"Sound server:     not running (Connection refused)\n",
        "Session bus:      not connected (cannot connect: No such file or directory)\n",
        "Tray host:        unknown (no session bus)\n",
        "Secret Service:   unknown (no session bus)\n", "ffmpeg:           not found\n",
        "API key:          not set in the environment; the secret store could not be asked (no "
        "session bus)\n"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\nin:\n" << text;
  }
}

TEST_F(DiagnoseReport, AProbeThatNeverAnswersIsLeftBehind) {
  std::promise<void> release;
  // A shared_future can be copied into the lambda, which a plain future cannot. The copy gives the
  // probe its own hold on the shared state, so it does not refer to a local variable of this test
  // if it is still running late.
  std::shared_future<void> released = release.get_future().share();
  probes_.deadline_s = 0.2;
  probes_.session_bus = [released] {
    released.wait();
    return BusAnswer{};
  };
  const Report report = build_report(probes_);
  // Must come after build_report: released earlier, the probe could answer in time and the test
  // would prove nothing. Releasing it now lets the probe that was left behind finish.
  release.set_value();
  EXPECT_TRUE(report.abandoned_probe);
  const std::string text = format_report(report);
  EXPECT_NE(text.find("Notifications:    not answering (no answer in time)\n"), std::string::npos)
      << text;
}

TEST_F(DiagnoseReport, OnlyTheLastLinesOfALongLogAreShown) {
  // Longer than what is read of it, so the read starts inside a line.
  std::string log = "Quarterly Budget\n";
  int lines = 0;
  // Twice the amount that is read puts the first line, with the subject in it, well outside the
  // tail.
  while (log.size() < 2 * LOG_TAIL_READ_BYTES) {
    log += "ffmpeg: /opt/ffmpeg-" + std::to_string(++lines) + "\n";
  }
  env_.write_file(env_.root() / "config" / "Pelloran" / "state" / "transcribe.log", log);
  const std::string text = format_report(build_report(probes_));
  std::size_t shown = 0;
  // Counts the log lines in the report by their common beginning. The report's own ffmpeg entry
  // pads its label with more than one space, so it is not counted.
  for (std::size_t at = text.find("ffmpeg: /opt/"); at != std::string::npos;
       at = text.find("ffmpeg: /opt/", at + 1)) {
    ++shown;
  }
  EXPECT_EQ(shown, LOG_TAIL_LINES) << text;
  EXPECT_NE(text.find("ffmpeg: /opt/ffmpeg-" + std::to_string(lines) + "\n"), std::string::npos);
  // With ten lines shown, the oldest is number lines - 9. The newline in the searched text stops a
  // shorter number from matching the start of a longer one, as 12 would in 123.
  EXPECT_NE(text.find("ffmpeg: /opt/ffmpeg-" + std::to_string(lines - 9) + "\n"),
            std::string::npos);
  EXPECT_EQ(text.find("Quarterly"), std::string::npos);
}

TEST_F(DiagnoseReport, DamagedOrMissingSettingsAreSaid) {
  const fs::path file = env_.root() / "config" / "Pelloran" / "config.json";
  // The text breaks off inside the string value, so it cannot be parsed, yet the subject is in it.
  // The message about the damage must therefore not quote what was read.
  env_.write_file(file, std::string("{\"last_project\": \"") + SUBJECT);
  std::string text = format_report(build_report(probes_));
  EXPECT_NE(text.find("  not a JSON object (defaults apply; the tray sets the file aside)\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("Zephyrine"), std::string::npos) << text;
  // With the file gone there is no "recording_dir" any more, so the second report has to fall back
  // to the default recordings folder.
  fs::remove(file);
  text = format_report(build_report(probes_));
  EXPECT_NE(text.find("  none yet (defaults apply)\n"), std::string::npos) << text;
  // The default recordings folder, under the home folder, shown as "~".
  EXPECT_NE(text.find("  Recordings:       ~/Videos/Pelloran (not created yet)\n"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace pelloran::diagnose
