#pragma once
// The auto-record loop: a worker that polls the microphone probe, mutes the call whose
// recording was just stopped until it lets go, feeds the meeting-sense kernel, asks the
// calendar only when the kernel wants a witness, and turns the verdict into start and stop
// requests through the recording control. Every transition goes to meeting-sense.log.
//
// Everything outside is a seam (probe, calendar, recording control, clocks, log path), so
// the loop runs the same in the tray and in a test that drives the clock.

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "core/recording_state.h"
#include "core/sense/meeting_sense.h"
#include "support/clock.h"

namespace pelloran::sense_loop {

namespace fs = std::filesystem;
using meeting_sense::BundleSet;
using meeting_sense::LabelSet;
using meeting_sense::SenseKernel;
using meeting_sense::SenseTimings;

inline constexpr double SENSE_POLL_S = 2.0;
inline constexpr double SENSE_CAL_TTL_S = 60.0;
inline constexpr double SENSE_FAST_POLL_S = 1.0;
inline constexpr SenseTimings SENSE_FAST_TIMINGS{2.0, 2.0, 6.0, 6.0};
inline constexpr const char* SENSE_FAST_ENV = "PELLORAN_SENSE_FAST";
inline constexpr const char* SENSE_FAKE_FILE_ENV = "PELLORAN_SENSE_FAKE_FILE";
inline constexpr const char* SENSE_LOG_NAME = "meeting-sense.log";

// The "SENSE off" line names the platform, so it comes from the platform texts.
inline constexpr const char* SENSE_RELEASED_LINE =
    "RELEASED — recorded call let go; sense re-armed";
inline constexpr const char* SENSE_AUTO_STOP_LINE = "AUTO-STOP — the call released the microphone";
inline constexpr const char* SENSE_CRASHED_LINE = "SENSE crashed — see tray log";
inline constexpr const char* SENSE_STOPPED_LINE = "SENSE stopped";

// Poll period and kernel timings of one run of the loop.
struct SenseMode {
  double poll_s = SENSE_POLL_S;
  SenseTimings timings;
};
// Fast mode when the variable's value is exactly "1", else the normal mode.
SenseMode sense_mode(const std::optional<std::string>& fast_env);

// The calendar event covering a moment.
struct CalendarAnswer {
  std::string id;     // the occurrence's identifier
  std::string title;  // trimmed
  double end = 0;     // seconds since the epoch
};

// The stop boundary: while awaiting release, the members of the families in `held` that
// still hold the microphone are kept from the kernel; once none does, the wait is over.
// Returns (still awaiting, the snapshot to feed). Members without a family pass through.
std::pair<bool, BundleSet> sense_boundary(bool await_release, const BundleSet& snapshot,
                                          const LabelSet& held = {});

// Extra identifiers from a staged-call file's text: comma-separated, each trimmed and
// lower-cased, blanks dropped.
BundleSet fake_bundles_from_text(std::string_view text);
// The same from the file PELLORAN_SENSE_FAKE_FILE names, read afresh; empty when unset,
// empty or unreadable. Never throws.
BundleSet sense_fake_bundles();

// "['', 'us.zoom.xos']": members in ascending order, quoted, in brackets; "[]" when empty.
std::string list_text(const std::set<std::string>& members);
// The loop's first line, with its numbers in their shortest form ("poll 2s, …").
std::string sense_on_line(const SenseMode& mode);

// meeting-sense.log beside the settings file.
fs::path sense_log_path();
// Appends "YYYY-MM-DD HH:MM:SS <message>" (local time of `wall`) to `path` through the
// capped private log writer. Never throws.
void log_sense(std::string_view message, const fs::path& path = sense_log_path(),
               const support::WallClock& wall = support::wall_now) noexcept;

// What the loop needs from the recording control. Starts and stops are requests: the
// control carries them out on its own (main) thread and checks its guards again there.
struct RecordingControl {
  // "idle", "starting", "recording" or "stopping"; safe to call from the worker.
  std::function<RecState()> state;
  // True when a recording runs and it is the one auto-record started last.
  std::function<bool()> recording_is_ours;
  // Schedules an automatic start with a title (local use only) and a trigger label.
  std::function<void(const std::string& title, const std::string& trigger)> start;
  // Schedules the stop of the recording auto-record started, if it still runs.
  std::function<void()> stop_if_ours;
};

// Why a run of the loop ended.
enum class LoopEnd {
  stopped,      // asked to stop
  unavailable,  // the probe could not tell ("SENSE off")
  crashed,      // a failure inside a pass
};

struct SenseLoopDeps {
  // The microphone probe (nullopt: unavailable).
  std::function<std::optional<BundleSet>()> probe;
  // The calendar event covering a wall-clock moment, or nullopt. Only ever called on the
  // worker; may block (a permission prompt).
  std::function<std::optional<CalendarAnswer>(double wall_now)> calendar;
  RecordingControl recording;
  support::Clocks clocks;  // wall: calendar cache and log stamps; monotonic: the kernel
  // Where the log goes; empty means sense_log_path() at each line.
  fs::path log_path;
  // The flag every recording stop sets (the recording control's); null: the loop's own,
  // set through interrupt().
  std::atomic<bool>* interrupt_flag = nullptr;
  // The poll period and kernel timings of every run; nullopt: chosen from
  // PELLORAN_SENSE_FAST when a run starts.
  std::optional<SenseMode> mode;
  // Told on the worker, after the last line of a run, why it ended.
  std::function<void(LoopEnd)> on_end;
};

class SenseLoop {
 public:
  explicit SenseLoop(SenseLoopDeps deps);
  // Asks the worker to stop and waits for it.
  ~SenseLoop();
  SenseLoop(const SenseLoop&) = delete;
  SenseLoop& operator=(const SenseLoop&) = delete;

  // Starts the worker, or keeps the one that is still in its loop (withdrawing a pending
  // stop request, so it carries on with its kernel). One caller thread only. Afterwards
  // exactly one worker runs.
  void start();
  // Asks the worker to leave its loop; it does within one poll period at most.
  void request_stop();
  // A recording stopped (any recording, however it was stopped). Any thread.
  void interrupt() noexcept { interrupt_flag().store(true); }
  // True while a worker is inside its loop.
  bool running() const;
  // Waits until no worker is inside its loop; false after `timeout_s`.
  bool wait_stopped(double timeout_s) const;

  // The worker's body, run on the calling thread: one run of the loop, from the "SENSE
  // on" line to "SENSE stopped". `wait(period)` blocks for one poll period and returns true
  // when the loop must end. Exposed so tests can drive it with a clock of their own.
  // Returns (and tells on_end) why the run ended.
  LoopEnd run(const std::function<bool(double period)>& wait);

  // State that outlives a run, for tests.
  bool awaiting_release() const { return await_release_; }
  const LabelSet& held() const { return held_; }

 private:
  void log(std::string_view message) const;
  std::optional<CalendarAnswer> calendar();
  void act(const SenseKernel& kernel);
  bool wait_for_stop(double period);
  void leave_loop();
  std::atomic<bool>& interrupt_flag() noexcept {
    return deps_.interrupt_flag != nullptr ? *deps_.interrupt_flag : interrupt_;
  }

  SenseLoopDeps deps_;

  // Worker bookkeeping: stop_ and in_loop_ change under mutex_, so start() can tell a
  // worker still in its loop from one that has decided to leave.
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool stop_ = false;
  bool in_loop_ = false;
  std::thread thread_;

  std::atomic<bool> interrupt_{false};
  // Used by the worker only; they outlive a run (a stop while the loop was off is
  // consumed by the next run).
  bool await_release_ = false;
  LabelSet held_;
  std::pair<double, std::optional<CalendarAnswer>> cal_cache_{0.0, std::nullopt};
  // The current kernel's meetings already acted on; emptied when a run starts.
  std::set<int> handled_;
};

}  // namespace pelloran::sense_loop
