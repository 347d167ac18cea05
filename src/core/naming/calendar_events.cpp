/*
 * Finds the calendar event around a moment and keeps a cached access status for readers that must
 * not wait. A lookup runs its exchange with the store on a detached worker: authorization, a
 * request for access where undecided, the events near the moment, then the choice of a winner. The
 * caller waits on a shared Pending until one deadline, which also goes into each of those store
 * calls. The installed store and its cache sit behind one mutex, and a lookup through that store
 * feeds the status it sees back into the cache.
 */
#include "core/naming/calendar_events.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>

#include "support/unicode.h"

namespace pelloran::calendar_events {

namespace {

// The answer of one piece of work on a worker thread, which the asking thread waits for
// until a deadline and may abandon: the worker then finishes on its own and its answer is
// dropped with the last reference to this.
template <typename T>
struct Pending {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  T value{};

  void finish(T v) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      value = std::move(v);
      done = true;
    }
    done_cv.notify_all();
  }

  // The value when it arrived by `deadline` (monotonic seconds).
  std::optional<T> wait(double deadline) {
    std::unique_lock<std::mutex> lock(mutex);
    // A deadline already past becomes a wait of zero, which still returns a value that has
    // arrived. Loops that wait on several workers with one deadline rely on this.
    const double left = std::max(0.0, deadline - support::monotonic_now());
    // The predicate covers a finish() that came before the wait as well as spurious wakeups;
    // without it the former would go unnoticed until the time ran out.
    if (!done_cv.wait_for(lock, std::chrono::duration<double>(left), [this] { return done; })) {
      return std::nullopt;
    }
    return value;
  }
};

// Starts `work` on a detached thread; nullptr when no thread could be started.
template <typename T>
std::shared_ptr<Pending<T>> start_worker(std::function<T()> work) noexcept {
  try {
    // Shared by worker and asker, so a worker that outlives the wait still writes to live memory.
    auto pending = std::make_shared<Pending<T>>();
    std::thread([pending, work = std::move(work)] {
      // When `work` throws, this default value is delivered at once, so the asker gets an empty
      // answer instead of waiting for the deadline.
      T value{};
      try {
        value = work();
      } catch (...) {
        // A store that throws anyway counts as one without an answer.
      }
      pending->finish(std::move(value));
    }).detach();
    return pending;
  } catch (...) {
    return nullptr;
  }
}

// Lower is more hopeful. Unknown texts share rank 4 with AUTH_UNAVAILABLE, so merge_authorization
// can never prefer them.
int hope_rank(const std::string& status) {
  if (status == AUTH_AUTHORIZED) return 0;
  if (status == AUTH_NOT_DETERMINED) return 1;
  if (status == AUTH_DENIED) return 2;
  if (status == AUTH_RESTRICTED) return 3;
  return 4;
}

struct Installed {
  std::mutex mutex;
  std::shared_ptr<CalendarStore> store;
  std::shared_ptr<AuthorizationCache> cache;
};

// Never destroyed: lookups abandoned at their deadline may still be running at exit.
Installed& installed() {
  static auto* state = new Installed;
  return *state;
}

std::shared_ptr<AuthorizationCache> installed_cache_for(const CalendarStore* store) {
  Installed& i = installed();
  std::lock_guard<std::mutex> lock(i.mutex);
  // Another thread may have installed a different store since the caller fetched this one; the old
  // store's status must not land in the new one's cache.
  return i.store.get() == store ? i.cache : nullptr;
}

// The winning occurrence around `moment`, or nullopt. The whole exchange with the store runs
// on a worker, so a store that hangs costs the caller `timeout_s` and no more.
std::optional<CalendarEvent> lookup(std::optional<double> moment,
                                    std::shared_ptr<CalendarStore> store,
                                    double timeout_s) noexcept {
  try {
    const double at = moment ? *moment : support::wall_now();
    // Recorded before the installed store fills the gap, since the cases differ: a store handed in
    // leaves the cache alone, and its "unavailable" does not stop the lookup.
    const bool given = store != nullptr;
    if (!store) store = calendar_store();
    if (!store) return std::nullopt;
    const double deadline = support::monotonic_now() + timeout_s;
    auto cache = given ? nullptr : installed_cache_for(store.get());

    auto pending = start_worker<std::optional<CalendarEvent>>(
        [store, cache, given, at, deadline]() -> std::optional<CalendarEvent> {
          const std::string status = store->query_authorization(deadline);
          if (cache) cache->note(status);
          if (status == AUTH_DENIED || status == AUTH_RESTRICTED) return std::nullopt;
          if (!given && status == AUTH_UNAVAILABLE) return std::nullopt;
          if (status == AUTH_NOT_DETERMINED && !store->request_access(deadline)) {
            return std::nullopt;
          }
          // With `at` = 1000 the window is 940 to 1060, so a meeting that starts at 1030 can
          // already win.
          const auto events =
              store->events_between(at - LOOKUP_WINDOW_S, at + LOOKUP_WINDOW_S, deadline);
          const auto winner = pick_winner(events);
          if (!winner) return std::nullopt;
          return events[*winner];
        });
    if (!pending) return std::nullopt;
    auto answer = pending->wait(deadline);
    if (!answer) return std::nullopt;
    return std::move(*answer);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

std::string authorization_text(long status) noexcept {
  switch (status) {
    case 0:
      return AUTH_NOT_DETERMINED;
    case 1:
      return AUTH_RESTRICTED;
    case 3:
      return AUTH_AUTHORIZED;
    default:
      // 2 (denied), 4 (write-only: events cannot be read) and anything newer.
      return AUTH_DENIED;
  }
}

bool CalendarStore::request_access(double /*deadline*/) noexcept {
  return false;
}

// ---- merged store ----

MergedCalendarStore::MergedCalendarStore(std::vector<std::shared_ptr<CalendarStore>> sources) {
  for (auto& source : sources) {
    if (source) sources_.push_back(std::move(source));
  }
}

std::string MergedCalendarStore::query_authorization(double deadline) noexcept {
  try {
    // All workers start before the first wait and share one deadline, so the sources spend their
    // time side by side instead of adding it up. Those without a timely answer are left out of the
    // merge.
    std::vector<std::shared_ptr<Pending<std::string>>> asked;
    for (const auto& source : sources_) {
      asked.push_back(start_worker<std::string>(
          [source, deadline] { return source->query_authorization(deadline); }));
    }
    std::vector<std::string> answers;
    for (const auto& pending : asked) {
      if (!pending) continue;
      if (auto answer = pending->wait(deadline)) answers.push_back(std::move(*answer));
    }
    return merge_authorization(answers);
  } catch (...) {
    return AUTH_UNAVAILABLE;
  }
}

// Asks the sources in turn, and only those still undecided. lookup comes here only when the merged
// status is not_determined, so once one source is authorized it does not prompt for the others.
bool MergedCalendarStore::request_access(double deadline) noexcept {
  bool granted = false;
  for (const auto& source : sources_) {
    if (source->query_authorization(deadline) == AUTH_NOT_DETERMINED) {
      // The call stands left of ||, so a grant from an earlier source does not skip the request to
      // a later one.
      granted = source->request_access(deadline) || granted;
    }
  }
  return granted;
}

std::vector<CalendarEvent> MergedCalendarStore::events_between(double from, double to,
                                                               double deadline) noexcept {
  std::vector<CalendarEvent> events;
  try {
    std::vector<std::shared_ptr<Pending<std::vector<CalendarEvent>>>> asked;
    for (const auto& source : sources_) {
      asked.push_back(start_worker<std::vector<CalendarEvent>>(
          [source, from, to, deadline] { return source->events_between(from, to, deadline); }));
    }
    // Walks the sources in their given order, not in order of arrival. pick_winner settles ties by
    // position, so speed does not decide between answers that arrived in time.
    for (const auto& pending : asked) {
      if (!pending) continue;
      if (auto answer = pending->wait(deadline)) {
        events.insert(events.end(), std::make_move_iterator(answer->begin()),
                      std::make_move_iterator(answer->end()));
      }
    }
  } catch (...) {
    // What was joined so far stands.
  }
  return events;
}

// ---- pure rules ----

bool overlaps(double start, double end, double from, double to) noexcept {
  // Also catches an end before the start. Zero length at 50 meets [50, 60] because both borders
  // count; below, touching is not enough, so 40 to 50 does not meet it.
  if (!(end > start)) return start >= from && start <= to;
  return start < to && end > from;
}

bool is_soft(const CalendarEvent& event) noexcept {
  return event.availability == AVAILABILITY_FREE || event.availability == AVAILABILITY_TENTATIVE ||
         event.status == STATUS_TENTATIVE;
}

bool may_win(const CalendarEvent& event) noexcept {
  if (event.all_day || event.status == STATUS_CANCELED) return false;
  try {
    return !support::is_blank(event.title);
  } catch (...) {
    return false;
  }
}

std::optional<std::size_t> pick_winner(const std::vector<CalendarEvent>& events) noexcept {
  std::optional<std::size_t> best;
  std::tuple<int, double> best_key;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const CalendarEvent& event = events[i];
    if (!may_win(event)) continue;
    // The smallest tuple wins, compared from the left; negating the start makes the latest the
    // smallest. Solid events at 100 and 200 and a soft one at 300 give (0, -100), (0, -200) and
    // (1, -300), so the one at 200 wins.
    const std::tuple<int, double> key{is_soft(event) ? 1 : 0, -event.start};
    if (!best || key < best_key) {
      best = i;
      best_key = key;
    }
  }
  return best;
}

EventInfo event_info(const CalendarEvent& event) {
  EventInfo info;
  info.title = support::trim(event.title);
  const std::string& who = event.identifier.empty() ? info.title : event.identifier;
  // Identifier "a" with start 1700000000.75 gives "a@1700000000". Going through long long keeps
  // the decimals that to_string prints for a double out of the id.
  info.id = who + "@" + std::to_string(static_cast<long long>(std::trunc(event.start)));
  info.end = event.end;
  return info;
}

std::string merge_authorization(const std::vector<std::string>& statuses) {
  std::string best = AUTH_UNAVAILABLE;
  int best_rank = hope_rank(best);
  for (const auto& status : statuses) {
    const int rank = hope_rank(status);
    if (rank < best_rank) {
      best = status;
      best_rank = rank;
    }
  }
  return best;
}

// ---- status cache ----

struct AuthorizationCache::State {
  std::mutex mutex;
  std::string value = AUTH_NOT_DETERMINED;
  std::optional<double> fetched_at;
  // True while a refresh worker runs; it keeps a burst of status() calls from starting one thread
  // each.
  bool refreshing = false;
  double ttl_s = STATUS_TTL_S;
  double query_timeout_s = REQUEST_TIMEOUT_S;
  support::MonotonicClock clock;
};

AuthorizationCache::AuthorizationCache(std::shared_ptr<CalendarStore> store, double ttl_s,
                                       double query_timeout_s, support::MonotonicClock clock)
    : store_(std::move(store)), state_(std::make_shared<State>()) {
  state_->ttl_s = ttl_s;
  state_->query_timeout_s = query_timeout_s;
  state_->clock = std::move(clock);
}

std::string AuthorizationCache::status() noexcept {
  try {
    std::lock_guard<std::mutex> lock(state_->mutex);
    const double now = state_->clock();
    const bool stale = !state_->fetched_at || now - *state_->fetched_at >= state_->ttl_s;
    if (stale && !state_->refreshing && store_) {
      state_->refreshing = true;
      try {
        // Takes the state and the store, not `this`, so the cache object may be destroyed while
        // the query still runs.
        std::thread([state = state_, store = store_] {
          std::string answer = AUTH_UNAVAILABLE;
          try {
            // Runs without the lock, so readers keep getting the old value meanwhile. The injected
            // clock only judges the age of an answer; the store's deadline comes from
            // monotonic_now.
            answer = store->query_authorization(support::monotonic_now() + state->query_timeout_s);
          } catch (...) {
          }
          std::lock_guard<std::mutex> lock(state->mutex);
          state->value = std::move(answer);
          state->fetched_at = state->clock();
          state->refreshing = false;
        }).detach();
      } catch (...) {
        // No worker exists to clear the flag, and left set it would block every later refresh.
        state_->refreshing = false;
      }
    }
    return state_->value;
  } catch (...) {
    return AUTH_UNAVAILABLE;
  }
}

void AuthorizationCache::note(const std::string& status) noexcept {
  try {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->value = status;
    state_->fetched_at = state_->clock();
  } catch (...) {
  }
}

// ---- the process's store ----

void set_calendar_store(std::shared_ptr<CalendarStore> store) noexcept {
  try {
    // Built before the lock is taken; if this fails, the earlier store and cache both stay
    // installed.
    auto cache = store ? std::make_shared<AuthorizationCache>(store) : nullptr;
    Installed& i = installed();
    std::lock_guard<std::mutex> lock(i.mutex);
    i.store = std::move(store);
    i.cache = std::move(cache);
  } catch (...) {
  }
}

std::shared_ptr<CalendarStore> calendar_store() noexcept {
  Installed& i = installed();
  std::lock_guard<std::mutex> lock(i.mutex);
  return i.store;
}

std::string authorization_status() noexcept {
  std::shared_ptr<AuthorizationCache> cache;
  {
    Installed& i = installed();
    std::lock_guard<std::mutex> lock(i.mutex);
    // Copied out so that status() runs without the installation lock, and so that the cache stays
    // alive if another store is installed meanwhile.
    cache = i.cache;
  }
  if (!cache) return AUTH_UNAVAILABLE;
  return cache->status();
}

std::optional<std::string> current_event_title(std::optional<double> moment,
                                               std::shared_ptr<CalendarStore> store,
                                               double timeout_s) noexcept {
  try {
    auto winner = lookup(moment, std::move(store), timeout_s);
    if (!winner) return std::nullopt;
    return support::trim(winner->title);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<EventInfo> current_event_info(std::optional<double> moment,
                                            std::shared_ptr<CalendarStore> store,
                                            double timeout_s) noexcept {
  try {
    auto winner = lookup(moment, std::move(store), timeout_s);
    if (!winner) return std::nullopt;
    return event_info(*winner);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace pelloran::calendar_events
