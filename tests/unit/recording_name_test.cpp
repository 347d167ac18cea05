// Recording names: components, PascalCase titles, project tags, the fallback name, file
// names, redaction, and the naming log against a private config folder.

#include "core/naming/recording_name.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "core/paths.h"
#include "support/unicode.h"
#include "test_env.h"
#include "zone_guard.h"

namespace pelloran::naming {
namespace {

using testing::slurp;
using testing::TestEnv;

// Reads the mode with lstat, so a symbolic link reports its own bits and not those of its target.
// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits. A path
// that can't be read gives 0, which fails a comparison with 0600 or 0700 instead of passing by
// accident.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Takes raw JSON text and not a settings object, so a test can store values of an unexpected type,
// such as a bare number in a list of names.
void write_settings(const TestEnv& env, const std::string& json) {
  env.write_file(config_path(), json);
}

using testing::ZoneGuard;

// Shared by the two title tables below. The limit counts code points, while input and expected
// hold UTF-8 bytes, so the byte length of an expected value may exceed its limit.
struct TextCase {
  std::string input;
  std::size_t limit;
  std::string expected;
};

// A run of separators and dashes becomes one underscore, so "a - b" gives "a_b". Dots survive
// inside a name but not at its ends. Since the cut can expose a new end, stripping follows it:
// "abc.def" with limit 4 becomes "abc." and then "abc".
TEST(SanitizeComponent, KeepsLettersAndNumbersOfAnyScriptAndNeverADash) {
  const std::vector<TextCase> cases = {
      {"", 48, ""},
      {"Budget", 48, "Budget"},
      {"Hello World", 48, "Hello_World"},
      {"a - b", 48, "a_b"},
      {"A-B", 48, "A_B"},
      {"..__Budget__..", 48, "Budget"},
      {"v1.2.3", 48, "v1.2.3"},
      {"Q3/Q4: plan|x\\y", 48, "Q3_Q4_plan_x_y"},
      {"tab\there", 48, "tab_here"},
      {"a\u00A0b\u3000c", 48, "a_b_c"},                    // separators of other scripts
      {"\u00ABquoted\u00BB (draft)", 48, "quoted_draft"},  // punctuation of any kind
      {"emoji \U0001F680 launch", 48, "emoji_launch"},
      {"price $5 + tax", 48, "price_5_tax"},  // symbols vanish
      {"line\nbreak\x07", 48, "linebreak"},   // controls other than a tab vanish
      {"x\xff y", 48, "x_y"},                 // invalid bytes vanish
      {"Cafe\u0301", 48, "Caf\u00E9"},        // composed to NFC
      {"\u65E5\u672C\u8A9E \u4F1A\u8B70", 48, "\u65E5\u672C\u8A9E_\u4F1A\u8B70"},
      {"3\u00BD \u0661\u0662", 48, "3\u00BD_\u0661\u0662"},  // numbers of every kind
      {"abcdef_gh", 7, "abcdef"},                            // cut, then stripped once more
      {"abc.def", 4, "abc"},
      {"\u00C9t\u00E9 2024", 4, "\u00C9t\u00E9"},  // the limit counts characters
      {"Budget", 0, ""},
      {"\U0001F389\U0001F680", 48, ""},
  };
  for (const TextCase& c : cases) {
    // PrintToString escapes bytes that aren't valid text, so the rows with broken UTF-8 stay
    // readable in a failure report.
    SCOPED_TRACE(::testing::PrintToString(c.input) + " limit " + std::to_string(c.limit));
    const std::string out = sanitize_component(c.input, c.limit);
    EXPECT_EQ(out, c.expected);
    // filename() joins its parts with "-", so a dash inside a component would blur where one part
    // ends and the next begins.
    EXPECT_EQ(out.find('-'), std::string::npos);
    EXPECT_LE(support::codepoint_length(out), c.limit);
  }
}

// Words are split first, filler is dropped next, and the rest are capitalised and joined. "Monthly
// budget call with ACME" loses three words and becomes "BudgetACME". A dash splits words but an
// underscore doesn't, so "the_meeting" is one word and no filler. Mixed case is lowered after the
// first letter, as in "IosRoadmap". Input without a usable word gives "Recording".
TEST(PascalCaseTitle, DropsFillerWordsAndKeepsUpperCaseWords) {
  // One 60-character word whose 48th character is "_": cut, then the "_" goes.
  const std::string long_word = std::string(47, 'x') + "_" + std::string(12, 'y');
  const std::vector<TextCase> cases = {
      {"Monthly budget call with ACME", 48, "BudgetACME"},
      {"The Sync", 48, "TheSync"},  // filler only: every word kept
      {"weekly sync", 48, "WeeklySync"},
      {"a", 48, "A"},
      {"", 48, "Recording"},
      {"\U0001F680\U0001F389", 48, "Recording"},
      {"  --  / ", 48, "Recording"},
      {"\xff\xfe", 48, "Recording"},
      {"Q3 planning / Weekly", 48, "Q3Planning"},
      {"iOS roadmap", 48, "IosRoadmap"},
      {"ACME-EU kickoff", 48, "ACMEEUKickoff"},
      {"snake_case_title here", 48, "Snake_case_titleHere"},
      {"the_meeting", 48, "The_meeting"},
      {"\u00C9quipe r\u00E9union", 48, "\u00C9quipeR\u00E9union"},
      {"stra\u00DFe planung", 48, "Stra\u00DFePlanung"},
      // A decomposed accent belongs to its word instead of splitting it.
      {"Cafe\u0301 review", 48, "Caf\u00E9Review"},
      {"\u65E5\u672C\u8A9E \u4F1A\u8B70", 48, "\u65E5\u672C\u8A9E\u4F1A\u8B70"},
      {"Budget review", 6, "Budget"},
      {long_word, 48, "X" + std::string(46, 'x')},
      {"Recurring all-hands for the whole company and partners with guests", 48,
       "AllHandsWholeCompanyPartnersGuests"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.input) + " limit " + std::to_string(c.limit));
    EXPECT_EQ(pascal_case_title(c.input, c.limit), c.expected);
  }
  EXPECT_EQ(pascal_case_title("Budget review"), "BudgetReview");
  // The one-argument form applies MAX_TITLE_CHARS. A single word that is too long is cut to
  // exactly that length, not dropped.
  EXPECT_EQ(support::codepoint_length(pascal_case_title(std::string(200, 'a'))), MAX_TITLE_CHARS);
}

// The result is the tag as the list spells it, cleaned like a file name component and cut to 12
// characters: "acme review" gives "ACME", and "Verylongprojectname" gives "Verylongproj". An empty
// tag is passed over, as it would otherwise match any title.
TEST(ProjectForTitle, TheLongestWholeWordMatchWinsIgnoringCase) {
  struct Case {
    std::vector<std::string> tags;
    std::string title;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"ACME"}, "ACMEcorp review", ""},
      {{"ACME"}, "acme review", "ACME"},
      {{"ACME"}, "Review with Acme", "ACME"},
      {{"ACME"}, "_ACME", ""},  // "_" is a word character
      {{"ACME"}, "(ACME) review", "ACME"},
      {{"ACME"}, "ACMEcorp and ACME", "ACME"},  // a later occurrence may qualify
      {{"ACME", "ACME EU"}, "ACME EU weekly", "ACME_EU"},
      {{"ACME", "ACME EU"}, "ACME weekly", "ACME"},
      {{"Beta", "Alfa"}, "alfa and beta", "Beta"},  // equal lengths: list order
      {{"", "Ops"}, "ops review", "Ops"},
      {{"Verylongprojectname"}, "verylongprojectname kickoff", "Verylongproj"},
      {{"\u00C9QUIPE"}, "r\u00E9union \u00E9quipe", "\u00C9QUIPE"},
      {{"Ops"}, "", ""},
      {{}, "ACME review", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(project_for_title(c.title, c.tags), c.expected);
  }
}

TEST(ProjectForTitle, ReadsTheProjectsSettingAfresh) {
  TestEnv env;
  // The same call is repeated after the settings are written. A list cached by this first call
  // would make the next expectation fail.
  EXPECT_EQ(project_for_title("ops review"), "");
  write_settings(env, R"({"projects": ["ACME", "  Ops  ", 7]})");
  EXPECT_EQ(project_for_title("ops review"), "Ops");
  // The 7 in the list is a JSON number, yet it is matched and returned as text.
  EXPECT_EQ(project_for_title("Q3 with 7 guests"), "7");
}

TEST(FallbackName, StickyProjectAndThePascalCaseTitle) {
  TestEnv env;
  EXPECT_EQ(fallback_name(), (RecordingName{"", "Recording", false}));
  EXPECT_EQ(fallback_name("Weekly sync with Bob"), (RecordingName{"", "Bob", false}));
  write_settings(env, R"({"last_project": " Client-X Really Long "})");
  // The sticky project is trimmed, cleaned to "Client_X_Really_Long" and then cut to its first 12
  // characters.
  EXPECT_EQ(fallback_name("Budget"), (RecordingName{"Client_X_Rea", "Budget", false}));
  // The title's own tags play no part: only the sticky project does.
  write_settings(env, R"({"projects": ["ACME"], "last_project": ""})");
  EXPECT_EQ(fallback_name("ACME review"), (RecordingName{"", "ACMEReview", false}));
}

TEST(RecordingNameFilename, JoinsTheNonEmptyPartsWithTheStartMinute) {
  std::tm start{};
  // std::tm counts years from 1900 and months from 0, so month 2 is March.
  start.tm_year = 2026 - 1900;
  start.tm_mon = 2;
  start.tm_mday = 14;
  start.tm_hour = 9;
  start.tm_min = 30;
  // One second before the next minute: the name must still say 0930, because seconds are dropped
  // and not rounded.
  start.tm_sec = 59;
  std::tm early{};
  early.tm_year = 2027 - 1900;
  early.tm_mon = 0;
  early.tm_mday = 2;
  early.tm_hour = 0;
  early.tm_min = 5;
  struct Case {
    RecordingName name;
    std::tm at;
    std::string extension;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"", "Budget", false}, start, ".m4a", "Budget-20260314-0930.m4a"},
      {{"ACME", "Budget", true}, start, ".m4a", "ACME-Budget-20260314-0930.m4a"},
      {{"ACME", "Budget", true}, early, ".txt", "ACME-Budget-20270102-0005.txt"},
      {{"ACME", "Budget", true}, early, "", "ACME-Budget-20270102-0005"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(c.name.filename(c.at, c.extension), c.expected);
  }
  // Without an extension argument the name ends in ".m4a"; an empty string, as in the last row,
  // leaves the extension out.
  EXPECT_EQ((RecordingName{"", "Budget", false}).filename(start), "Budget-20260314-0930.m4a");
}

// The digest is shortened to eight hex digits. Invalid bytes are replaced before hashing and
// counting, so "\xffx" counts as two characters.
TEST(Redact, FingerprintsWithoutSpellingTheSubjectOut) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", "(none)"},
      {"Budget review", "sha256:2be7ef95 (13 chars)"},
      {"Caf\u00E9 \u2615", "sha256:0c3eecb9 (6 chars)"},  // characters, not bytes
      {"\xffx", "sha256:a87ce467 (2 chars)"},             // digest of U+FFFD "x"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(redact(c.text), c.expected);
  }
}

TEST(NamingLog, TimestampedPrivateLinesInTheConfigFolder) {
  TestEnv env;
  // POSIX zone strings count hours west of Greenwich, so "CET-1" is one hour ahead of UTC and the
  // log must show 10:30:05 for 09:30:05 UTC.
  ZoneGuard zone("CET-1");
  const auto at = [] { return 1773480605.5; };  // 2026-03-14 09:30:05 UTC
  EXPECT_EQ(naming_log_path(), config_dir() / "naming.log");
  append_naming_log("calendar: no event", at);
  log_saved("Budget-20260314-1030.m4a", at);
  EXPECT_EQ(slurp(naming_log_path()),
            "2026-03-14 10:30:05 calendar: no event\n"
            "2026-03-14 10:30:05 SAVED as Budget-20260314-1030.m4a\n");
  // The log holds meeting names, so the file and its folder must be open to their owner alone.
  EXPECT_EQ(mode_of(naming_log_path()), 0600u);
  EXPECT_EQ(mode_of(config_dir()), 0700u);
}

TEST(NamingLog, AFailedWriteNeverReachesTheCaller) {
  TestEnv env;
  // The folder has to exist before the link can be placed in it.
  fs::create_directories(config_dir());
  const fs::path victim = env.write_file(env.root() / "victim", "precious\n");
  fs::create_symlink(victim, naming_log_path());
  // The link must not be followed, and an exception escaping from either call would fail the test.
  append_naming_log("through the link");
  log_saved("x.m4a");
  EXPECT_EQ(slurp(victim), "precious\n");

  // A file where the config folder should be.
  TestEnv blocked;
  // The first environment already has a real folder at its config path, so this case needs a fresh
  // one in which a plain file can take that place.
  env.write_file(config_dir(), "not a folder");
  append_naming_log("nowhere to go");
  EXPECT_EQ(slurp(config_dir()), "not a folder");
}

}  // namespace
}  // namespace pelloran::naming
