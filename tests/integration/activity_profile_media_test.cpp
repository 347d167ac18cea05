// The activity profile with real media and the real ffmpeg: a saved file that carries it plays
// and probes exactly as before, a track is measured where its sound is, and every way a scratch
// folder becomes one file (the live mix, the mixdown, a recovery) puts the profile in it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "core/record/activity_profile.h"
#include "core/record/recording_session.h"
#include "support/process.h"
#include "test_env.h"

namespace pelloran::activity {
namespace {

using pelloran::testing::TestEnv;

support::ProcessResult run(const std::vector<std::string>& argv) {
  support::ProcessSpec spec;
  spec.argv = argv;
  spec.timeout_s = 120;
  return support::SystemProcessRunner().run(spec);
}

// ffmpeg writing `graph` (a lavfi source) as AAC into `out` with the extra output flags.
void make_audio(const fs::path& out, const std::string& graph,
                const std::vector<std::string>& flags = {}) {
  std::vector<std::string> argv = {"/usr/bin/ffmpeg",
                                   "-v",
                                   "error",
                                   "-nostdin",
                                   "-y",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   graph,
                                   "-c:a",
                                   "aac",
                                   "-b:a",
                                   "128k"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  argv.push_back(out.string());
  const auto r = run(argv);
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// How the helper writes its tracks and its live mix.
const std::vector<std::string> kFragmented = {"-movflags",
                                              "+frag_keyframe+empty_moov+default_base_moof",
                                              "-frag_duration",
                                              "250000",
                                              "-flush_packets",
                                              "1",
                                              "-f",
                                              "mp4"};

// `seconds` of silence, then `seconds` of a tone (or the other way round), at 48 kHz.
std::string quiet_then_tone(int channels, double seconds, bool tone_first = false) {
  const std::string s = std::to_string(seconds);
  const std::string when = tone_first ? "gte(t," + s + ")" : "lt(t," + s + ")";
  return "sine=frequency=440:sample_rate=48000:duration=" + std::to_string(2 * seconds) +
         ",volume=0:enable='" + when + "'" + (channels == 2 ? ",pan=stereo|c0=c0|c1=c0" : "");
}

std::string probe_duration(const fs::path& file) {
  const auto r =
      run({"/usr/bin/ffprobe", "-v", "error", "-show_entries",
           "format=duration:stream=duration,nb_frames", "-of", "compact", file.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

// The first block at or above -45 dBFS (speech, a played meeting), or the size.
std::size_t first_active(const std::vector<std::uint8_t>& levels) {
  const auto it = std::find_if(levels.begin(), levels.end(),
                               [](std::uint8_t b) { return level_dbfs(b) >= -45; });
  return static_cast<std::size_t>(it - levels.begin());
}

// Whether the file's last 4 bytes (an mfro box's field) lead to a fragment index (mfra), as
// players that seek in a fragmented file look for it.
bool index_found_from_end(const fs::path& file) {
  const std::string bytes = pelloran::testing::slurp(file);
  if (bytes.size() < 4) return false;
  std::uint32_t n = 0;
  for (std::size_t i = bytes.size() - 4; i < bytes.size(); ++i) {
    n = (n << 8) | static_cast<std::uint8_t>(bytes[i]);
  }
  return n >= 8 && n <= bytes.size() && bytes.substr(bytes.size() - n + 4, 4) == "mfra";
}

Profile distinctive() {
  Profile p;
  for (int i = 0; i < 300; ++i) p.mic.push_back(static_cast<std::uint8_t>(1 + i % 200));
  for (int i = 0; i < 299; ++i) p.system.push_back(static_cast<std::uint8_t>(200 - i % 200));
  return p;
}

TEST(ActivityMedia, ASavedFileCarryingItProbesAndPlaysAsBefore) {
  TestEnv env;
  struct Case {
    const char* what;
    std::vector<std::string> flags;
  };
  const Case cases[] = {{"fragmented, as the live mix", kFragmented},
                        {"plain, as the mixdown", {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path media = env.root() / "saved.m4a";
    make_audio(media, "sine=frequency=440:sample_rate=48000:duration=30", c.flags);
    const std::string before = probe_duration(media);
    const bool indexed = index_found_from_end(media);
    ASSERT_TRUE(write_into_media(media, distinctive()));
    EXPECT_EQ(probe_duration(media), before);
    EXPECT_EQ(index_found_from_end(media), indexed);
    const auto decode =
        run({"/usr/bin/ffmpeg", "-v", "error", "-xerror", "-i", media.string(), "-f", "null", "-"});
    EXPECT_EQ(decode.exit_code, 0);
    EXPECT_EQ(decode.err, "");
    EXPECT_EQ(read_from_media(media), distinctive());
    // A copy made by ffmpeg keeps the sound, not our box: the profile belongs to our file.
    const fs::path copy = env.root() / "copy.m4a";
    ASSERT_EQ(run({"/usr/bin/ffmpeg", "-v", "error", "-y", "-i", media.string(), "-c", "copy",
                   copy.string()})
                  .exit_code,
              0);
    EXPECT_EQ(read_from_media(copy), std::nullopt);
  }
}

TEST(ActivityMedia, ATrackIsMeasuredWhereItsSoundIs) {
  TestEnv env;
  struct Case {
    int channels;
    bool tone_first;
  };
  for (const Case c : {Case{1, false}, Case{2, false}, Case{1, true}}) {
    SCOPED_TRACE(std::to_string(c.channels) + (c.tone_first ? " tone first" : " quiet first"));
    const fs::path track = env.root() / "track.m4a";
    make_audio(track, quiet_then_tone(c.channels, 2.0, c.tone_first), kFragmented);
    const auto levels = measure_track(track, static_cast<unsigned>(c.channels), {});
    ASSERT_TRUE(levels);
    EXPECT_NEAR(static_cast<double>(levels->size()), 40, 1);
    // The tone of ffmpeg's sine source, at -21 dBFS RMS, from 2.0 s (block 20) or until then.
    const std::size_t changes = c.tone_first ? std::size_t{20} : first_active(*levels);
    EXPECT_NEAR(static_cast<double>(changes), 20, 1);
    for (std::size_t i = 0; i < levels->size(); ++i) {
      if (i + 1 >= 19 && i <= 21) continue;  // the codec smears the edge over a block
      const bool loud = (i >= 20) != c.tone_first;
      SCOPED_TRACE(i);
      if (loud) {
        EXPECT_NEAR(level_dbfs((*levels)[i]), -21, 1);
      } else {
        EXPECT_LT(level_dbfs((*levels)[i]), -70);
      }
    }
  }
  EXPECT_EQ(measure_track(env.root() / "missing.m4a", 1, {}), std::nullopt);
  const fs::path junk = env.write_file(env.root() / "junk.m4a", "not audio");
  EXPECT_EQ(measure_track(junk, 1, {}), std::nullopt);
}

class ScratchToSaved : public ::testing::Test {
 protected:
  fs::path dir() const { return env.root() / "pelloran-rec-x"; }
  // The meeting speaks for the first second and the user for the second, as tracks like the
  // helper's (a fragmented stereo meeting, a mono microphone).
  void tracks() {
    fs::create_directories(dir());
    make_audio(dir() / recorder::SYSTEM_TRACK, quiet_then_tone(2, 1.0, true), kFragmented);
    make_audio(dir() / recorder::MIC_TRACK, quiet_then_tone(1, 1.0), kFragmented);
  }
  void live_mix() {
    make_audio(dir() / recorder::MIXED_TRACK, "sine=frequency=300:sample_rate=48000:duration=2",
               kFragmented);
  }
  void helper_levels(const Profile& p) {
    env.write_file(dir() / MIC_LEVELS_FILE, std::string(p.mic.begin(), p.mic.end()));
    env.write_file(dir() / SYSTEM_LEVELS_FILE, std::string(p.system.begin(), p.system.end()));
  }
  TestEnv env;
};

TEST_F(ScratchToSaved, ARecoveredRecordingCarriesTheHelpersProfileOrOneMeasuredFromItsTracks) {
  struct Case {
    const char* what;
    bool live_mix;
    bool helper_left_levels;
  };
  const Case cases[] = {
      {"the live mix, with the helper's profile", true, true},
      {"the live mix, the helper's profile missing", true, false},
      {"the mixdown, with the helper's profile", false, true},
      {"the mixdown, the helper's profile missing", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir());
    tracks();
    if (c.live_mix) live_mix();
    if (c.helper_left_levels) helper_levels(distinctive());
    const fs::path saved = recorder::recovered_mix(dir());
    EXPECT_EQ(fs::exists(dir() / recorder::MIXED_TRACK), true);
    const std::optional<Profile> carried = read_from_media(saved);
    ASSERT_TRUE(carried);
    if (c.helper_left_levels) {
      EXPECT_EQ(*carried, distinctive());
      continue;
    }
    // Measured: the meeting's sound in the first second, the user's in the second.
    EXPECT_NEAR(static_cast<double>(carried->system.size()), 20, 1);
    EXPECT_NEAR(static_cast<double>(carried->mic.size()), 20, 1);
    EXPECT_NEAR(static_cast<double>(first_active(carried->mic)), 10, 1);
    EXPECT_GE(level_dbfs(carried->system[5]), -25);
    EXPECT_LT(level_dbfs(carried->system[15]), -70);
  }
}

TEST_F(ScratchToSaved, AFolderWithOneSideCarriesThatSideAlone) {
  fs::create_directories(dir());
  make_audio(dir() / recorder::MIC_TRACK, quiet_then_tone(1, 1.0), kFragmented);
  const std::optional<Profile> carried = read_from_media(recorder::recovered_mix(dir()));
  ASSERT_TRUE(carried);
  EXPECT_TRUE(carried->system.empty()) << "a side never captured is empty";
  EXPECT_NEAR(static_cast<double>(first_active(carried->mic)), 10, 1);
}

}  // namespace
}  // namespace pelloran::activity
