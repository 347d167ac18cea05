#pragma once
// The live mix: an ffmpeg child that mixes the two sides as they are recorded into the mixed
// file, with the graph the mixdown after Stop uses. Each side hands it the same PCM its track
// gets, already on the recording's timeline (late starts led with silence, stalls filled); the
// mix pairs the sides frame by frame, a side that is not there (never was, or its encoder
// ended) counting as silence. A writer thread owns the pipe, so feeding never blocks on ffmpeg.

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

class MixEncoder {
 public:
  MixEncoder() = default;
  ~MixEncoder();
  MixEncoder(const MixEncoder&) = delete;
  MixEncoder& operator=(const MixEncoder&) = delete;

  // Starts the encoder (as TrackEncoder::start does); false, with the reason in `why`.
  bool start(const std::vector<std::string>& argv, std::string* why);
  // Whole frames of one side's PCM (null: that many bytes of silence).
  void feed(Side side, const void* data, std::size_t bytes) noexcept;
  // The side is not there from now on: the mix goes on with silence in its place.
  void absent(Side side) noexcept;
  // An absent side's track has started after all (a device for it appeared mid-recording).
  // Its feed starts at the beginning of the timeline, with silence in front: what the mix
  // already holds is skipped, so the side joins the mix where it is now.
  void present(Side side) noexcept;
  // Pairs what is left (the shorter side padded with silence), closes the input and waits up
  // to `timeout_s` for the mixed file to be finished. The seconds it holds, or nullopt when
  // the mix failed on the way. An encoder that stops reading is killed after `timeout_s`, so a
  // wedged mix never holds up the stop.
  std::optional<double> finish(double timeout_s) noexcept;
  bool failed() const noexcept;

 private:
  void pair_locked(bool flush);
  void writer_loop();

  std::unique_ptr<support::Child> child_;
  support::UniqueFd input_;
  std::thread writer_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<std::int16_t> system_;  // stereo frames not yet paired
  std::vector<std::int16_t> mic_;     // mono frames not yet paired
  bool system_absent_ = false;
  bool mic_absent_ = false;
  std::uint64_t system_skip_ = 0;  // frames of a side that joined late still to drop
  std::uint64_t mic_skip_ = 0;
  std::vector<std::int16_t> out_;  // three-channel frames for the writer
  std::uint64_t frames_ = 0;       // frames paired so far
  bool closing_ = false;
  bool failed_ = false;
  bool writer_done_ = false;
  std::condition_variable writer_gone_;
};

}  // namespace pelloran::rec
