/*
 * Runs one capture helper as a child process, from launch to a finished audio file. start() spawns
 * it, gives its stderr to a pump thread and blocks until the first stdout line is READY; halt()
 * ends the process, and mix() takes either the helper's live mix or a fresh mixdown of the tracks.
 * Stderr lines are parsed into evidence_, which is shared between the pump thread and the owner
 * under mutex_. That evidence and the exit status decide which failure is reported and whether the
 * live mix is considered, so the pump is finished before either is judged.
 */
#include "core/record/recording_session.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/paths.h"
#include "core/transcribe/ffmpeg.h"
#include "support/unicode.h"
#include "texts/texts.h"

namespace pelloran::recorder {

namespace {

// Unicode white space as str.split() knows it, for one code point starting at `s[i]`;
// returns its length in bytes, or 0 when it is not white space.
std::size_t space_at(std::string_view s, std::size_t i) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed, and the
  // comparisons with 0xc2 and above would never match.
  auto b = static_cast<unsigned char>(s[i]);
  if (b == ' ' || (b >= 0x09 && b <= 0x0d) || (b >= 0x1c && b <= 0x1f)) return 1;
  auto at = [&](std::size_t k) {
    // Reads past the end give 0, which matches no continuation byte, so a sequence cut off at the
    // end of the text counts as no white space.
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
  };
  if (b == 0xc2 && (at(1) == 0x85 || at(1) == 0xa0)) return 2;
  if (b == 0xe1 && at(1) == 0x9a && at(2) == 0x80) return 3;  // U+1680
  if (b == 0xe2 && at(1) == 0x80) {
    unsigned c = at(2);
    // U+2000 to U+200A, U+2028, U+2029 and U+202F.
    if ((c >= 0x80 && c <= 0x8a) || c == 0xa8 || c == 0xa9 || c == 0xaf) return 3;
  }
  if (b == 0xe2 && at(1) == 0x81 && at(2) == 0x9f) return 3;  // U+205F
  if (b == 0xe3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

// The first `max_words` words of `line`, split on runs of white space.
std::vector<std::string> words(std::string_view line, std::size_t max_words) {
  std::vector<std::string> out;
  std::size_t i = 0;
  // Text after the last wanted word is dropped: "NOTICE TRACK_FAILED mic now" with a limit of 3
  // gives the first three words. Leading and repeated white space never produces an empty word.
  while (i < line.size() && out.size() < max_words) {
    if (std::size_t n = space_at(line, i)) {
      i += n;
      continue;
    }
    std::size_t start = i;
    while (i < line.size() && space_at(line, i) == 0) ++i;
    out.emplace_back(line.substr(start, i - start));
  }
  return out;
}

// The last `n` code points of UTF-8 text.
std::string last_codepoints(const std::string& text, std::size_t n) {
  std::size_t count = support::codepoint_length(text);
  if (count <= n) return text;
  std::size_t skip = count - n;
  std::size_t i = 0;
  while (i < text.size() && skip > 0) {
    // One step is a lead byte plus its continuation bytes (10xxxxxx), so the cut falls between
    // characters. For "aéb" and n = 2 the count is 3, one character is skipped, i ends at 1 and
    // "éb" is returned.
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) ++i;
    --skip;
  }
  return text.substr(i);
}

// Stands for "not started" in the atomic start times. NaN is unequal even to itself, so it has to
// be tested with std::isnan.
constexpr double kNoTime = std::numeric_limits<double>::quiet_NaN();

}  // namespace

// ---- texts and parsing ----

void RecordingFailure::raise() const {
  // The permission error derives from RecordingError, so a handler for the base class catches
  // both; one that treats permission apart must come first.
  if (permission) throw RecordingPermissionError(message);
  throw RecordingError(message);
}

std::string permission_message() {
  return std::string(PERMISSION_PREFIX) + texts::platform_texts().permission_hint;
}

std::optional<fs::path> helper_path() {
  return find_internal_executable(HELPER_NAME);
}

std::string missing_helper_message(bool bundle_mode) {
  return bundle_mode ? texts::platform_texts().helper_missing_bundle_message
                     : HELPER_MISSING_CHECKOUT_MESSAGE;
}

std::optional<std::string> parse_notice(std::string_view line) {
  auto w = words(line, 2);
  // A bare NOTICE without a second word is no notice, so callers never get an empty name.
  if (w.size() < 2 || w[0] != "NOTICE") return std::nullopt;
  return w[1];
}

std::optional<std::string> parse_denied_side(std::string_view line) {
  auto w = words(line, 2);
  if (w.empty() || w[0] != "PERMISSION_DENIED") return std::nullopt;
  // A line that names no side still returns a value, since helper_failure_error takes the mere
  // presence of a side as a refusal.
  return w.size() > 1 ? w[1] : "unknown";
}

RecordingFailure helper_failure_error(std::optional<int> exit_status, std::string_view tail,
                                      const std::optional<std::string>& denied_side) {
  // The order decides when several signs are present: an unsupported system beats a denied side,
  // and a denied side beats the disk and capture codes. Exit 6 with "mic" denied therefore gives
  // the permission message. A missing exit status equals none of the codes and falls through to
  // the denied side or the tail.
  if (exit_status == EXIT_UNSUPPORTED) {
    return {false, texts::platform_texts().recording_unsupported_line};
  }
  if (exit_status == EXIT_PERMISSION || denied_side) return {true, permission_message()};
  if (exit_status == EXIT_NO_SPACE) return {false, NO_SPACE_MESSAGE};
  if (exit_status == EXIT_CAPTURE_FAILED) return {false, CAPTURE_LOST_MESSAGE};
  std::string text = support::trim(tail);
  if (text.empty()) return {false, START_FAILED_MESSAGE};
  return {false, last_codepoints(text, 300)};
}

std::optional<std::string> read_first_line(int fd, double timeout_s,
                                           const support::MonotonicClock& clock,
                                           const std::function<bool()>& exited) {
  auto line = support::read_first_line(fd, timeout_s, clock, exited, READY_POLL_S);
  // A time-out or an early exit stays nullopt, which start() treats like any first line other than
  // READY.
  if (!line) return std::nullopt;
  return support::trim(support::sanitize_utf8(*line));
}

// ---- spawning the helper ----

std::unique_ptr<HelperProcess> spawn_helper(const std::vector<std::string>& argv) {
  support::ProcessSpec spec;
  spec.argv = argv;
  spec.stdin_mode = support::Stdio::pipe;
  spec.stdout_mode = support::Stdio::pipe;
  spec.stderr_mode = support::Stdio::pipe;
  return support::system_runner().start(spec);
}

// ---- the session ----

RecordingSession::RecordingSession(SessionOptions options)
    : options_(std::move(options)), started_at_(kNoTime), started_mono_(kNoTime) {
  // Later code calls these functions without testing them, so each one left empty is filled here,
  // including those a caller emptied on purpose. mixdown.ensure_ffmpeg is not among them;
  // encoder_path() handles its absence.
  if (!options_.locate_helper) options_.locate_helper = helper_path;
  if (!options_.bundle_mode) options_.bundle_mode = is_frozen;
  if (!options_.spawn) options_.spawn = spawn_helper;
  if (!options_.tmp_dir) options_.tmp_dir = system_tmp_dir;
  if (!options_.wall) options_.wall = support::wall_now;
  if (!options_.monotonic) options_.monotonic = support::monotonic_now;
}

// halt() may throw, and an exception leaving a destructor would end the program, so it is
// swallowed.
RecordingSession::~RecordingSession() {
  if (proc_) {
    try {
      halt();
    } catch (...) {
    }
  }
  // The pump's callback uses this object's mutex_ and evidence_, which are declared after pump_
  // and so destroyed before it. The pump has to be gone before member destruction begins.
  pump_.reset();
}

const fs::path& RecordingSession::dir() {
  if (!dir_) {
    // mkdtemp writes the folder's unique name over the six X characters, so it needs a writable
    // string, and dir_ is set from that string afterwards.
    std::string templ = (options_.tmp_dir() / (std::string(SCRATCH_PREFIX) + "XXXXXX")).string();
    if (!::mkdtemp(templ.data())) {
      // Saved at once, because building the message below may change errno.
      int e = errno;
      throw support::FileError("cannot create a scratch folder in " + options_.tmp_dir().string() +
                                   ": " + support::errno_text(e),
                               e);
    }
    dir_ = fs::path(templ);
  }
  return *dir_;
}

std::optional<fs::path> RecordingSession::existing_dir() const {
  return dir_;
}

bool RecordingSession::is_running() {
  // proc_ stays set after a helper exits by itself, so the exit status has to be asked for as
  // well.
  return proc_ && !proc_->poll_exit();
}

double RecordingSession::elapsed(std::optional<double> now) const {
  // Loaded once, so the test and the subtraction use the same value. The pump thread calls this
  // while start() may be storing the time.
  double started = started_mono_.load();
  if (std::isnan(started)) return 0;
  double t = now ? *now : options_.monotonic();
  return std::max(0.0, t - started);
}

std::optional<double> RecordingSession::started_at() const {
  double started = started_at_.load();
  if (std::isnan(started)) return std::nullopt;
  return started;
}

std::optional<pid_t> RecordingSession::pid() const {
  if (!proc_) return std::nullopt;
  return proc_->pid();
}

void note_one_sided(std::vector<OneSidedStretch>& stretches, std::string_view notice_line,
                    double at_s, bool before_ready) {
  // A third word is the side, where the notice names one. For example, "NOTICE TRACK_FAILED mic"
  // at 30 s and "NOTICE TRACK_BACK mic" at 45 s leave one mic stretch from 30 to 45.
  const auto w = words(notice_line, 3);
  if (w.size() < 2 || w[0] != "NOTICE") return;
  const std::string& what = w[1];
  const std::string side = w.size() == 3 ? w[2] : "";
  auto open_for = [&](const std::string& s) {
    // At most one stretch per side is open at a time: a repeated loss keeps the earlier start, and
    // a return with nothing open changes nothing.
    return std::find_if(stretches.begin(), stretches.end(),
                        [&](const OneSidedStretch& o) { return o.side == s && !o.to_s; });
  };
  auto begin = [&](const std::string& s, double from) {
    if (open_for(s) == stretches.end()) stretches.push_back({s, from, std::nullopt});
  };
  auto end = [&](const std::string& s) {
    // Never ends a stretch before it began, so its length cannot be negative.
    if (auto o = open_for(s); o != stretches.end()) o->to_s = std::max(o->from_s, at_s);
  };
  if (what == "TRACK_FAILED" && (side == "mic" || side == "system")) {
    begin(side, at_s);
  } else if (what == "SYSTEM_CAPTURE_LOST") {
    begin("system", at_s);
  } else if (what == "TRACK_BACK" && (side == "mic" || side == "system")) {
    end(side);
  } else if (what == "NO_MICROPHONE") {
    // Counts from the start of the recording, whatever the time at which the line arrived.
    begin("mic", 0);
  } else if (what == "NO_SYSTEM_AUDIO" && before_ready) {
    begin("system", 0);
  } else if (what == "MICROPHONE_FOUND") {
    end("mic");
  } else if (what == "SYSTEM_AUDIO_FOUND") {
    end("system");
  }
}

// Runs on the pump's thread. Parsing is done before the lock is taken, and the callback is called
// after it is released.
void RecordingSession::take_stderr_line(std::string_view raw) {
  std::string line = support::trim(support::sanitize_utf8(raw));
  if (line.empty()) return;
  auto side = parse_denied_side(line);
  auto notice = parse_notice(line);
  std::unique_lock lock(mutex_);
  evidence_.tail.push_back(line);
  while (evidence_.tail.size() > STDERR_TAIL_LINES) evidence_.tail.pop_front();
  // A later denied side replaces an earlier one, but a line without one leaves it alone.
  if (side) evidence_.denied_side = side;
  if (notice == "NO_MICROPHONE") evidence_.no_microphone = true;
  if (notice == "DISK_FULL") evidence_.disk_full = true;
  if (notice == "MIX_OK") {
    const auto w = words(line, 3);
    char* end = nullptr;
    // The length counts only if strtod consumes the whole word: "61.2" is taken, "61.2s" is not.
    // "inf", "nan", zero and negative numbers are refused too, and end stays null when there are
    // not exactly three words. A refused value leaves an earlier one in place.
    const double seconds = w.size() == 3 ? std::strtod(w[2].c_str(), &end) : -1;
    if (end != nullptr && *end == '\0' && std::isfinite(seconds) && seconds > 0) {
      evidence_.live_mix_s = seconds;
    }
  }
  // elapsed() reads only an atomic and the clock, so it can be called with mutex_ held. A start
  // time that is still NaN means READY has not been accepted yet.
  if (notice) note_one_sided(evidence_.one_sided, line, elapsed(), std::isnan(started_at_.load()));
  if (notice == "NO_SYSTEM_AUDIO") evidence_.no_system_audio = true;
  // A side that had no device at the start is recorded once one appears.
  if (notice == "SYSTEM_AUDIO_FOUND") evidence_.no_system_audio = false;
  if (notice == "MICROPHONE_FOUND") evidence_.no_microphone = false;
  // A lost side is not a lost capture: the helper goes on with the other one and says DONE at
  // the end. Only a helper that ends otherwise (exit 4, a signal) leaves a capture in doubt.
  lock.unlock();
  // With the lock released, the callback may call getters such as disk_full(), which would
  // deadlock otherwise. Its exceptions are dropped here so that they do not escape into the pump's
  // thread.
  if (notice && options_.on_notice) {
    try {
      options_.on_notice(line);
    } catch (...) {
    }
  }
}

void RecordingSession::finish_pump() {
  if (!pump_) return;
  // The wait is bounded because end-of-file can be delayed by another process that still holds the
  // write end of stderr.
  pump_->wait_done(options_.pump_join_s);
  pump_.reset();  // stops a pump still waiting for end-of-file, and joins it
}

std::string RecordingSession::joined_tail() const {
  std::lock_guard lock(mutex_);
  std::string out;
  for (const auto& l : evidence_.tail) {
    if (!out.empty()) out += '\n';
    out += l;
  }
  return support::trim(out);
}

std::optional<std::string> RecordingSession::denied_side() const {
  std::lock_guard lock(mutex_);
  return evidence_.denied_side;
}
bool RecordingSession::no_microphone() const {
  std::lock_guard lock(mutex_);
  return evidence_.no_microphone;
}
bool RecordingSession::no_system_audio() const {
  std::lock_guard lock(mutex_);
  return evidence_.no_system_audio;
}
std::vector<OneSidedStretch> RecordingSession::one_sided() const {
  std::lock_guard lock(mutex_);
  // Copied while the lock is held, since the pump may still add a stretch and move the vector's
  // storage.
  return evidence_.one_sided;
}

bool RecordingSession::disk_full() const {
  std::lock_guard lock(mutex_);
  return evidence_.disk_full;
}

bool RecordingSession::capture_lost() const {
  std::lock_guard lock(mutex_);
  return evidence_.capture_lost;
}
std::vector<std::string> RecordingSession::stderr_tail() const {
  std::lock_guard lock(mutex_);
  return {evidence_.tail.begin(), evidence_.tail.end()};
}

void RecordingSession::start() {
  if (is_running()) throw RecordingError(ALREADY_RUNNING_MESSAGE);
  auto helper = options_.locate_helper();
  if (!helper) throw RecordingError(missing_helper_message(options_.bundle_mode()));

  // A previous run's process and pump, if any, are finished before a new one starts.
  finish_pump();
  proc_.reset();
  stdout_.reset();

  // Before the scratch folder exists: finding ffmpeg may mean a first-run download.
  std::optional<std::string> ffmpeg = encoder_path();
  std::vector<std::string> argv = {helper->string(), "--dir", dir().string()};
  if (ffmpeg) argv.insert(argv.end(), {"--ffmpeg", *ffmpeg});
  proc_ = options_.spawn(argv);
  stdout_ = proc_->take_stdout();
  // Started before the wait for READY: a helper that filled an unread stderr pipe would block and
  // never get as far as READY.
  pump_ = std::make_unique<support::LinePump>(
      proc_->take_stderr(), [this](std::string_view line) { take_stderr_line(line); });

  HelperProcess* proc = proc_.get();
  auto line = read_first_line(stdout_.get(), options_.ready_timeout_s, options_.monotonic,
                              [proc] { return proc->poll_exit().has_value(); });
  // An empty result also differs from READY, so a time-out, an early exit and a wrong first line
  // all end here.
  if (line != "READY") {
    // Asked before any kill, so a helper that ended by itself keeps the exit code that explains
    // the failure.
    std::optional<int> status = proc_->poll_exit();
    if (!status) {
      proc_->send_signal(SIGKILL);
      status = proc_->wait_exit(options_.kill_wait_s);
    }
    // Has to come before the tail and the denied side are read, or the helper's last lines could
    // be missing from the error.
    finish_pump();
    std::string tail = joined_tail();
    proc_.reset();
    stdout_.reset();
    // Removes the scratch folder of the failed start; a later attempt makes a new one through
    // dir().
    cleanup();
    std::optional<std::string> denied;
    {
      std::lock_guard lock(mutex_);
      denied = evidence_.denied_side;
    }
    // Always throws, so the start times below are set only after READY.
    helper_failure_error(status, tail, denied).raise();
  }
  started_mono_.store(options_.monotonic());
  started_at_.store(options_.wall());
}

std::optional<std::string> RecordingSession::encoder_path() const {
  try {
    return options_.mixdown.ensure_ffmpeg ? options_.mixdown.ensure_ffmpeg()
                                          : ffmpeg::ensure_ffmpeg();
  } catch (const std::exception& e) {
    // The helper then looks on PATH itself, and says so on stderr when it finds nothing.
    std::string text = std::string("pelloran: no ffmpeg for the recorder: ") + e.what() + "\n";
    (void)!::write(STDERR_FILENO, text.data(), text.size());
    return std::nullopt;
  }
}

void RecordingSession::halt() {
  // Taken out of the member first, so is_running() is false from here on and a second halt() only
  // lists the tracks again.
  std::unique_ptr<HelperProcess> proc = std::move(proc_);
  if (proc) {
    std::optional<int> status = proc->poll_exit();
    if (!status) {
      proc->send_signal(SIGINT);
      status = proc->wait_exit(options_.stop_timeout_s);
      if (!status) {
        proc->send_signal(SIGKILL);
        status = proc->wait_exit(options_.kill_wait_s);
      }
    }
    // Stays empty if the helper was not seen to exit even after SIGKILL; mix() then does not use
    // the live mix.
    exit_code_ = status;
    finish_pump();
    // A helper that would not even die leaves tracks nobody can trust either.
    if (!status || *status != 0) {
      std::lock_guard lock(mutex_);
      evidence_.capture_lost = true;
    }
    // stdout stays open until the helper is gone, so its closing DONE never meets a
    // closed pipe.
    stdout_.reset();
  }
  // Rebuilt from what is on disk rather than from what the helper said: with an empty mic.m4a,
  // only "system.m4a" is listed.
  captured_.clear();
  if (dir_) {
    for (const auto& track : present_tracks(*dir_)) captured_.push_back(track.filename().string());
  }
}

fs::path RecordingSession::stop() {
  halt();
  return mix();
}

fs::path RecordingSession::mix() {
  std::optional<double> live;
  {
    // Held only for this read: no_audio_reason() below locks the same mutex, which is not
    // recursive.
    std::lock_guard lock(mutex_);
    // The helper's claim of a complete mix counts only with exit code 0. After "NOTICE MIX_OK
    // 61.2" and exit 0, mixed.m4a is checked against 61.2 s; after exit 4 the tracks are mixed
    // anew.
    if (exit_code_ == 0) live = evidence_.live_mix_s;
  }
  const fs::path mixed = live && live_mix_checks_out(dir(), *live, options_.mixdown)
                             ? dir() / MIXED_TRACK
                             : mixdown(dir(), no_audio_reason(), options_.mixdown);
  return with_activity_profile(dir(), mixed, options_.mixdown);
}

std::optional<RecordingFailure> RecordingSession::no_audio_reason() const {
  std::lock_guard lock(mutex_);
  // Comes first because a helper that was refused and exits with a nonzero code is also marked as
  // a lost capture by halt(), which would hide the real cause.
  if (evidence_.denied_side) return RecordingFailure{true, permission_message()};
  if (evidence_.capture_lost || exit_code_ == EXIT_CAPTURE_FAILED) {
    return RecordingFailure{false, CAPTURE_LOST_MESSAGE};
  }
  if (exit_code_ == EXIT_NO_SPACE) return RecordingFailure{false, NO_SPACE_MESSAGE};
  return std::nullopt;
}

void RecordingSession::cleanup() noexcept {
  // The result is ignored and the path is forgotten either way, so after a failed deletion
  // existing_dir() is empty and dir() makes a different folder.
  if (dir_) delete_scratch_dir(*dir_);
  dir_.reset();
}

}  // namespace pelloran::recorder
