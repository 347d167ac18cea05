#pragma once
// Meeting sense: from the set of processes that hold the microphone, when a meeting has
// begun and when it has ended. The microphone is the signal; a calendar event is only a
// witness, asked for when the signal is ambiguous (a browser capturing). Pure: no input or
// output, no clock of its own; the caller passes the time of every snapshot.

#include <array>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace pelloran::meeting_sense {

// Bundle identifiers, lower case (as the microphone probe returns them).
using BundleSet = std::set<std::string>;
// Family labels ("Zoom", "Chrome").
using LabelSet = std::set<std::string>;

struct FamilyEntry {
  std::string_view bundle;
  std::string_view label;
};
using FamilyTable = std::span<const FamilyEntry>;

// Meeting applications and browsers, in lookup order. A label names a family, so a call
// that moves between two processes of one family stays that family.
inline constexpr std::array<FamilyEntry, 13> MEETING_APPS = {{
    {"us.zoom.xos", "Zoom"},
    {"com.microsoft.teams2", "Teams"},
    {"com.microsoft.teams", "Teams"},
    {"cisco-systems.spark", "Webex"},
    {"com.webex.meetingmanager", "Webex"},
    {"com.tinyspeck.slackmacgap", "Slack"},
    {"com.apple.facetime", "FaceTime"},
    {"com.hnc.discord", "Discord"},
    {"com.skype.skype", "Skype"},
    {"net.whatsapp.whatsapp", "WhatsApp"},
    {"org.whispersystems.signal-desktop", "Signal"},
    {"ru.keepcoder.telegram", "Telegram"},
    {"com.tdesktop.telegram", "Telegram"},
}};

inline constexpr std::array<FamilyEntry, 11> BROWSERS = {{
    {"com.google.chrome", "Chrome"},
    {"com.apple.safari", "Safari"},
    {"com.apple.safaritechnologypreview", "Safari"},
    {"company.thebrowser.browser", "Arc"},
    {"company.thebrowser.dia", "Dia"},
    {"com.microsoft.edgemac", "Edge"},
    {"com.brave.browser", "Brave"},
    {"org.mozilla.firefox", "Firefox"},
    {"com.vivaldi.vivaldi", "Vivaldi"},
    {"com.operasoftware.opera", "Opera"},
    {"ai.perplexity.comet", "Comet"},
}};

inline constexpr double APP_DEBOUNCE_S = 6.0;
inline constexpr double BROWSER_CAL_DEBOUNCE_S = 6.0;
inline constexpr double BROWSER_DEBOUNCE_S = 30.0;
inline constexpr double END_GRACE_S = 30.0;

// Label of a meeting started by an unlabelled member, and the fallback of source_label.
inline constexpr const char* GENERIC_LABEL = "Meeting";

// The table's label for an exact key, else that of the first key (table order) that
// `bundle` extends with a full stop (a dotted child such as "com.microsoft.teams2.helper");
// nullopt otherwise. "com.microsoft.teams" never claims "com.microsoft.teams2".
std::optional<std::string> family_label(std::string_view bundle, FamilyTable table);
// The meeting-app family, else the browser family, else nullopt.
std::optional<std::string> family_of(std::string_view bundle);
// The families of the members that have one.
LabelSet families(const BundleSet& bundles);

struct Classified {
  BundleSet apps;      // members with a meeting-app family
  BundleSet browsers;  // members with a browser family
};
Classified classify(const BundleSet& bundles);

// The label a meeting goes live with: the app family of the smallest app (by character
// codes), else "<browser family> meeting" of the smallest browser, else "Meeting".
std::string source_label(const BundleSet& apps, const BundleSet& browsers);
// Every text source_label can return, and nothing else: the only trigger labels that may
// leave this computer.
const LabelSet& app_labels();

// Debounce and grace times; the defaults are the normal mode's.
struct SenseTimings {
  double app_debounce_s = APP_DEBOUNCE_S;
  double browser_cal_debounce_s = BROWSER_CAL_DEBOUNCE_S;
  double browser_debounce_s = BROWSER_DEBOUNCE_S;
  double end_grace_s = END_GRACE_S;
};

// The meeting verdict, advanced one microphone snapshot at a time. One thread only.
class SenseKernel {
 public:
  explicit SenseKernel(SenseTimings timings = {}) : timings_(timings) {}

  // One snapshot: who holds the microphone at `now` (the caller's clock, seconds), and
  // whether a calendar event is on (nullopt: not asked, counts as no).
  void feed(const BundleSet& active, double now, std::optional<bool> calendar_now = std::nullopt);
  // An outside boundary (a recording stopped): the verdict ends and every debounce
  // starts afresh; session_id and label stay.
  void interrupt();
  // True when browsers hold the microphone and meeting apps do not: only then would a
  // calendar answer change the next feed.
  bool wants_calendar() const { return browser_since_.has_value() && !app_since_.has_value(); }

  bool live() const { return live_; }
  // How many times the verdict has turned live: the current or last meeting's number.
  int session_id() const { return session_id_; }
  // Label of the current or last live meeting ("" before the first).
  const std::string& label() const { return label_; }
  const SenseTimings& timings() const { return timings_; }

 private:
  SenseTimings timings_;
  bool live_ = false;
  int session_id_ = 0;
  std::string label_;
  std::optional<double> app_since_;
  std::optional<double> browser_since_;
  std::optional<double> last_active_at_;
};

}  // namespace pelloran::meeting_sense
