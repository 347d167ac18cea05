/*
 * Stores per-block loudness levels inside a media file as one checksummed top-level box, and reads
 * them back. On the saving path, attach_to_recording gathers the two sides from the scratch
 * folder, metering ffmpeg's decoded output where a side has no levels file, and write_into_media
 * then rewrites the file's tail in place. On the reading path, read_from_media walks the boxes and
 * hands the last matching one to decode_box. Both paths share walk_boxes and the ReadAt callback,
 * and no state is kept between calls. The public functions marked noexcept report failure through
 * nullopt or false, while measuring may throw and is caught by its callers.
 */
#include "core/record/activity_profile.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "core/record/recording_session.h"
#include "support/clock.h"
#include "support/fs.h"
#include "support/log.h"
#include "support/process.h"

namespace pelloran::activity {

namespace {

constexpr std::size_t BOX_HEAD_BYTES = 8 + 16;     // size, type, UUID
constexpr std::size_t PROFILE_HEAD_BYTES = 4 + 8;  // version, 0, block ms; the two counts
constexpr std::size_t CRC_BYTES = 4;
// With both sides full this is 24 + 12 + 12,096,000 + 4 = 12,096,040 bytes, so the box fits a
// 32-bit size field. Readers compare a box's size with it before they allocate.
constexpr std::size_t BOX_MAX_BYTES =
    BOX_HEAD_BYTES + PROFILE_HEAD_BYTES + 2 * ACTIVITY_MAX_BLOCKS + CRC_BYTES;
// The decoder is asked to end within this long once its output is read to the end.
constexpr double DECODER_EXIT_WAIT_S = 5;

// Each entry is what one byte leaves after eight shifts, low bit first. For 128, seven shifts
// bring it down to 1 and the eighth gives 0xEDB88320.
constexpr std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}

// CRC-32 as zip and PNG compute it.
std::uint32_t crc32(std::string_view bytes) noexcept {
  static constexpr std::array<std::uint32_t, 256> table = make_crc_table();
  // Starting from all ones makes leading zero bytes change the checksum.
  std::uint32_t c = 0xFFFFFFFFu;
  for (char ch : bytes) c = table[(c ^ static_cast<std::uint8_t>(ch)) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// The caller makes sure that at + 4 is within the view, as the indexing is not checked.
std::uint32_t get_u32(std::string_view in, std::size_t at) noexcept {
  std::uint32_t v = 0;
  // The cast keeps a byte above 127 from being sign-extended over the bits already gathered. Bytes
  // 00 00 01 2C give 300.
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(in[at + i]);
  return v;
}

std::uint64_t get_u64(std::string_view in, std::size_t at) noexcept {
  // The high half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
  return (std::uint64_t{get_u32(in, at)} << 32) | get_u32(in, at + 4);
}

bool is_our_uuid(std::string_view uuid) noexcept {
  return uuid.size() == 16 && std::memcmp(uuid.data(), ACTIVITY_BOX_UUID, 16) == 0;
}

// One top-level box: where it starts, how long it is, and whether it is ours.
struct BoxSeen {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  bool ours = false;
  bool fragment_index = false;  // mfra: found from the file's end through its last 4 bytes
};

// Visits the top-level boxes in order. True when the boxes end exactly at the end of the file;
// false at the first box that is malformed or runs past the end (those before it were visited).
bool walk_boxes(std::uint64_t file_bytes, const ReadAt& read_at,
                const std::function<void(const BoxSeen&)>& visit) {
  std::uint64_t offset = 0;
  while (offset < file_bytes) {
    const std::uint64_t left = file_bytes - offset;
    char head[BOX_HEAD_BYTES];
    // The last box may be shorter than our 24-byte head. Asking for no more than what is left
    // keeps a valid 8-byte box at the end from looking like a failed read.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof head));
    if (want < 8 || read_at(offset, head, want) != want) return false;
    const std::string_view h(head, want);
    std::uint64_t size = get_u32(h, 0);
    std::size_t head_bytes = 8;
    // A size of 1 means that the real size follows the type as 64 bits, which makes the header 16
    // bytes long.
    if (size == 1) {
      if (want < 16) return false;
      size = get_u64(h, 8);
      head_bytes = 16;
    } else if (size == 0) {
      size = left;  // the last box, to the end of the file
    }
    // The lower bound makes every step move forward, so a bad size cannot loop forever. Comparing
    // with what is left, instead of adding to the offset, avoids overflow.
    if (size < head_bytes || size > left) return false;
    BoxSeen box{offset, size, false, h.substr(4, 4) == "mfra"};
    // Our boxes use the short header, where the UUID starts at byte 8. A size of at least 24 that
    // also fits the file means that all 24 head bytes were read, so the substr is in range.
    box.ours = head_bytes == 8 && size >= BOX_HEAD_BYTES && h.substr(4, 4) == "uuid" &&
               is_our_uuid(h.substr(8, 16));
    visit(box);
    offset += size;
  }
  return true;
}

// The PCM a decoder writes, metered as it comes; false when the decoder stalled.
bool meter_pipe(int fd, unsigned channels, double stall_s, std::vector<std::uint8_t>& levels) {
  LevelMeter meter(channels);
  const std::size_t frame_bytes = std::size_t{2} * channels;
  std::vector<std::int16_t> buf(std::size_t{16384} * channels);
  char* bytes = reinterpret_cast<char*>(buf.data());
  const std::size_t cap = buf.size() * sizeof(std::int16_t);
  std::size_t have = 0;
  double last_data = support::monotonic_now();
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 1000);
    if (ready < 0 && errno != EINTR) return false;
    // An interrupted poll lands here too, so repeated signals cannot put off the stall check.
    // Waking each second bounds how late a stall is noticed.
    if (ready <= 0) {
      if (support::monotonic_now() - last_data > stall_s) return false;
      continue;
    }
    // A hang-up also makes poll return, and the read then gives 0. Room is left in the buffer,
    // because less than one frame is carried over; a zero-length read would pass for the end.
    const ssize_t got = ::read(fd, bytes + have, cap - have);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    if (got == 0) return true;  // a partial frame at the very end is not a block
    last_data = support::monotonic_now();
    have += static_cast<std::size_t>(got);
    const std::size_t frames = have / frame_bytes;
    // Only whole frames are metered, and the rest moves to the front for the next read. In stereo,
    // 10 bytes make two 4-byte frames, and 2 bytes are carried over.
    meter.feed(buf.data(), frames, levels);
    const std::size_t used = frames * frame_bytes;
    std::memmove(bytes, bytes + used, have - used);
    have -= used;
  }
}

std::optional<std::vector<std::uint8_t>> read_levels_file(const fs::path& path,
                                                          bool& present) noexcept {
  // Set once a regular file is open, so a caller can tell a file that could not be read (true with
  // nullopt) from one that was not found or opened.
  present = false;
  support::UniqueFd fd = support::open_nofollow(path, O_RDONLY);
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  present = true;
  auto bytes = support::read_regular_to_end(fd.get(), static_cast<std::size_t>(st.st_size),
                                            ACTIVITY_MAX_BLOCKS);
  if (!bytes) return std::nullopt;
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

// lstat does not follow links, so a symbolic link in the track's place counts as no track.
bool non_empty_track(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

}  // namespace

std::string encode_box(const Profile& profile) {
  std::string body;
  body.reserve(PROFILE_HEAD_BYTES + profile.mic.size() + profile.system.size());
  body.push_back(static_cast<char>(ACTIVITY_BOX_VERSION));
  body.push_back(0);
  body.push_back(static_cast<char>((ACTIVITY_BLOCK_MS >> 8) & 0xFF));
  body.push_back(static_cast<char>(ACTIVITY_BLOCK_MS & 0xFF));
  put_u32(body, static_cast<std::uint32_t>(profile.mic.size()));
  put_u32(body, static_cast<std::uint32_t>(profile.system.size()));
  body.append(profile.mic.begin(), profile.mic.end());
  body.append(profile.system.begin(), profile.system.end());
  std::string box;
  box.reserve(BOX_HEAD_BYTES + body.size() + CRC_BYTES);
  // The size counts the whole box, itself included. One minute on both sides is 600 + 600 levels,
  // so 24 + 12 + 1200 + 4 = 1240.
  put_u32(box, static_cast<std::uint32_t>(BOX_HEAD_BYTES + body.size() + CRC_BYTES));
  box += "uuid";
  box.append(reinterpret_cast<const char*>(ACTIVITY_BOX_UUID), 16);
  box += body;
  // The checksum covers the body only; decode_box checks the size, type and UUID directly.
  put_u32(box, crc32(body));
  return box;
}

std::optional<Profile> decode_box(std::string_view box) noexcept {
  constexpr std::size_t fixed = BOX_HEAD_BYTES + PROFILE_HEAD_BYTES + CRC_BYTES;
  // This comes first because the fixed offsets read below need at least 40 bytes.
  if (box.size() < fixed || box.size() > BOX_MAX_BYTES) return std::nullopt;
  if (get_u32(box, 0) != box.size() || box.substr(4, 4) != "uuid" ||
      !is_our_uuid(box.substr(8, 16))) {
    return std::nullopt;
  }
  const std::string_view body = box.substr(BOX_HEAD_BYTES, box.size() - BOX_HEAD_BYTES - CRC_BYTES);
  if (static_cast<std::uint8_t>(body[0]) != ACTIVITY_BOX_VERSION || body[1] != 0)
    return std::nullopt;
  const unsigned block_ms =
      (unsigned{static_cast<std::uint8_t>(body[2])} << 8) | static_cast<std::uint8_t>(body[3]);
  if (block_ms != ACTIVITY_BLOCK_MS) return std::nullopt;
  const std::uint64_t mic = get_u32(body, 4);
  const std::uint64_t system = get_u32(body, 8);
  // Both counts are bounded before they are added, and their sum must fill the body exactly, which
  // keeps the two cuts below in range.
  if (mic > ACTIVITY_MAX_BLOCKS || system > ACTIVITY_MAX_BLOCKS ||
      PROFILE_HEAD_BYTES + mic + system != body.size()) {
    return std::nullopt;
  }
  if (crc32(body) != get_u32(box, box.size() - CRC_BYTES)) return std::nullopt;
  // Copying the levels can run out of memory, which must not escape a noexcept function.
  try {
    Profile out;
    const std::string_view m = body.substr(PROFILE_HEAD_BYTES, mic);
    const std::string_view s = body.substr(PROFILE_HEAD_BYTES + mic, system);
    out.mic.assign(m.begin(), m.end());
    out.system.assign(s.begin(), s.end());
    return out;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<Profile> find_in_boxes(std::uint64_t file_bytes, const ReadAt& read_at) noexcept {
  try {
    std::optional<BoxSeen> last_ours;
    // The walk's result is ignored on purpose: a box of ours seen before a malformed one is still
    // used. Later ones replace earlier ones.
    walk_boxes(file_bytes, read_at, [&](const BoxSeen& box) {
      if (box.ours) last_ours = box;
    });
    // The size comes from the file, so it is checked before it decides an allocation.
    if (!last_ours || last_ours->size > BOX_MAX_BYTES) return std::nullopt;
    std::string box(static_cast<std::size_t>(last_ours->size), '\0');
    if (read_at(last_ours->offset, box.data(), box.size()) != box.size()) return std::nullopt;
    return decode_box(box);
  } catch (...) {
    return std::nullopt;
  }
}

namespace {

// The function returned holds the descriptor's number and does not own it, so the descriptor must
// stay open while it is used. Short reads are continued; an error and the end of the file both
// show as a smaller count.
ReadAt pread_from(int fd) {
  return [fd](std::uint64_t offset, char* buf, std::size_t n) -> std::size_t {
    std::size_t done = 0;
    while (done < n) {
      const ssize_t got = ::pread(fd, buf + done, n - done, static_cast<off_t>(offset + done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      done += static_cast<std::size_t>(got);
    }
    return done;
  };
}

}  // namespace

std::optional<Profile> read_from_media(const fs::path& media) noexcept {
  support::UniqueFd fd = support::open_nofollow(media, O_RDONLY);
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return find_in_boxes(static_cast<std::uint64_t>(st.st_size), pread_from(fd.get()));
}

namespace {

bool pwrite_all(int fd, std::string_view bytes, std::uint64_t at) noexcept {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put =
        ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(at + done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      // A write of nothing sets no errno, so one is given for the caller's message.
      if (put == 0) errno = ENOSPC;
      return false;
    }
    done += static_cast<std::size_t>(put);
  }
  return true;
}

}  // namespace

bool write_into_media(const fs::path& media, const Profile& profile) noexcept {
  const auto refuse = [&](const std::string& why) {
    support::log_error("cannot add the activity profile to ", media.string(), ": ", why);
    return false;
  };
  try {
    support::UniqueFd fd = support::open_nofollow(media, O_RDWR);
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return refuse(support::errno_text(errno));
    if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const ReadAt read_at = pread_from(fd.get());
    // Two are enough: a box of ours to replace is either the last one or the one just before the
    // index. One further back stays, and find_in_boxes prefers the later box.
    std::vector<BoxSeen> tail;  // the last two boxes
    const bool whole = walk_boxes(size, read_at, [&](const BoxSeen& box) {
      if (tail.size() == 2) tail.erase(tail.begin());
      tail.push_back(box);
    });
    if (!whole || tail.empty()) return refuse("it does not end with a whole box");
    // A fragmented file ends with its fragment index, which readers find from the end of the
    // file: ours goes before it. Only the boxes after our place move, and nothing points at them.
    const std::optional<BoxSeen> index =
        tail.back().fragment_index ? std::optional<BoxSeen>(tail.back()) : std::nullopt;
    const BoxSeen* before = index ? (tail.size() == 2 ? &tail.front() : nullptr) : &tail.back();
    // In order: over our old box, else before the index, else at the end. With our box at 900 and
    // an index from 960 to 1000, writing starts at 900, and the 40 index bytes follow the new box.
    const std::uint64_t at = before && before->ours ? before->offset : index ? index->offset : size;
    // The tail is held in memory so that it can be restored, and this bounds it. A plain append
    // has an empty tail.
    if (size - at > 2 * BOX_MAX_BYTES) return refuse("its last boxes are too large");
    std::string original(static_cast<std::size_t>(size - at), '\0');
    if (read_at(at, original.data(), original.size()) != original.size()) {
      return refuse(support::errno_text(errno));
    }
    std::string bytes = encode_box(profile);
    if (index) bytes += original.substr(static_cast<std::size_t>(index->offset - at));
    // A tail shorter than the old one would leave stale bytes after the last box, so the file is
    // cut. A longer one extends the file by being written.
    if (!pwrite_all(fd.get(), bytes, at) ||
        (at + bytes.size() < size &&
         ::ftruncate(fd.get(), static_cast<off_t>(at + bytes.size())) != 0)) {
      // Taken before the restoring calls below, which may change errno.
      const std::string why = support::errno_text(errno);
      // What was there goes back: a box cut short would be read as a broken file.
      if (!pwrite_all(fd.get(), original, at) ||
          ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
        // Nothing more can be done for the file; the failure is already being told.
        if (::ftruncate(fd.get(), static_cast<off_t>(at)) != 0) {
          // Reached when even cutting the file at the insertion point failed. That point is a box
          // boundary, so where the cut works the file ends with a whole box, though without its
          // old tail.
          support::log_error("cannot put " + media.string() + " back: ", why);
        }
      }
      return refuse(why);
    }
    return true;
  } catch (...) {
    support::log_exception("cannot add the activity profile to " + media.string());
    return false;
  }
}

std::optional<Profile> read_scratch(const fs::path& dir) noexcept {
  try {
    Profile out;
    bool any = false;
    for (auto [name, side] :
         {std::pair{MIC_LEVELS_FILE, &out.mic}, std::pair{SYSTEM_LEVELS_FILE, &out.system}}) {
      bool present = false;
      if (auto levels = read_levels_file(dir / name, present)) *side = std::move(*levels);
      // A file that is there but could not be read still counts, with its side left empty.
      if (present) any = true;
    }
    if (!any) return std::nullopt;
    return out;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::vector<std::uint8_t>> measure_track(const fs::path& track, unsigned channels,
                                                       const MeasureOptions& options) {
  const std::string ffmpeg = options.ensure_ffmpeg ? options.ensure_ffmpeg() : "ffmpeg";
  support::ProcessSpec spec;
  spec.argv = {ffmpeg,
               "-nostdin",
               "-v",
               "error",
               "-i",
               track.string(),
               "-vn",
               "-f",
               "s16le",
               "-acodec",
               "pcm_s16le",
               "-ar",
               std::to_string(LEVEL_RATE_HZ),
               "-ac",
               std::to_string(channels),
               "pipe:1"};
  spec.stdout_mode = support::Stdio::pipe;
  // Nothing reads the decoder's messages, and a pipe left to fill up could block it.
  spec.stderr_mode = support::Stdio::null;
  spec.own_process_group = true;
  support::ProcessRunner& runner = options.runner ? *options.runner : support::system_runner();
  std::unique_ptr<support::Child> child = runner.start(spec);
  support::UniqueFd out = child->take_stdout();
  std::vector<std::uint8_t> levels;
  const bool whole = out.valid() && meter_pipe(out.get(), channels, options.stall_s, levels);
  // Closed before the wait, so a decoder still writing gets a broken pipe instead of blocking on a
  // full one.
  out.reset();
  // After a stall or read error the wait is zero, and a decoder still running is killed at once.
  // The exit status does not decide the result.
  std::optional<int> status = child->wait_exit(whole ? DECODER_EXIT_WAIT_S : 0);
  if (!status) {
    child->send_signal(SIGKILL);
    status = child->wait_exit(DECODER_EXIT_WAIT_S);
  }
  // A decoder that fails at the start closes its output without data, which meter_pipe reports as
  // a normal end; the empty levels catch that.
  if (!whole || levels.empty()) return std::nullopt;
  // A track cut short by a crash decodes with an error at its cut; what came before counts.
  return levels;
}

std::optional<Profile> profile_of_scratch(const fs::path& dir, const MeasureOptions& options) {
  Profile out;
  bool any = false;
  struct Side {
    const char* levels_file;
    const char* track;
    unsigned channels;
    std::vector<std::uint8_t>* into;
  };
  // Measured as the helper meters them: the microphone mono, the meeting's audio in stereo.
  for (const Side& side : {Side{MIC_LEVELS_FILE, recorder::MIC_TRACK, 1, &out.mic},
                           Side{SYSTEM_LEVELS_FILE, recorder::SYSTEM_TRACK, 2, &out.system}}) {
    bool present = false;
    if (auto kept = read_levels_file(dir / side.levels_file, present)) {
      *side.into = std::move(*kept);
      any = true;
      continue;
    }
    // The track is measured only where no levels file was found. One that is there but unreadable
    // leaves the side empty.
    if (present || !non_empty_track(dir / side.track)) continue;
    // Caught for each side, so a failure on one does not lose the other.
    try {
      if (auto measured = measure_track(dir / side.track, side.channels, options)) {
        *side.into = std::move(*measured);
        any = true;
      }
    } catch (...) {
      support::log_exception("cannot measure " + (dir / side.track).string());
    }
  }
  if (!any) return std::nullopt;
  return out;
}

bool attach_to_recording(const fs::path& scratch_dir, const fs::path& media,
                         const MeasureOptions& options) noexcept {
  try {
    // The profile is complete before the media file is opened, so a failure here leaves that file
    // untouched.
    const std::optional<Profile> profile = profile_of_scratch(scratch_dir, options);
    if (!profile) {
      support::log_error("no activity profile for ", media.string(),
                         ": the scratch folder has neither the recorder's nor a track to measure");
      return false;
    }
    return write_into_media(media, *profile);
  } catch (...) {
    support::log_exception("cannot add the activity profile to " + media.string());
    return false;
  }
}

}  // namespace pelloran::activity
