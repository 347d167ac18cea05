/*
 * Reads lines from a descriptor in two ways: a call that blocks until the first line or a
 * deadline, and a pump with its own thread. That thread polls the data descriptor together with a
 * private pipe, and stop() writes to the pipe to wake it. The mutex guards only the done flag; the
 * callback runs without it.
 */
#include "support/line_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>

namespace pelloran::support {

std::optional<std::string> read_first_line(int fd, double timeout_s, const MonotonicClock& clock,
                                           const std::function<bool()>& gone, double wake_s) {
  if (fd < 0) return std::nullopt;
  const double deadline = clock() + std::max(0.0, timeout_s);
  std::string buffer;
  char chunk[4096];
  for (;;) {
    double left = deadline - clock();
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    // Rounded up because 0.4 ms left would otherwise become 0, and the loop would spin until the
    // deadline.
    int ms = static_cast<int>(std::ceil(std::min(left, wake_s) * 1000));
    int rc = ::poll(&p, 1, ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (rc == 0) {
      // Asked only when poll() found nothing to read, so a line written just before the writer
      // exited is still picked up.
      if (gone && gone()) return std::nullopt;
      continue;
    }
    if (p.revents & POLLNVAL) return std::nullopt;
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return std::nullopt;
    }
    if (n == 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(n));
    if (auto nl = buffer.find('\n'); nl != std::string::npos) {
      buffer.resize(nl);
      return buffer;
    }
  }
}

LinePump::LinePump(UniqueFd fd, std::function<void(std::string_view)> on_line)
    : fd_(std::move(fd)), on_line_(std::move(on_line)) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) == 0) {
    stop_read_.reset(p[0]);
    stop_write_.reset(p[1]);
  }
  // Started last, since run() uses the stop pipe set up above.
  thread_ = std::thread([this] { run(); });
}

LinePump::~LinePump() {
  stop();
  if (thread_.joinable()) thread_.join();
}

bool LinePump::wait_done(double timeout_s) {
  std::unique_lock lock(mutex_);
  return done_cv_.wait_for(lock, std::chrono::duration<double>(std::max(0.0, timeout_s)),
                           [this] { return done_; });
}

void LinePump::stop() noexcept {
  if (stop_write_.valid()) {
    char c = 1;
    (void)!::write(stop_write_.get(), &c, 1);
  }
}

void LinePump::run() {
  std::string pending;
  char chunk[4096];
  bool stopped = false;
  while (fd_.valid()) {
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
    int rc = ::poll(fds, stop_read_.valid() ? 2 : 1, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Tested before the data descriptor, so a stop wins even while output is waiting.
    if (stop_read_.valid() && fds[1].revents) {
      stopped = true;
      break;
    }
    ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (n == 0) break;
    pending.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    // For "ab\r\ncd" this passes on "ab" and an empty line, and "cd" stays pending for the next
    // read.
    for (std::size_t i = 0; i < pending.size(); ++i) {
      if (pending[i] == '\n' || pending[i] == '\r') {
        on_line_(std::string_view(pending).substr(start, i - start));
        start = i + 1;
      }
    }
    pending.erase(0, start);
    // A writer that never ends a line must not grow this without bound.
    if (pending.size() > LINE_MAX_BYTES) {
      // At most 65536 bytes carry over and one read adds up to 4096, so a piece passed on here has
      // 65537 to 69632 bytes.
      on_line_(pending);
      pending.clear();
    }
  }
  if (!stopped && !pending.empty()) on_line_(pending);
  std::lock_guard lock(mutex_);
  // Set after the last callback, so once wait_done() returns true no further line arrives.
  done_ = true;
  done_cv_.notify_all();
}

}  // namespace pelloran::support
