/*
 * Provides no ffmpeg: asking for one throws without calling `on_download`, and the duration of
 * every media path is unknown (nullopt).
 */
#include "core/ffmpeg.h"

#include <stdexcept>

namespace pelloran::ffmpeg {

std::string ensure_ffmpeg(const std::function<void()>& on_download) {
  (void)on_download;
  throw std::runtime_error("ffmpeg provisioning is not available in this build");
}

std::optional<double> media_duration_s(const std::string& media_path) noexcept {
  (void)media_path;
  return std::nullopt;
}

}  // namespace pelloran::ffmpeg
