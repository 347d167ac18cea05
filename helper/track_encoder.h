#pragma once
// One track: an ffmpeg child that encodes the PCM it is fed into the track file. A writer
// thread owns the pipe, so the sound server's thread only appends to a queue and never
// blocks on a slow encoder.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rec_logic.h"
#include "support/fs.h"
#include "support/process.h"

namespace pelloran::rec {

// Starts an encoder reading PCM on a pipe of `pipe_bytes`, writing nothing on stdout, its
// complaints reaching our stderr (and so the session's log). It runs in a process group of
// its own (a Ctrl-C meant for the helper must not finalise a file behind its back) and is
// killed when the calling thread ends: call it from the main thread. Null, with the reason in
// `why`, when ffmpeg cannot be run.
std::unique_ptr<support::Child> start_encoder_child(const std::vector<std::string>& argv,
                                                    std::size_t pipe_bytes, std::string* why);

class TrackEncoder {
 public:
  // `wake` is called (from any thread) when the main loop has something to look at:
  // the first data arrived, or the track failed.
  TrackEncoder(Side side, unsigned channels, std::function<void()> wake);
  ~TrackEncoder();
  TrackEncoder(const TrackEncoder&) = delete;
  TrackEncoder& operator=(const TrackEncoder&) = delete;

  // Starts the encoder (see start_encoder_child). False, with the reason in `why`, when
  // ffmpeg cannot be run.
  bool start(const std::vector<std::string>& argv, std::string* why);
  // Also hands every byte queued for the track, silence as null data, to `tap` (under the
  // track's lock, in order): the live mix. Set before set_origin.
  void set_tap(std::function<void(const void* data, std::size_t bytes)> tap) {
    tap_ = std::move(tap);
  }
  // Starts the track's timeline at this moment (monotonic seconds): READY. Data pushed
  // before that only counts for has_data().
  void set_origin(double monotonic_s) noexcept;
  // Queues whole frames of PCM; null `data` queues that many bytes of silence.
  void push(const void* data, std::size_t bytes, double monotonic_now) noexcept;
  // Fills a stalled source's gap with silence (see frames_to_pad).
  void pad_if_stalled(double monotonic_now) noexcept;
  // The side's device went away for good: what it still owed will never come. The next data
  // (from a device that came back) starts at its own moment on the timeline, after silence.
  void rejoin() noexcept;
  // Silence up to this moment, for a side whose device is gone when the recording stops.
  void pad_to(double monotonic_now) noexcept;
  // Stops feeding: what is queued is written, then the encoder's input is closed and it
  // finalises the file.
  void finish() noexcept;
  // Waits up to `timeout_s` for the encoder to exit, then kills it. True when it exited 0.
  bool wait_exit(double timeout_s) noexcept;

  Side side() const noexcept { return side_; }
  // Readable (for poll) once the encoder has exited; -1 before start, once exited() has
  // seen the exit, or where the kernel cannot tell (then the caller's tick finds it).
  int exit_fd() const noexcept;
  // True once the encoder process has ended (reaps it; never blocks).
  bool exited() noexcept;
  bool has_data() const noexcept { return has_data_.load(); }
  // The encoder died, its pipe broke, or it fell too far behind.
  bool failed() const noexcept { return failed_.load(); }
  bool heard() const;
  // The track's level profile (see LevelMeter) from block `from` on.
  std::vector<std::uint8_t> levels_from(std::size_t from) const;
  // Keeps the level profile in `path` (made afresh, 0600) from now on, each flush_levels()
  // appending the blocks completed since the last: a helper killed mid-recording leaves the
  // profile up to its last flush, as the track holds the sound up to its last fragment.
  // False, with the reason in `why`, when the file cannot be made.
  bool keep_levels(const std::string& path, std::string* why);
  // Appends the new blocks to the profile's file. A file that cannot take them is removed
  // (the recording's profile is then measured from the track) and the reason returned once.
  std::optional<std::string> flush_levels() noexcept;

 private:
  void writer_loop();
  void fail() noexcept;

  const Side side_;
  const std::size_t frame_bytes_;
  std::function<void()> wake_;
  std::function<void(const void*, std::size_t)> tap_;
  std::unique_ptr<support::Child> child_;
  support::UniqueFd input_;
  std::thread writer_;
  std::atomic<bool> has_data_{false};
  std::atomic<bool> failed_{false};

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<std::uint8_t> queue_;
  bool closing_ = false;
  double origin_s_ = 0;
  bool started_ = false;
  double last_data_s_ = 0;
  std::uint64_t frames_ = 0;
  SilenceMeter meter_;
  LevelMeter level_meter_;
  std::vector<std::uint8_t> levels_;

  // Used by the main loop only.
  std::string levels_path_;
  support::UniqueFd levels_file_;
  std::size_t levels_kept_ = 0;
};

}  // namespace pelloran::rec
