// ffprobe's answer about a media file (its text comes from the file's own metadata) →
// parse_audio_probe → fit_to_send. Checks: nothing throws, a duration read is a finite number,
// and only what the rule allows is ever called fit to send.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/transcribe/ffmpeg.h"

namespace {

namespace ffmpeg = pelloran::ffmpeg;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto probe = ffmpeg::parse_audio_probe(text);
  if (!probe) return 0;
  check(probe->has_audio || (probe->codec.empty() && !probe->channels && !probe->bit_rate));
  check(!probe->file_duration_s || std::isfinite(*probe->file_duration_s));
  if (ffmpeg::fit_to_send(*probe)) {
    check(probe->codec == "aac");
    check(probe->channels && *probe->channels >= 1 &&
          *probe->channels <= ffmpeg::COPY_MAX_CHANNELS);
    const auto rate = probe->bit_rate ? probe->bit_rate : probe->file_bit_rate;
    check(rate && *rate > 0 && *rate <= ffmpeg::COPY_MAX_BIT_RATE);
  }
  return 0;
}
