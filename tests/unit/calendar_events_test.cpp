// The calendar lookup's rules (the window, soft availability, tentative and canceled events,
// the winner among overlapping events, occurrence identifiers, authorization texts) and its
// behaviour against stores that deny, hang or answer late: nothing blocks past the time-out,
// the status never blocks, and every failure reads as no event.

#include "core/naming/calendar_events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "child.h"

namespace {

namespace ce = pelloran::calendar_events;
using ce::CalendarEvent;
using pelloran::testing::wait_until;

// 2026-03-09 09:00:00 UTC, a Monday.
constexpr double NINE = 1773046800;
// Event times are seconds since the epoch, so this scales minutes: NINE + 30 * MIN is 1773048600,
// which is 09:30 UTC.
constexpr double MIN = 60;

// Builds a timed event that counts as solid in the rules below, because status and availability
// keep their defaults. The default end is 11:00 UTC, so two events with different morning starts
// overlap without further setup; one that starts after 11:00 must pass its own end. The identifier
// comes from the title, so events that share a title share an identifier too.
CalendarEvent busy(const std::string& title, double start, double end = NINE + 120 * MIN) {
  CalendarEvent e;
  e.identifier = "id-" + title;
  e.title = title;
  e.start = start;
  e.end = end;
  return e;
}

// Takes the event by value and returns the changed copy, so a const base event such as at_0900 can
// be reused in several rows.
CalendarEvent with(CalendarEvent e, int status, int availability) {
  e.status = status;
  e.availability = availability;
  return e;
}

// Sets only the flag and keeps start and end. An all-day event can therefore have the later start
// in a table row, and loses there because of the flag alone.
CalendarEvent all_day(CalendarEvent e) {
  e.all_day = true;
  return e;
}

// The 09:30 event would win on its start alone. A row where "Budget review" wins over it thus
// shows that another rule, such as softness, cancellation or a blank title, is applied before the
// starts are compared.
TEST(CalendarRules, WinnerAmongOverlappingEvents) {
  const auto at_0900 = busy("Budget review", NINE);
  const auto at_0930 = busy("Design crit", NINE + 30 * MIN);
  // An empty winner means that pick_winner must return no index at all.
  struct Case {
    const char* name;
    std::vector<CalendarEvent> events;
    std::optional<std::string> winner;
  };
  // Only a strictly later start may replace the current best, or the "equal keys" row would give
  // "Other crit". The blank title holds a space, a tab and U+3000, the ideographic space: a trim
  // that knew only ASCII would leave it non-empty, and that 09:30 event would win.
  const std::vector<Case> cases = {
      {"busy 09:00 beats tentative 09:30",
       {at_0900, with(at_0930, ce::STATUS_TENTATIVE, ce::AVAILABILITY_BUSY)},
       "Budget review"},
      {"busy 09:00 beats free 09:30",
       {at_0900, with(at_0930, ce::STATUS_CONFIRMED, ce::AVAILABILITY_FREE)},
       "Budget review"},
      {"busy 09:00 beats tentative availability 09:30",
       {at_0900, with(at_0930, ce::STATUS_NONE, ce::AVAILABILITY_TENTATIVE)},
       "Budget review"},
      {"unavailable counts as solid",
       {at_0900, with(at_0930, ce::STATUS_NONE, ce::AVAILABILITY_UNAVAILABLE)},
       "Design crit"},
      {"two busy: the later start wins", {at_0900, at_0930}, "Design crit"},
      {"order does not matter", {at_0930, at_0900}, "Design crit"},
      {"two soft: the later start wins",
       {with(at_0900, ce::STATUS_TENTATIVE, 0), with(at_0930, 0, ce::AVAILABILITY_FREE)},
       "Design crit"},
      {"equal keys: the first seen", {at_0930, busy("Other crit", NINE + 30 * MIN)}, "Design crit"},
      {"all-day alone gives nothing", {all_day(at_0900)}, std::nullopt},
      {"all-day never beats a timed event", {all_day(at_0930), at_0900}, "Budget review"},
      {"canceled alone gives nothing",
       {with(at_0900, ce::STATUS_CANCELED, ce::AVAILABILITY_BUSY)},
       std::nullopt},
      {"canceled later event loses to the earlier one",
       {at_0900, with(at_0930, ce::STATUS_CANCELED, 0)},
       "Budget review"},
      {"blank title is skipped", {at_0900, busy(" \t\u3000", NINE + 30 * MIN)}, "Budget review"},
      {"empty title alone gives nothing", {busy("", NINE)}, std::nullopt},
      {"no events", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The result is an index into the vector passed in, so it has to be used with that same
    // vector.
    const auto index = ce::pick_winner(c.events);
    if (!c.winner) {
      EXPECT_FALSE(index.has_value());
    } else {
      // Stops the test here, since reading an empty optional on the next line would be undefined.
      // The remaining rows are then not run.
      ASSERT_TRUE(index.has_value());
      EXPECT_EQ(c.events[*index].title, *c.winner);
    }
  }
}

// The moment is 09:35 and the window reaches 60 s to each side, from 09:34 to 09:36. An event with
// a length must really share time with it: touching either edge is not enough.
TEST(CalendarRules, WindowAroundTheMoment) {
  const double moment = NINE + 35 * MIN;
  const double from = moment - ce::LOOKUP_WINDOW_S;
  const double to = moment + ce::LOOKUP_WINDOW_S;
  struct Case {
    const char* name;
    double start;
    double end;
    bool inside;
  };
  // An event that ended at moment - 30 is still inside, because the window starts at moment - 60;
  // one that ended at moment - 61 is not. An event without length follows a wider rule: with start
  // and end both at the window's end it counts, while a longer event starting at that same second
  // does not.
  const std::vector<Case> cases = {
      {"covers the moment", moment - 600, moment + 600, true},
      {"ended 30 s before", moment - 600, moment - 30, true},
      {"starts 45 s after", moment + 45, moment + 600, true},
      {"ended 61 s before", moment - 600, moment - 61, false},
      {"starts 61 s after", moment + 61, moment + 600, false},
      {"ends exactly at the window's start", moment - 600, from, false},
      {"starts exactly at the window's end", to, to + 600, false},
      {"no length, inside", moment + 10, moment + 10, true},
      {"no length, at the window's edge", to, to, true},
      {"no length, outside", moment + 90, moment + 90, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ce::overlaps(c.start, c.end, from, to), c.inside);
  }
}

// Occurrences of a recurring event can share one identifier, so the start is joined to it with
// "@". The second one here is a week later: 1773046800 + 604800 = 1773651600.
TEST(CalendarRules, EventInfoIdentifiesEachOccurrence) {
  CalendarEvent first = busy("  Weekly sync \n", NINE);
  first.identifier = "ABC-123";
  CalendarEvent second = first;
  second.start = NINE + 7 * 24 * 3600;
  second.end = second.start + 3600;

  const auto a = ce::event_info(first);
  const auto b = ce::event_info(second);
  EXPECT_EQ(a.id, "ABC-123@1773046800");
  EXPECT_EQ(b.id, "ABC-123@1773651600");
  EXPECT_EQ(a.title, "Weekly sync");
  EXPECT_EQ(b.end, second.end);
  EXPECT_EQ(ce::event_info(first), a) << "stable across lookups";

  // Without an identifier the trimmed title takes its place. The fraction is dropped, not rounded:
  // a start of 1773046800.75 would otherwise end in 801.
  CalendarEvent unnamed = first;
  unnamed.identifier.clear();
  unnamed.start = NINE + 0.75;
  EXPECT_EQ(ce::event_info(unnamed).id, "Weekly sync@1773046800") << "title, whole seconds";
}

// The numeric codes 0 to 3 have their own texts, and the other codes tried, negative ones
// included, read as denied, so an unknown code never opens the calendar.
TEST(CalendarRules, AuthorizationTexts) {
  const std::vector<std::pair<long, std::string>> eventkit = {
      {0, "not_determined"}, {1, "restricted"}, {2, "denied"}, {3, "authorized"},
      {4, "denied"},         {99, "denied"},    {-1, "denied"}};
  for (const auto& [status, text] : eventkit) {
    SCOPED_TRACE(status);
    EXPECT_EQ(ce::authorization_text(status), text);
  }

  struct Merge {
    std::vector<std::string> statuses;
    std::string merged;
  };
  // The result depends on rank, not on position: authorized, then not_determined, denied,
  // restricted and last unavailable. Three stores reporting restricted, denied and unavailable
  // give "denied". An unknown text ranks no higher than unavailable, which is also the answer for
  // an empty list.
  const std::vector<Merge> merges = {
      {{}, "unavailable"},
      {{"unavailable", "authorized"}, "authorized"},
      {{"denied", "not_determined"}, "not_determined"},
      {{"restricted", "denied", "unavailable"}, "denied"},
      {{"unavailable", "restricted"}, "restricted"},
      {{"something new"}, "unavailable"},
  };
  for (const auto& m : merges) {
    SCOPED_TRACE(::testing::PrintToString(m.statuses));
    EXPECT_EQ(ce::merge_authorization(m.statuses), m.merged);
  }
}

// A store whose answers the test sets, which records what it was asked and can be made to
// block until the test releases it.
class FakeStore final : public ce::CalendarStore {
 public:
  // The plain fields have no lock, so a test must change or read them only while no call into the
  // store is using them.
  std::string status = ce::AUTH_AUTHORIZED;
  bool grant = true;
  std::vector<CalendarEvent> events;
  bool block_events = false;
  bool block_status = false;

  // The counters are atomic because a worker thread may raise them while the test polls.
  std::atomic<int> status_calls{0};
  std::atomic<int> access_requests{0};
  std::atomic<int> event_calls{0};
  double asked_from = 0;
  double asked_to = 0;

  // The deadline is ignored on purpose: a blocked store overruns it, so the time-out has to be
  // kept by the caller.
  std::string query_authorization(double /*deadline*/) noexcept override {
    // Counted before blocking, so a test that sees the count rise knows the call has reached the
    // store.
    ++status_calls;
    if (block_status) hold();
    return status;
  }
  // Returns the set answer but leaves status as it was, so granting access does not turn a later
  // query into "authorized".
  bool request_access(double /*deadline*/) noexcept override {
    ++access_requests;
    return grant;
  }
  std::vector<CalendarEvent> events_between(double from, double to,
                                            double /*deadline*/) noexcept override {
    ++event_calls;
    asked_from = from;
    asked_to = to;
    if (block_events) hold();
    // The whole list is returned without filtering by from and to; the tests check the requested
    // window through asked_from and asked_to.
    return events;
  }

  // Opens the store for good: the flag is never reset, so later calls pass through hold() at once
  // even while block_events or block_status is still true.
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  // Blocks until released (at most 60 s, so a broken test fails instead of hanging).
  void hold() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate covers a release that came before the wait began, as well as spurious
    // wake-ups.
    cv_.wait_for(lock, std::chrono::seconds(60), [this] { return released_; });
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
};

// At 09:35 both events are running, and the tentative one started later, so the result shows that
// the lookup applies the winner rules and doesn't just take the latest start.
TEST(CalendarLookup, AsksTheWindowAroundTheMomentAndReturnsTheWinner) {
  auto store = std::make_shared<FakeStore>();
  store->events = {busy("Budget review", NINE),
                   with(busy("Design crit", NINE + 30 * MIN), ce::STATUS_TENTATIVE, 0)};
  const double moment = NINE + 35 * MIN;

  const auto title = ce::current_event_title(moment, store);
  ASSERT_TRUE(title.has_value());
  EXPECT_EQ(*title, "Budget review");
  // The literal 60 fixes the window's size here, independently of LOOKUP_WINDOW_S.
  EXPECT_EQ(store->asked_from, moment - 60);
  EXPECT_EQ(store->asked_to, moment + 60);

  const auto info = ce::current_event_info(moment, store);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->id, "id-Budget review@1773046800");
  EXPECT_EQ(info->end, NINE + 120 * MIN);
}

TEST(CalendarLookup, AccessRules) {
  struct Case {
    const char* name;
    std::string status;
    bool grant;
    bool expect_event;
    int access_requests;
    int event_calls;
  };
  // The denied and restricted rows keep grant true, so their empty result must come from the
  // status and not from a refused request. A refused request also ends the lookup before the
  // events are read, hence 1 and 0.
  const std::vector<Case> cases = {
      {"authorized", ce::AUTH_AUTHORIZED, true, true, 0, 1},
      {"denied: nothing asked", ce::AUTH_DENIED, true, false, 0, 0},
      {"restricted: nothing asked", ce::AUTH_RESTRICTED, true, false, 0, 0},
      {"not determined, granted", ce::AUTH_NOT_DETERMINED, true, true, 1, 1},
      {"not determined, refused", ce::AUTH_NOT_DETERMINED, false, false, 1, 0},
      // A store handed in is asked even when it reports itself unavailable.
      {"given store, unavailable", ce::AUTH_UNAVAILABLE, true, true, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each row starts the counters at zero.
    auto store = std::make_shared<FakeStore>();
    store->status = c.status;
    store->grant = c.grant;
    store->events = {busy("Budget review", NINE)};
    const auto info = ce::current_event_info(NINE + 60, store);
    EXPECT_EQ(info.has_value(), c.expect_event);
    EXPECT_EQ(store->access_requests.load(), c.access_requests);
    EXPECT_EQ(store->event_calls.load(), c.event_calls);
  }
}

TEST(CalendarLookup, InstalledStoreThatIsUnavailableIsNotAsked) {
  auto store = std::make_shared<FakeStore>();
  store->status = ce::AUTH_UNAVAILABLE;
  store->events = {busy("Budget review", NINE)};
  // Installs the store for the whole process, so the test has to take it out again at the end.
  // Unlike a store passed as an argument, an installed one that reports "unavailable" is skipped
  // before its events are read.
  ce::set_calendar_store(store);
  EXPECT_FALSE(ce::current_event_title(NINE + 60).has_value());
  EXPECT_EQ(store->event_calls.load(), 0);

  store->status = ce::AUTH_AUTHORIZED;
  EXPECT_EQ(ce::current_event_title(NINE + 60), "Budget review");
  ce::set_calendar_store(nullptr);
  EXPECT_FALSE(ce::current_event_title(NINE + 60).has_value()) << "no store, no event";
  EXPECT_EQ(ce::authorization_status(), "unavailable");
}

TEST(CalendarLookup, StoreThatHangsGivesNothingAtTheTimeOut) {
  auto store = std::make_shared<FakeStore>();
  store->events = {busy("Budget review", NINE)};
  store->block_events = true;
  // The store is still blocked when the lookup returns: the lookup gave up on it.
  EXPECT_FALSE(ce::current_event_info(NINE + 60, store, 0.2).has_value());
  // Shows that the call did reach the store, so the empty result comes from the 0.2 s limit and
  // not from an earlier refusal.
  EXPECT_EQ(store->event_calls.load(), 1);
  // Wakes the abandoned call, which would otherwise stay in hold() for up to 60 s.
  store->release();
}

TEST(CalendarLookup, MergedSourcesJoinInOrderAndASlowOneCostsOnlyItsOwnEvents) {
  auto eds = std::make_shared<FakeStore>();
  auto files = std::make_shared<FakeStore>();
  auto stalled = std::make_shared<FakeStore>();
  eds->status = ce::AUTH_UNAVAILABLE;
  eds->events = {busy("Budget review", NINE)};
  files->events = {busy("Design crit", NINE + 30 * MIN)};
  stalled->status = ce::AUTH_NOT_DETERMINED;
  stalled->events = {busy("Never seen", NINE + 40 * MIN)};
  stalled->block_events = true;
  // The null entry is skipped. The first store reports "unavailable" yet still contributes its
  // event, and the result follows the order given here.
  ce::MergedCalendarStore merged({eds, nullptr, files, stalled});

  // Deadlines are absolute points on the monotonic clock, not durations. The events call below
  // takes a new one because the status query may already have used part of this one.
  const double soon = pelloran::support::monotonic_now() + 0.3;
  EXPECT_EQ(merged.query_authorization(soon), "authorized");
  const auto events =
      merged.events_between(NINE, NINE + 3600, pelloran::support::monotonic_now() + 0.3);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].title, "Budget review");
  EXPECT_EQ(events[1].title, "Design crit");
  stalled->release();

  ce::MergedCalendarStore nothing({});
  EXPECT_EQ(nothing.query_authorization(soon), "unavailable");
  EXPECT_TRUE(nothing.events_between(NINE, NINE + 60, soon).empty());
}

TEST(CalendarStatus, NeverBlocksAndRefreshesOnAWorkerAfterItsLifetime) {
  auto store = std::make_shared<FakeStore>();
  store->status = ce::AUTH_UNAVAILABLE;
  store->block_status = true;
  // The cache reads the time through the lambda, so the test ages an entry by assigning to now and
  // needs no real waiting for the 30 s lifetime.
  std::atomic<double> now{1000};
  ce::AuthorizationCache cache(store, 30, 5, [&] { return now.load(); });

  // The store is blocked: the first reading is the neutral one, given at once.
  EXPECT_EQ(cache.status(), "not_determined");
  // A second reading while the first refresh is blocked must not start another one; the count of 1
  // checked below proves it.
  EXPECT_EQ(cache.status(), "not_determined");
  ASSERT_TRUE(wait_until([&] { return store->status_calls.load() == 1; }, 10));
  store->release();
  ASSERT_TRUE(wait_until([&] { return cache.status() == "unavailable"; }, 10));
  EXPECT_EQ(store->status_calls.load(), 1) << "one refresh at a time";

  store->status = ce::AUTH_AUTHORIZED;
  // The entry was taken at 1000, so at 1029 it is 29 s old and still served, although the store's
  // answer has changed. At 1031 it is past 30 s, and reading it starts the second refresh.
  now = 1029;
  EXPECT_EQ(cache.status(), "unavailable") << "still fresh";
  EXPECT_EQ(store->status_calls.load(), 1);
  now = 1031;
  ASSERT_TRUE(wait_until([&] { return cache.status() == "authorized"; }, 10));
  EXPECT_EQ(store->status_calls.load(), 2);

  // A lookup's own answer counts as a fresh one.
  cache.note("unavailable");
  // The noted answer dates from 1031 and is 29 s old here. The store itself still says
  // "authorized", so getting "unavailable" with the count still at 2 shows that the noted value
  // was used and the store was not read.
  now = 1060;
  EXPECT_EQ(cache.status(), "unavailable");
  EXPECT_EQ(store->status_calls.load(), 2);
}

TEST(CalendarStatus, InstalledStoreIsReadThroughTheCacheAndLookupsRefreshIt) {
  auto store = std::make_shared<FakeStore>();
  store->status = ce::AUTH_UNAVAILABLE;
  ce::set_calendar_store(store);
  // The first readings may be the neutral one until a worker has asked the store, so the test
  // polls.
  ASSERT_TRUE(wait_until([] { return ce::authorization_status() == "unavailable"; }, 10));

  store->status = ce::AUTH_AUTHORIZED;
  store->events = {busy("Budget review", NINE)};
  EXPECT_EQ(ce::current_event_title(NINE + 60), "Budget review");
  EXPECT_EQ(ce::authorization_status(), "authorized") << "the lookup's answer is kept";
  // The installed store is shared by the whole process; leaving it in place would carry it into
  // later tests.
  ce::set_calendar_store(nullptr);
}

}  // namespace
