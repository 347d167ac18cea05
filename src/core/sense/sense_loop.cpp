#include "core/sense/sense_loop.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>

#include "core/naming/recording_name.h"
#include "core/paths.h"
#include "support/capped_log.h"
#include "support/fs.h"
#include "support/unicode.h"
#include "texts/texts.h"

namespace pelloran::sense_loop {

namespace {

// 2.0 -> "2", 0.5 -> "0.5".
std::string seconds_text(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", s);
  return buf;
}

}  // namespace

SenseMode sense_mode(const std::optional<std::string>& fast_env) {
  if (fast_env && *fast_env == "1") return {SENSE_FAST_POLL_S, SENSE_FAST_TIMINGS};
  return {};
}

std::pair<bool, BundleSet> sense_boundary(bool await_release, const BundleSet& snapshot,
                                          const LabelSet& held) {
  if (!await_release) return {false, snapshot};
  LabelSet still;
  for (const std::string& family : meeting_sense::families(snapshot)) {
    if (held.contains(family)) still.insert(family);
  }
  if (still.empty()) return {false, snapshot};
  BundleSet feed;
  for (const std::string& bundle : snapshot) {
    auto family = meeting_sense::family_of(bundle);
    if (!family || !still.contains(*family)) feed.insert(bundle);
  }
  return {true, std::move(feed)};
}

BundleSet fake_bundles_from_text(std::string_view text) {
  BundleSet out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    std::string piece = support::to_lower(support::trim(text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
    if (!piece.empty()) out.insert(std::move(piece));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

BundleSet sense_fake_bundles() {
  try {
    const std::optional<std::string> path = getenv_str(SENSE_FAKE_FILE_ENV);
    if (!path || path->empty()) return {};
    const std::optional<std::string> text = support::read_file(*path);
    if (!text) return {};
    return fake_bundles_from_text(support::sanitize_utf8(*text));
  } catch (...) {
    return {};
  }
}

std::string list_text(const std::set<std::string>& members) {
  std::string out = "[";
  for (const std::string& member : members) {
    if (out.size() > 1) out += ", ";
    out += '\'';
    out += member;
    out += '\'';
  }
  out += ']';
  return out;
}

std::string sense_on_line(const SenseMode& mode) {
  return "SENSE on — watching the microphone (poll " + seconds_text(mode.poll_s) +
         "s, debounce app " + seconds_text(mode.timings.app_debounce_s) + "s / browser " +
         seconds_text(mode.timings.browser_debounce_s) + "s, end grace " +
         seconds_text(mode.timings.end_grace_s) + "s)";
}

fs::path sense_log_path() {
  return config_path().parent_path() / SENSE_LOG_NAME;
}

void log_sense(std::string_view message, const fs::path& path,
               const support::WallClock& wall) noexcept {
  try {
    support::append_log_line(path, support::stamped_log_line(wall(), message));
  } catch (...) {
    // The log is evidence, not a duty: meeting sense carries on without it.
  }
}

SenseLoop::SenseLoop(SenseLoopDeps deps) : deps_(std::move(deps)) {}

SenseLoop::~SenseLoop() {
  request_stop();
  if (thread_.joinable()) thread_.join();
}

void SenseLoop::start() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (in_loop_) {
      stop_ = false;
      return;
    }
  }
  // The previous worker has left its loop (it may still be writing its last line).
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = false;
    in_loop_ = true;
  }
  thread_ = std::thread([this] { run([this](double period) { return wait_for_stop(period); }); });
}

void SenseLoop::request_stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
}

bool SenseLoop::running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return in_loop_;
}

bool SenseLoop::wait_stopped(double timeout_s) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, std::chrono::duration<double>(timeout_s), [this] { return !in_loop_; });
}

bool SenseLoop::wait_for_stop(double period) {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait_for(lock, std::chrono::duration<double>(period), [this] { return stop_; });
  if (!stop_) return false;
  // Decided under the lock: a start() after this point starts a new worker.
  in_loop_ = false;
  cv_.notify_all();
  return true;
}

void SenseLoop::leave_loop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    in_loop_ = false;
  }
  cv_.notify_all();
}

void SenseLoop::log(std::string_view message) const {
  log_sense(message, deps_.log_path.empty() ? sense_log_path() : deps_.log_path, deps_.clocks.wall);
}

std::optional<CalendarAnswer> SenseLoop::calendar() {
  const double now = deps_.clocks.wall();
  if (now - cal_cache_.first > SENSE_CAL_TTL_S) {
    std::optional<CalendarAnswer> answer;
    if (deps_.calendar) answer = deps_.calendar(now);
    cal_cache_ = {now, std::move(answer)};
  }
  return cal_cache_.second;
}

void SenseLoop::act(const SenseKernel& kernel) {
  const RecordingControl& rec = deps_.recording;
  if (kernel.live() && !handled_.contains(kernel.session_id())) {
    handled_.insert(kernel.session_id());
    const RecState state = rec.state();
    const std::string number = "#" + std::to_string(kernel.session_id());
    if (state != RecState::idle) {
      log("COVERED " + number + " — recording already in flight (" +
          std::string(rec_state_name(state)) + ")");
      return;
    }
    const std::optional<CalendarAnswer> event = calendar();
    const std::string title = event && !event->title.empty() ? event->title : kernel.label();
    const std::string shown = title == kernel.label() ? title : naming::redact(title);
    log("START " + number + " — recording " + shown);
    rec.start(title, kernel.label());
    return;
  }
  if (!kernel.live() && rec.state() == RecState::recording && rec.recording_is_ours()) {
    log(SENSE_AUTO_STOP_LINE);
    rec.stop_if_ours();
  }
}

LoopEnd SenseLoop::run(const std::function<bool(double period)>& wait) {
  const SenseMode mode = deps_.mode ? *deps_.mode : sense_mode(getenv_str(SENSE_FAST_ENV));
  SenseKernel kernel(mode.timings);
  handled_.clear();
  log(sense_on_line(mode));
  std::optional<BundleSet> previous;
  LoopEnd end = LoopEnd::stopped;
  try {
    for (;;) {
      if (wait(mode.poll_s)) break;
      std::optional<BundleSet> snapshot = deps_.probe ? deps_.probe() : std::nullopt;
      if (!snapshot) {
        leave_loop();
        end = LoopEnd::unavailable;
        log(texts::platform_texts().sense_unavailable_log);
        break;
      }
      snapshot->merge(sense_fake_bundles());

      if (interrupt_flag().exchange(false)) {
        await_release_ = true;
        held_ = meeting_sense::families(*snapshot);
        kernel.interrupt();
        log("BOUNDARY — recording stopped; muting " + list_text(held_) + " until it releases");
      }
      const bool was_awaiting = await_release_;
      auto [still_awaiting, to_feed] = sense_boundary(await_release_, *snapshot, held_);
      await_release_ = still_awaiting;
      if (was_awaiting && !await_release_) {
        held_.clear();
        log(SENSE_RELEASED_LINE);
      }

      std::optional<bool> calendar_now;
      if (kernel.wants_calendar()) calendar_now = calendar().has_value();

      const bool was_live = kernel.live();
      kernel.feed(to_feed, deps_.clocks.monotonic(), calendar_now);

      if (!previous || *previous != *snapshot) {
        log("MIC " + list_text(*snapshot));
        previous = *snapshot;
      }
      if (!was_live && kernel.live()) {
        log("LIVE #" + std::to_string(kernel.session_id()) + " via " + kernel.label());
      } else if (was_live && !kernel.live()) {
        log("END #" + std::to_string(kernel.session_id()));
      }
      act(kernel);
    }
  } catch (const std::exception& e) {
    leave_loop();
    end = LoopEnd::crashed;
    std::cerr << "meeting sense: the loop failed: " << e.what() << '\n';
    log(SENSE_CRASHED_LINE);
  } catch (...) {
    leave_loop();
    end = LoopEnd::crashed;
    std::cerr << "meeting sense: the loop failed with an unknown error\n";
    log(SENSE_CRASHED_LINE);
  }
  leave_loop();
  log(SENSE_STOPPED_LINE);
  if (deps_.on_end) {
    try {
      deps_.on_end(end);
    } catch (...) {
      // Whoever listens must not take the worker down with it.
    }
  }
  return end;
}

}  // namespace pelloran::sense_loop
