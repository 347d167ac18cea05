#include "track_encoder.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pelloran::rec {

namespace {

// An encoder this far behind (about 80 s of stereo audio) is wedged, not slow.
constexpr std::size_t REC_QUEUE_MAX_BYTES = 16u * 1024 * 1024;

bool write_all(int fd, const std::uint8_t* data, std::size_t size) noexcept {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

TrackEncoder::TrackEncoder(Side side, unsigned channels, std::function<void()> wake)
    : side_(side), frame_bytes_(2u * channels), wake_(std::move(wake)) {}

TrackEncoder::~TrackEncoder() {
  finish();
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
  }
}

bool TrackEncoder::start(const std::vector<std::string>& argv, std::string* why) {
  int in[2];
  int report[2];
  if (::pipe2(in, O_CLOEXEC) != 0) {
    if (why) *why = "pipe: " + support::errno_text(errno);
    return false;
  }
  if (::pipe2(report, O_CLOEXEC) != 0) {
    if (why) *why = "pipe: " + support::errno_text(errno);
    ::close(in[0]);
    ::close(in[1]);
    return false;
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls until exec: the parent has other threads.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::setpgid(0, 0);
    ::dup2(in[0], STDIN_FILENO);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) ::dup2(null, STDOUT_FILENO);
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(args[0], args.data());
    int err = errno;
    ssize_t ignored = ::write(report[1], &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  }
  int fork_errno = errno;
  ::close(in[0]);
  ::close(report[1]);
  if (pid < 0) {
    ::close(in[1]);
    ::close(report[0]);
    if (why) *why = "fork: " + support::errno_text(fork_errno);
    return false;
  }
  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got > 0) {
    ::close(in[1]);
    ::waitpid(pid, &status_, 0);
    if (why) *why = "cannot run " + argv[0] + ": " + support::errno_text(child_errno);
    return false;
  }
  pid_ = pid;
  pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  // A roomier pipe absorbs scheduling hiccups of the encoder; best-effort.
  ::fcntl(in[1], F_SETPIPE_SZ, 256 * 1024);
  input_.reset(in[1]);
  writer_ = std::thread([this] { writer_loop(); });
  return true;
}

void TrackEncoder::set_origin(double monotonic_s) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  origin_s_ = monotonic_s;
  last_data_s_ = monotonic_s;
}

void TrackEncoder::push(const void* data, std::size_t bytes, double monotonic_now) noexcept {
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
          frames_ += lead;
          started_ = true;
        }
        const auto* bytes_in = static_cast<const std::uint8_t*>(data);
        queue_.insert(queue_.end(), bytes_in, bytes_in + bytes);
        // Only the system side's loudness matters (a silent output is worth a notice).
        if (side_ == Side::system) {
          meter_.feed(reinterpret_cast<const std::int16_t*>(queue_.data() + queue_.size() - bytes),
                      bytes / 2);
        }
        last_data_s_ = monotonic_now;
      } else {
        queue_.resize(queue_.size() + bytes, 0);
      }
      frames_ += bytes / frame_bytes_;
    }
  }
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
  push(nullptr, pad * frame_bytes_, monotonic_now);
  std::string note = "pelloran-rec: the " + std::string(side_name(side_)) +
                     " source stalled; filled " + std::to_string(pad * 1000 / REC_RATE_HZ) +
                     " ms with silence\n";
  ssize_t ignored = ::write(STDERR_FILENO, note.data(), note.size());
  (void)ignored;
}

void TrackEncoder::finish() noexcept {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
  }
  ready_.notify_one();
  if (writer_.joinable()) writer_.join();
  input_.reset();
}

bool TrackEncoder::wait_exit(double timeout_s) noexcept {
  if (pid_ <= 0) return false;
  if (!reaped_) {
    if (pidfd_.valid()) {
      pollfd p{pidfd_.get(), POLLIN, 0};
      int rc;
      do {
        rc = ::poll(&p, 1, static_cast<int>(timeout_s * 1000));
      } while (rc < 0 && errno == EINTR);
      if (rc == 0) ::kill(pid_, SIGKILL);
    }
    int rc;
    do {
      rc = ::waitpid(pid_, &status_, 0);
    } while (rc < 0 && errno == EINTR);
    reaped_ = true;
  }
  return WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
}

bool TrackEncoder::exited() const noexcept {
  if (reaped_) return true;
  if (!pidfd_.valid()) return false;
  pollfd p{pidfd_.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

bool TrackEncoder::heard() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return meter_.heard();
}

void TrackEncoder::writer_loop() {
  std::vector<std::uint8_t> chunk;
  for (;;) {
    chunk.clear();
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ready_.wait(lock, [this] { return !queue_.empty() || closing_; });
      if (queue_.empty()) return;
      chunk.swap(queue_);
    }
    if (!write_all(input_.get(), chunk.data(), chunk.size())) {
      fail();
      std::lock_guard<std::mutex> lock(mutex_);
      closing_ = true;
      queue_.clear();
      return;
    }
  }
}

void TrackEncoder::fail() noexcept {
  if (!failed_.exchange(true) && wake_) wake_();
}

}  // namespace pelloran::rec
