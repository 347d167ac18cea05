#pragma once
// ffmpeg provisioning, the duration probe and audio extraction.

#include <functional>
#include <optional>
#include <string>

namespace pelloran::ffmpeg {

// Path of a usable ffmpeg, downloading one when needed (`on_download` fires just before).
// Throws std::runtime_error with a readable text when none can be provided.
std::string ensure_ffmpeg(const std::function<void()>& on_download = {});

// Duration of a media file in seconds (positive), or nullopt. Never throws.
std::optional<double> media_duration_s(const std::string& media_path) noexcept;

}  // namespace pelloran::ffmpeg
