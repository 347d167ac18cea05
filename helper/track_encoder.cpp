/*
 * Feeds one track's PCM to an encoder process through a queue and a writer thread. push() appends
 * sound or silence under mutex_ and counts it in frames_, which the padding methods compare with
 * the time since set_origin() to keep the track on its timeline. writer_loop() takes the queue
 * whole and writes it to the child's pipe with the lock released. Either side may report trouble
 * through fail(), which wakes the main loop. The closing order is finish(), then wait_exit(),
 * because the encoder sees the end of its input only once the pipe is closed.
 */
#include "track_encoder.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "support/process.h"

namespace pelloran::rec {

namespace {

// An encoder this far behind (about 80 s of stereo audio) is wedged, not slow.
constexpr std::size_t REC_QUEUE_MAX_BYTES = std::size_t{16} * 1024 * 1024;
// A roomier pipe than the default 64 KiB absorbs the encoder's scheduling hiccups.
constexpr std::size_t REC_ENCODER_PIPE_BYTES = std::size_t{256} * 1024;
// After SIGKILL, how long to wait for an encoder to be gone.
constexpr double REC_ENCODER_KILL_WAIT_S = 5;

}  // namespace

TrackEncoder::TrackEncoder(Side side, unsigned channels, std::function<void()> wake)
    : side_(side),
      frame_bytes_(std::size_t{2} * channels),
      wake_(std::move(wake)),
      level_meter_(channels) {}

// finish() joins the writer before any member goes away. An encoder still running after that is
// killed at once, so a caller that wants the file finalised must have called wait_exit() first.
TrackEncoder::~TrackEncoder() {
  finish();
  if (child_ && !child_->poll_exit()) {
    child_->send_signal(SIGKILL);
    child_->wait_exit(REC_ENCODER_KILL_WAIT_S);
  }
}

std::unique_ptr<support::Child> start_encoder_child(const std::vector<std::string>& argv,
                                                    std::size_t pipe_bytes, std::string* why) {
  support::ProcessSpec spec;
  spec.argv = argv;
  spec.stdin_mode = support::Stdio::pipe;
  spec.stdout_mode = support::Stdio::null;
  spec.stderr_mode = support::Stdio::inherit;
  spec.stdin_pipe_bytes = pipe_bytes;
  spec.own_process_group = true;
  spec.parent_death_signal = SIGKILL;
  try {
    return support::system_runner().start(spec);
  } catch (const support::SpawnError& e) {
    if (why) *why = e.what();
    return nullptr;
  }
}

bool TrackEncoder::start(const std::vector<std::string>& argv, std::string* why) {
  child_ = start_encoder_child(argv, REC_ENCODER_PIPE_BYTES, why);
  if (!child_) return false;
  input_ = child_->take_stdin();
  // Started last, since the thread writes to input_ from its first chunk.
  writer_ = std::thread([this] { writer_loop(); });
  return true;
}

void TrackEncoder::set_origin(double monotonic_s) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  // An origin of 0 or less means "not started" to the other methods, so the time must be positive.
  // Setting last_data_s_ too makes a stall count from here until the first data arrives.
  origin_s_ = monotonic_s;
  last_data_s_ = monotonic_s;
}

void TrackEncoder::push(const void* data, std::size_t bytes, double monotonic_now) noexcept {
  // Drops a trailing partial frame, which would shift the channels of everything after it: in
  // stereo a frame is 4 bytes, so 1027 becomes 1024 and 3 becomes nothing.
  bytes -= bytes % frame_bytes_;
  if (bytes == 0) return;
  bool first = false;
  bool overflow = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closing_) return;
    if (data) first = !has_data_.exchange(true);
    // Before READY the track only learns that its source delivers: both tracks begin at
    // the same moment, READY, whichever device woke up first.
    if (origin_s_ <= 0) {
      // nothing queued
    } else if (queue_.size() + bytes > REC_QUEUE_MAX_BYTES) {
      overflow = true;
    } else {
      if (data) {
        if (!started_) {
          // A device that takes a while to deliver starts its track late; silence in
          // front keeps both tracks on the same timeline for the mixdown.
          std::uint64_t lead =
              frames_to_lead(frames_, monotonic_now - origin_s_, bytes / frame_bytes_, REC_RATE_HZ);
          queue_.resize(queue_.size() + lead * frame_bytes_, 0);
          if (tap_ && lead > 0) tap_(nullptr, lead * frame_bytes_);
          level_meter_.feed(nullptr, lead, levels_);
          frames_ += lead;
          started_ = true;
        }
        const auto* bytes_in = static_cast<const std::uint8_t*>(data);
        queue_.insert(queue_.end(), bytes_in, bytes_in + bytes);
        if (tap_) tap_(data, bytes);
        // The queued copy: whole frames at an even offset, so aligned samples.
        const auto* samples =
            reinterpret_cast<const std::int16_t*>(queue_.data() + queue_.size() - bytes);
        // The level meter counts frames, the silence meter single samples: 1024 stereo bytes are
        // 256 frames but 512 samples.
        level_meter_.feed(samples, bytes / frame_bytes_, levels_);
        // Only the system side's loudness matters (a silent output is worth a notice).
        if (side_ == Side::system) meter_.feed(samples, bytes / 2);
        last_data_s_ = monotonic_now;
      } else {
        queue_.resize(queue_.size() + bytes, 0);
        if (tap_) tap_(nullptr, bytes);
        // Silence advances the level profile as well, keeping it in step with the track. It leaves
        // last_data_s_ and started_ alone, as only real data ends a stall or starts the track.
        level_meter_.feed(nullptr, bytes / frame_bytes_, levels_);
      }
      frames_ += bytes / frame_bytes_;
    }
  }
  // Handled after the lock is released, so wake_ never runs with mutex_ held.
  if (overflow) {
    fail();
    return;
  }
  ready_.notify_one();
  if (first && wake_) wake_();
}

void TrackEncoder::pad_if_stalled(double monotonic_now) noexcept {
  std::uint64_t pad;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closing_ || origin_s_ <= 0) return;
    pad = frames_to_pad(frames_, monotonic_now - origin_s_, monotonic_now - last_data_s_,
                        REC_RATE_HZ);
  }
  if (pad == 0) return;
  // push() takes mutex_ itself, and the mutex is not recursive, so the lock above has to end
  // first. push() checks closing_ again in case the track closed in between.
  push(nullptr, pad * frame_bytes_, monotonic_now);
  std::string note = "pelloran-rec: the " + std::string(side_name(side_)) +
                     " source stalled; filled " + std::to_string(pad * 1000 / REC_RATE_HZ) +
                     " ms with silence\n";
  ssize_t ignored = ::write(STDERR_FILENO, note.data(), note.size());
  (void)ignored;
}

void TrackEncoder::rejoin() noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  // Makes the next real data in push() work out its leading silence again.
  started_ = false;
}

void TrackEncoder::pad_to(double monotonic_now) noexcept {
  std::uint64_t pad;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closing_ || origin_s_ <= 0) return;
    pad = frames_to_lead(frames_, monotonic_now - origin_s_, 0, REC_RATE_HZ);
  }
  if (pad > 0) push(nullptr, pad * frame_bytes_, monotonic_now);
}

void TrackEncoder::finish() noexcept {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock so the writer cannot miss the notification between testing its condition
    // and going to sleep.
    closing_ = true;
  }
  ready_.notify_one();
  if (writer_.joinable()) writer_.join();
  // Only after the join: closing the pipe earlier would take the descriptor away from a write in
  // progress. A second call finds no thread to join and does no harm.
  input_.reset();
}

bool TrackEncoder::wait_exit(double timeout_s) noexcept {
  if (!child_) return false;
  std::optional<int> status = child_->wait_exit(timeout_s);
  if (!status) {
    child_->send_signal(SIGKILL);
    status = child_->wait_exit(REC_ENCODER_KILL_WAIT_S);
  }
  // An empty status is not equal to 0, so an encoder that outlasts even the kill wait counts as
  // failed.
  return status == 0;
}

bool TrackEncoder::exited() noexcept {
  return child_ && child_->poll_exit().has_value();
}

int TrackEncoder::exit_fd() const noexcept {
  return child_ ? child_->exit_fd() : -1;
}

bool TrackEncoder::heard() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return meter_.heard();
}

std::vector<std::uint8_t> TrackEncoder::levels_from(std::size_t from) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // With 10 blocks, from 7 returns the last three and from 10 returns none.
  if (from >= levels_.size()) return {};
  return {levels_.begin() + static_cast<std::ptrdiff_t>(from), levels_.end()};
}

bool TrackEncoder::keep_levels(const std::string& path, std::string* why) {
  levels_file_ = support::open_nofollow(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
  if (!levels_file_.valid()) {
    if (why) *why = path + ": " + support::errno_text(errno);
    return false;
  }
  levels_path_ = path;
  // Counting from 0 makes the first flush write the blocks completed before this call too.
  levels_kept_ = 0;
  return true;
}

std::optional<std::string> TrackEncoder::flush_levels() noexcept {
  if (!levels_file_.valid()) return std::nullopt;
  try {
    const std::vector<std::uint8_t> fresh = levels_from(levels_kept_);
    if (fresh.empty()) return std::nullopt;
    // Written outside the track's lock: the sound server's thread never waits on the disk.
    if (support::write_all(
            levels_file_.get(),
            std::string_view(reinterpret_cast<const char*>(fresh.data()), fresh.size()))) {
      // Advances only after a full write, so no block is skipped.
      levels_kept_ += fresh.size();
      return std::nullopt;
    }
    // Saved before the close and unlink below can change errno. With the descriptor reset, later
    // flushes return at the first check, so the reason is reported once.
    const std::string why = support::errno_text(errno);
    levels_file_.reset();
    ::unlink(levels_path_.c_str());
    return levels_path_ + ": " + why;
  } catch (...) {
    return std::nullopt;
  }
}

void TrackEncoder::writer_loop() {
  std::vector<std::uint8_t> chunk;
  for (;;) {
    chunk.clear();
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ready_.wait(lock, [this] { return !queue_.empty() || closing_; });
      // Tested before closing_, so what was queued when finish() was called is still written.
      if (queue_.empty()) return;
      // The swap keeps the lock brief and hands the emptied chunk's storage back to the queue for
      // reuse.
      chunk.swap(queue_);
    }
    if (!support::write_all(
            input_.get(),
            std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size()))) {
      fail();
      std::lock_guard<std::mutex> lock(mutex_);
      // With no writer left, push() must refuse data or the queue would only grow.
      closing_ = true;
      queue_.clear();
      return;
    }
  }
}

void TrackEncoder::fail() noexcept {
  // The exchange lets only the first failure call wake_, whichever thread it comes from.
  if (!failed_.exchange(true) && wake_) wake_();
}

}  // namespace pelloran::rec
