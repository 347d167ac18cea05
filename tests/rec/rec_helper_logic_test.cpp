// The capture helper's decisions that need no sound server, and its live marker on real files.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "live_marker.h"
#include "rec_logic.h"
#include "support/fs.h"
#include "test_env.h"

namespace pelloran::rec {
namespace {

using testing::TestEnv;

// Each row leaves out at least one option, so the table pins the defaults together with the
// parsing. An option's value may follow as the next argument or after an equals sign.
TEST(RecArgs, AcceptsTheDocumentedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string dir;
    std::string ffmpeg;
    std::uint64_t floor;
    bool help;
  };
  // The argument after "--dir" is taken as its value even when it starts with dashes, which is why
  // "--weird-folder-name" is a folder here. Megabytes are binary: 5 becomes 5 * 1024 * 1024 bytes,
  // and 0 is accepted as a floor of nothing. Help lifts the need for "--dir" but does not stop the
  // parsing, so "-h --dir d" still fills in the folder.
  const Case cases[] = {
      {{"--dir", "/t/d"}, "/t/d", "", REC_MIN_FREE_BYTES, false},
      {{"--dir=/t/d"}, "/t/d", "", REC_MIN_FREE_BYTES, false},
      {{"--ffmpeg", "/opt/ff", "--dir", "a b"}, "a b", "/opt/ff", REC_MIN_FREE_BYTES, false},
      {{"--dir", "d", "--min-free-mb", "0"}, "d", "", 0, false},
      {{"--dir", "d", "--min-free-mb=5"}, "d", "", 5ull * 1024 * 1024, false},
      {{"--dir", "--weird-folder-name"}, "--weird-folder-name", "", REC_MIN_FREE_BYTES, false},
      {{"--help"}, "", "", REC_MIN_FREE_BYTES, true},
      {{"-h", "--dir", "d"}, "d", "", REC_MIN_FREE_BYTES, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ParsedArgs parsed = parse_args(c.args);
    // A refusal leaves the options empty, so this has to be fatal: the lines below dereference
    // them.
    ASSERT_TRUE(parsed.options) << parsed.error;
    EXPECT_EQ(parsed.options->dir, c.dir);
    EXPECT_EQ(parsed.options->ffmpeg, c.ffmpeg);
    EXPECT_EQ(parsed.options->min_free_bytes, c.floor);
    EXPECT_EQ(parsed.options->help, c.help);
    EXPECT_EQ(parsed.options->server_patience_s, REC_SERVER_PATIENCE_S);
  }
  // Both ends of the accepted range, 0 and 3600 seconds, once in each spelling. The refusal table
  // below holds 3601, the first value past the end.
  for (const auto& [args, seconds] :
       {std::pair{std::vector<std::string>{"--dir", "d", "--server-patience-s", "0"}, 0u},
        std::pair{std::vector<std::string>{"--server-patience-s=3600", "--dir", "d"}, 3600u}}) {
    ParsedArgs parsed = parse_args(args);
    ASSERT_TRUE(parsed.options) << parsed.error;
    EXPECT_EQ(parsed.options->server_patience_s, seconds);
  }
  // Unlike the server patience, this option has no zero: "--silence-alarm-s 0" is among the
  // refusals below.
  EXPECT_EQ(parse_args({"--dir", "d"}).options->silence_alarm_s, REC_SILENCE_ALARM_S);
  EXPECT_EQ(parse_args({"--dir", "d", "--silence-alarm-s=4"}).options->silence_alarm_s, 4u);
}

TEST(RecArgs, RefusesEverythingElseWithAReason) {
  struct Case {
    std::vector<std::string> args;
    std::string reason;
  };
  // "Needs a whole number" also covers numbers out of range: 3601 seconds and the thirteen-digit
  // megabyte count are all digits and are still refused. A missing value, an empty value and a
  // repeated option each have their own words. The lone "--ffmpeg" row shows that a valid option
  // does not make up for the missing folder.
  const Case cases[] = {
      {{}, "--dir is required"},
      {{"--dir"}, "--dir needs a value"},
      {{"--dir="}, "--dir needs a non-empty value"},
      {{"--dir", ""}, "--dir needs a non-empty value"},
      {{"--dir", "a", "--dir", "b"}, "--dir given twice"},
      {{"--dir", "a", "extra"}, "unknown argument: extra"},
      {{"--dir", "a", "-d"}, "unknown argument: -d"},
      {{"--directory", "a"}, "unknown argument: --directory"},
      {{"--dir", "a", "--min-free-mb", "-1"}, "--min-free-mb needs a whole number"},
      {{"--dir", "a", "--min-free-mb", "12MB"}, "--min-free-mb needs a whole number"},
      {{"--dir", "a", "--min-free-mb", "1234567890123"}, "--min-free-mb needs a whole number"},
      {{"--ffmpeg", "/usr/bin/ffmpeg"}, "--dir is required"},
      {{"--dir", "a", "--server-patience-s", "3601"}, "--server-patience-s needs a whole number"},
      {{"--dir", "a", "--server-patience-s", "1.5"}, "--server-patience-s needs a whole number"},
      {{"--dir", "a", "--server-patience-s", "60", "--server-patience-s", "5"},
       "--server-patience-s given twice"},
      {{"--dir", "a", "--silence-alarm-s", "0"}, "--silence-alarm-s needs a whole number"},
      {{"--dir", "a", "--silence-alarm-s", "3601"}, "--silence-alarm-s needs a whole number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ParsedArgs parsed = parse_args(c.args);
    EXPECT_FALSE(parsed.options);
    // Searching from position 0 only makes this a prefix match, so the parser may add detail after
    // the reason without breaking the table.
    EXPECT_EQ(parsed.error.rfind(c.reason, 0), 0u) << parsed.error;
  }
}

// These lines are a protocol between two processes, so a changed word or space here needs the same
// change in the reader.
TEST(RecLines, AreTheExactWordsTheSessionParses) {
  EXPECT_EQ(notice_line("NO_MICROPHONE"), "NOTICE NO_MICROPHONE");
  EXPECT_EQ(permission_denied_line(Side::mic), "PERMISSION_DENIED mic");
  EXPECT_EQ(permission_denied_line(Side::system), "PERMISSION_DENIED system");
  EXPECT_EQ(track_failed_line(Side::system), "NOTICE TRACK_FAILED system");
  EXPECT_EQ(marker_name(REC_MARKER_ROLE), ".pelloran-rec.rec.pid");
  // The name that is built must also be recognised; otherwise a check of the folder would pass
  // over the helper's own marker.
  EXPECT_TRUE(is_marker_name(marker_name(REC_MARKER_ROLE)));
}

// The live mix's input: the meeting's two channels, then the microphone, frame by frame; a side
// that is not there is silence in its place.
TEST(RecMix, SidesAreInterleavedAsThreeChannelsAndAMissingSideIsSilence) {
  // Two frames: the system side is stereo, (1, 2) then (3, 4), and the microphone is mono, 9 then
  // 8. Interleaved, that is 1 2 9, then 3 4 8.
  const std::int16_t system[] = {1, 2, 3, 4};
  const std::int16_t mic[] = {9, 8};
  struct Case {
    const std::int16_t* system;
    const std::int16_t* mic;
    std::vector<std::int16_t> out;
  };
  const Case cases[] = {
      {system, mic, {1, 2, 9, 3, 4, 8}},
      {nullptr, mic, {0, 0, 9, 0, 0, 8}},
      {system, nullptr, {1, 2, 0, 3, 4, 0}},
  };
  for (const auto& c : cases) {
    // Filled with -1 so that a slot the mixer leaves unwritten shows up, instead of passing for
    // the zero of a missing side.
    std::vector<std::int16_t> out(6, -1);
    // The count is in frames, not samples: 2 frames read four system samples and two microphone
    // samples, and write six.
    interleave_sides(c.system, c.mic, 2, out.data());
    EXPECT_EQ(out, c.out);
  }
  // Seconds are printed with exactly three decimals, so 754.0004 loses its last digit and keeps
  // its zeros.
  EXPECT_EQ(mix_ok_line(754.0004), "NOTICE MIX_OK 754.000");
}

TEST(RecMarkerName, OnlyLowercaseRolesCount) {
  struct Case {
    const char* name;
    bool marker;
  };
  // The role must be one or more letters from a to z, and the whole name has to match: a missing
  // leading dot, a longer ending such as ".pidx" or ".pid.tmp", a capital, a digit or a hyphen
  // each disqualify it.
  const Case cases[] = {
      {".pelloran-rec.rec.pid", true},      {".pelloran-rec.mic.pid", true},
      {".pelloran-rec.x.pid", true},        {".pelloran-rec..pid", false},
      {".pelloran-rec.Mic.pid", false},     {".pelloran-rec.mic2.pid", false},
      {".pelloran-rec.mic.pid.tmp", false}, {"pelloran-rec.mic.pid", false},
      {".pelloran-rec.mic.pidx", false},    {".pelloran-rec.m-c.pid", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_marker_name(c.name), c.marker);
  }
}

TEST(RecFreeSpace, FloorIsInclusiveAndHugeFilesystemsDoNotWrap) {
  // 51200 blocks of 4096 bytes are 209715200 bytes, exactly 200 MiB. That still counts as room,
  // and one block less does not.
  EXPECT_EQ(usable_bytes(51200, 4096), 200ull * 1024 * 1024);
  EXPECT_TRUE(has_room(usable_bytes(51200, 4096), REC_MIN_FREE_BYTES));
  EXPECT_FALSE(has_room(usable_bytes(51199, 4096), REC_MIN_FREE_BYTES));
  const auto max = std::numeric_limits<std::uint64_t>::max();
  // The product must stop at the maximum. Wrapped to 64 bits it would be max - 4095, which still
  // looks like plenty of room, so only the exact comparison tells the two apart.
  EXPECT_EQ(usable_bytes(max / 2, 4096), max);
  EXPECT_EQ(usable_bytes(0, 4096), 0u);
}

TEST(RecDevices, MonitorFollowsTheDefaultSink) {
  const std::vector<SinkEntry> sinks = {{"hdmi", "hdmi.monitor"}, {"speakers", "speakers.monitor"}};
  EXPECT_EQ(choose_monitor("speakers", sinks), "speakers.monitor");
  // A default that is unknown or empty falls back to the first sink in the list, so list order
  // matters.
  EXPECT_EQ(choose_monitor("gone", sinks), "hdmi.monitor");
  EXPECT_EQ(choose_monitor("", sinks), "hdmi.monitor");
  // A sink whose monitor name is empty cannot be recorded, so it is passed over even when it is
  // the default.
  EXPECT_EQ(choose_monitor("speakers", {{"speakers", ""}, {"usb", "usb.monitor"}}), "usb.monitor");
  EXPECT_EQ(choose_monitor("speakers", {}), std::nullopt);
}

TEST(RecDevices, MicrophoneIsNeverAMonitor) {
  struct Case {
    const char* why;
    std::string default_source;
    std::vector<SourceEntry> sources;
    std::optional<std::string> mic;
  };
  // The flag on each source says whether it is a monitor. The default is taken only if it is
  // listed and is not one; failing that, the first real input in list order wins. With monitors
  // alone the answer is no microphone, since recording a monitor would put the meeting's own sound
  // on the user's side.
  const Case cases[] = {
      {"the default input",
       "usb",
       {{"a.monitor", true}, {"builtin", false}, {"usb", false}},
       "usb"},
      {"default is a monitor: first real input",
       "a.monitor",
       {{"a.monitor", true}, {"builtin", false}},
       "builtin"},
      {"default unknown", "", {{"builtin", false}}, "builtin"},
      {"only monitors", "a.monitor", {{"a.monitor", true}, {"b.monitor", true}}, std::nullopt},
      {"no sources", "", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(choose_microphone(c.default_source, c.sources), c.mic);
  }
}

TEST(RecSilence, OnlyAudibleSamplesCountAsSound) {
  SilenceMeter meter;
  // The largest magnitude here is 16, in both signs, and it must still count as silence.
  const std::int16_t hiss[] = {0, 3, -16, 16, -2};
  meter.feed(hiss, 5);
  EXPECT_FALSE(meter.heard());
  // The magnitude of the lowest 16-bit sample is 32768, which does not fit in 16 bits, so the peak
  // has to be worked out in a wider type.
  const std::int16_t loudest_negative[] = {std::numeric_limits<std::int16_t>::min()};
  meter.feed(loudest_negative, 1);
  EXPECT_TRUE(meter.heard());
  EXPECT_EQ(meter.peak(), 32768);
  meter.feed(hiss, 5);
  EXPECT_TRUE(meter.heard()) << "one loud moment makes the whole run audible";
}

// One byte per 100 ms of the track: 0 only for exact zeros (a muted source, a gap we filled),
// else the RMS level; blocks are cut on the track's timeline, whatever the pushes' sizes.
TEST(RecLevels, BlocksAreCutOnTheTimelineAndOnlyExactZerosAreDigitalSilence) {
  constexpr std::size_t block = REC_LEVEL_BLOCK_FRAMES;
  LevelMeter meter(2);
  std::vector<std::uint8_t> levels;
  // A full-scale square wave, pushed in uneven pieces across two blocks.
  std::vector<std::int16_t> loud(2 * block * 2);
  // Dividing the index by 2 gives the frame number, so both channels of a frame share one value
  // and the sign flips from frame to frame. Every sample has magnitude 32767, which puts the RMS
  // at full scale, about 0 dBFS.
  for (std::size_t i = 0; i < loud.size(); ++i) loud[i] = (i / 2) % 2 ? 32767 : -32767;
  // 1000 frames are 2000 samples, hence the offset in the next call. That call brings the total to
  // exactly two blocks, so nothing is pending when the silence below begins.
  meter.feed(loud.data(), 1000, levels);
  meter.feed(loud.data() + 2000, 2 * block - 1000, levels);
  ASSERT_EQ(levels.size(), 2u);
  EXPECT_NEAR(level_dbfs(levels[0]), 0, 0.5);
  // Silence given as null data, then one block whose only sound is one sample of 1.
  meter.feed(nullptr, block, levels);
  std::vector<std::int16_t> whisper(block * 2, 0);
  whisper[77] = 1;
  // A single 1 among all the block's samples has an RMS far below one step, so plain rounding
  // would give 0; the level has to be raised to 1.
  meter.feed(whisper.data(), block, levels);
  ASSERT_EQ(levels.size(), 4u);
  EXPECT_EQ(levels[2], 0);
  EXPECT_EQ(levels[3], 1) << "the faintest sound is not digital silence";
  // A tone at -20 dBFS RMS reads as such; half a block stays pending.
  std::vector<std::int16_t> tone(block * 2);
  for (std::size_t i = 0; i < tone.size(); ++i) {
    // A sine's RMS is its peak divided by the square root of 2, so a peak of 0.1 * sqrt(2) of full
    // scale gives an RMS of 0.1, and 20 * log10(0.1) is -20 dBFS.
    tone[i] = static_cast<std::int16_t>(32768 * 0.1 * std::sqrt(2) * std::sin(i / 2 * 0.1));
  }
  meter.feed(tone.data(), block, levels);
  meter.feed(tone.data(), block / 2, levels);
  // Five and not six: the last half block yields no byte until the rest of it arrives.
  ASSERT_EQ(levels.size(), 5u);
  EXPECT_NEAR(level_dbfs(levels[4]), -20, 0.5);
  EXPECT_EQ(level_dbfs(0), -std::numeric_limits<double>::infinity());
}

// A side that is digitally silent for the alarm's time while the other carries sound is told
// once; quiet on both sides, a noisy silence, a side without its device, or too little sound on
// the other side tells nothing.
TEST(RecLevels, ASideSilentWhileTheOtherSoundsIsToldOnceAndOnlyThen) {
  const std::uint8_t zero = 0;
  // The arguments are a sum of squares and a sample count. A mean square of 1e7 is an RMS of about
  // 3162, and 3162 / 32768 is about -20 dBFS; the mean square of 10 below is an RMS of about 3.2.
  const std::uint8_t speech = level_byte(1e7 * 4800, 4800, false);  // about -20 dBFS
  const std::uint8_t room = level_byte(10.0 * 4800, 4800, false);   // about -80 dBFS
  // The cases mean something only if speech counts as activity and the room does not, so a changed
  // threshold stops the test here.
  ASSERT_GE(level_dbfs(speech), REC_ACTIVE_DBFS);
  ASSERT_LT(level_dbfs(room), REC_ACTIVE_DBFS);
  constexpr double alarm_s = 20;
  // 20 seconds at 100 ms a block.
  constexpr int alarm_blocks = 200;
  struct Block {
    std::uint8_t system, mic;
    bool system_live = true, mic_live = true;
  };
  struct Case {
    const char* why;
    std::vector<std::pair<int, Block>> runs;   // (blocks, each block)
    std::vector<std::pair<int, Oddity>> told;  // (block index, what)
  };
  // Two conditions must meet: 200 blocks of unbroken zeros on one side and 50 active blocks, 5
  // seconds, on the other. Speech throughout makes the zeros decide, at index 199. After 400
  // blocks of mere room noise the speech decides, on its 50th block, index 449; 40 blocks never
  // suffice. In the broken stretch, 190 and 199 zeros surround one block of sound, and neither run
  // reaches 200.
  const Case cases[] = {
      {"the output silent while the user talks",
       {{alarm_blocks + 500, {zero, speech}}},
       {{alarm_blocks - 1, Oddity::system_silent}}},
      {"a muted microphone while the meeting plays",
       {{alarm_blocks, {speech, zero}}},
       {{alarm_blocks - 1, Oddity::mic_silent}}},
      {"both quiet", {{alarm_blocks * 3, {zero, zero}}}, {}},
      {"a quiet room is not digital silence", {{alarm_blocks * 2, {speech, room}}}, {}},
      {"one block of sound starts the stretch again",
       {{alarm_blocks - 10, {zero, speech}},
        {1, {room, speech}},
        {alarm_blocks - 1, {zero, speech}}},
       {}},
      {"the user said too little (4 s)",
       {{alarm_blocks - 40, {zero, room}}, {40, {zero, speech}}, {alarm_blocks, {zero, room}}},
       {}},
      {"told once the user has said enough in a long silence",
       {{alarm_blocks * 2, {zero, room}}, {60, {zero, speech}}},
       {{alarm_blocks * 2 + 49, Oddity::system_silent}}},
      {"a side waiting for its device is told otherwise",
       {{alarm_blocks * 2, {zero, speech, false, true}}},
       {}},
      {"the other side's sound while it has no device does not count",
       {{alarm_blocks * 2, {speech, zero, false, true}}},
       {}},
      {"told once, even after sound and a second stretch",
       {{alarm_blocks, {zero, speech}}, {5, {speech, speech}}, {alarm_blocks, {zero, speech}}},
       {{alarm_blocks - 1, Oddity::system_silent}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A fresh watch for each case, because having told once is remembered for the life of the
    // object.
    SilenceWatch watch(alarm_s);
    std::vector<std::pair<int, Oddity>> told;
    int index = 0;
    for (const auto& [count, b] : c.runs) {
      // The index runs on across the runs, so the expected positions count from the start of the
      // case.
      for (int i = 0; i < count; ++i, ++index) {
        if (Oddity o = watch.feed(b.system, b.system_live, b.mic, b.mic_live); o != Oddity::none) {
          told.emplace_back(index, o);
        }
      }
    }
    EXPECT_EQ(told, c.told);
  }
  EXPECT_EQ(oddity_line(Oddity::system_silent), "NOTICE SYSTEM_SILENT");
  EXPECT_EQ(oddity_line(Oddity::mic_silent), "NOTICE MIC_SILENT");
}

TEST(RecTimeline, StalledSourcesAreFilledAndLateStartsLeadWithSilence) {
  constexpr unsigned rate = 48000;
  struct Case {
    const char* why;
    std::uint64_t written;
    double elapsed_s;
    double quiet_s;
    std::uint64_t pad;
  };
  // Padding needs both a source that has gone quiet and a track well behind the clock; one alone
  // is drift or a pause. In the stalled row, 10 s call for 480000 frames and 240000 are written;
  // the gap is filled except for 9600 frames, 0.2 s, leaving 230400. The row just under a second
  // is 40000 frames behind, less than the 48000 in a second.
  const Case pads[] = {
      {"keeping pace", 480000, 10.0, 0.05, 0},
      {"behind but still delivering (clock drift)", 240000, 10.0, 0.05, 0},
      {"quiet but not behind", 480000, 10.0, 5.0, 0},
      {"quiet and behind by less than a second", 440000, 10.0, 2.0, 0},
      {"stalled for five seconds", 240000, 10.0, 5.0, 240000 - 9600},
      {"before the start", 0, 0.0, 3.0, 0},
  };
  for (const auto& c : pads) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(frames_to_pad(c.written, c.elapsed_s, c.quiet_s, rate), c.pad);
  }
  // 0.3 s is 14400 frames, less the 2400 given as the third argument. At 0.05 s the two are equal
  // and nothing is led in.
  EXPECT_EQ(frames_to_lead(0, 0.3, 2400, rate), 14400u - 2400u);
  EXPECT_EQ(frames_to_lead(0, 0.05, 2400, rate), 0u);
  // The lead belongs to the start only: once frames are written it is zero. A negative time must
  // also give zero rather than wrap in the unsigned result.
  EXPECT_EQ(frames_to_lead(12000, 0.3, 2400, rate), 0u);
  EXPECT_EQ(frames_to_lead(0, -1.0, 2400, rate), 0u);
}

// A second process's lock, as another helper or a scan would hold it.
class MarkerTest : public ::testing::Test {
 protected:
  fs::path dir() const { return env_.root() / "scratch"; }
  void SetUp() override { fs::create_directories(dir()); }
  TestEnv env_;
};

TEST_F(MarkerTest, ClaimWritesThePidUnderAnExclusiveLockAndRemoveFreesTheFolder) {
  LiveMarker first;
  std::string why;
  // The process id is only text for the marker, so an invented one serves. The fourth argument is
  // how many seconds to wait for a lock held by someone else; 0 means try without waiting.
  ASSERT_EQ(first.claim(dir(), "rec", 4242, 0, &why), LiveMarker::Claim::claimed) << why;
  const fs::path path = dir() / ".pelloran-rec.rec.pid";
  EXPECT_EQ(testing::slurp(path), "4242\n");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // A scan's probe collides with the helper's lock: that is how it tells the folder is live.
  support::UniqueFd probe(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // A lock from flock belongs to the open file description, so a second open collides even inside
  // one process. That is what lets this test play both sides.
  EXPECT_NE(::flock(probe.get(), LOCK_SH | LOCK_NB), 0);

  LiveMarker second;
  EXPECT_EQ(second.claim(dir(), "rec", 4343, 0.1, &why), LiveMarker::Claim::owned_elsewhere);
  EXPECT_NE(why.find("process 4242"), std::string::npos) << why;
  EXPECT_EQ(testing::slurp(path), "4242\n") << "a refused helper leaves the marker alone";

  first.remove();
  EXPECT_FALSE(fs::exists(path));
  // The object that was refused can claim again once the folder is free.
  ASSERT_EQ(second.claim(dir(), "rec", 4343, 0, &why), LiveMarker::Claim::claimed) << why;
  EXPECT_EQ(testing::slurp(path), "4343\n");
}

TEST_F(MarkerTest, AStaleMarkerNamingALiveProcessDoesNotBlock) {
  // Left by a crashed helper; the process id now belongs to someone else (here: us).
  env_.write_file(dir() / ".pelloran-rec.rec.pid", std::to_string(::getpid()) + "000000\n");
  env_.write_file(dir() / ".pelloran-rec.mic.pid", std::to_string(::getpid()) + "\n");
  LiveMarker marker;
  std::string why;
  // The lock decides, not the number in the file: nobody holds either marker, so even one naming a
  // running process is no obstacle.
  ASSERT_EQ(marker.claim(dir(), "rec", 77, 0, &why), LiveMarker::Claim::claimed) << why;
  // The stale text was longer than "77" and its newline, so leftovers would show here if the old
  // content were not cut off.
  EXPECT_EQ(testing::slurp(dir() / ".pelloran-rec.rec.pid"), "77\n");
}

TEST_F(MarkerTest, ALockedMarkerOfAnyRoleRefusesTheFolder) {
  struct Case {
    const char* name;
    bool refused;
  };
  const Case cases[] = {
      {".pelloran-rec.system.pid", true},
      {".pelloran-rec.rec.pid", true},
      {".pelloran-rec.Mic.pid", false},  // not a marker
      {"pelloran-rec.mic.pid", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taking the lock also creates the file, as the folder holds none of these names at this
    // point.
    auto other = support::FileLock::try_acquire(dir() / c.name, support::LockMode::exclusive);
    ASSERT_TRUE(other.held());
    LiveMarker marker;
    std::string why;
    auto claim = marker.claim(dir(), "rec", 5, 0.05, &why);
    // The claim is for the role "rec", yet a lock on the "system" marker refuses it too: the whole
    // folder is checked, not just the claimant's own name.
    EXPECT_EQ(claim, c.refused ? LiveMarker::Claim::owned_elsewhere : LiveMarker::Claim::claimed)
        << why;
    marker.remove();
    other.release();
    // Each case must leave the folder empty, or its leftover marker would take part in the next
    // one.
    fs::remove(dir() / c.name);
  }
}

TEST_F(MarkerTest, AMomentaryLockIsWaitedOutAndTouchRefreshesTheTime) {
  const fs::path path = dir() / ".pelloran-rec.rec.pid";
  // Even a shared lock keeps out the exclusive one that a claim needs.
  auto scan = support::FileLock::try_acquire(path, support::LockMode::shared);
  ASSERT_TRUE(scan.held());
  std::thread release([&] {
    ::usleep(100 * 1000);
    scan.release();
  });
  LiveMarker marker;
  std::string why;
  // Not a fatal check on purpose of the join below: returning early would destroy a joinable
  // thread, which ends the whole program. The lock goes after 100 ms, well within the 5 seconds of
  // patience.
  EXPECT_EQ(marker.claim(dir(), "rec", 9, 5.0, &why), LiveMarker::Claim::claimed) << why;
  release.join();

  // Access and modification time are set to one second after the epoch, so a refresh is visible
  // without sleeping; any current clock is far beyond the billion seconds checked below.
  struct timespec old_times[2] = {{1, 0}, {1, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0);
  marker.touch();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_GT(st.st_mtime, 1'000'000'000);
}

TEST_F(MarkerTest, ALinkInPlaceOfTheMarkerIsNeverFollowed) {
  const fs::path victim = env_.write_file("victim.txt", "precious");
  fs::create_symlink(victim, dir() / ".pelloran-rec.rec.pid");
  LiveMarker marker;
  std::string why;
  // A link counts as a failure, not as a folder owned by another helper. Following it would write
  // the process id into whatever file it points at.
  EXPECT_EQ(marker.claim(dir(), "rec", 1, 0, &why), LiveMarker::Claim::failed);
  EXPECT_EQ(testing::slurp(victim), "precious");
}

}  // namespace
}  // namespace pelloran::rec
