// The activity profile's box in a media file: what is written reads back, whatever is damaged
// reads as nothing, and a write never leaves a file that a player would read differently.

#include "core/record/activity_profile.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_env.h"

namespace pelloran::activity {
namespace {

using pelloran::testing::slurp;
using pelloran::testing::TestEnv;

std::string box_header(std::uint32_t size, const std::string& type) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(size >> shift));
  return out + type;
}

// A plain box of `payload` bytes: what a media file is made of, as far as the walk cares.
std::string box(const std::string& type, std::size_t payload) {
  return box_header(static_cast<std::uint32_t>(8 + payload), type) + std::string(payload, 'a');
}

// Stands in for a saved recording: the boxes a fragmented MP4 starts with.
const std::string kMedia = box("ftyp", 24) + box("moov", 600) + box("moof", 90) +
                           box("mdat", 3000) + box("moof", 90) + box("mdat", 2800);

Profile sample_profile() {
  Profile p;
  for (int i = 0; i < 600; ++i) p.mic.push_back(static_cast<std::uint8_t>(i % 256));
  for (int i = 0; i < 598; ++i) p.system.push_back(static_cast<std::uint8_t>((i * 7) % 202));
  return p;
}

std::optional<Profile> read_bytes(const std::string& file) {
  return find_in_boxes(file.size(), [&](std::uint64_t offset, char* buf, std::size_t n) {
    if (offset >= file.size()) return std::size_t{0};
    const std::size_t take = std::min<std::size_t>(n, file.size() - offset);
    file.copy(buf, take, offset);
    return take;
  });
}

TEST(ActivityBox, WhatIsWrittenReadsBackAfterTheMedia) {
  const Profile sides_of_unequal_length = sample_profile();
  Profile mic_only;
  mic_only.mic = {0, 1, 201, 255};
  const Profile nothing_captured;
  for (const Profile& p : {sides_of_unequal_length, mic_only, nothing_captured}) {
    SCOPED_TRACE(p.mic.size());
    EXPECT_EQ(decode_box(encode_box(p)), p);
    EXPECT_EQ(read_bytes(kMedia + encode_box(p)), p);
  }
  // An hour is 72,000 level bytes; the box adds 40 bytes to that.
  Profile hour;
  hour.mic.assign(36000, 1);
  hour.system.assign(36000, 1);
  EXPECT_EQ(encode_box(hour).size(), 72040u);
}

TEST(ActivityBox, DamagedOrForeignBytesReadAsNothing) {
  const std::string good = encode_box(sample_profile());
  const auto flip = [&](std::size_t at) {
    std::string s = good;
    s[at] = static_cast<char>(s[at] ^ 0x40);
    return s;
  };
  struct Case {
    const char* what;
    std::string file;
  };
  const Case cases[] = {
      {"no box of ours", kMedia},
      {"an empty file", ""},
      {"cut in its header", kMedia + good.substr(0, 20)},
      {"cut in its levels", kMedia + good.substr(0, good.size() / 2)},
      {"cut before its checksum", kMedia + good.substr(0, good.size() - 1)},
      {"a level byte changed", kMedia + flip(100)},
      {"the checksum changed", kMedia + flip(good.size() - 1)},
      {"another UUID", kMedia + flip(10)},
      {"another version", kMedia + flip(24)},
      {"another block length", kMedia + flip(27)},
      {"a side's count too large", kMedia + flip(31)},
      {"a box before it runs past the end", box_header(1u << 30, "mdat") + good},
      {"a box before it is shorter than its header", box_header(4, "free") + good},
      {"a box before it with a long size past the end", kMedia + box_header(1, "mdat") + good},
      {"counts claiming more than a week",
       [&] {
         std::string s = good;
         s.replace(28, 8, std::string("\xff\xff\xff\xff\xff\xff\xff\xff", 8));
         return kMedia + s;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read_bytes(c.file), std::nullopt);
  }
}

TEST(ActivityBox, BoxesOfOtherShapesAreWalkedOver) {
  // A 64-bit size (as a large mdat has), and a last box that runs to the end (size 0).
  std::string large = box_header(1, "mdat");
  for (int shift = 56; shift >= 0; shift -= 8)
    large.push_back(static_cast<char>(std::uint64_t{24} >> shift));
  large += std::string(8, 'x');
  const Profile p = sample_profile();
  EXPECT_EQ(read_bytes(kMedia + large + encode_box(p)), p);
  EXPECT_EQ(read_bytes(kMedia + encode_box(p) + box_header(0, "free") + "tail"), p);
  // A box cut short after a good one of ours ends the walk there: the good one stands.
  EXPECT_EQ(read_bytes(kMedia + encode_box(p) + encode_box(Profile{}).substr(0, 30)), p);
}

class MediaFile : public ::testing::Test {
 protected:
  fs::path write(const std::string& bytes) { return env.write_file(env.root() / "a.m4a", bytes); }
  TestEnv env;
};

TEST_F(MediaFile, WriteAppendsOnceAndReplacesItsOwnBoxAtTheEnd) {
  const fs::path media = write(kMedia);
  const Profile first = sample_profile();
  ASSERT_TRUE(write_into_media(media, first));
  EXPECT_EQ(slurp(media), kMedia + encode_box(first));
  EXPECT_EQ(read_from_media(media), first);
  // Saving again (a retry after a full disk) leaves one box, the newer one, also when shorter.
  Profile second;
  second.mic = {5, 6};
  ASSERT_TRUE(write_into_media(media, second));
  EXPECT_EQ(slurp(media), kMedia + encode_box(second));
  EXPECT_EQ(read_from_media(media), second);
}

TEST_F(MediaFile, AFragmentIndexStaysLastWhereReadersLookForIt) {
  const std::string index = box("mfra", 40);
  const fs::path media = write(kMedia + index);
  ASSERT_TRUE(write_into_media(media, sample_profile()));
  EXPECT_EQ(slurp(media), kMedia + encode_box(sample_profile()) + index);
  Profile second;
  second.system = {9};
  ASSERT_TRUE(write_into_media(media, second));
  EXPECT_EQ(slurp(media), kMedia + encode_box(second) + index);
  EXPECT_EQ(read_from_media(media), second);
  // A file that is only its index is still a file of whole boxes.
  const fs::path bare = write(index);
  ASSERT_TRUE(write_into_media(bare, second));
  EXPECT_EQ(slurp(bare), encode_box(second) + index);
}

TEST_F(MediaFile, AFileThatDoesNotEndWithAWholeBoxIsLeftAlone) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"a fragment cut by a crash", kMedia + box("moof", 90).substr(0, 50)},
      {"stray bytes after the last box", kMedia + "xyz"},
      {"not a media file at all", "just some text that is no box"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path media = write(c.bytes);
    EXPECT_FALSE(write_into_media(media, sample_profile()));
    EXPECT_EQ(slurp(media), c.bytes);
    EXPECT_EQ(read_from_media(media), std::nullopt);
  }
  EXPECT_FALSE(write_into_media(env.root() / "missing.m4a", sample_profile()));
  EXPECT_EQ(read_from_media(env.root() / "missing.m4a"), std::nullopt);
}

TEST_F(MediaFile, ALinkIsNeverFollowed) {
  const fs::path real = write(kMedia + encode_box(sample_profile()));
  const fs::path link = env.root() / "link.m4a";
  fs::create_symlink(real, link);
  EXPECT_EQ(read_from_media(link), std::nullopt);
  EXPECT_FALSE(write_into_media(link, Profile{}));
  EXPECT_EQ(read_from_media(real), sample_profile());
}

TEST(ScratchProfile, TheHelpersFilesAreTheSidesAndAMissingFileASideNeverCaptured) {
  TestEnv env;
  const fs::path dir = env.root() / "scratch";
  EXPECT_EQ(read_scratch(dir), std::nullopt);
  env.write_file(dir / MIC_LEVELS_FILE, std::string("\x00\x01\xc9", 3));
  Profile mic_only;
  mic_only.mic = {0, 1, 201};
  EXPECT_EQ(read_scratch(dir), mic_only);
  // The folder's profile takes the helper's files as they are; no track is decoded for them.
  EXPECT_EQ(profile_of_scratch(dir, {}), mic_only);
  env.write_file(dir / SYSTEM_LEVELS_FILE, std::string("\x50", 1));
  Profile both = mic_only;
  both.system = {0x50};
  EXPECT_EQ(read_scratch(dir), both);
}

}  // namespace
}  // namespace pelloran::activity
