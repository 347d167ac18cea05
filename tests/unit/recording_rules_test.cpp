/*
 * Checks the decisions and texts that accompany a recording from start to finish: banners, the
 * menu item, warnings about a missing side, what to do on quitting, and how a stop is concluded.
 * The functions under test get states, seconds, helper lines and a table of platform texts as
 * arguments and hand back a value, so no recorder or clock runs here. Only the stretches test
 * carries data from call to call: the helper's lines build up a list, which is then turned into
 * text and passed on to the saved banner. Where texts are long, a test compares just their
 * beginning.
 */
#include "core/record/recording_rules.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/record/recording_session.h"
#include "mac_words.h"
#include "support/unicode.h"

namespace pelloran::recording_rules {
namespace {

using texts::linux_texts;
using texts::macos_texts;

std::string repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

// The checks run in a fixed order. A reason is shown whatever the length; without one, a run below
// 3 seconds counts as too short, and from 3 seconds on the message gives the running time, so 600
// seconds reads "10:00". The last banner value is false only for the too-short outcome.
TEST(NothingSavedMessage, ReasonThenTooShortThenHowLongPelloranListened) {
  // Two bytes per character make a cut by bytes visible: 400 bytes would leave only 200
  // characters.
  const std::string long_reason = repeat("\u00e9", 450);
  struct Case {
    const char* name;
    double seconds;
    std::optional<std::string> reason;
    Banner expected;
  };
  const Case cases[] = {
      {"a reason wins even for a short run",
       1,
       "no permission to record. x",
       {"Pelloran \u2014 recording didn't finish", "no permission to record. x", true}},
      {"a reason is cut to 400 code points",
       600,
       long_reason,
       {"Pelloran \u2014 recording didn't finish", repeat("\u00e9", 400), true}},
      {"2 s is too short and not an error",
       2,
       std::nullopt,
       {"Pelloran", "That recording was too short \u2014 nothing saved.", false}},
      {"2.99 s is still too short",
       2.99,
       std::nullopt,
       {"Pelloran", "That recording was too short \u2014 nothing saved.", false}},
      {"exactly 3 s is a silent meeting",
       3,
       std::nullopt,
       {"Pelloran \u2014 nothing was recorded",
        std::string("Pelloran ran for 0:03. ") + linux_texts().no_audio_message, true}},
      {"ten silent minutes",
       600,
       std::nullopt,
       {"Pelloran \u2014 nothing was recorded",
        std::string("Pelloran ran for 10:00. ") + linux_texts().no_audio_message, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nothing_saved_message(c.seconds, c.reason, linux_texts()), c.expected);
  }
}

// A flag explains only the side that is absent from the captured list. With the microphone
// captured, no_mic explains nothing and the general "one side is missing" title is used. With both
// tracks or none there is no warning, even if flags are set.
TEST(OneSidedWarning, InnocentExplanationsComeBeforeThePermissionHint) {
  const std::string sys = recorder::SYSTEM_TRACK;
  const std::string mic = recorder::MIC_TRACK;
  struct Case {
    const char* name;
    std::vector<std::string> captured;
    bool no_mic;
    bool no_sys;
    // No value means that no warning may be given at all.
    std::optional<std::string> title;
    std::string message_start;
  };
  const Case cases[] = {
      {"both tracks", {sys, mic}, true, true, std::nullopt, ""},
      {"no track", {}, true, false, std::nullopt, ""},
      {"system only, no microphone found",
       {sys},
       true,
       false,
       "Recording saved \u2014 without your voice",
       "No microphone was found"},
      {"mic only, nothing played",
       {mic},
       false,
       true,
       "Recording saved \u2014 your voice only",
       "Nothing played through this computer's output"},
      {"mic only with NO_MICROPHONE is not 'without your voice'",
       {mic},
       true,
       false,
       "Recording saved \u2014 but one side is missing",
       "Only your microphone was captured. "},
      {"system only with NO_SYSTEM_AUDIO is not 'your voice only'",
       {sys},
       false,
       true,
       "Recording saved \u2014 but one side is missing",
       "Only the meeting's system audio was captured. "},
      {"system only, no evidence",
       {sys},
       false,
       false,
       "Recording saved \u2014 but one side is missing",
       "Only the meeting's system audio was captured. Check that neither is muted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = one_sided_warning(c.captured, c.no_mic, c.no_sys, linux_texts());
    // The two must agree before either is dereferenced. A failed ASSERT leaves the whole test, so
    // later rows don't run.
    ASSERT_EQ(w.has_value(), c.title.has_value());
    if (!w) continue;
    EXPECT_EQ(w->title, *c.title);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(w->message.rfind(c.message_start, 0), 0u) << w->message;
    // The Linux texts must not mention macOS terms. Comparing with an empty list, not just testing
    // for emptiness, makes a failure print the words that were found.
    EXPECT_EQ(pelloran::testing::mac_words_in(w->message), std::vector<std::string>{});
  }
  // The macOS table keeps its own remedy.
  EXPECT_EQ(one_sided_warning({sys}, false, false, macos_texts())->message,
            "Only the meeting's system audio was captured. Check both switches in System "
            "Settings \u2192 Privacy & Security before your next meeting.");
}

// A job matters while starting and recording: without one there is nothing to kill or salvage.
// While stopping, the quit waits either way, as a stop is already under way. In idle even a job
// leads to no action.
TEST(QuitSalvageAction, EveryStateWithAndWithoutAJob) {
  struct Case {
    RecState state;
    bool job;
    QuitAction expected;
  };
  const Case cases[] = {
      {RecState::recording, true, QuitAction::salvage},
      {RecState::recording, false, QuitAction::none},
      {RecState::stopping, true, QuitAction::wait_stop},
      {RecState::stopping, false, QuitAction::wait_stop},
      {RecState::starting, true, QuitAction::kill_helper},
      {RecState::starting, false, QuitAction::none},
      {RecState::idle, true, QuitAction::none},
      {RecState::idle, false, QuitAction::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(rec_state_name(c.state)) + (c.job ? " with a job" : " without a job"));
    EXPECT_EQ(quit_salvage_action(c.state, c.job), c.expected);
  }
  EXPECT_EQ(quit_action_name(QuitAction::kill_helper), "kill_helper");
  EXPECT_EQ(quit_action_name(QuitAction::wait_stop), "wait_stop");
}

TEST(RecoveryPrompt, EnglishDateWhateverTheLocale) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 14;
  t.tm_hour = 9;
  t.tm_min = 30;
  // The weekday has to be set by hand, since nothing here calls mktime to derive it.
  t.tm_wday = 6;
  auto p = recovery_prompt(t, 42);
  EXPECT_EQ(p.title, "Recover your last recording?");
  EXPECT_EQ(p.message,
            "Pelloran found a recording from Sat 14 Mar, 09:30 (about 42 min) that was never "
            "saved. Save it to your recordings folder and transcribe it?");
  t.tm_mon = 11;
  t.tm_mday = 1;
  // The prompt takes the weekday from this field and doesn't work it out from the date: 1 December
  // 2026 is a Tuesday, yet the text must say "Sun".
  t.tm_wday = 0;
  t.tm_hour = 23;
  t.tm_min = 5;
  // Days and minutes below ten are padded to two digits, hence "01 Dec" and "23:05".
  EXPECT_NE(recovery_prompt(t, 1).message.find("from Sun 01 Dec, 23:05 (about 1 min)"),
            std::string::npos);
}

TEST(StartBannerMessage, ManualAndAutomaticStartsAndLongTitles) {
  EXPECT_EQ(start_banner_message(std::nullopt), "Recording \u2014 system audio + your microphone.");
  // An empty title is treated like no title; otherwise the banner would show an empty pair of
  // quotes.
  EXPECT_EQ(start_banner_message(""), "Recording \u2014 system audio + your microphone.");
  EXPECT_EQ(start_banner_message("Budget review"),
            "Recording \u201cBudget review\u201d \u2014 started automatically.");
  // Exactly 80 characters, though 160 bytes, must pass uncut. This is the upper edge of the limit.
  const std::string eighty = repeat("\u00fc", 80);
  EXPECT_EQ(start_banner_message(eighty),
            "Recording \u201c" + eighty + "\u201d \u2014 started automatically.");
  // The ellipsis counts towards the limit: 79 letters plus the ellipsis make 80.
  EXPECT_EQ(start_banner_message(repeat("x", 100)),
            "Recording \u201c" + repeat("x", 79) + "\u2026\u201d \u2014 started automatically.");
}

// The two durations serve different states. While starting, the time in that state decides, and
// from 3 seconds on the text says what is being waited for. While recording, the elapsed time is
// shown, so 255 seconds reads "4:15". Starting and stopping disable the item, leaving it usable
// only when idle or recording.
TEST(RecordItemView, TitleAndEnabledInEveryState) {
  struct Case {
    RecState state;
    double elapsed;
    double in_state;
    RecordItemView expected;
  };
  const Case cases[] = {
      {RecState::idle, 0, 0, {"\u25cf Start Meeting Recording", true}},
      {RecState::starting, 0, 2.99, {"\u22ef Starting recording\u2026", false}},
      {RecState::starting, 0, 3, {"\u22ef Waiting for the sound server\u2026", false}},
      {RecState::recording, 255, 255, {"\u25a0 Stop Recording \u00b7 4:15", true}},
      {RecState::stopping, 255, 0, {"\u22ef Saving recording\u2026", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(rec_state_name(c.state));
    EXPECT_EQ(record_item_view(true, c.state, c.elapsed, c.in_state, linux_texts()), c.expected);
  }
  // A false first argument overrides the state: even during a recording the item shows the
  // unsupported line and is disabled.
  EXPECT_EQ(record_item_view(false, RecState::recording, 5, 5, linux_texts()),
            (RecordItemView{linux_texts().recording_unsupported_line, false}));
}

// The line must begin with NOTICE, so the same text behind a "pelloran-rec:" prefix is ignored.
// Notices that a side was never found are left out too, because nothing stopped. The time passed
// in is 754 seconds, which the messages show as 12:34.
TEST(SideStoppedNotice, NamesTheSideThatBrokeSaysWhatGoesOnAndIgnoresOtherLines) {
  const auto& texts = texts::linux_texts();
  struct Case {
    const char* line;
    // Chooses the ending of the message. If no other side goes on, the title still names the
    // broken side but the text says that the recorder stopped.
    bool other_side_goes_on;
    std::optional<std::string> title;
    std::string message_start;
  };
  // Also expected for a TRACK_FAILED line that names no side, even when the other side goes on.
  const std::string ended = "The recorder stopped at 12:34; what it captured until then is kept.";
  const Case cases[] = {
      {"NOTICE TRACK_FAILED mic", true, "Pelloran \u2014 your microphone stopped recording",
       "Your microphone stopped at 12:34 \u2014 " + std::string(texts.mic_lost_goes_on)},
      {"NOTICE TRACK_FAILED system", true, "Pelloran \u2014 the meeting's audio stopped recording",
       "The meeting's audio stopped at 12:34 \u2014 " + std::string(texts.system_lost_goes_on)},
      {"NOTICE SYSTEM_CAPTURE_LOST", true, "Pelloran \u2014 the meeting's audio stopped recording",
       "The meeting's audio stopped at 12:34 \u2014 " + std::string(texts.system_lost_goes_on)},
      // The only side there was: the recording ends with it.
      {"NOTICE TRACK_FAILED mic", false, "Pelloran \u2014 your microphone stopped recording",
       ended},
      {"NOTICE SOUND_SERVER_LOST", true, "Pelloran \u2014 the sound server went away",
       "The sound server went away at 12:34 \u2014 Pelloran records again as soon as it is back."},
      {"NOTICE TRACK_FAILED", true, "Pelloran \u2014 part of the recording stopped", ended},
      {"NOTICE NO_MICROPHONE", true, std::nullopt, ""},
      {"NOTICE NO_SYSTEM_AUDIO", true, std::nullopt, ""},
      {"pelloran-rec: NOTICE TRACK_FAILED mic", true, std::nullopt, ""},
      {"PERMISSION_DENIED mic", true, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.line) + (c.other_side_goes_on ? ", goes on" : ", alone"));
    auto n = side_stopped_notice(c.line, 754, c.other_side_goes_on, texts);
    ASSERT_EQ(n.has_value(), c.title.has_value());
    if (!n) continue;
    EXPECT_EQ(n->title, *c.title);
    EXPECT_EQ(n->message.rfind(c.message_start, 0), 0u) << n->message;
  }
}

TEST(SilentSideNotice, AsksWhereTheSoundGoesAndIgnoresOtherLines) {
  const auto meeting = silent_side_notice("NOTICE SYSTEM_SILENT");
  ASSERT_TRUE(meeting);
  EXPECT_EQ(meeting->message,
            "Pelloran hears you but not the meeting \u2014 is its sound going to another device?");
  // Surrounding blanks and a carriage return are trimmed before the line is compared.
  const auto mic = silent_side_notice("  NOTICE MIC_SILENT\r");
  ASSERT_TRUE(mic);
  EXPECT_EQ(mic->message,
            "Pelloran hears the meeting but not you \u2014 is your microphone muted?");
  // The whole line has to match: a prefix in front, a missing NOTICE or extra letters at the end,
  // as in "SYSTEM_SILENTLY", must all give no notice.
  for (const char* other : {"NOTICE TRACK_FAILED mic", "pelloran-rec: NOTICE MIC_SILENT", "NOTICE",
                            "MIC_SILENT", "NOTICE SYSTEM_SILENTLY"}) {
    EXPECT_FALSE(silent_side_notice(other)) << other;
  }
}

// The helper's lines become stretches in which one side is missing, and the saved banner names
// them; a side missing from start to end is the one-sided warning's, not this.
TEST(OneSidedStretches, AreReadFromTheHelpersLinesAndNamedInTheSavedBanner) {
  using recorder::OneSidedStretch;
  struct Line {
    const char* text;
    double at_s;
    // Tells the same line apart by when it came. NO_SYSTEM_AUDIO opens a stretch at 0 if it
    // arrives before the helper is ready, but at 300 seconds without this flag it opens none.
    bool before_ready = false;
  };
  struct Case {
    const char* why;
    std::vector<Line> lines;
    // In time order of their beginnings. A stretch without an end is still open when the recording
    // finishes, and the text then says "to the end".
    std::vector<OneSidedStretch> stretches;
    std::string text;
  };
  // In the first row 642.4 opens a stretch, the repeat at 650 changes nothing because the
  // microphone is already missing, and 725 closes it: 10:42 to 12:05, with the fraction dropped.
  // Each side is tracked separately, so the second row can open and close a microphone stretch
  // while the system one stays open. A stretch beginning at 0 reads "until", and one that also
  // never ends gives no text.
  const Case cases[] = {
      {"the microphone unplugged and back",
       {{"NOTICE TRACK_FAILED mic", 642.4},
        {"NOTICE TRACK_FAILED mic", 650},
        {"NOTICE TRACK_BACK mic", 725}},
       {{"mic", 642.4, 725}},
       "Your microphone is missing from 10:42 to 12:05."},
      {"the output lost for good, the microphone twice",
       {{"NOTICE TRACK_FAILED mic", 10},
        {"NOTICE TRACK_BACK mic", 20},
        {"NOTICE SYSTEM_CAPTURE_LOST", 30},
        {"NOTICE TRACK_FAILED mic", 40},
        {"NOTICE TRACK_BACK mic", 50}},
       {{"mic", 10, 20}, {"system", 30, std::nullopt}, {"mic", 40, 50}},
       "Your microphone is missing from 0:10 to 0:20. The meeting's audio is missing from 0:30 "
       "to the end. Your microphone is missing from 0:40 to 0:50."},
      {"no output at the start, speakers plugged in later",
       {{"NOTICE NO_SYSTEM_AUDIO", 0, true}, {"NOTICE SYSTEM_AUDIO_FOUND", 95}},
       {{"system", 0, 95}},
       "The meeting's audio is missing until 1:35."},
      {"no microphone at all: the one-sided warning's",
       {{"NOTICE NO_MICROPHONE", 0, true}},
       {{"mic", 0, std::nullopt}},
       ""},
      {"a silent output at the end is not a missing one",
       {{"NOTICE NO_SYSTEM_AUDIO", 300},
        {"NOTICE MIX_OK 300.1", 300},
        {"NOTICE SOUND_SERVER_LOST", 10},
        {"pelloran-rec: NOTICE TRACK_FAILED mic", 5}},
       {},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Starts empty for each row, since every call builds on what earlier lines left in the list.
    // The lines must be fed in their given order, or a side would come back before it was lost.
    std::vector<OneSidedStretch> stretches;
    for (const auto& l : c.lines)
      recorder::note_one_sided(stretches, l.text, l.at_s, l.before_ready);
    EXPECT_EQ(stretches, c.stretches);
    EXPECT_EQ(one_sided_text(stretches), c.text);
    // The stretch text follows the usual message after one space; without such text there must be
    // no trailing space.
    const auto saved = saved_notice("Standup.m4a", false, false, stretches);
    EXPECT_EQ(saved.message,
              "Standup.m4a \u2014 transcribing now\u2026" + (c.text.empty() ? "" : " " + c.text));
  }
}

// nothing_saved requires every sign to agree: no exception, exit code 0, no broken side, no
// counted track and none on disk. If only the count and the disk disagree, the tracks are kept. An
// exception, a missing or nonzero exit code or a broken side gives capture_lost, even when two
// tracks were counted.
TEST(FinalizeStep, AnUnconfirmedOrFailedHaltNeverLeadsToADelete) {
  struct Case {
    const char* name;
    // The exit code is optional because no value and 0 mean different things: without a value the
    // helper's end is unknown and can't pass for a clean stop.
    HaltEvidence evidence;
    FinalizeStep expected;
  };
  const Case cases[] = {
      {"clean stop with tracks", {false, 0, false, 2, true}, FinalizeStep::save},
      {"clean stop, one track", {false, 0, false, 1, true}, FinalizeStep::save},
      {"clean stop, silent meeting", {false, 0, false, 0, false}, FinalizeStep::nothing_saved},
      {"halt threw, nothing counted", {true, 0, false, 0, false}, FinalizeStep::capture_lost},
      {"halt threw, tracks counted", {true, 0, false, 2, true}, FinalizeStep::capture_lost},
      {"the helper's end never confirmed",
       {false, std::nullopt, false, 0, true},
       FinalizeStep::capture_lost},
      {"the helper's end never confirmed, nothing on disk",
       {false, std::nullopt, false, 0, false},
       FinalizeStep::capture_lost},
      {"exit 4", {false, 4, false, 2, true}, FinalizeStep::capture_lost},
      {"a side broke", {false, 0, true, 2, true}, FinalizeStep::capture_lost},
      {"nothing counted but tracks on disk", {false, 0, false, 0, true}, FinalizeStep::keep_tracks},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(finalize_step(c.evidence), c.expected);
  }
}

TEST(SavedNotice, TitleFollowsTheNextRecordingAndFallbackNamesAreMarked) {
  // Leaves out the list of stretches, so the message carries no text about a missing side.
  auto quiet = saved_notice("Budget-20260314-0930.m4a", false, false);
  EXPECT_EQ(quiet.title, "Pelloran \u2014 recording saved");
  EXPECT_EQ(quiet.message, "Budget-20260314-0930.m4a \u2014 transcribing now\u2026");
  auto busy = saved_notice("Recording-20260314-0930.m4a", true, true);
  EXPECT_EQ(busy.title, "Pelloran \u2014 previous recording saved");
  EXPECT_EQ(busy.message,
            "Recording-20260314-0930.m4a \u2014 transcribing now\u2026 (named without calendar)");
  EXPECT_EQ(salvage_hint(false), "");
  EXPECT_EQ(salvage_hint(true), SALVAGE_HINT);
  EXPECT_EQ(salvage_hint(true, true), QUIT_SALVAGE_HINT);
  // The first argument decides whether there is a hint at all, and the second only picks the
  // wording for quitting, so false with true is still empty.
  EXPECT_EQ(salvage_hint(false, true), "");
}

}  // namespace
}  // namespace pelloran::recording_rules
