// iCalendar files through libical, over real .ics fixtures: a weekly meeting across daylight
// saving changes (with and without its VTIMEZONE), a recurrence with a moved, a cancelled and
// an excluded occurrence (all named by TZID), counted rules, all-day and floating events in
// several local zones, overlapping, tentative and free events, broken files, vdir folders,
// the quick scan that leaves far events out, and the "calendar_files" setting.

#include "platform/linux/ics_calendar.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/naming/calendar_events.h"
#include "core/paths.h"
#include "support/json.h"
#include "test_env.h"

namespace {

namespace ce = pelloran::calendar_events;
namespace fs = std::filesystem;
using ce::CalendarEvent;
using pelloran::platform::IcsCalendarStore;
using pelloran::platform::parse_ics_events;
using pelloran::testing::slurp;
using pelloran::testing::source_dir;
using pelloran::testing::TestEnv;

// Builds on the source folder, so the tests find their files whatever the working directory is.
fs::path fixture(const std::string& name) {
  return source_dir() / "tests" / "fixtures" / "ics" / name;
}

// Goes through timegm, which reads the fields as UTC whatever TZ says, so tables built with it may
// be filled before a LocalZone exists. The struct counts years from 1900 and months from 0, hence
// the two subtractions. utc(2026, 3, 9, 9) is 1773046800.
double utc(int year, int month, int day, int hour = 0, int minute = 0) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  return static_cast<double>(::timegm(&tm));
}

// The process's local zone for one test.
class LocalZone {
 public:
  // Changes TZ for the whole process until the object goes out of scope. Any local() call meant
  // for this zone must come after it, and nested objects must end in reverse order, as scopes do,
  // for the right value to come back.
  explicit LocalZone(const char* zone) {
    const char* old = std::getenv("TZ");
    // Copied into a string because the pointer from getenv may no longer be valid once setenv has
    // run.
    if (old) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // Tells a TZ that was set from one that was not: setting an empty value is not the same as
  // removing the variable. The tzset call then makes the C library pick up the restored zone.
  ~LocalZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // A copy would restore the old zone a second time, possibly in the middle of another test's
  // zone.
  LocalZone(const LocalZone&) = delete;
  LocalZone& operator=(const LocalZone&) = delete;

 private:
  std::optional<std::string> old_;
};

// Local midnight (or wall time) in the current zone.
double local(int year, int month, int day, int hour = 0, int minute = 0) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  // Lets mktime work out whether daylight saving applies on that date. With 0, a New York time of
  // 10:05 on 31 March would be read as standard time and come out as 15:05 UTC instead of 14:05.
  tm.tm_isdst = -1;
  return static_cast<double>(std::mktime(&tm));
}

// Parses the fixture for the same window a lookup would use, so the list holds whatever overlaps
// the minute before and after the moment, cancelled and all-day events included.
std::vector<CalendarEvent> events_at(const std::string& file, double moment) {
  const auto events = parse_ics_events(slurp(fixture(file)), moment - ce::LOOKUP_WINDOW_S,
                                       moment + ce::LOOKUP_WINDOW_S);
  // This check does not stop the test. The fallback on the next line gives an empty list, so
  // callers may go on without testing for a parse failure.
  EXPECT_TRUE(events.has_value()) << file;
  return events.value_or(std::vector<CalendarEvent>{});
}

// Runs the parsed events through the winner rules. An empty result can therefore mean that nothing
// was listed, or that only cancelled, all-day or untitled events were; tests that need to tell
// these apart use events_at.
std::optional<std::string> winner_at(const std::string& file, double moment) {
  const auto events = events_at(file, moment);
  const auto index = ce::pick_winner(events);
  if (!index) return std::nullopt;
  return events[*index].title;
}

// Returns the first match as a pointer into the given vector. When the vector is a temporary, the
// pointer may only be compared with nullptr in the same expression; tests that read the event's
// fields keep the vector in a variable first.
const CalendarEvent* find(const std::vector<CalendarEvent>& events, const std::string& title) {
  for (const auto& e : events) {
    if (e.title == title) return &e;
  }
  return nullptr;
}

struct MomentCase {
  const char* name;
  double moment;
  std::optional<std::string> winner;
};

// Each case parses the file again with its own window, so no case depends on the one before it.
void expect_winners(const std::string& file, const std::vector<MomentCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(winner_at(file, c.moment), c.winner);
  }
}

TEST(IcsCalendar, WeeklyMeetingKeepsItsWallClockTimeAcrossDaylightSaving) {
  // The Berlin meeting starts at 10:00 local time, which is 09:00 UTC in winter and 08:00 UTC once
  // summer time begins. The 11:30 CEST row asks at 09:30 UTC, the winter slot, where a frozen
  // offset would still find the meeting. New York changes earlier, between 2 and 9 March. Its
  // tenth Monday is nine weeks after 2 March, 4 May, so 11 May must be empty.
  const std::vector<MomentCase> cases = {
      {"Berlin, winter time: 10:30 CET", utc(2026, 3, 24, 9, 30), "Weekly design sync"},
      {"Berlin, summer time: 10:30 CEST", utc(2026, 3, 31, 8, 30), "Weekly design sync"},
      {"Berlin, summer time: 11:30 CEST is after it", utc(2026, 3, 31, 9, 30), std::nullopt},
      {"Berlin, before falling back", utc(2026, 10, 20, 8, 30), "Weekly design sync"},
      {"Berlin, after falling back", utc(2026, 10, 27, 9, 30), "Weekly design sync"},
      {"Berlin, a Wednesday", utc(2026, 3, 25, 9, 30), std::nullopt},
      // No VTIMEZONE in the file: the zone comes from the system's zone data.
      {"New York, EST", utc(2026, 3, 2, 14, 10), "New York standup"},
      {"New York, EDT", utc(2026, 3, 9, 13, 10), "New York standup"},
      {"New York, EDT, an hour late", utc(2026, 3, 9, 14, 10), std::nullopt},
      {"New York, tenth and last", utc(2026, 5, 4, 13, 10), "New York standup"},
      {"New York, past its COUNT", utc(2026, 5, 11, 13, 10), std::nullopt},
  };
  // Times with a zone do not depend on the local one.
  for (const char* zone : {"UTC", "Asia/Tokyo", "America/Los_Angeles"}) {
    SCOPED_TRACE(zone);
    LocalZone local_zone(zone);
    expect_winners("weekly_dst.ics", cases);
  }

  LocalZone local_zone("UTC");
  const auto before = events_at("weekly_dst.ics", utc(2026, 3, 24, 9, 30));
  const auto after = events_at("weekly_dst.ics", utc(2026, 3, 31, 8, 30));
  ASSERT_EQ(before.size(), 1u);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(before[0].start, utc(2026, 3, 24, 9, 0));
  EXPECT_EQ(before[0].end, utc(2026, 3, 24, 10, 0));
  EXPECT_EQ(after[0].start, utc(2026, 3, 31, 8, 0));
  // The start inside the identifier follows the clock change: the two values differ by 601200 s, a
  // week less one hour.
  EXPECT_EQ(ce::event_info(before[0]).id, "weekly-design-sync@pelloran.test@1774342800");
  EXPECT_EQ(ce::event_info(after[0]).id, "weekly-design-sync@pelloran.test@1774944000");
}

TEST(IcsCalendar, MovedCancelledAndExcludedOccurrences) {
  LocalZone local_zone("UTC");
  // Every exception is named by a Berlin time (09:30 CET = 08:30 UTC); read as floating it
  // would point an hour off and miss the occurrence it means.
  expect_winners("recurrence_exceptions.ics",
                 {
                     {"an ordinary Monday", utc(2026, 3, 2, 8, 35), "Daily standup"},
                     {"Tuesday's slot, moved away", utc(2026, 3, 3, 8, 35), std::nullopt},
                     {"Tuesday, where it moved to", utc(2026, 3, 3, 13, 5), "Standup (moved)"},
                     {"Wednesday, cancelled", utc(2026, 3, 4, 8, 35), std::nullopt},
                     {"Thursday, excluded", utc(2026, 3, 5, 8, 35), std::nullopt},
                     {"Friday goes on", utc(2026, 3, 6, 8, 35), "Daily standup"},
                     {"next Tuesday is back in its slot", utc(2026, 3, 10, 8, 35), "Daily standup"},
                 });

  // An override replaces the occurrence that its RECURRENCE-ID names, so the old slot has to be
  // empty in the parsed list itself and not just without a winner.
  const auto tuesday = events_at("recurrence_exceptions.ics", utc(2026, 3, 3, 8, 35));
  EXPECT_TRUE(tuesday.empty()) << "the master's replaced occurrence is not listed";
  const auto moved = events_at("recurrence_exceptions.ics", utc(2026, 3, 3, 13, 5));
  ASSERT_EQ(moved.size(), 1u);
  // The identifier uses the override's new start, 13:00 UTC (1772542800), and not the original
  // slot at 08:30, which would give 1772526600.
  EXPECT_EQ(ce::event_info(moved[0]).id, "daily-standup@pelloran.test@1772542800");
  EXPECT_EQ(moved[0].end, utc(2026, 3, 3, 13, 15));

  // A cancelled occurrence stays in the list with its status, and pick_winner drops it later. An
  // excluded one, checked last, is never listed. Both look the same through winner_at, so the
  // lists are compared directly.
  const auto wednesday = events_at("recurrence_exceptions.ics", utc(2026, 3, 4, 8, 35));
  ASSERT_EQ(wednesday.size(), 1u) << "the cancelled override stands in for the occurrence";
  EXPECT_EQ(wednesday[0].status, ce::STATUS_CANCELED);
  EXPECT_TRUE(events_at("recurrence_exceptions.ics", utc(2026, 3, 5, 8, 35)).empty());
}

TEST(IcsCalendar, CountedRulesEndAtTheirLastOccurrence) {
  // Berlin falls back on 25 October: the fifth check-in is at 09:00 CET, 08:00 UTC.
  LocalZone local_zone("America/New_York");
  // The daily check-in is at 09:00 in Berlin: 07:00 UTC on 22 October, but 08:00 UTC for the fifth
  // one on 26 October. The fortnightly dates are 3, 17 and 31 March, so 14 April would be the
  // fourth. Those rows use local(), because that series follows the process's zone, and New York
  // changes its clocks between the first and the third.
  expect_winners("counted.ics",
                 {
                     {"first check-in, summer time", utc(2026, 10, 22, 7, 5), "Offsite check-in"},
                     {"fifth, after falling back", utc(2026, 10, 26, 8, 5), "Offsite check-in"},
                     {"no sixth", utc(2026, 10, 27, 8, 5), std::nullopt},
                     {"fortnightly, first", local(2026, 3, 3, 10, 5), "Fortnightly planning"},
                     {"not in between", local(2026, 3, 10, 10, 5), std::nullopt},
                     {"fortnightly, third", local(2026, 3, 31, 10, 5), "Fortnightly planning"},
                     {"no fourth", local(2026, 4, 14, 10, 5), std::nullopt},
                     {"New York, third", utc(2026, 6, 3, 13, 5), "Launch stand-up"},
                     {"New York, no fourth", utc(2026, 6, 4, 13, 5), std::nullopt},
                 });
  // The trip is still listed at noon on 21 March and gone at noon on the 22nd.
  EXPECT_NE(find(events_at("counted.ics", local(2026, 3, 21, 12)), "Trip"), nullptr);
  EXPECT_EQ(find(events_at("counted.ics", local(2026, 3, 22, 12)), "Trip"), nullptr);
}

// A date without a time has no zone, so the day runs from local midnight to local midnight. 16
// March starts at 04:00 UTC in New York but at 15:00 UTC on the 15th in Tokyo; running the same
// checks in zones on both sides of UTC catches a date taken as a UTC day.
TEST(IcsCalendar, AllDayEventsSpanLocalDays) {
  for (const char* zone : {"America/New_York", "Asia/Tokyo", "UTC"}) {
    SCOPED_TRACE(zone);
    LocalZone local_zone(zone);

    const auto late_evening = events_at("all_day.ics", local(2026, 3, 16, 23, 30));
    const CalendarEvent* offsite = find(late_evening, "Team offsite");
    ASSERT_NE(offsite, nullptr) << "the day lasts until local midnight";
    EXPECT_TRUE(offsite->all_day);
    EXPECT_EQ(offsite->start, local(2026, 3, 16));
    // The end is the midnight after the last day and does not belong to the event.
    EXPECT_EQ(offsite->end, local(2026, 3, 17));

    // In New York this is 01:00 UTC on the 16th, so an event read as a UTC day would wrongly be
    // listed.
    EXPECT_EQ(find(events_at("all_day.ics", local(2026, 3, 15, 21)), "Team offsite"), nullptr)
        << "the evening before is not part of it";
    // In Tokyo this is 15:30 UTC on the 16th, the case where a UTC day would last too long.
    EXPECT_EQ(find(events_at("all_day.ics", local(2026, 3, 17, 0, 30)), "Team offsite"), nullptr)
        << "the next morning is not part of it";

    EXPECT_NE(find(events_at("all_day.ics", local(2026, 3, 20, 23)), "Conference"), nullptr);
    EXPECT_EQ(find(events_at("all_day.ics", local(2026, 3, 21, 0, 30)), "Conference"), nullptr);

    const auto birthday = events_at("all_day.ics", local(2026, 3, 25, 0, 30));
    // Points into the birthday vector, which has to stay alive for the checks below.
    const CalendarEvent* b = find(birthday, "Birthday");
    ASSERT_NE(b, nullptr) << "a yearly all-day event recurs on its local day";
    EXPECT_EQ(b->start, local(2026, 3, 25));
    EXPECT_EQ(b->end, local(2026, 3, 26));

    EXPECT_EQ(winner_at("all_day.ics", local(2026, 3, 16, 12)), std::nullopt)
        << "an all-day event alone names nothing";
  }
}

TEST(IcsCalendar, OverlappingTentativeAndFreeEvents) {
  LocalZone local_zone("UTC");
  EXPECT_EQ(winner_at("overlapping.ics", utc(2026, 3, 9, 9, 35)), "Design crit");
  // The window ends at 09:16, before "Design crit" begins, so the earlier meeting has no rival
  // yet.
  EXPECT_EQ(winner_at("overlapping.ics", utc(2026, 3, 9, 9, 15)), "Budget review");

  const auto soft = events_at("tentative_free.ics", utc(2026, 3, 10, 9, 35));
  struct Case {
    const char* title;
    int status;
    int availability;
  };
  // Status and availability are read independently: a tentative status leaves the availability
  // busy, and a free or tentative availability leaves the status unset. The rules treat either one
  // as soft.
  const std::vector<Case> cases = {
      {"Budget review", ce::STATUS_CONFIRMED, ce::AVAILABILITY_BUSY},
      {"Maybe lunch talk", ce::STATUS_TENTATIVE, ce::AVAILABILITY_BUSY},
      {"Focus time", ce::STATUS_NONE, ce::AVAILABILITY_FREE},
      {"Outlook hold", ce::STATUS_NONE, ce::AVAILABILITY_TENTATIVE},
  };
  // Together with the lookups by title below, the equal sizes show that the file adds no event
  // beyond the four expected.
  ASSERT_EQ(soft.size(), cases.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const CalendarEvent* e = find(soft, c.title);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->status, c.status);
    EXPECT_EQ(e->availability, c.availability);
  }
  EXPECT_EQ(winner_at("tentative_free.ics", utc(2026, 3, 10, 9, 35)), "Budget review")
      << "the busy event beats the soft ones that started later";
}

TEST(IcsCalendar, FloatingTimesAreLocalAndUnreadableEventsAreSkipped) {
  struct Case {
    const char* zone;
    double start;
  };
  // The event is at 15:00 with no zone, so its UTC start moves with the process's zone. On 11
  // March New York is already on summer time (UTC-4, 19:00 UTC), while Berlin is still on winter
  // time (UTC+1, 14:00 UTC).
  const std::vector<Case> cases = {
      {"UTC", utc(2026, 3, 11, 15)},
      {"America/New_York", utc(2026, 3, 11, 19)},
      {"Europe/Berlin", utc(2026, 3, 11, 14)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    LocalZone local_zone(c.zone);
    // Asks ten minutes after the start, well inside the one-hour event.
    const auto events = events_at("floating.ics", c.start + 600);
    // The runaway rule and the event without a start are left out; the file still counts.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].title, "Dentist");
    EXPECT_EQ(events[0].start, c.start);
    EXPECT_EQ(events[0].end, c.start + 3600);
  }
}

TEST(IcsCalendar, SingleEventsNearTheWindowSurviveTheQuickScan) {
  LocalZone local_zone("UTC");
  // Each calendar holds one event that covers 2026-03-09 11:05 UTC, written in a way that puts
  // its text far from that day or beyond a simple reading of it.
  const double moment = utc(2026, 3, 9, 11, 5);
  // The lines are placed inside a VEVENT that already has its UID and SUMMARY, so each row
  // supplies only the start and the end or duration.
  struct Case {
    const char* name;
    std::string lines;
  };
  // Each row traced: 01:00 on the 10th at UTC+14 is 11:00 UTC on the 9th, and 23:30 on the 8th at
  // UTC-11 is 10:30 UTC. Three days and one hour from 6 March 11:00 end on the 9th at 12:00; three
  // weeks from 23 February end on 16 March. A scan that compared only the written date with the
  // window would drop these events. In the alarm row the event's DURATION follows the inner END
  // line, so reading must not stop there.
  const std::vector<Case> cases = {
      {"UTC+14: the wall-clock date is the next day",
       "DTSTART;TZID=Pacific/Kiritimati:20260310T010000\nDTEND;TZID=Pacific/Kiritimati:"
       "20260310T020000\n"},
      {"UTC-11: the wall-clock date is the day before",
       "DTSTART;TZID=Pacific/Pago_Pago:20260308T233000\nDURATION:PT1H\n"},
      {"started three days earlier, DURATION in days",
       "DTSTART:20260306T110000Z\nDURATION:P3DT1H\n"},
      {"started two weeks earlier, DURATION in weeks", "DTSTART:20260223T000000Z\nDURATION:P3W\n"},
      {"ends a week later", "DTSTART:20260302T000000Z\nDTEND:20260316T000000Z\n"},
      {"folded start line", "DTSTART;TZID=Europe/Berl\n in:20260309T120000\nDURATION:PT1H\n"},
      {"lower-case names", "dtstart:20260309T110000Z\ndtend:20260309T120000Z\n"},
      {"quoted parameter with a colon",
       "DTSTART;X-NOTE=\"a:b\":20260309T110000Z\nDTEND:20260309T120000Z\n"},
      {"nested alarm",
       "DTSTART:20260309T110000Z\nBEGIN:VALARM\nTRIGGER:-PT15M\n"
       "ACTION:DISPLAY\nEND:VALARM\nDURATION:PT1H\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Surrounded by a thousand events of another year, which the scan may leave out.
    std::string text = "BEGIN:VCALENDAR\nVERSION:2.0\n";
    // Gives the scan plenty to leave out, so the wanted event has to be found after a long run of
    // others.
    for (int i = 0; i < 1000; ++i) {
      text += "BEGIN:VEVENT\nUID:old-" + std::to_string(i) +
              "\nDTSTART:20250101T090000Z\nDURATION:PT1H\nSUMMARY:Old\nEND:VEVENT\n";
    }
    text += "BEGIN:VEVENT\nUID:this\nSUMMARY:This one\n" + c.lines + "END:VEVENT\nEND:VCALENDAR\n";
    const auto events = parse_ics_events(text, moment - 60, moment + 60);
    ASSERT_TRUE(events.has_value());
    // Exactly one event also proves that none of the old ones came through.
    ASSERT_EQ(events->size(), 1u);
    EXPECT_EQ((*events)[0].title, "This one");
  }

  // An override far from the window still takes its occurrence out of the window.
  const std::string moved_away =
      "BEGIN:VCALENDAR\nVERSION:2.0\nBEGIN:VEVENT\nUID:standup\nSUMMARY:Standup\n"
      "DTSTART:20260302T110000Z\nDURATION:PT15M\nRRULE:FREQ=DAILY\nEND:VEVENT\n"
      "BEGIN:VEVENT\nUID:standup\nSUMMARY:Standup\nRECURRENCE-ID:20260309T110000Z\n"
      "DTSTART:20260420T110000Z\nDURATION:PT15M\nEND:VEVENT\nEND:VCALENDAR\n";
  // The rule puts a standup at 11:00 to 11:15 on 9 March, and the override moves it to 20 April.
  // If the scan dropped the override for being six weeks away, the rule's own occurrence would
  // come back and cover 11:05.
  const auto events = parse_ics_events(moved_away, moment - 60, moment + 60);
  ASSERT_TRUE(events.has_value());
  EXPECT_TRUE(events->empty());
  // A day later the series has its normal occurrence, so the empty result above comes from the
  // override and not from losing the whole series.
  EXPECT_EQ(parse_ics_events(moved_away, moment - 60 + 86400, moment + 60 + 86400)->size(), 1u);
}

TEST(IcsCalendar, TextThatIsNoCalendar) {
  struct Case {
    const char* name;
    std::string text;
    bool parses;
  };
  // Text without any calendar component gives no value, which differs from a valid calendar that
  // has no events: that one parses to an empty list. A VEVENT is accepted even without a VCALENDAR
  // around it.
  const std::vector<Case> cases = {
      {"an HTML error page", slurp(fixture("broken.ics")), false},
      {"empty", "", false},
      {"plain words", "hello, world\n", false},
      {"an empty calendar", "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nEND:VCALENDAR\r\n", true},
      {"a bare event", "BEGIN:VEVENT\r\nDTSTART:20260309T090000Z\r\nSUMMARY:x\r\nEND:VEVENT\r\n",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_ics_events(c.text, utc(2026, 3, 9), utc(2026, 3, 10)).has_value(), c.parses);
  }
}

TEST(IcsCalendar, VdirFoldersAndBrokenFiles) {
  LocalZone local_zone("UTC");
  std::vector<std::string> log;
  // The first argument supplies the paths and the second receives the log lines, so this test
  // depends on neither the settings nor a real log.
  IcsCalendarStore store([] { return std::vector<fs::path>{fixture("vdir")}; },
                         [&](std::string_view line) { log.emplace_back(line); });
  const auto title_at = [&](double moment) -> std::optional<std::string> {
    // The lookup wants a shared pointer, but this store lives on the stack. The empty deleter
    // keeps the last owner from deleting it, which also means the store must outlive the pointer.
    auto shared = std::shared_ptr<ce::CalendarStore>(&store, [](ce::CalendarStore*) {});
    return ce::current_event_title(moment, shared);
  };

  // A deadline of 0 does not keep the store from giving its status.
  EXPECT_EQ(store.query_authorization(0), "authorized");
  EXPECT_EQ(title_at(utc(2026, 3, 12, 13, 35)), "Sprint retro") << "busy beats the free visit";
  // The folder was read completely, but only the damaged .ics file is reported. The README is not
  // taken for a calendar, so it causes no log line.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find((fixture("vdir") / "work" / "broken.ics").string()), std::string::npos)
      << log[0];
  EXPECT_EQ(log[0].find("README"), std::string::npos);

  EXPECT_EQ(title_at(utc(2026, 3, 12, 14, 5)), "Plumber visit")
      << "the 1:1 moved out of this slot; only the free visit is left";
  EXPECT_EQ(title_at(utc(2026, 3, 12, 15, 35)), "1:1 with Dana");
  EXPECT_EQ(title_at(utc(2026, 3, 19, 14, 5)), "1:1 with Dana");
  // Four lookups have gone through the store by now, and the file is still reported a single time.
  EXPECT_EQ(log.size(), 1u) << "an unchanged broken file is logged once";

  IcsCalendarStore work_only([] { return std::vector<fs::path>{fixture("vdir") / "work"}; },
                             [](std::string_view) {});
  const auto events = work_only.events_between(utc(2026, 3, 12, 13, 34), utc(2026, 3, 12, 13, 36),
                                               pelloran::support::monotonic_now() + 10);
  // At the same moment the whole folder also lists the free visit. Here only the retro is left, so
  // naming a subfolder limits the store to what lies inside it.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].title, "Sprint retro");
}

TEST(IcsCalendar, SettingListsFilesAndFolders) {
  // The home folder is passed in, so the expansion of "~" does not depend on the machine running
  // the test.
  const fs::path home = "/home/dana";
  struct Case {
    const char* name;
    const char* json;
    std::vector<fs::path> paths;
  };
  // In the list row, spaces around a path are trimmed, the empty string and the number 7 are
  // dropped without spoiling the rest, and "~" alone becomes the home folder. A single string
  // counts as a list of one, while an object, null or a missing key gives no paths.
  const std::vector<Case> cases = {
      {"missing", "{}", {}},
      {"a list",
       R"({"calendar_files": ["~/cal/work.ics", " /srv/team.ics ", "", 7, "~"]})",
       {"/home/dana/cal/work.ics", "/srv/team.ics", "/home/dana"}},
      {"one path without the list",
       R"({"calendar_files": "~/.calendars"})",
       {"/home/dana/.calendars"}},
      {"not text", R"({"calendar_files": {"path": "/x.ics"}})", {}},
      {"null", R"({"calendar_files": null})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto settings = pelloran::config::parse_settings(c.json);
    EXPECT_EQ(pelloran::config::calendar_files_from(settings, home), c.paths);
  }
}

TEST(IcsCalendar, StoreReadsTheSettingAfreshAndLogsAMissingFileOnce) {
  TestEnv env;
  LocalZone local_zone("UTC");
  std::vector<std::string> log;
  // With an empty path function the store takes its files from the "calendar_files" setting, which
  // is what this test changes while the store is in use.
  IcsCalendarStore store({}, [&](std::string_view line) { log.emplace_back(line); });
  const double deadline = pelloran::support::monotonic_now() + 10;
  EXPECT_EQ(store.query_authorization(deadline), "unavailable") << "nothing configured";

  pelloran::config::save(pelloran::config::CALENDAR_FILES_KEY,
                         pelloran::support::ordered_json::array({"~/calendars/work.ics"}));
  // A configured path is not enough for "authorized": the file has to exist. The same store object
  // has already answered once without a setting, so it has to look at the setting again here.
  EXPECT_EQ(store.query_authorization(deadline), "unavailable") << "configured, not there";
  EXPECT_TRUE(
      store.events_between(utc(2026, 3, 9, 9, 34), utc(2026, 3, 9, 9, 36), deadline).empty());
  EXPECT_TRUE(
      store.events_between(utc(2026, 3, 9, 9, 34), utc(2026, 3, 9, 9, 36), deadline).empty());
  // Two reads of the same missing file leave one line.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("work.ics (not found)"), std::string::npos) << log[0];

  // The file is created under the test's home folder, where "~" in the setting leads. Nothing is
  // saved or rebuilt afterwards, so the next query must look at the disk again.
  env.write_file(env.home() / "calendars" / "work.ics", slurp(fixture("overlapping.ics")));
  EXPECT_EQ(store.query_authorization(deadline), "authorized");
  const auto events =
      store.events_between(utc(2026, 3, 9, 9, 34), utc(2026, 3, 9, 9, 36), deadline);
  // Both overlapping meetings are returned, since the store only lists events and leaves the
  // choice of a winner to the lookup.
  EXPECT_EQ(events.size(), 2u);
  EXPECT_EQ(log.size(), 1u);
}

}  // namespace
