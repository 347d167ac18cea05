/*
 * Checks the wording of the menu and its notices, character for character, from clock texts and
 * shortened names up to whole status lines and error messages. The tests lay out tables of inputs
 * with the expected text, then loop over them under a trace that names the row. Jobs come from
 * small helpers that place them around one fixed time, kNow, and the same value is handed to the
 * code as the present, so percentages do not depend on the real clock. Platform wording is passed
 * in explicitly, which lets both the Linux and the macOS texts be checked on either system.
 */
#include "core/menu/menu_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "support/unicode.h"

namespace pelloran::menu_text {
namespace {

using job_status::TranscribeJob;

// A double of this size still resolves fractions of a microsecond, so the fractional ages computed
// below survive being subtracted from it almost unchanged.
constexpr double kNow = 1'700'000'000.0;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using texts::linux_texts;
using texts::macos_texts;
using texts::PlatformTexts;

// A job as read from its status file: `phase_age` seconds into `phase`.
TranscribeJob job(std::string file, std::string phase, double phase_age = 0,
                  std::string state = job_status::STATE_RUNNING) {
  TranscribeJob j;
  j.id = "1-0";
  j.file = std::move(file);
  j.phase = std::move(phase);
  j.state = std::move(state);
  j.started_at = kNow - phase_age - 5;
  j.phase_at = kNow - phase_age;
  j.updated_at = kNow;
  return j;
}

// A transcribing job whose estimate at kNow is exactly `pct` (35..94): inverts the creep.
TranscribeJob transcribing_at(std::string file, int pct) {
  // Solves pct = 35 + 60 * (1 - exp(-age / tau)) for the age. For 44 that is -tau * ln(0.85),
  // about 0.16 tau, and for 35 the age is zero. At 95 the logarithm's argument reaches zero and
  // the age becomes infinite, hence the upper bound of 94.
  const double age = -job_status::CREEP_TAU_S * std::log(1.0 - (pct - 35) / 60.0);
  TranscribeJob j = job(std::move(file), job_status::PHASE_TRANSCRIBING, age);
  // Has to be EXPECT, since the ASSERT macros cannot be used in a function that returns a value. A
  // mismatch is therefore recorded and the job is still returned. Tables call this helper while
  // they are being built, before any row's trace is set, so such a failure carries no row name.
  EXPECT_EQ(job_status::estimate_pct(j, kNow), pct) << "test helper drifted from the estimate";
  return j;
}

// Sets the phase and the state together; the phase alone would leave the job running by default.
TranscribeJob done(std::string file) {
  return job(std::move(file), job_status::PHASE_DONE, 0, job_status::STATE_DONE);
}

std::string repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(FmtElapsed, ClockTextAcrossTheHourAndForJunkInput) {
  // Seconds are cut off, never rounded, so 3599.999 stays at 59:59 instead of jumping to the hour.
  // Minutes get a leading zero only once hours are shown: 43389 is 12 hours, 3 minutes and 9
  // seconds. Hours do not roll over into days, and negative or non-finite input reads as zero.
  struct Case {
    double seconds;
    const char* expected;
  } cases[] = {
      {-5, "0:00"},        {kNaN, "0:00"},        {kInf, "0:00"},    {-kInf, "0:00"},
      {0, "0:00"},         {5, "0:05"},           {59.9, "0:59"},    {255, "4:15"},
      {3599, "59:59"},     {3599.999, "59:59"},   {3600, "1:00:00"}, {43389, "12:03:09"},
      {36000, "10:00:00"}, {360000, "100:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(fmt_elapsed(c.seconds), c.expected);
  }
  // Far beyond any recording: still a clock text, and no undefined conversion under UBSan.
  EXPECT_THAT(fmt_elapsed(1e300), ::testing::MatchesRegex("[0-9]+:[0-9][0-9]:[0-9][0-9]"));
}

TEST(Short, CollapsesControlRunsTrimsAndCutsAtExactlyTheLimit) {
  const std::string a44 = repeat("a", 44);
  const std::string a45 = repeat("a", 45);
  // The limit counts characters, with the ellipsis as one of them: 45 letters at limit 44 become
  // 43 plus the ellipsis. Cleaning happens first, so 28 letters between two line feeds fit a limit
  // of 28 uncut. Some literals are split in two because a hex escape would otherwise swallow the
  // following "b" as another digit.
  struct Case {
    const char* name;
    std::string input;
    std::size_t limit;
    std::string expected;
  } cases[] = {
      {"44 characters unchanged", a44, 44, a44},
      {"45 characters cut to 43 and an ellipsis", a45, 44, repeat("a", 43) + "\u2026"},
      {"line feed and tab become single spaces", "a\nb\tc", 44, "a b c"},
      {"a run of mixed controls is one space",
       "a\r\n\t\x01"
       "b",
       44, "a b"},
      {"DEL and C1 controls count too",
       "a\x7f"
       "b\u0085c\u009fd",
       44, "a b c d"},
      {"only control characters become empty", "\n\t\x01\x1f", 44, ""},
      {"absent (empty) stays empty", "", 44, ""},
      {"blanks and controls at the ends are trimmed", " \n Name.m4a \t ", 44, "Name.m4a"},
      {"Latin-1 letters are not controls", "caf\u00e9 \u00a1s\u00ed!", 44,
       "caf\u00e9 \u00a1s\u00ed!"},
      {"two-byte letters are never split", repeat("\u00e9", 45), 44,
       repeat("\u00e9", 43) + "\u2026"},
      {"four-byte characters are never split", repeat("\U0001F3A4", 30), 28,
       repeat("\U0001F3A4", 27) + "\u2026"},
      {"cut happens after collapsing and trimming", "\n" + repeat("b", 28) + "\n", 28,
       repeat("b", 28)},
      {"invalid bytes become replacement characters",
       "a\xff"
       "b",
       44, "a\uFFFDb"},
      {"limit 1 leaves the ellipsis alone", "ab", 1, "\u2026"},
      {"limit 0 leaves nothing", "ab", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = shorten(c.input, c.limit);
    EXPECT_EQ(got, c.expected);
    // Holds for every row whatever its expected text: a cut inside a multi-byte character would
    // leave invalid UTF-8, and an ellipsis added on top of a full text would exceed the limit.
    EXPECT_TRUE(support::is_valid_utf8(got));
    EXPECT_LE(support::codepoint_length(got), c.limit);
  }
}

TEST(RecordLine, TitlePerStateWithThePermissionHintAtThreeSeconds) {
  const PlatformTexts& mac = macos_texts();
  const PlatformTexts& lin = linux_texts();
  struct Case {
    RecState state;
    // Length of the recording itself, shown only while recording; the idle and stopping rows pass
    // 255 to prove that it is ignored there.
    double elapsed;
    // Time spent in the present state, which matters only while starting. The hint appears at
    // exactly 3.0 seconds and not at 2.99, and its wording depends on the platform.
    double state_elapsed;
    const PlatformTexts& texts;
    const char* expected;
  } cases[] = {
      {RecState::starting, 0, 0, lin, "\u22ef Starting recording\u2026"},
      {RecState::starting, 0, 2.99, mac, "\u22ef Starting recording\u2026"},
      {RecState::starting, 0, 3.0, mac, "\u22ef Waiting for macOS permission\u2026"},
      {RecState::starting, 0, 120, mac, "\u22ef Waiting for macOS permission\u2026"},
      {RecState::starting, 0, 2.99, lin, "\u22ef Starting recording\u2026"},
      {RecState::starting, 0, 3.0, lin, "\u22ef Waiting for the sound server\u2026"},
      {RecState::recording, 255, 0, lin, "\u25a0 Stop Recording \u00b7 4:15"},
      {RecState::recording, 3600.5, 999, mac, "\u25a0 Stop Recording \u00b7 1:00:00"},
      {RecState::stopping, 255, 10, lin, "\u22ef Saving recording\u2026"},
      {RecState::idle, 255, 10, lin, "\u25cf Start Meeting Recording"},
  };
  for (const Case& c : cases) {
    // The platform is recognised by comparing addresses, which works because each row holds a
    // reference to the same texts object as mac or lin.
    SCOPED_TRACE(std::string(rec_state_name(c.state)) + " after " +
                 std::to_string(c.state_elapsed) + (&c.texts == &mac ? " (macOS)" : " (Linux)"));
    EXPECT_EQ(record_line(c.state, c.elapsed, c.state_elapsed, c.texts), c.expected);
  }
}

TEST(StatusLine, FirstApplicableRuleWins) {
  const std::vector<TranscribeJob> none;
  // By the fixed percentages of these phases, 20 for uploading and 8 for extracting, this pair
  // shows a mean of 14%.
  const std::vector<TranscribeJob> two_running = {job("a.m4a", job_status::PHASE_UPLOADING),
                                                  job("b.m4a", job_status::PHASE_EXTRACTING)};
  const std::vector<TranscribeJob> one_running = {transcribing_at("Name", 44)};
  const std::vector<TranscribeJob> finished = {done("old.m4a"), done("older.m4a")};
  const std::vector<TranscribeJob> finished_and_running = {
      done("old.m4a"), job("Name", job_status::PHASE_UPLOADING)};
  // The rules rank as follows: recorder state, background saves, running jobs, missing key,
  // missing ffmpeg in checkout mode, ready. Many rows also set conditions of lower rank to show
  // that they lose; stopping, for example, ignores its three saves. Fields left out keep their
  // defaults, which mean idle, ffmpeg present and checkout mode. Designated initialisers must
  // follow the order of declaration, so reordering StatusLineInput breaks these rows.
  struct Case {
    const char* name;
    StatusLineInput in;
    std::string expected;
  } cases[] = {
      {"starting beats everything",
       {.has_key = false,
        .jobs = two_running,
        .has_ffmpeg = false,
        .rec_state = RecState::starting,
        .saving = 2,
        .now = kNow},
       "Pelloran: Starting recording\u2026"},
      {"recording beats progress",
       {.has_key = true,
        .jobs = two_running,
        .rec_state = RecState::recording,
        .rec_elapsed = 255,
        .now = kNow},
       "Pelloran: Recording, 4:15"},
      {"stopping",
       {.has_key = true,
        .jobs = two_running,
        .rec_state = RecState::stopping,
        .saving = 3,
        .now = kNow},
       "Pelloran: Saving recording\u2026"},
      {"one background save beats progress",
       {.has_key = true, .jobs = one_running, .saving = 1, .now = kNow},
       "Pelloran: Saving recording\u2026"},
      {"two background saves beat progress",
       {.has_key = true, .jobs = one_running, .saving = 2, .now = kNow},
       "Pelloran: Saving 2 recordings\u2026"},
      {"progress of one job",
       {.has_key = true, .jobs = one_running, .now = kNow},
       "Pelloran: Processing, Name \u2014 44%"},
      {"progress beats the missing key",
       {.has_key = false, .jobs = two_running, .has_ffmpeg = false, .now = kNow},
       "Pelloran: Processing 2 files \u2014 14%"},
      {"finished jobs are not progress",
       {.has_key = true, .jobs = finished, .now = kNow},
       "Pelloran: Ready"},
      {"only running jobs are counted",
       {.has_key = true, .jobs = finished_and_running, .now = kNow},
       "Pelloran: Processing, Name \u2014 20%"},
      {"missing key before missing ffmpeg",
       {.has_key = false, .jobs = none, .has_ffmpeg = false, .now = kNow},
       "Add your AssemblyAI key to get started\u2026"},
      {"missing ffmpeg in installed mode is not a developer's problem",
       {.has_key = true, .jobs = none, .has_ffmpeg = false, .frozen = true, .now = kNow},
       "Pelloran: Ready"},
      {"ready", {.has_key = true, .jobs = none, .now = kNow}, "Pelloran: Ready"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Called without texts, so the running platform's are used. That is fine here because no row
    // expects a line that differs between platforms.
    EXPECT_EQ(status_line(c.in), c.expected);
  }
  // Missing ffmpeg in checkout mode names the platform's setup command.
  const StatusLineInput no_ffmpeg{.has_key = true, .jobs = none, .has_ffmpeg = false};
  EXPECT_EQ(status_line(no_ffmpeg, linux_texts()),
            "\u26a0 Audio engine missing \u2014 run ./dev setup again");
  EXPECT_EQ(status_line(no_ffmpeg, macos_texts()),
            "\u26a0 Audio engine missing \u2014 run install.sh again");
  // Pins the default argument: without explicit texts, the line must be the one for the platform
  // the test runs on.
  EXPECT_EQ(status_line(no_ffmpeg), texts::platform_texts().audio_engine_missing_line);
}

TEST(ProcessingLine, MeanPercentRoundsHalvesToEven) {
  // The mean is taken over the jobs' estimates and rounded once at the end. Preparing counts 2 and
  // extracting 8, so next to a job at 35 the means are 18.5 and 21.5. Halves go to the even
  // neighbour, giving 18 and 22, where rounding up would give 19 for the first. An empty list must
  // return the ready line before any division. A single job shows its name instead of a count,
  // cleaned and cut to 28 characters including the ellipsis.
  struct Case {
    const char* name;
    std::vector<TranscribeJob> jobs;
    std::string expected;
  } cases[] = {
      {"no jobs", {}, "Pelloran: Ready"},
      {"39.5 rounds to 40",
       {transcribing_at("a", 35), transcribing_at("b", 44)},
       "Pelloran: Processing 2 files \u2014 40%"},
      {"18.5 rounds to 18",
       {job("a", job_status::PHASE_PREPARING), transcribing_at("b", 35)},
       "Pelloran: Processing 2 files \u2014 18%"},
      {"21.5 rounds to 22",
       {job("a", job_status::PHASE_EXTRACTING), transcribing_at("b", 35)},
       "Pelloran: Processing 2 files \u2014 22%"},
      {"13 exactly",
       {job("a", job_status::PHASE_PREPARING), job("b", job_status::PHASE_PREPARING),
        transcribing_at("c", 35)},
       "Pelloran: Processing 3 files \u2014 13%"},
      {"43.33 rounds down",
       {transcribing_at("a", 44), transcribing_at("b", 44), transcribing_at("c", 42)},
       "Pelloran: Processing 3 files \u2014 43%"},
      {"a long name is cut to 28 characters",
       {job("Quarterly planning with the whole team.m4a", job_status::PHASE_UPLOADING)},
       "Pelloran: Processing, Quarterly planning with the\u2026 \u2014 20%"},
      {"a name with a line feed stays on one line",
       {job("two\nlines.m4a", job_status::PHASE_EXTRACTING)},
       "Pelloran: Processing, two lines.m4a \u2014 8%"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(processing_line(c.jobs, kNow), c.expected);
  }
}

TEST(TranscribingLine, SingularOnlyForOne) {
  EXPECT_EQ(transcribing_line(1), "Transcribing 1 file\u2026");
  // Zero takes the plural, so the singular must test for exactly one and not for "less than two".
  EXPECT_EQ(transcribing_line(0), "Transcribing 0 files\u2026");
  EXPECT_EQ(transcribing_line(3), "Transcribing 3 files\u2026");
}

TEST(ToggleTitles, EachTitleNamesItsState) {
  struct Case {
    // Filled in while the table is built, so all the functions have already run before the loop
    // starts comparing.
    std::string got;
    const char* expected;
  } cases[] = {
      {float_button_line(true), "Pelloran Button: Enabled"},
      {float_button_line(false), "Pelloran Button: Disabled"},
      {m365_naming_line(true), "Name Recordings from Microsoft 365: On"},
      {m365_naming_line(false), "Name Recordings from Microsoft 365: Off"},
      {naming_check_line(true), "Checking naming setup\u2026"},
      {naming_check_line(false), "Check Naming Setup\u2026"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(c.got, c.expected);
  }
}

TEST(SetupPermissionRow, TickedOnlyOnceARecordingStarted) {
  struct Case {
    // Three answers: true means granted, false refused, and empty not yet known. The last two both
    // leave the row unticked and differ only in the advice after the dash, so treating empty as
    // false would show the wrong advice.
    std::optional<bool> permission;
    const PlatformTexts& texts;
    const char* title;
    int tick;
  } cases[] = {
      {true, macos_texts(), "2. Recording Permissions", 1},
      {false, macos_texts(), "2. Recording Permissions \u2014 turn on in System Settings", 0},
      {std::nullopt, macos_texts(), "2. Recording Permissions \u2014 macOS asks on first use", 0},
      {true, linux_texts(), "2. Recording Permissions", 1},
      {false, linux_texts(), "2. Recording Permissions \u2014 check your sound settings", 0},
      {std::nullopt, linux_texts(),
       "2. Recording Permissions \u2014 checked on the first recording", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    const SetupRow row = setup_permission_row(c.permission, c.texts);
    EXPECT_EQ(row.title, c.title);
    EXPECT_EQ(row.tick, c.tick);
  }
}

TEST(NamingWarning, ShownOnlyWhenItAddsSomethingClickableOnlyForTheMissingCalendar) {
  const std::string custom = "Names come from somewhere unusual";
  // Runs the whole table once per platform, because the same sentence can be clickable on one and
  // plain text on the other.
  for (const PlatformTexts* t : {&linux_texts(), &macos_texts()}) {
    const PlatformTexts& other = t == &linux_texts() ? macos_texts() : linux_texts();
    SCOPED_TRACE(t == &linux_texts() ? "Linux" : "macOS");
    const std::string none_line = t->health_line_none;
    const std::string m365_only = t->health_line_m365_only;
    // A line is hidden when there is no health, the level is "ok", the text is empty or it is the
    // calendar line. Clicking depends on the text and not on the level: only this platform's own
    // no-source line or its Microsoft 365-only line leads to the fix. That is why a custom line at
    // level "none" stays greyed.
    struct Case {
      const char* name;
      std::optional<NamingHealth> health;
      std::optional<std::string> line;
      bool clickable;
    } cases[] = {
        {"no health", std::nullopt, std::nullopt, false},
        {"level ok hides even an alarming line", NamingHealth{"ok", none_line}, std::nullopt,
         false},
        {"empty line", NamingHealth{"fallback", ""}, std::nullopt, false},
        {"the calendar line repeats the permanent hint",
         NamingHealth{"fallback", std::string(HEALTH_LINE_CALENDAR)}, std::nullopt, false},
        {"Microsoft 365 line is information only",
         NamingHealth{"fallback", std::string(HEALTH_LINE_M365)}, std::string(HEALTH_LINE_M365),
         false},
        {"no calendar, Microsoft 365 instead, leads to the fix",
         NamingHealth{"fallback", m365_only}, m365_only, true},
        {"no naming source leads to the fix", NamingHealth{"none", none_line}, none_line, true},
        {"the other platform's line is only text", NamingHealth{"none", other.health_line_none},
         std::string(other.health_line_none), false},
        {"any other line is shown unchanged and greyed", NamingHealth{"none", custom}, custom,
         false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Compares optionals, so a hidden line has to be an empty optional; returning an empty
      // string would fail. This function takes no platform texts, which is why another platform's
      // line is still shown.
      EXPECT_EQ(naming_warn_line(c.health), c.line);
      EXPECT_EQ(naming_warn_clickable(c.health, *t), c.clickable);
    }
  }
}

TEST(NamingSetupReport, TellsWhatWasContactedAndWhereNamesComeFrom) {
  const PlatformTexts& mac = macos_texts();
  const PlatformTexts& lin = linux_texts();
  const std::string mac_none = mac.health_line_none;
  const std::string lin_none = lin.health_line_none;
  // Ends with a space because the health line is appended directly after it.
  const std::string off = "Microsoft 365 naming is off, so nothing was contacted. ";
  struct Case {
    const char* name;
    const PlatformTexts& texts;
    // Empty means that no connection was tried, either because naming is off or because the claude
    // command is missing; the enabled flag tells the two apart. True and false are the result of a
    // real check.
    std::optional<bool> connected;
    // How far this is used depends on the branch. When off or connected, its line is shown, with a
    // stock sentence in place of an empty one. When not signed in, only the level counts:
    // "fallback" gives the advice to reconnect, while "none" gives the platform's own no-source
    // line and drops the text held here. With the command missing it is ignored entirely.
    NamingHealth health;
    bool enabled;
    const char* title;
    std::string message;
  } cases[] = {
      {"off, with a health line",
       mac,
       std::nullopt,
       {"none", mac_none},
       false,
       "Naming setup",
       off + mac_none},
      {"off, empty health line falls back to the calendar line",
       lin,
       std::nullopt,
       {"ok", ""},
       false,
       "Naming setup",
       off + std::string(HEALTH_LINE_CALENDAR)},
      {"on but claude missing ignores the health",
       mac,
       std::nullopt,
       {"fallback", std::string(HEALTH_LINE_CALENDAR)},
       true,
       "Naming setup \u2014 Claude Code isn't installed",
       "Microsoft 365 naming is on, but the claude command isn't on this Mac, so nothing was "
       "contacted. Recordings will be named from your Mac's Calendar, or from the time."},
      {"on but claude missing, Linux",
       lin,
       std::nullopt,
       {"fallback", std::string(HEALTH_LINE_CALENDAR)},
       true,
       "Naming setup \u2014 Claude Code isn't installed",
       "Microsoft 365 naming is on, but the claude command isn't on this computer, so nothing "
       "was contacted. Recordings will be named from your calendar, or from the time."},
      {"connected",
       lin,
       true,
       {"ok", "Recording names come from both"},
       true,
       "Naming setup \u2014 Microsoft 365 connected",
       "Recording names come from both"},
      {"connected, empty line",
       mac,
       true,
       {"ok", ""},
       true,
       "Naming setup \u2014 Microsoft 365 connected",
       "Recordings will be named after your meetings."},
      {"not signed in, calendar still works",
       mac,
       false,
       {"fallback", std::string(HEALTH_LINE_CALENDAR)},
       true,
       "Naming setup \u2014 Microsoft 365 not signed in",
       "Your Claude Code Microsoft 365 connector isn't authenticated, so recordings will be named "
       "from your Mac's Calendar or the time. Run \u201c"
       "claude mcp list\u201d in Terminal to reconnect it."},
      {"not signed in, calendar still works, Linux",
       lin,
       false,
       {"fallback", std::string(HEALTH_LINE_CALENDAR)},
       true,
       "Naming setup \u2014 Microsoft 365 not signed in",
       "Your Claude Code Microsoft 365 connector isn't authenticated, so recordings will be named "
       "from your calendar or the time. Run \u201c"
       "claude mcp list\u201d in a terminal to reconnect it."},
      {"not signed in and no calendar either",
       mac,
       false,
       {"none", "whatever the line says"},
       true,
       "Naming setup \u2014 Microsoft 365 not signed in",
       mac_none},
      {"not signed in and no calendar either, Linux",
       lin,
       false,
       {"none", "whatever the line says"},
       true,
       "Naming setup \u2014 Microsoft 365 not signed in",
       lin_none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Notice n = naming_setup_report(c.connected, c.health, c.enabled, c.texts);
    EXPECT_EQ(n.title, c.title);
    EXPECT_EQ(n.message, c.message);
  }
}

TEST(LoginItemFailure, AutomationRefusalIsToldApartFromOtherFailuresWhereItExists) {
  const std::string refused_add =
      "macOS blocked Pelloran from changing your login items, so it could not add Pelloran to "
      "them. Allow Pelloran under System Settings \u2192 Privacy & Security \u2192 Automation "
      "\u2192 System Events, then try again.";
  // The verb brings its own preposition, as in "add Pelloran to". The detail is either empty or
  // starts with a space and an opening parenthesis, so the full stop follows correctly in both
  // cases.
  const auto didnt_take = [](const std::string& verb, const std::string& detail) {
    return "Pelloran could not " + verb + " your login items" + detail +
           ". The setting is unchanged; you can add Pelloran by hand in System Settings \u2192 "
           "General \u2192 Login Items.";
  };
  const auto didnt_take_linux = [](const std::string& verb, const std::string& detail) {
    return "Pelloran could not " + verb + " your login items" + detail +
           ". The setting is unchanged; you can add Pelloran by hand in your desktop's Startup "
           "Applications settings.";
  };
  // Longer than the 120 characters allowed for quoted output, so 119 of them and the ellipsis
  // remain.
  const std::string long_error = repeat("x", 200);
  const PlatformTexts& mac = macos_texts();
  const PlatformTexts& lin = linux_texts();
  // On macOS either the number -1743 or the words "not authorized", in any letter case, select the
  // refusal text; other output is cleaned to one line and quoted. Whether to add parentheses must
  // be decided after that cleaning, otherwise "\x01\x02" would leave an empty pair. The
  // placeholder row requires that inserted output is not searched again: filling in the error
  // first and the verb second would rewrite "{verb}" inside it.
  struct Case {
    const char* name;
    const PlatformTexts& texts;
    bool enable;
    std::string error;
    const char* title;
    std::string message;
  } cases[] = {
      {"osascript's -1743", mac, true,
       "execution error: Not authorized to send Apple events to System Events. (-1743)",
       "Launch at Login \u2014 macOS said no", refused_add},
      {"the number alone", mac, true, "(-1743)", "Launch at Login \u2014 macOS said no",
       refused_add},
      {"not authorized in any letter case, when removing", mac, false, "NOT AUTHORIZED",
       "Launch at Login \u2014 macOS said no",
       "macOS blocked Pelloran from changing your login items, so it could not remove Pelloran "
       "from them. Allow Pelloran under System Settings \u2192 Privacy & Security \u2192 "
       "Automation \u2192 System Events, then try again."},
      {"empty output has no parenthesis", mac, true, "", "Launch at Login \u2014 didn't take",
       didnt_take("add Pelloran to", "")},
      {"blank output has no parenthesis", mac, false, " \n\t ",
       "Launch at Login \u2014 didn't take", didnt_take("remove Pelloran from", "")},
      {"control-only output has no empty parenthesis", mac, true, "\x01\x02",
       "Launch at Login \u2014 didn't take", didnt_take("add Pelloran to", "")},
      {"other output is quoted on one line", mac, true, "  System Events got an error:\nboom\n",
       "Launch at Login \u2014 didn't take",
       didnt_take("add Pelloran to", " (System Events got an error: boom)")},
      {"long output is cut to 120 characters", mac, false, long_error,
       "Launch at Login \u2014 didn't take",
       didnt_take("remove Pelloran from", " (" + repeat("x", 119) + "\u2026)")},
      // An autostart file answers to no permission: the same words are only a failure there.
      {"Linux has no refusal, even for the words", lin, true, "Not authorized (-1743)",
       "Launch at Login \u2014 didn't take",
       didnt_take_linux("add Pelloran to", " (Not authorized (-1743))")},
      {"placeholders in the output stay as written", lin, true, "{verb}{detail}",
       "Launch at Login \u2014 didn't take",
       didnt_take_linux("add Pelloran to", " ({verb}{detail})")},
      {"Linux, empty output", lin, false, "", "Launch at Login \u2014 didn't take",
       didnt_take_linux("remove Pelloran from", "")},
      {"Linux, a file error", lin, true,
       "cannot write autostart/pelloran.desktop: Read-only file system",
       "Launch at Login \u2014 didn't take",
       didnt_take_linux("add Pelloran to",
                        " (cannot write autostart/pelloran.desktop: Read-only file system)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Notice n = login_item_failure(c.enable, c.error, c.texts);
    EXPECT_EQ(n.title, c.title);
    EXPECT_EQ(n.message, c.message);
  }
}

TEST(CorruptConfigMessage, NamesFilesWithoutTheirFolders) {
  // Both names come from the one backup path: the second is its last component, the first is that
  // component without the damage suffix.
  const auto message = [](const std::string& name, const std::string& backup) {
    return "Pelloran couldn't read " + name + " and kept a copy at " + backup +
           ", then started fresh. Your recordings and transcripts are untouched.";
  };
  // The suffix is ".corrupt", optionally followed by a hyphen and a number, so
  // "config.json.corrupt-1700000000" leads back to "config.json". With "-old" in place of the
  // number, or with no such suffix at all, nothing is removed and the same name appears twice. A
  // path without a folder works too.
  struct Case {
    const char* backup;
    std::string expected;
  } cases[] = {
      {"/home/ann/.config/Pelloran/config.json.corrupt",
       message("config.json", "config.json.corrupt")},
      {"config.json.corrupt", message("config.json", "config.json.corrupt")},
      // The settings store's name for a second, different damaged copy.
      {"/home/ann/.config/Pelloran/config.json.corrupt-1700000000",
       message("config.json", "config.json.corrupt-1700000000")},
      {"/tmp/config.json.corrupt-old",
       message("config.json.corrupt-old", "config.json.corrupt-old")},
      {"/tmp/settings.bak", message("settings.bak", "settings.bak")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.backup);
    const Notice n = corrupt_config_message(c.backup);
    EXPECT_EQ(n.title, "Pelloran \u2014 your settings file was damaged");
    EXPECT_EQ(n.message, c.expected);
  }
}

TEST(MacosSupportsRecording, MajorVersionFifteenOrLater) {
  // The major version is compared as a number: as text, "100" would sort before "15" and "9" after
  // it. It must consist of digits from the very first character up to a full stop or the end, so
  // "15a.0", "-15.0" and ".15" are refused, while a leading zero is harmless. The long row of
  // nines exceeds 64 bits and must still count as later than 15, so an overflow may not be treated
  // as unreadable input.
  struct Case {
    const char* version;
    bool expected;
  } cases[] = {
      {"15.0", true},
      {"26.1", true},
      {"15", true},
      {"15.0.1\n", true},
      {"015.2", true},
      {"100.0", true},
      {"99999999999999999999999.1", true},
      {"14.7.1", false},
      {"9.0", false},
      {"", false},
      {"Version 15.0", false},
      {"abc", false},
      {".15", false},
      {"15a.0", false},
      {"-15.0", false},
      {"1 5.0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(macos_supports_recording(c.version), c.expected);
  }
}

}  // namespace
}  // namespace pelloran::menu_text
