// The meeting-sense kernel: family lookups over the two tables, the labels a meeting can
// carry, and the verdict driven through scenarios of snapshots (calls that start and end,
// short blips, browsers with and without a calendar witness, boundaries of every rule).

#include "core/sense/meeting_sense.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace pelloran::meeting_sense {
namespace {

// These identifiers are lower-case because lookups compare case exactly. Their sort order matters
// as well: Chrome's comes first, then Teams, Firefox and Zoom, and the label tests below rely on
// Teams sorting before Zoom and Chrome before Firefox.
const std::string ZOOM = "us.zoom.xos";
const std::string TEAMS = "com.microsoft.teams2";
const std::string CHROME = "com.google.chrome";
const std::string FIREFOX = "org.mozilla.firefox";

TEST(FamilyLabelTest, ExactKeysDottedChildrenAndNearMisses) {
  struct Case {
    std::string bundle;
    std::optional<std::string> expected;
  };
  // A bundle matches a key when it equals it or continues it with a full stop. So "us.zoom", which
  // is shorter than its key, finds nothing, and the Safari preview needs a key of its own because
  // no full stop follows "safari".
  const Case cases[] = {
      {"us.zoom.xos", "Zoom"},
      {"com.microsoft.teams2.helper", "Teams"},
      {"com.microsoft.teams.helper", "Teams"},
      // No full stop after the key: not a child.
      {"com.microsoft.teams2x", std::nullopt},
      {"us.zoom.xosx", std::nullopt},
      {"us.zoom", std::nullopt},
      {"com.apple.safaritechnologypreview", "Safari"},
      {"com.google.chrome.helper.renderer", "Chrome"},
      {"", std::nullopt},
      {"com.apple.speechrecognitioncore", std::nullopt},
      // Lookups are exact on case: the probe lower-cases before.
      {"US.ZOOM.XOS", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bundle);
    EXPECT_EQ(family_of(c.bundle), c.expected);
  }
}

TEST(FamilyLabelTest, ExactKeyBeatsAnEarlierParentAndChildrenGoToTheFirstKeyInOrder) {
  // The same two entries in both orders. For "a.b.c" both keys are parents, so table order decides
  // and not the longer key: a specific key listed after its parent serves only its exact
  // identifier, while its children take the parent's label.
  const FamilyEntry parent_first[] = {{"a", "A"}, {"a.b", "AB"}};
  const FamilyEntry child_first[] = {{"a.b", "AB"}, {"a", "A"}};
  EXPECT_EQ(family_label("a.b", parent_first), "AB");
  EXPECT_EQ(family_label("a.b.c", parent_first), "A");
  EXPECT_EQ(family_label("a.b.c", child_first), "AB");
  EXPECT_EQ(family_label("a.bc", parent_first), "A");
  EXPECT_EQ(family_label("ab", parent_first), std::nullopt);
}

TEST(FamilyLabelTest, FamiliesAndClassifyKeepOnlyKnownMembers) {
  // The helper must come back from the split under its full identifier, not reduced to the table
  // key, because the label is later looked up from that identifier. The empty and unknown entries
  // fall out of both sides.
  const BundleSet active = {ZOOM, TEAMS + ".helper", CHROME, "", "com.example.dictation"};
  EXPECT_EQ(families(active), (LabelSet{"Zoom", "Teams", "Chrome"}));
  const Classified split = classify(active);
  EXPECT_EQ(split.apps, (BundleSet{ZOOM, TEAMS + ".helper"}));
  EXPECT_EQ(split.browsers, (BundleSet{CHROME}));
  EXPECT_TRUE(families({}).empty());
}

TEST(SourceLabelTest, SmallestAppWinsThenSmallestBrowserThenMeeting) {
  struct Case {
    BundleSet apps;
    BundleSet browsers;
    std::string expected;
  };
  // The smallest identifier is picked before its family is looked up, with no second try.
  // "aa.unknown" sorts before Chrome and yields plain "Meeting", and a non-empty app set shuts the
  // browsers out even when its only member is unknown.
  const Case cases[] = {
      {{ZOOM}, {}, "Zoom"},
      // "com.microsoft.teams2" sorts before "us.zoom.xos".
      {{ZOOM, TEAMS}, {}, "Teams"},
      {{ZOOM}, {CHROME}, "Zoom"},
      {{}, {FIREFOX, CHROME}, "Chrome meeting"},
      {{}, {FIREFOX}, "Firefox meeting"},
      {{}, {}, "Meeting"},
      {{"zz.unknown"}, {CHROME}, "Meeting"},
      {{}, {"aa.unknown", CHROME}, "Meeting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(source_label(c.apps, c.browsers), c.expected);
  }
}

TEST(SourceLabelTest, AppLabelsIsExactlyWhatSourceLabelCanReturn) {
  const LabelSet& labels = app_labels();
  for (const char* expected : {"Zoom", "Teams", "Chrome meeting", "Comet meeting", "Meeting"}) {
    EXPECT_TRUE(labels.contains(expected)) << expected;
  }
  // Rebuilds the label set from the tables themselves, starting with the label for two empty sets,
  // so a family added to a table but absent from app_labels() fails the comparison.
  LabelSet produced = {source_label({}, {})};
  for (const FamilyEntry& e : MEETING_APPS)
    produced.insert(source_label({std::string(e.bundle)}, {}));
  for (const FamilyEntry& e : BROWSERS) produced.insert(source_label({}, {std::string(e.bundle)}));
  EXPECT_EQ(labels, produced);
  // The set counts families, not keys. Another key for an existing family leaves this number
  // alone; a new family in either table changes it.
  EXPECT_EQ(labels.size(), 21U);  // 10 app families, 10 browser families, "Meeting"
}

// One snapshot and what the verdict must be after it.
struct Step {
  double t;
  BundleSet active;
  // Empty means no answer from the calendar. The kernel treats it like false: either way a browser
  // alone has to wait thirty seconds.
  std::optional<bool> calendar;
  bool live;
  // Zero until the first meeting goes live, then the number of the latest one, which stays after
  // that meeting ends.
  int session_id;
};

struct Scenario {
  const char* name;
  std::vector<Step> steps;
  std::string final_label;
  // Rows that leave this out run with the kernel's default timings, which the six and thirty
  // second expectations depend on.
  SenseTimings timings = {};
};

// Both ends are included: from 0 to 4 by 2 gives snapshots at 0, 2 and 4. Use whole-number steps,
// since accumulated rounding could drop the last one, and keep the step above zero or the loop
// never ends.
std::vector<Step> holding(const BundleSet& who, double from, double to, double every, bool live,
                          int id, std::optional<bool> calendar = std::nullopt) {
  std::vector<Step> out;
  for (double t = from; t <= to; t += every) out.push_back({t, who, calendar, live, id});
  return out;
}

// Only concatenates. The parts must already be in time order, as the kernel is fed in list order.
std::vector<Step> join(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(SenseKernelTest, Scenarios) {
  const BundleSet zoom = {ZOOM};
  const BundleSet chrome = {CHROME};
  const BundleSet none = {};
  // Times are measured between snapshots. An app first seen at 0 is live at 6, but silence at 4
  // moves the start to 6 and the verdict to 12. The grace runs from the last snapshot with a
  // holder: one at 28 keeps the meeting live at 56 and lets it end at 58.
  const Scenario scenarios[] = {
      {"an app goes live after six seconds without a gap",
       join({holding(zoom, 0, 4, 2, false, 0), {{6, zoom, std::nullopt, true, 1}}}), "Zoom"},
      {"one silent snapshot restarts the debounce",
       join({holding(zoom, 0, 2, 2, false, 0),
             {{4, none, std::nullopt, false, 0}},
             holding(zoom, 6, 10, 2, false, 0),
             {{12, zoom, std::nullopt, true, 1}}}),
       "Zoom"},
      {"moving from one app to another keeps the debounce",
       {{0, zoom, {}, false, 0},
        {2, zoom, {}, false, 0},
        {4, {TEAMS}, {}, false, 0},
        {6, {TEAMS}, {}, true, 1}},
       "Teams"},
      {"a browser alone waits thirty seconds",
       join({holding(chrome, 0, 28, 7, false, 0), {{35, chrome, std::nullopt, true, 1}}}),
       "Chrome meeting"},
      {"a browser alone with calendar=false waits thirty seconds too",
       join({holding(chrome, 0, 28, 2, false, 0, false), {{30, chrome, false, true, 1}}}),
       "Chrome meeting"},
      {"a browser with a calendar event goes live at six",
       join({holding(chrome, 0, 4, 2, false, 0, true), {{6, chrome, true, true, 1}}}),
       "Chrome meeting"},
      {"the witness only has to be there when the threshold is crossed",
       join({holding(chrome, 0, 4, 2, false, 0), {{6, chrome, true, true, 1}}}), "Chrome meeting"},
      {"the app's label wins when both hold at the threshold",
       {{0, chrome, true, false, 0},
        {4, {CHROME, ZOOM}, true, false, 0},
        {6, {CHROME, ZOOM}, true, true, 1}},
       "Zoom"},
      {"two apps: the smaller identifier's label",
       join({holding({ZOOM, TEAMS}, 0, 4, 2, false, 0), {{6, {ZOOM, TEAMS}, {}, true, 1}}}),
       "Teams"},
      {"processes without a family never start a meeting",
       holding({"", "com.apple.speechrecognitioncore", "pelloran-rec"}, 0, 120, 2, false, 0), ""},
      {"a live meeting ends thirty seconds after the last holder",
       join({holding(zoom, 0, 4, 2, false, 0),
             {{6, zoom, {}, true, 1}},
             holding(zoom, 8, 10, 2, true, 1),
             // silent from L = 12: live through L + 28, over at L + 30
             holding(none, 12, 38, 2, true, 1),
             {{40, none, {}, false, 1}},
             holding(none, 42, 60, 6, false, 1)}),
       "Zoom"},
      {"a holder coming back within the grace restarts it",
       join({holding(zoom, 0, 4, 2, false, 0),
             {{6, zoom, {}, true, 1}},
             holding(none, 8, 26, 2, true, 1),
             {{28, zoom, {}, true, 1}},
             holding(none, 30, 56, 2, true, 1),
             {{58, none, {}, false, 1}}}),
       "Zoom"},
      {"the next meeting gets the next number and its own label",
       join({holding(zoom, 0, 4, 2, false, 0),
             {{6, zoom, {}, true, 1}},
             holding(none, 8, 34, 2, true, 1),
             {{38, none, {}, false, 1}},
             holding({TEAMS}, 40, 44, 2, false, 1),
             {{46, {TEAMS}, {}, true, 2}}}),
       "Teams"},
      {"the end test never runs in the feed that went live",
       {{0, zoom, {}, true, 1}, {1, none, {}, false, 1}},
       "Zoom",
       SenseTimings{0.0, 0.0, 0.0, 0.0}},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    SenseKernel kernel(s.timings);
    for (const Step& step : s.steps) {
      SCOPED_TRACE("t=" + std::to_string(step.t));
      // The time comes before the calendar answer here, whereas Step lists the time first.
      kernel.feed(step.active, step.t, step.calendar);
      EXPECT_EQ(kernel.live(), step.live);
      EXPECT_EQ(kernel.session_id(), step.session_id);
    }
    // Read after the last step, when several scenarios have already ended, so the label has to
    // outlive its meeting. It is empty if none ever started.
    EXPECT_EQ(kernel.label(), s.final_label);
  }
}

TEST(SenseKernelTest, InterruptEndsTheVerdictAndEveryDebounceButKeepsNumberAndLabel) {
  SenseKernel kernel;
  for (double t = 0; t <= 6; t += 2) kernel.feed({ZOOM}, t);
  ASSERT_TRUE(kernel.live());
  kernel.interrupt();
  EXPECT_FALSE(kernel.live());
  EXPECT_EQ(kernel.session_id(), 1);
  EXPECT_EQ(kernel.label(), "Zoom");
  // The same app holding on starts a fresh debounce from the next snapshot.
  for (double t = 8; t <= 12; t += 2) {
    // If the debounce begun at 0 had survived the interrupt, the snapshot at 8 would go live at
    // once. Counting starts again at 8, so 14 is the first time six seconds have passed.
    kernel.feed({ZOOM}, t);
    EXPECT_FALSE(kernel.live()) << t;
  }
  kernel.feed({ZOOM}, 14);
  EXPECT_TRUE(kernel.live());
  EXPECT_EQ(kernel.session_id(), 2);
  // Cleared last-active time: no grace is left over either.
  kernel.interrupt();
  kernel.feed({}, 15);
  EXPECT_FALSE(kernel.live());
}

TEST(SenseKernelTest, WantsCalendarOnlyWhileBrowsersAloneHoldTheMicrophone) {
  struct Case {
    BundleSet active;
    bool wants;
  };
  // One snapshot at time zero is enough, so the answer depends on who holds the microphone and not
  // for how long. An app beside the browser makes the witness needless, as it goes live without
  // one.
  const Case cases[] = {
      {{ZOOM}, false},         {{}, false}, {{"com.example.dictation"}, false}, {{CHROME}, true},
      {{CHROME, ZOOM}, false},
  };
  for (const Case& c : cases) {
    SenseKernel kernel;
    kernel.feed(c.active, 0);
    EXPECT_EQ(kernel.wants_calendar(), c.wants) << ::testing::PrintToString(c.active);
  }
  SenseKernel kernel;
  EXPECT_FALSE(kernel.wants_calendar());
}

}  // namespace
}  // namespace pelloran::meeting_sense
