#include "mix_encoder.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string_view>

#include "track_encoder.h"

namespace pelloran::rec {

namespace {

// One side ahead of the other by this much (about 80 s) means the other is wedged: the mix is
// given up rather than the memory.
constexpr std::size_t MIX_BACKLOG_MAX_SAMPLES = std::size_t{8} * 1024 * 1024;
constexpr std::size_t MIX_PIPE_BYTES = std::size_t{256} * 1024;
constexpr double MIX_KILL_WAIT_S = 5;

}  // namespace

MixEncoder::~MixEncoder() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  ready_.notify_one();
  // Whatever finish() left running is given up: the encoder goes first, so a writer blocked
  // on its pipe is freed.
  const bool running = child_ && !child_->poll_exit();
  if (running) child_->send_signal(SIGKILL);
  if (writer_.joinable()) writer_.join();
  input_.reset();
  if (running) child_->wait_exit(MIX_KILL_WAIT_S);
}

bool MixEncoder::start(const std::vector<std::string>& argv, std::string* why) {
  child_ = start_encoder_child(argv, MIX_PIPE_BYTES, why);
  if (!child_) return false;
  input_ = child_->take_stdin();
  writer_ = std::thread([this] {
    writer_loop();
    std::lock_guard lock(mutex_);
    writer_done_ = true;
    writer_gone_.notify_all();
  });
  return true;
}

void MixEncoder::feed(Side side, const void* data, std::size_t bytes) noexcept {
  std::size_t samples = bytes / sizeof(std::int16_t);
  {
    std::lock_guard lock(mutex_);
    if (closing_ || failed_) return;
    std::uint64_t& skip = side == Side::system ? system_skip_ : mic_skip_;
    if (skip > 0) {
      const std::size_t channels = side == Side::system ? REC_SYSTEM_CHANNELS : REC_MIC_CHANNELS;
      const std::size_t dropped =
          static_cast<std::size_t>(std::min<std::uint64_t>(skip, samples / channels));
      skip -= dropped;
      samples -= dropped * channels;
      if (data) data = static_cast<const std::int16_t*>(data) + dropped * channels;
      if (samples == 0) return;
    }
    std::vector<std::int16_t>& buffer = side == Side::system ? system_ : mic_;
    if (buffer.size() + samples > MIX_BACKLOG_MAX_SAMPLES) {
      failed_ = true;
      system_.clear();
      mic_.clear();
      return;
    }
    const std::size_t at = buffer.size();
    buffer.resize(at + samples, 0);
    if (data) std::memcpy(buffer.data() + at, data, samples * sizeof(std::int16_t));
    pair_locked(false);
  }
  ready_.notify_one();
}

void MixEncoder::absent(Side side) noexcept {
  {
    std::lock_guard lock(mutex_);
    (side == Side::system ? system_absent_ : mic_absent_) = true;
    pair_locked(false);
  }
  ready_.notify_one();
}

void MixEncoder::present(Side side) noexcept {
  std::lock_guard lock(mutex_);
  bool& absent = side == Side::system ? system_absent_ : mic_absent_;
  if (!absent) return;
  absent = false;
  // An absent side's partner is paired as it comes, so the mix stands at frames_ exactly.
  (side == Side::system ? system_skip_ : mic_skip_) = frames_;
  (side == Side::system ? system_ : mic_).clear();
}

// Moves the frames both sides have (or one side has, when the other is absent) to the writer;
// with `flush`, the longer side's rest too, against silence.
void MixEncoder::pair_locked(bool flush) {
  const std::size_t sys_frames = system_.size() / REC_SYSTEM_CHANNELS;
  const std::size_t mic_frames = mic_.size() / REC_MIC_CHANNELS;
  std::size_t frames = 0;
  if (flush || (system_absent_ && mic_absent_)) {
    frames = std::max(sys_frames, mic_frames);
  } else if (system_absent_) {
    frames = mic_frames;
  } else if (mic_absent_) {
    frames = sys_frames;
  } else {
    frames = std::min(sys_frames, mic_frames);
  }
  if (frames == 0) return;
  system_.resize(std::max(system_.size(), frames * REC_SYSTEM_CHANNELS), 0);
  mic_.resize(std::max(mic_.size(), frames * REC_MIC_CHANNELS), 0);
  const std::size_t at = out_.size();
  out_.resize(at + frames * (REC_SYSTEM_CHANNELS + REC_MIC_CHANNELS));
  interleave_sides(system_.data(), mic_.data(), frames, out_.data() + at);
  system_.erase(system_.begin(),
                system_.begin() + static_cast<std::ptrdiff_t>(frames * REC_SYSTEM_CHANNELS));
  mic_.erase(mic_.begin(), mic_.begin() + static_cast<std::ptrdiff_t>(frames * REC_MIC_CHANNELS));
  frames_ += frames;
}

std::optional<double> MixEncoder::finish(double timeout_s) noexcept {
  {
    std::lock_guard lock(mutex_);
    if (!closing_ && !failed_) pair_locked(true);
    closing_ = true;
  }
  ready_.notify_one();
  bool wedged = false;
  if (writer_.joinable()) {
    // The writer blocks in write() while the encoder does not read: killing the encoder breaks
    // the pipe and frees it.
    std::unique_lock lock(mutex_);
    wedged = !writer_gone_.wait_for(lock, std::chrono::duration<double>(timeout_s),
                                    [this] { return writer_done_; });
  }
  if (wedged && child_) child_->send_signal(SIGKILL);
  if (writer_.joinable()) writer_.join();
  input_.reset();
  if (!child_) return std::nullopt;
  if (wedged) {
    child_->wait_exit(MIX_KILL_WAIT_S);
    return std::nullopt;
  }
  std::optional<int> status = child_->wait_exit(timeout_s);
  if (!status) {
    child_->send_signal(SIGKILL);
    child_->wait_exit(MIX_KILL_WAIT_S);
    return std::nullopt;
  }
  std::lock_guard lock(mutex_);
  if (*status != 0 || failed_) return std::nullopt;
  return static_cast<double>(frames_) / REC_RATE_HZ;
}

bool MixEncoder::failed() const noexcept {
  std::lock_guard lock(mutex_);
  return failed_;
}

void MixEncoder::writer_loop() {
  std::vector<std::int16_t> chunk;
  for (;;) {
    chunk.clear();
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return !out_.empty() || closing_ || failed_; });
      if (out_.empty() || failed_) return;
      chunk.swap(out_);
    }
    if (!support::write_all(input_.get(),
                            std::string_view(reinterpret_cast<const char*>(chunk.data()),
                                             chunk.size() * sizeof(std::int16_t)))) {
      std::lock_guard lock(mutex_);
      failed_ = true;
      out_.clear();
      return;
    }
  }
}

}  // namespace pelloran::rec
