#pragma once
// Line readers for a child's output pipes: the first line under a deadline, and a pump that
// hands every line to a callback from a thread of its own until end of file.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "support/clock.h"
#include "support/fs.h"

namespace pelloran::support {

// The bytes before the first line feed that arrives on `fd` within `timeout_s`; bytes after
// it are read and dropped. Waits through poll() in steps of at most `wake_s` and gives up
// early when `gone` (may be empty) says the writer has exited while nothing is readable.
// nullopt on the deadline, end of file, a read error or an invalid fd.
std::optional<std::string> read_first_line(int fd, double timeout_s, const MonotonicClock& clock,
                                           const std::function<bool()>& gone, double wake_s);

// Reads a descriptor line by line on its own thread and calls `on_line` (on that thread)
// with each line, without its end. Lines end at \n or \r (progress output rewrites a line
// with \r), so empty lines are passed on too; a line longer than LINE_MAX_BYTES is passed
// on in pieces, and an unfinished last line at end of file as it is. Draining a child's
// pipe this way keeps a chatty child from blocking on a full pipe.
class LinePump {
 public:
  static constexpr std::size_t LINE_MAX_BYTES = 65536;

  LinePump(UniqueFd fd, std::function<void(std::string_view line)> on_line);
  // Stops the pump (see stop) and joins its thread.
  ~LinePump();
  LinePump(const LinePump&) = delete;
  LinePump& operator=(const LinePump&) = delete;

  // True once the pump has reached end of file (or an error, or was stopped), waiting up to
  // `timeout_s` for that.
  bool wait_done(double timeout_s);
  // Ends the pump without waiting for end of file: a grandchild that inherited the pipe
  // cannot pin the thread. A partial line still buffered is dropped. Never blocks.
  void stop() noexcept;

 private:
  void run();

  UniqueFd fd_;
  std::function<void(std::string_view)> on_line_;
  UniqueFd stop_read_;
  UniqueFd stop_write_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace pelloran::support
