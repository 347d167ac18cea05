#pragma once
// The mix of a recording's two sides, as one ffmpeg filter graph: the microphone is compressed
// with the meeting's audio as side chain (the voice ducks under the others), both are summed
// unscaled, and the sum is loudness-normalised. The mixdown after Stop runs it over the two
// track files; the capture helper runs the same graph live over the sides as it records them.
// Header-only, so the helper shares it without the rest of the core.

namespace pelloran::recorder {

inline constexpr const char* LOUDNORM_FILTER = "loudnorm=I=-16:TP=-1.5:LRA=11";
inline constexpr const char* SIDECHAIN_FILTER =
    "sidechaincompress=threshold=0.02:ratio=8:attack=5:release=250";
inline constexpr const char* AMIX_FILTER = "amix=inputs=2:duration=longest:normalize=0";
// The mixed file: mono AAC at 128 kbit/s, 48 kHz (loudnorm works at 192 kHz inside).
inline constexpr const char* MIX_RATE = "48000";
inline constexpr const char* MIX_BITRATE = "128k";

}  // namespace pelloran::recorder
