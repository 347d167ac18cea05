// How a Linux sound server's capture streams become meeting-sense identifiers: which
// property names the application, how Linux names map onto the tables, which streams hold
// the microphone, and how our own capture helper is told apart.

#include "core/sense/mic_activity.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>

#include "core/sense/meeting_sense.h"

namespace pelloran::mic_activity {
namespace {

// The table pins three rules of bundle_for_identity. Lookup ignores case, so "ZOOM" and "zoom"
// both give "us.zoom.xos". A name without a mapping comes back lower-cased, as "Some.Other.App"
// becomes "some.other.app". An empty identity stays empty instead of matching anything.
TEST(BundleForIdentityTest, LinuxNamesMapOntoTheTablesAndOthersPassThroughLowerCased) {
  struct Case {
    const char* identity;
    const char* bundle;
  };
  // One application appears under several spellings, the short program name and the reverse-domain
  // id, and they all have to meet in one identifier. The helper's own name, "pelloran-rec", has no
  // mapping and passes through.
  const Case cases[] = {
      {"zoom", "us.zoom.xos"},
      {"us.zoom.Zoom", "us.zoom.xos"},
      {"ZOOM", "us.zoom.xos"},
      {"teams-for-linux", "com.microsoft.teams2"},
      {"teams", "com.microsoft.teams2"},
      {"msteams", "com.microsoft.teams2"},
      {"com.github.IsmaelMartinez.teams_for_linux", "com.microsoft.teams2"},
      {"slack", "com.tinyspeck.slackmacgap"},
      {"com.slack.Slack", "com.tinyspeck.slackmacgap"},
      {"Discord", "com.hnc.discord"},
      {"com.discordapp.Discord", "com.hnc.discord"},
      {"signal-desktop", "org.whispersystems.signal-desktop"},
      {"org.signal.Signal", "org.whispersystems.signal-desktop"},
      {"telegram-desktop", "ru.keepcoder.telegram"},
      {"org.telegram.desktop", "ru.keepcoder.telegram"},
      {"skypeforlinux", "com.skype.skype"},
      {"com.skype.Client", "com.skype.skype"},
      {"chrome", "com.google.chrome"},
      {"google-chrome", "com.google.chrome"},
      {"chromium", "com.google.chrome"},
      {"org.chromium.Chromium", "com.google.chrome"},
      {"com.google.Chrome", "com.google.chrome"},
      {"firefox", "org.mozilla.firefox"},
      {"firefox-esr", "org.mozilla.firefox"},
      {"org.mozilla.firefox", "org.mozilla.firefox"},
      {"brave", "com.brave.browser"},
      {"com.brave.Browser", "com.brave.browser"},
      {"msedge", "com.microsoft.edgemac"},
      {"com.microsoft.Edge", "com.microsoft.edgemac"},
      {"vivaldi", "com.vivaldi.vivaldi"},
      {"vivaldi-bin", "com.vivaldi.vivaldi"},
      {"opera", "com.operasoftware.opera"},
      {"Some.Other.App", "some.other.app"},
      {"pelloran-rec", "pelloran-rec"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.identity);
    EXPECT_EQ(bundle_for_identity(c.identity), c.bundle);
  }
}

// Feeds the result of bundle_for_identity into meeting_sense::family_of and asks only whether
// there is a family, not which one. One name per mapped application is enough, because the table
// above ties its other spellings to the same identifier.
TEST(BundleForIdentityTest, EveryMappedNameLandsInAMeetingSenseFamily) {
  // A typo in a mapped identifier would silently make that application invisible.
  for (const char* identity :
       {"zoom", "teams-for-linux", "slack", "discord", "signal-desktop", "telegram-desktop",
        "skypeforlinux", "chrome", "firefox-esr", "brave", "msedge", "vivaldi-bin", "opera"}) {
    EXPECT_TRUE(meeting_sense::family_of(bundle_for_identity(identity))) << identity;
  }
}

// Takes the map by value and moves it into the lambda, so the lookup owns its data and outlives
// the temporary maps the tests pass in.
PropertyLookup props(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view key) -> std::optional<std::string> {
    // The map compares with plain std::less<std::string>, which cannot search by string_view,
    // hence the copy of the key. The captured map is const here, which also rules out operator[].
    auto it = values.find(std::string(key));
    // A missing key gives nullopt, while a blank value is returned as it is. Skipping blanks is
    // therefore left to identity_of.
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// The rank of the key counts before the owner of the property: the client's binary "chrome" beats
// the stream's own name "Google Chrome". Only at the same key does the stream come first. The
// result keeps its spelling, since lower-casing belongs to bundle_for_identity.
TEST(IdentityOfTest, BestKeyFirstAndTheStreamBeforeItsClientAtEachKey) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> stream;
    std::map<std::string, std::string> client;
    std::string expected;
  };
  const Case cases[] = {
      {"the portal's app id beats everything",
       {{"application.name", "Zoom Meeting"}, {"application.process.binary", "zoom"}},
       {{"pipewire.access.portal.app_id", "us.zoom.Zoom"}},
       "us.zoom.Zoom"},
      {"application.id before the binary",
       {{"application.process.binary", "electron"}},
       {{"application.id", "com.slack.Slack"}},
       "com.slack.Slack"},
      {"the client's binary beats the stream's display name",
       {{"application.name", "Google Chrome"}},
       {{"application.process.binary", "chrome"}},
       "chrome"},
      {"the stream wins at the same key",
       {{"application.process.binary", "zoom"}},
       {{"application.process.binary", "zoom-helper"}},
       "zoom"},
      {"blank values do not count",
       {{"application.id", "  "}, {"application.name", "Firefox"}},
       {},
       "Firefox"},
      {"the name when nothing else is known", {}, {{"application.name", "Slack"}}, "Slack"},
      {"nothing at all", {{"media.name", "RecordStream"}}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(identity_of(props(c.stream), props(c.client)), c.expected);
  }
  // The client lookup is a default-made PropertyLookup here, not one over an empty map as in the
  // cases above. The stream's name must still be found.
  EXPECT_EQ(identity_of(props({{"application.name", "x"}}), {}), "x");
}

TEST(HoldsMicrophoneTest, OnlyAnUncorkedClientStreamOnARealSourceThatIsNotOurs) {
  // The flags stand for corked, has a client, linked to a known source, source is a monitor, and
  // our own helper, in that order.
  const CaptureStream holding{false, true, true, false, false};
  EXPECT_TRUE(holds_microphone(holding));
  struct Case {
    const char* name;
    CaptureStream stream;
  };
  // Each case flips exactly one flag of the holding stream, so each condition is shown to be
  // enough for a refusal. The flags are set by position and are all bool: reordering the fields of
  // CaptureStream would still compile but test the wrong conditions.
  const Case cases[] = {
      {"corked", {true, true, true, false, false}},
      {"no client (a server module's loopback)", {false, false, true, false, false}},
      {"not linked to a known source", {false, true, false, false, false}},
      {"records a monitor", {false, true, true, true, false}},
      {"our capture helper", {false, true, true, false, true}},
  };
  for (const Case& c : cases) EXPECT_FALSE(holds_microphone(c.stream)) << c.name;
}

TEST(OwnCaptureTest, TheNameCountsOnlyWithTheHelpersProcessBehindIt) {
  // Process 42 is the helper and every other number is some other program, so a claimed name and
  // the real process can disagree.
  auto names = [](long pid) -> std::string { return pid == 42 ? "pelloran-rec" : "zoom"; };
  EXPECT_TRUE(is_own_capture("pelloran-rec", 42, names));
  EXPECT_FALSE(is_own_capture("pelloran-rec", 43, names));
  // Without a usable process number, missing or 0, the name alone proves nothing and the stream
  // counts as foreign.
  EXPECT_FALSE(is_own_capture("pelloran-rec", std::nullopt, names));
  EXPECT_FALSE(is_own_capture("pelloran-rec", 0, names));
  EXPECT_FALSE(is_own_capture("zoom", 42, names));
  // The comparison is exact in case, unlike the one in bundle_for_identity.
  EXPECT_FALSE(is_own_capture("Pelloran-rec", 42, names));
}

TEST(OwnCaptureTest, ProcessNameReadsTheKernelsName) {
  const std::string self = process_name(::getpid());
  // Linux keeps at most 15 characters of a process name, so the test program's name is cut to
  // match. "pelloran-rec" has 12 and survives whole.
  EXPECT_EQ(self, std::string(program_invocation_short_name).substr(0, 15));
  // Zero and negative numbers name no single process and must give an empty name, which can never
  // equal the helper's.
  EXPECT_EQ(process_name(0), "");
  EXPECT_EQ(process_name(-5), "");
}

}  // namespace
}  // namespace pelloran::mic_activity
