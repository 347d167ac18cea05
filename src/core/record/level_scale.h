#pragma once
// The level scale of a recording's activity profile: one byte for every 100 ms block of a
// track's timeline, 0 when every sample of the block was exactly zero (digital silence: a muted
// source, an output nothing plays to, a gap filled by the recorder), else the block's RMS level
// in half-decibel steps above LEVEL_FLOOR_DBFS, plus one (1 at or below the floor, 201 at full
// scale). An hour is 36,000 bytes a side.
//
// Header-only, so the capture helper meters its tracks as it records with the very code that
// measures a track file afterwards, without linking the rest of the core.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace pelloran::activity {

inline constexpr std::int64_t ACTIVITY_BLOCK_MS = 100;
inline constexpr double LEVEL_FLOOR_DBFS = -100;
// The sample rate the recorder captures at, and so the rate a track is decoded at to measure it.
inline constexpr unsigned LEVEL_RATE_HZ = 48000;
inline constexpr unsigned LEVEL_BLOCK_FRAMES =
    static_cast<unsigned>(LEVEL_RATE_HZ * ACTIVITY_BLOCK_MS / 1000);

// Where the capture helper keeps each side's profile while it records, beside the side's track
// in the scratch folder: the level bytes alone, block i at offset i, appended as blocks complete.
inline constexpr const char* SYSTEM_LEVELS_FILE = "system.levels";
inline constexpr const char* MIC_LEVELS_FILE = "mic.levels";

// The byte for a block of `samples` 16-bit samples whose squares sum to `sum_squares`.
inline std::uint8_t level_byte(double sum_squares, std::size_t samples, bool all_zero) noexcept {
  if (all_zero || samples == 0) return 0;
  const double rms = std::sqrt(sum_squares / static_cast<double>(samples)) / 32768.0;
  const double db = rms > 0 ? 20 * std::log10(rms) : -200;
  const double steps = std::round((db - LEVEL_FLOOR_DBFS) * 2);
  return static_cast<std::uint8_t>(1 + std::clamp(steps, 0.0, 254.0));
}

// The block's level in dBFS; minus infinity for 0 (digital silence).
inline double level_dbfs(std::uint8_t level) noexcept {
  if (level == 0) return -std::numeric_limits<double>::infinity();
  return LEVEL_FLOOR_DBFS + (level - 1) / 2.0;
}

// Cuts the interleaved 16-bit PCM of one track into blocks and measures each; all channels of
// a block count alike.
class LevelMeter {
 public:
  explicit LevelMeter(unsigned channels) : channels_(channels) {}
  // `frames` whole frames; null `samples` is silence. Appends a byte for every block completed.
  void feed(const std::int16_t* samples, std::size_t frames, std::vector<std::uint8_t>& out) {
    const std::size_t block = std::size_t{LEVEL_BLOCK_FRAMES} * channels_;
    std::size_t count = frames * channels_;
    while (count > 0) {
      const std::size_t take = std::min(count, block - in_block_);
      if (samples) {
        // Integer sums: exact, and about four times faster than doubles here.
        std::int64_t sum = 0;
        std::int32_t any = 0;
        for (std::size_t i = 0; i < take; ++i) {
          const std::int32_t v = samples[i];
          sum += std::int64_t{v} * v;
          any |= v;
        }
        sum_ += static_cast<double>(sum);
        nonzero_ = nonzero_ || any != 0;
        samples += take;
      }
      in_block_ += take;
      count -= take;
      if (in_block_ == block) {
        out.push_back(level_byte(sum_, block, !nonzero_));
        in_block_ = 0;
        sum_ = 0;
        nonzero_ = false;
      }
    }
  }

 private:
  unsigned channels_;
  std::size_t in_block_ = 0;  // samples
  double sum_ = 0;
  bool nonzero_ = false;
};

}  // namespace pelloran::activity
