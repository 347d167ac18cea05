// One calendar lookup over a year's calendar file: 2,000 events, 200 of them recurring
// (weekly and daily meetings in zones with and without a VTIMEZONE, monthly and yearly
// all-day events, moved and cancelled occurrences, EXDATEs). Measured as the process's CPU
// time per lookup (the lookup runs on a worker thread), and the parse alone.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "core/naming/calendar_events.h"
#include "platform/linux/ics_calendar.h"

namespace fs = std::filesystem;
using namespace pelloran;

namespace {

constexpr const char* BERLIN =
    "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:DAYLIGHT\r\nTZOFFSETFROM:+0100\r\n"
    "TZOFFSETTO:+0200\r\nTZNAME:CEST\r\nDTSTART:19700329T020000\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\nBEGIN:STANDARD\r\n"
    "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nTZNAME:CET\r\nDTSTART:19701025T030000\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";

// 2026-01-05 00:00 UTC, a Monday.
constexpr long long YEAR_START = 1767571200;

std::string stamp(long long t) {
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &tm);
  return buf;
}

std::string day(long long t) {
  return stamp(t).substr(0, 8);
}

// A calendar like a busy person's year: 1,800 single meetings on weekdays between 08:00 and
// 18:00 UTC, and 200 recurring events.
std::string year_calendar() {
  std::ostringstream out;
  out << "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Pelloran bench//EN\r\n" << BERLIN;
  for (int i = 0; i < 1800; ++i) {
    const long long week = i / 35, slot = i % 35;
    const long long start = YEAR_START + week * 7 * 86400 + (slot / 7) * 86400 +
                            (8 + slot % 7 + (i % 3 == 0 ? 1 : 0)) * 3600 + (i % 2) * 1800;
    out << "BEGIN:VEVENT\r\nUID:single-" << i << "@bench\r\nDTSTAMP:20260101T000000Z\r\n"
        << "DTSTART:" << stamp(start) << "Z\r\nDTEND:" << stamp(start + 1800 + (i % 4) * 900)
        << "Z\r\nSUMMARY:Meeting number " << i << " with the team\r\n"
        << (i % 5 == 0 ? "STATUS:TENTATIVE\r\n" : "")
        << (i % 7 == 0 ? "TRANSP:TRANSPARENT\r\n" : "")
        << "DESCRIPTION:Agenda: item one\\, item two\\, item three. Dial-in details follow.\r\n"
        << "LOCATION:Room " << (i % 12) << "\r\nEND:VEVENT\r\n";
  }
  for (int i = 0; i < 200; ++i) {
    const long long first = YEAR_START - (i % 40) * 7 * 86400 + (i % 5) * 86400;
    const int hour = 8 + i % 9;
    out << "BEGIN:VEVENT\r\nUID:recurring-" << i << "@bench\r\nDTSTAMP:20260101T000000Z\r\n";
    switch (i % 5) {
      case 0:  // weekly in Berlin, with an EXDATE and a moved occurrence
        out << "DTSTART;TZID=Europe/Berlin:" << day(first) << "T" << (hour < 10 ? "0" : "") << hour
            << "0000\r\nDURATION:PT45M\r\nRRULE:FREQ=WEEKLY\r\n"
            << "EXDATE;TZID=Europe/Berlin:" << day(first + 14 * 86400) << "T"
            << (hour < 10 ? "0" : "") << hour << "0000\r\n";
        break;
      case 1:  // weekdays in New York, from the system's zone data
        out << "DTSTART;TZID=America/New_York:" << day(first) << "T" << (hour < 10 ? "0" : "")
            << hour << "3000\r\nDTEND;TZID=America/New_York:" << day(first) << "T"
            << (hour < 10 ? "0" : "") << hour << "4500\r\n"
            << "RRULE:FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR\r\n";
        break;
      case 2:  // daily with a count, in UTC
        out << "DTSTART:" << stamp(first + hour * 3600) << "Z\r\nDURATION:PT15M\r\n"
            << "RRULE:FREQ=DAILY;COUNT=400\r\n";
        break;
      case 3:  // monthly all-day
        out << "DTSTART;VALUE=DATE:" << day(first) << "\r\nRRULE:FREQ=MONTHLY\r\n";
        break;
      default:  // yearly all-day
        out << "DTSTART;VALUE=DATE:" << day(first - 365 * 86400) << "\r\nRRULE:FREQ=YEARLY\r\n";
        break;
    }
    out << "SUMMARY:Recurring " << i << "\r\nEND:VEVENT\r\n";
    if (i % 5 == 0) {  // the moved occurrence of the weekly Berlin meeting
      out << "BEGIN:VEVENT\r\nUID:recurring-" << i << "@bench\r\nDTSTAMP:20260101T000000Z\r\n"
          << "RECURRENCE-ID;TZID=Europe/Berlin:" << day(first + 7 * 86400) << "T"
          << (hour < 10 ? "0" : "") << hour
          << "0000\r\nDTSTART;TZID=Europe/Berlin:" << day(first + 7 * 86400)
          << "T170000\r\nDURATION:PT45M\r\n"
          << "SUMMARY:Recurring " << i << " (moved)\r\nEND:VEVENT\r\n";
    }
  }
  out << "END:VCALENDAR\r\n";
  return out.str();
}

struct Fixture {
  fs::path root;
  fs::path file;
  std::string text;
  // Wednesday 2026-06-10 14:20 UTC, in the middle of the year.
  double moment = 1781101200;

  Fixture() {
    std::string templ = "/tmp/pelloran-bench-XXXXXX";
    root = ::mkdtemp(templ.data());
    file = root / "year.ics";
    text = year_calendar();
    std::ofstream(file, std::ios::binary) << text;
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_IcsLookup(benchmark::State& state) {
  auto store = std::make_shared<platform::IcsCalendarStore>(
      [] { return std::vector<fs::path>{fixture().file}; }, [](std::string_view) {});
  std::size_t found = 0;
  for (auto _ : state) {
    const auto info = calendar_events::current_event_info(fixture().moment, store);
    found += info ? 1 : 0;
    benchmark::DoNotOptimize(info);
  }
  if (found == 0) state.SkipWithError("the lookup found no event");
  state.counters["bytes"] = static_cast<double>(fixture().text.size());
}
BENCHMARK(BM_IcsLookup)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

void BM_IcsParse(benchmark::State& state) {
  for (auto _ : state) {
    const auto events =
        platform::parse_ics_events(fixture().text, fixture().moment - 60, fixture().moment + 60);
    benchmark::DoNotOptimize(events);
  }
}
BENCHMARK(BM_IcsParse)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
