#pragma once
// A recording's activity profile: how loud each side (the user's microphone, the meeting's
// audio) was in every 100 ms of the recording, on the level scale of level_scale.h. The capture
// helper keeps it beside the tracks as it records; saving puts it inside the saved .m4a, so a
// recording that is renamed, moved, or transcribed later from the file manager still has it.
//
// In the media file it is a top-level `uuid` box of ours, appended after the audio:
//   u32 size, "uuid", our 16-byte UUID,
//   u8 version (1), u8 0, u16 block length in ms (100),
//   u32 microphone blocks, u32 meeting blocks, the microphone's bytes, the meeting's bytes,
//   u32 CRC-32 of everything from the version on;
// all big-endian, as MP4 writes its numbers. Players skip boxes they do not know.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record/level_scale.h"

namespace pelloran::support {
class ProcessRunner;
}

namespace pelloran::activity {

namespace fs = std::filesystem;

// One level byte per ACTIVITY_BLOCK_MS block of the recording's timeline (the helper's scale); a
// side that was never captured is empty.
struct Profile {
  std::vector<std::uint8_t> mic;
  std::vector<std::uint8_t> system;
  bool operator==(const Profile&) const = default;
};

// A week a side: more than any recording, and a bound on what a reader ever allocates.
inline constexpr std::size_t ACTIVITY_MAX_BLOCKS = std::size_t{7} * 24 * 3600 * 10;
inline constexpr std::uint8_t ACTIVITY_BOX_VERSION = 1;
// The box's UUID, cf23b257-07dc-4e63-953d-9ff09d22499f.
inline constexpr std::uint8_t ACTIVITY_BOX_UUID[16] = {
    0xcf, 0x23, 0xb2, 0x57, 0x07, 0xdc, 0x4e, 0x63, 0x95, 0x3d, 0x9f, 0xf0, 0x9d, 0x22, 0x49, 0x9f};

// The box that carries `profile` in a media file, whole (header included).
std::string encode_box(const Profile& profile);
// The profile in one whole box as encode_box makes it; nullopt for any other bytes (another
// box, another version, a count or size that does not add up, a checksum that does not match).
std::optional<Profile> decode_box(std::string_view box) noexcept;

// Reads up to `n` bytes at `offset` into `buf`; the count read (less only at the end).
using ReadAt = std::function<std::size_t(std::uint64_t offset, char* buf, std::size_t n)>;
// Walks the top-level boxes of a file of `file_bytes` bytes and decodes the last of ours;
// nullopt when there is none, it is damaged, or a box runs past the end before it.
std::optional<Profile> find_in_boxes(std::uint64_t file_bytes, const ReadAt& read_at) noexcept;

// The profile a saved recording carries; nullopt when the file carries none or it is damaged.
std::optional<Profile> read_from_media(const fs::path& media) noexcept;

// Adds the box for `profile` to the end of `media` (in place: for a file not yet published),
// before a trailing fragment index (mfra), replacing one of ours already there. Refuses (false)
// a file that does not end exactly where its last top-level box does: bytes appended to a box
// cut short would be read as its content. On a failed write the file is put back as it was.
// Never throws; the reason is logged.
bool write_into_media(const fs::path& media, const Profile& profile) noexcept;

// The profile the capture helper keeps in a scratch folder (SYSTEM_LEVELS_FILE and
// MIC_LEVELS_FILE, a missing file being a side never captured); nullopt when neither is there.
std::optional<Profile> read_scratch(const fs::path& dir) noexcept;

struct MeasureOptions {
  // The ffmpeg that decodes the tracks, asked for only when a track is to be measured; its
  // errors leave the side unmeasured. Empty: "ffmpeg" from PATH.
  std::function<std::string()> ensure_ffmpeg;
  support::ProcessRunner* runner = nullptr;  // nullptr: the system runner
  // A decoder that delivers nothing for this long is killed (the side is then not measured).
  double stall_s = 60;
};

// Decodes a track to 16-bit PCM at LEVEL_RATE_HZ with `channels` channels, through a pipe, and
// meters it with the recorder's LevelMeter. nullopt when ffmpeg cannot run, stalls, or decodes
// nothing; a track cut short by a crash gives the blocks up to its cut.
std::optional<std::vector<std::uint8_t>> measure_track(const fs::path& track, unsigned channels,
                                                       const MeasureOptions& options);

// The profile of a scratch folder: each side from the helper's file, or measured from its
// track where the helper left none. nullopt when no side has either.
std::optional<Profile> profile_of_scratch(const fs::path& dir, const MeasureOptions& options);

// Puts the profile of `scratch_dir` into `media` before it is published. Best effort: a
// recording is never lost for its profile, so a failure is logged and returns false.
bool attach_to_recording(const fs::path& scratch_dir, const fs::path& media,
                         const MeasureOptions& options) noexcept;

}  // namespace pelloran::activity
