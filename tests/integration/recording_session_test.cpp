// RecordingSession against real child processes: fake helper scripts for every way a helper
// can start, fail, stall or refuse to stop; the mixdown with the real ffmpeg (and fake ones
// that fail, leave nothing or wedge); and, when it is built and PulseAudio is installed, the
// real pelloran-rec against a private sound server.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "core/paths.h"
#include "core/record/recording_session.h"
#include "core/transcribe/ffmpeg.h"
#include "support/clock.h"
#include "support/process.h"
#include "test_env.h"
#include "texts/texts.h"

namespace pelloran::recorder {
namespace {

using testing::TestEnv;

// Waits for `done` with a deadline; true when it came true.
bool eventually(const std::function<bool()>& done, double timeout_s = 20) {
  const double deadline = support::monotonic_now() + timeout_s;
  while (!done()) {
    if (support::monotonic_now() > deadline) return false;
    support::sleep_for_s(0.01);
  }
  return true;
}

support::ProcessResult run(const std::vector<std::string>& argv, double timeout_s = 120) {
  support::ProcessSpec spec;
  spec.argv = argv;
  spec.timeout_s = timeout_s;
  return support::SystemProcessRunner().run(spec);
}

// A tone as an AAC track made by the real ffmpeg.
void make_tone(const fs::path& out, int hz, double seconds) {
  auto r = run({"/usr/bin/ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                "sine=frequency=" + std::to_string(hz) + ":duration=" + std::to_string(seconds),
                "-c:a", "aac", "-b:a", "128k", out.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

struct Probe {
  std::string codec;
  int channels = 0;
  int sample_rate = 0;
  double duration = 0;
};

// The first audio stream of a file as ffprobe reads it.
Probe probe(const fs::path& file) {
  auto r = run({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                "stream=codec_name,channels,sample_rate:format=duration", "-of",
                "default=noprint_wrappers=1", file.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  Probe p;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "codec_name") p.codec = value;
    if (key == "channels") p.channels = std::atoi(value.c_str());
    if (key == "sample_rate") p.sample_rate = std::atoi(value.c_str());
    if (key == "duration") p.duration = std::atof(value.c_str());
  }
  return p;
}

class RecordingSessionTest : public ::testing::Test {
 protected:
  // Installs a fake helper where a checkout looks for it (vendor/ under the repository root).
  fs::path helper(const std::string& body) {
    fs::path p = env_.write_file(env_.root() / "repo" / "vendor" / HELPER_NAME,
                                 "#!/bin/sh\n"
                                 "[ \"$1\" = --dir ] && [ -d \"$2\" ] || exit 2\n"
                                 "d=\"$2\"\n" +
                                     body);
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  SessionOptions fast() {
    SessionOptions o;
    o.ready_timeout_s = 1.5;
    o.stop_timeout_s = 0.5;
    return o;
  }
  // Lines of a helper that makes two short tracks, says READY and stops cleanly on SIGINT.
  static std::string recording_body() {
    return "/usr/bin/ffmpeg -v error -nostdin -f lavfi -i sine=frequency=440:duration=2 "
           "-c:a aac -b:a 128k \"$d/system.m4a\" || exit 9\n"
           "/usr/bin/ffmpeg -v error -nostdin -f lavfi -i sine=frequency=660:duration=1.5 "
           "-c:a aac -b:a 128k \"$d/mic.m4a\" || exit 9\n"
           // The waiting child exists before the trap that ends it can run. Silence is only
           // known at the end of the run.
           "sleep 600 >/dev/null 2>&1 </dev/null & s=$!\n"
           "trap 'kill $s 2>/dev/null; echo \"NOTICE NO_SYSTEM_AUDIO\" >&2; echo DONE; exit 0' "
           "INT\n"
           "echo READY\n"
           "wait $s\n";
  }
  fs::path only_scratch_dir() {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(env_.tmp())) found.push_back(e.path());
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? fs::path() : found[0];
  }

  TestEnv env_;
};

TEST_F(RecordingSessionTest, RecordsHaltsAndMixes) {
  helper(recording_body());
  RecordingSession s(fast());
  s.start();
  ASSERT_TRUE(s.is_running());
  ASSERT_TRUE(s.started_at());
  fs::path dir = *s.existing_dir();
  EXPECT_EQ(dir, only_scratch_dir());
  EXPECT_THROW(s.start(), RecordingError);
  EXPECT_TRUE(s.is_running());

  s.halt();
  EXPECT_FALSE(s.is_running());
  EXPECT_EQ(s.exit_code(), 0);  // stopped by SIGINT, not killed at the stop time-out
  EXPECT_FALSE(s.capture_lost());
  EXPECT_TRUE(s.no_system_audio());
  EXPECT_FALSE(s.no_microphone());
  EXPECT_EQ(s.captured(), (std::vector<std::string>{SYSTEM_TRACK, MIC_TRACK}));
  EXPECT_EQ(s.no_audio_reason(), std::nullopt);

  fs::path mixed = mixdown(dir, s.no_audio_reason());
  EXPECT_EQ(mixed, dir / MIXED_TRACK);
  Probe p = probe(mixed);
  EXPECT_EQ(p.codec, "aac");
  EXPECT_EQ(p.channels, 1);
  EXPECT_EQ(p.sample_rate, 48000);
  EXPECT_NEAR(p.duration, 2.0, 0.25);  // the longer track

  s.cleanup();
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(fs::is_empty(env_.tmp()));
}

// A Stop takes the helper's live mix as it is when the helper said it is complete and the file
// lasts what it said; otherwise the tracks are mixed again. Nothing else runs a mix.
TEST_F(RecordingSessionTest, AStopUsesACompleteLiveMixAndMixesTheTracksOtherwise) {
  const fs::path runs = env_.root() / "ffmpeg-runs";
  const fs::path logging_ffmpeg = env_.write_file(
      env_.root() / "bin" / "ffmpeg",
      "#!/bin/sh\necho \"$*\" >> '" + runs.string() + "'\nexec /usr/bin/ffmpeg \"$@\"\n");
  fs::permissions(logging_ffmpeg, fs::perms::owner_all);
  const std::string live_mix =
      "/usr/bin/ffmpeg -v error -nostdin -f lavfi -i sine=frequency=550:duration=2 "
      "-c:a aac -b:a 128k -f mp4 \"$d/mixed.m4a\" || exit 9\n";
  struct Case {
    const char* name;
    std::string said;  // on stderr at the stop
    bool live_used;
  };
  const Case cases[] = {
      {"complete", "NOTICE MIX_OK 2.000", true},
      {"said complete, but shorter than it said", "NOTICE MIX_OK 8.000", false},
      {"never said complete", "", false},
      {"an unreadable length", "NOTICE MIX_OK soon", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(runs);
    helper(live_mix + std::string(recording_body())
                          .replace(recording_body().find("echo \"NOTICE NO_SYSTEM_AUDIO\" >&2; "),
                                   std::string("echo \"NOTICE NO_SYSTEM_AUDIO\" >&2; ").size(),
                                   c.said.empty() ? "" : "echo \"" + c.said + "\" >&2; "));
    SessionOptions o = fast();
    o.mixdown.ensure_ffmpeg = [&] { return logging_ffmpeg.string(); };
    RecordingSession s(o);
    s.start();
    const fs::path mixed = s.stop();
    EXPECT_EQ(mixed, s.dir() / MIXED_TRACK);
    const std::string ran = testing::slurp(runs);
    EXPECT_EQ(ran.find("-filter_complex") == std::string::npos, c.live_used) << ran;
    EXPECT_NEAR(probe(mixed).duration, 2.0, 0.25);
    s.cleanup();
  }
}

// A folder left behind: its live mix is used when it lasts as long as the longer track, else the
// tracks are mixed again (a live mix cut short by a crash, say).
TEST_F(RecordingSessionTest, RecoveryUsesALiveMixAsLongAsTheTracks) {
  const fs::path dir = env_.tmp() / "left-behind";
  fs::create_directories(dir);
  make_tone(dir / SYSTEM_TRACK, 440, 3);
  make_tone(dir / MIC_TRACK, 660, 2);
  for (const double live_s : {3.0, 1.0}) {
    SCOPED_TRACE(live_s);
    make_tone(dir / MIXED_TRACK, 550, live_s);
    // A live mix that is used keeps its bytes; only the activity profile is added after them.
    const std::string before = testing::slurp(dir / MIXED_TRACK);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(recovered_mix(dir), dir / MIXED_TRACK);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NEAR(probe(dir / MIXED_TRACK).duration, 3.0, 0.25);
    EXPECT_EQ(testing::slurp(dir / MIXED_TRACK).substr(0, before.size()) == before, live_s == 3.0)
        << err;
  }
}

TEST_F(RecordingSessionTest, HelperIsToldTheFfmpegThatEnsureFfmpegFinds) {
  // A downloaded copy in the per-user folder outranks the ffmpeg on PATH; the helper must
  // encode with the same one the rest of the product uses.
  const fs::path own = env_.write_file(ffmpeg::user_bin_dir() / "ffmpeg", "#!/bin/sh\nexit 0\n");
  fs::permissions(own, fs::perms::owner_all);
  const fs::path args = env_.root() / "helper-args";
  helper("printf '%s\\n' \"$@\" > '" + args.string() +
         "'\n"
         "trap 'echo DONE; exit 0' INT\n"
         "echo READY\n"
         "while :; do sleep 0.05; done\n");
  RecordingSession s(fast());
  s.start();
  s.halt();
  EXPECT_EQ(s.exit_code(), 0);
  EXPECT_EQ(testing::slurp(args),
            "--dir\n" + s.existing_dir()->string() + "\n--ffmpeg\n" + own.string() + "\n");
}

TEST_F(RecordingSessionTest, StopIsHaltThenMixdown) {
  helper(recording_body());
  RecordingSession s(fast());
  s.start();
  fs::path mixed = s.stop();
  EXPECT_EQ(mixed, *s.existing_dir() / MIXED_TRACK);
  EXPECT_EQ(probe(mixed).channels, 1);
  EXPECT_TRUE(fs::exists(*s.existing_dir() / SYSTEM_TRACK));  // raw tracks stay until cleanup
}

TEST_F(RecordingSessionTest, FailedStarts) {
  struct Case {
    const char* name;
    std::string body;
    bool permission;
    std::string message;
    std::optional<std::string> denied;
  };
  const Case cases[] = {
      {"prints REA and stalls, with words on stderr",
       "echo 'opening the monitor source' >&2\nprintf REA\nexec sleep 600\n", false,
       "opening the monitor source", std::nullopt},
      {"prints REA and stalls, silent", "printf REA\nexec sleep 600\n", false, START_FAILED_MESSAGE,
       std::nullopt},
      {"denied mic, exit 1", "echo 'PERMISSION_DENIED mic' >&2\nexit 1\n", true,
       permission_message(), "mic"},
      {"denial without a side, killed at the deadline",
       "echo PERMISSION_DENIED >&2\nexec sleep 600\n", true, permission_message(), "unknown"},
      {"exit 5 before READY", "exit 5\n", false, texts::platform_texts().recording_unsupported_line,
       std::nullopt},
      {"exit 6 before READY", "echo 'free space below 200 MB' >&2\nexit 6\n", false,
       NO_SPACE_MESSAGE, std::nullopt},
      {"something else on stdout", "echo 'pa_context_connect failed' >&2\necho hello\nexit 1\n",
       false, "pa_context_connect failed", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    helper(c.body);
    RecordingSession s(fast());
    const double t0 = support::monotonic_now();
    try {
      s.start();
      ADD_FAILURE() << "started";
    } catch (const RecordingPermissionError& e) {
      EXPECT_TRUE(c.permission);
      EXPECT_EQ(e.what(), c.message);
    } catch (const RecordingError& e) {
      EXPECT_FALSE(c.permission);
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_LT(support::monotonic_now() - t0, 1.5 + 3) << "the deadline was not kept";
    EXPECT_EQ(s.denied_side(), c.denied);
    EXPECT_FALSE(s.is_running());
    EXPECT_FALSE(s.existing_dir());
    EXPECT_TRUE(fs::is_empty(env_.tmp())) << "a failed start kept its scratch folder";
  }
}

TEST_F(RecordingSessionTest, ReadyDeadlineKillsTheStalledHelper) {
  helper("echo $$ > \"$d/../stalled.pid\"\nprintf REA\nexec sleep 600\n");
  SessionOptions o = fast();
  o.ready_timeout_s = 0.8;
  RecordingSession s(o);
  const double t0 = support::monotonic_now();
  EXPECT_THROW(s.start(), RecordingError);
  const double waited = support::monotonic_now() - t0;
  EXPECT_GE(waited, 0.8);
  EXPECT_LT(waited, 3.0);
  pid_t pid = std::stoi(testing::slurp(env_.tmp() / "stalled.pid"));
  EXPECT_NE(::kill(pid, 0), 0) << "the stalled helper survived";
}

TEST_F(RecordingSessionTest, StderrIsDrainedAndItsTailKept) {
  // 300 KB on stderr before READY fills any pipe: the helper only gets to READY if the
  // session reads stderr while it waits.
  std::string body =
      "head -c 300000 /dev/zero | tr '\\0' 'x' | fold -w 100 >&2\n"
      "i=1; while [ $i -le 45 ]; do echo \"  line $i  \" >&2; echo >&2; i=$((i+1)); done\n"
      "printf 'partial\\r' >&2\n"
      "echo 'NOTICE NO_MICROPHONE' >&2\n"
      "echo 'PERMISSION_DENIED system' >&2\n"
      "echo 'PERMISSION_DENIED mic' >&2\n"
      "echo READY\n"
      "echo 'last words' >&2\n"
      "exit 4\n";
  helper(body);
  RecordingSession s(fast());
  s.start();
  ASSERT_TRUE(eventually([&] { return !s.is_running(); }));
  s.halt();
  EXPECT_EQ(s.exit_code(), 4);
  EXPECT_TRUE(s.capture_lost());
  EXPECT_TRUE(s.no_microphone());
  EXPECT_EQ(s.denied_side(), "mic");  // a later marker overwrites an earlier one
  auto tail = s.stderr_tail();
  ASSERT_EQ(tail.size(), STDERR_TAIL_LINES);
  EXPECT_EQ(tail.front(), "line 11");
  EXPECT_EQ(tail[34], "line 45");
  EXPECT_EQ(tail[35], "partial");
  EXPECT_EQ(tail.back(), "last words");
  EXPECT_EQ(s.no_audio_reason(), (RecordingFailure{true, permission_message()}));
}

TEST_F(RecordingSessionTest, HaltEscalatesToKill) {
  helper("trap '' INT\necho READY\nexec sleep 600\n");
  RecordingSession s(fast());
  s.start();
  pid_t pid = *s.pid();
  const double t0 = support::monotonic_now();
  s.halt();
  const double waited = support::monotonic_now() - t0;
  EXPECT_GE(waited, 0.5);
  EXPECT_LT(waited, 3.0);
  EXPECT_EQ(s.exit_code(), -SIGKILL);
  EXPECT_TRUE(s.capture_lost());
  EXPECT_EQ(s.no_audio_reason(), (RecordingFailure{false, CAPTURE_LOST_MESSAGE}));
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_TRUE(s.captured().empty());
  // The folder stays for recovery until its owner cleans up.
  EXPECT_TRUE(fs::is_directory(*s.existing_dir()));
}

TEST_F(RecordingSessionTest, HelperThatAlreadyExitedKeepsItsStatus) {
  helper(
      "echo READY\n"
      "echo 'NOTICE TRACK_FAILED mic' >&2\n"
      "exit 4\n");
  RecordingSession s(fast());
  s.start();
  ASSERT_TRUE(eventually([&] { return !s.is_running(); }));
  s.halt();
  EXPECT_EQ(s.exit_code(), 4);
  EXPECT_TRUE(s.capture_lost());
  EXPECT_EQ(s.no_audio_reason(), (RecordingFailure{false, CAPTURE_LOST_MESSAGE}));
}

TEST_F(RecordingSessionTest, HelperThatCannotBeLaunched) {
  fs::path p = env_.write_file(env_.root() / "repo" / "vendor" / HELPER_NAME, "not a program");
  fs::permissions(p, fs::perms::owner_all);
  RecordingSession s(fast());
  EXPECT_THROW(s.start(), support::SpawnError);
  EXPECT_FALSE(s.is_running());
  // The empty folder made for it stays for the start-up sweep.
  ASSERT_TRUE(s.existing_dir());
  EXPECT_TRUE(fs::is_empty(*s.existing_dir()));
}

TEST_F(RecordingSessionTest, DestroyingARunningSessionStopsItsHelper) {
  helper(recording_body());
  pid_t pid;
  fs::path dir;
  {
    RecordingSession s(fast());
    s.start();
    pid = *s.pid();
    dir = *s.existing_dir();
  }
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_TRUE(fs::exists(dir / SYSTEM_TRACK));
}

// ---- mixdown ----

class MixdownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = env_.tmp() / "pelloran-rec-mix";
    fs::create_directories(dir_);
  }
  // A fake ffmpeg; the destination is its last argument.
  std::function<std::string()> fake_ffmpeg(const std::string& body) {
    fs::path p = env_.write_file(env_.root() / "fake" / "ffmpeg",
                                 "#!/bin/sh\nfor a; do dest=$a; done\n" + body);
    fs::permissions(p, fs::perms::owner_all);
    return [p] { return p.string(); };
  }
  TestEnv env_;
  fs::path dir_;
};

TEST_F(MixdownTest, TwoTracksBecomeOneMono48kFile) {
  make_tone(dir_ / SYSTEM_TRACK, 440, 3);
  make_tone(dir_ / MIC_TRACK, 880, 2);
  fs::path out = mixdown(dir_);
  EXPECT_EQ(out, dir_ / MIXED_TRACK);
  Probe p = probe(out);
  EXPECT_EQ(p.codec, "aac");
  EXPECT_EQ(p.channels, 1);
  EXPECT_EQ(p.sample_rate, 48000);
  EXPECT_NEAR(p.duration, 3.0, 0.25);
  EXPECT_TRUE(fs::exists(dir_ / SYSTEM_TRACK));
  EXPECT_TRUE(fs::exists(dir_ / MIC_TRACK));
}

TEST_F(MixdownTest, ASinglePresentTrack) {
  std::ofstream(dir_ / SYSTEM_TRACK).close();  // empty: no audio
  make_tone(dir_ / MIC_TRACK, 660, 2);
  std::ofstream(dir_ / MIXED_TRACK) << "an earlier attempt";
  Probe p = probe(mixdown(dir_));
  EXPECT_EQ(p.channels, 1);
  EXPECT_EQ(p.sample_rate, 48000);
  EXPECT_NEAR(p.duration, 2.0, 0.25);
}

TEST_F(MixdownTest, NoTracksRaisesTheReason) {
  std::ofstream(dir_ / SYSTEM_TRACK).close();
  EXPECT_THROW(
      {
        try {
          mixdown(dir_);
        } catch (const RecordingPermissionError&) {
          ADD_FAILURE() << "an empty folder taken for a permission problem";
        } catch (const RecordingError& e) {
          EXPECT_STREQ(e.what(), texts::platform_texts().no_audio_message);
          throw;
        }
      },
      RecordingError);
  EXPECT_THROW(mixdown(dir_, RecordingFailure{true, permission_message()}),
               RecordingPermissionError);
  MixdownOptions never;
  never.ensure_ffmpeg = []() -> std::string { throw std::runtime_error("looked for ffmpeg"); };
  EXPECT_THROW(mixdown(dir_, std::nullopt, never), RecordingError);
}

TEST_F(MixdownTest, FfmpegFailuresBecomeOneMessage) {
  make_tone(dir_ / MIC_TRACK, 660, 1);
  const std::string tracks_before = testing::slurp(dir_ / MIC_TRACK);
  struct Case {
    const char* name;
    std::string body;
    std::string logged;  // the detail after "pelloran: ffmpeg mixdown failed: "
  };
  const Case cases[] = {
      {"exit 1", "printf 'one\\ntwo\\nthree\\nfour\\n\\n' >&2\nexit 1\n",
       "two \u00b7 three \u00b7 four"},
      {"exit 0, empty result", ": > \"$dest\"\necho 'muxer said nothing' >&2\nexit 0\n",
       "muxer said nothing"},
      {"exit 0, no result", "exit 0\n", ""},
      {"killed", "kill -9 $$\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / MIXED_TRACK);
    MixdownOptions o;
    o.ensure_ffmpeg = fake_ffmpeg(c.body);
    ::testing::internal::CaptureStderr();
    try {
      mixdown(dir_, std::nullopt, o);
      ADD_FAILURE() << "mixed";
    } catch (const RecordingError& e) {
      EXPECT_STREQ(e.what(), MERGE_FAILED_MESSAGE);
    }
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "pelloran: ffmpeg mixdown failed: " + c.logged + "\n");
    EXPECT_EQ(testing::slurp(dir_ / MIC_TRACK), tracks_before);
  }
}

TEST_F(MixdownTest, WatchdogKillsOnlyAWedgedFfmpeg) {
  make_tone(dir_ / MIC_TRACK, 660, 1);
  MixdownOptions o;
  o.stall_s = 1;
  o.tick_s = 0.1;
  // Reports the same position over and over, then nothing: no progress.
  o.ensure_ffmpeg = fake_ffmpeg(
      "echo out_time_us=100\necho total_size=48\necho out_time_us=100\nexec sleep 600\n");
  ::testing::internal::CaptureStderr();
  const double t0 = support::monotonic_now();
  EXPECT_THROW(mixdown(dir_, std::nullopt, o), RecordingError);
  const double waited = support::monotonic_now() - t0;
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "pelloran: ffmpeg mixdown failed: no progress for 1 s; stopped\n");
  EXPECT_GE(waited, 1.0);
  EXPECT_LT(waited, 5.0);

  // Slow but moving: allowed to run past the stall limit.
  // (Its check decodes the result as quickly, and finds it as long.)
  o.ensure_ffmpeg = fake_ffmpeg(
      "case \"$*\" in *'-progress pipe:1 -nostats'*) ;; *) exit 3 ;; esac\n"
      "case \"$*\" in *'-f null -') echo out_time_us=1100000; exit 0 ;; esac\n"
      "i=0; while [ $i -lt 12 ]; do echo out_time_us=${i}00000; sleep 0.2; i=$((i+1)); done\n"
      "echo data > \"$dest\"\n");
  EXPECT_EQ(mixdown(dir_, std::nullopt, o), dir_ / MIXED_TRACK);
}

// ffmpeg can exit 0 over a file it could not finish (a full disk loses the index written last).
// A mixed file is published only once it decodes to its end, as long as the tracks; otherwise
// it is removed, the tracks stay, and a full disk is named as the cause.
TEST_F(MixdownTest, OnlyAFileThatPlaysToTheEndOfTheTracksIsReturned) {
  make_tone(dir_ / SYSTEM_TRACK, 440, 8);
  make_tone(dir_ / MIC_TRACK, 880, 8);
  const std::string system_before = testing::slurp(dir_ / SYSTEM_TRACK);
  const fs::path short_mix = env_.root() / "two-seconds.m4a";
  make_tone(short_mix, 440, 2);
  // The real ffmpeg decodes; the mix is made by it too, then spoiled as a case says.
  const std::string real = "/usr/bin/ffmpeg";
  const std::string decode = "case \"$*\" in *'-f null -') exec " + real + " \"$@\" ;; esac\n";
  struct Case {
    const char* name;
    std::string mix;  // what the fake does when asked to mix
    bool disk_full;
  };
  const Case cases[] = {
      {"the end of the file lost, exit 0",
       real + " \"$@\" || exit $?\ntruncate -s 40000 \"$dest\"\n", false},
      {"the same, and ffmpeg said why",
       real + " \"$@\" || exit $?\ntruncate -s 40000 \"$dest\"\n"
              "echo 'av_interleaved_write_frame(): No space left on device' >&2\n",
       true},
      {"a whole file, shorter than the tracks",
       "echo out_time_us=8000000\ncp '" + short_mix.string() + "' \"$dest\"\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MixdownOptions o;
    o.ensure_ffmpeg = fake_ffmpeg(decode + c.mix);
    ::testing::internal::CaptureStderr();
    try {
      mixdown(dir_, std::nullopt, o);
      ADD_FAILURE() << "published";
    } catch (const RecordingNoSpaceError& e) {
      EXPECT_TRUE(c.disk_full) << e.what();
      EXPECT_STREQ(e.what(), DISK_FULL_MESSAGE);
    } catch (const RecordingError& e) {
      EXPECT_FALSE(c.disk_full) << e.what();
      EXPECT_STREQ(e.what(), MERGE_FAILED_MESSAGE);
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("pelloran: ffmpeg mixdown failed: ", 0), 0u) << err;
    EXPECT_FALSE(fs::exists(dir_ / MIXED_TRACK));
    EXPECT_EQ(testing::slurp(dir_ / SYSTEM_TRACK), system_before);
  }

  // The same mix left alone passes its check.
  MixdownOptions o;
  o.ensure_ffmpeg = fake_ffmpeg(decode + "exec " + real + " \"$@\"\n");
  EXPECT_NEAR(probe(mixdown(dir_, std::nullopt, o)).duration, 8.0, 0.25);
}

// Without room on the tracks' disk for the mixed file, no ffmpeg is started: the disk is named
// and the tracks are kept. An earlier attempt's file counts as room, since it is replaced.
TEST_F(MixdownTest, ADiskWithoutRoomIsNamedBeforeAnyMix) {
  make_tone(dir_ / MIC_TRACK, 660, 2);
  const auto mic_bytes = fs::file_size(dir_ / MIC_TRACK);
  MixdownOptions o;
  o.ensure_ffmpeg = []() -> std::string { throw std::runtime_error("an ffmpeg was asked for"); };
  o.usable_bytes = [](const fs::path&) { return std::optional<std::uint64_t>(64 * 1024); };
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(mixdown(dir_, std::nullopt, o), RecordingNoSpaceError);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("64 KiB free"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir_ / MIC_TRACK));

  // With the room an earlier file takes, the mix goes ahead.
  std::ofstream(dir_ / MIXED_TRACK) << std::string(MIX_SPACE_MARGIN_BYTES + mic_bytes, 'x');
  o.ensure_ffmpeg = [] { return std::string("/usr/bin/ffmpeg"); };
  EXPECT_NEAR(probe(mixdown(dir_, std::nullopt, o)).duration, 2.0, 0.25);
}

// ---- the real helper ----

// A private PulseAudio: a null sink as the speakers, another fed as the microphone.
class PrivatePulse {
 public:
  // Without an output, as on a headless machine: no sink at all, and a microphone that
  // hears a steady tone.
  explicit PrivatePulse(TestEnv& env, bool with_output = true) : env_(env) {
    runtime_ = env.root() / "pulse-runtime";
    fs::create_directories(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all);
    env.set("XDG_RUNTIME_DIR", runtime_.string());
    env.set("PULSE_RUNTIME_PATH", (runtime_ / "pulse").string());
    env.set("PULSE_SERVER", std::nullopt);
    std::vector<std::string> argv = {"pulseaudio",
                                     "-n",
                                     "--daemonize=no",
                                     "--exit-idle-time=-1",
                                     "--log-target=stderr",
                                     "--log-level=error",
                                     "-L",
                                     "module-native-protocol-unix"};
    if (with_output) {
      argv.insert(argv.end(), {"-L", "module-null-sink sink_name=speakers", "-L",
                               "module-null-sink sink_name=micfeed", "-L",
                               "module-remap-source master=micfeed.monitor source_name=mic"});
    } else {
      argv.insert(argv.end(), {"-L", "module-sine-source source_name=mic frequency=880"});
    }
    server_ = std::make_unique<testing::BackgroundProcess>(argv);
    ready_ = eventually(
                 [] {
                   return run({"pactl", "info"}, 5).exit_code == 0;
                 },
                 20) &&
             (!with_output || run({"pactl", "set-default-sink", "speakers"}).exit_code == 0) &&
             run({"pactl", "set-default-source", "mic"}).exit_code == 0;
  }
  bool ready() const { return ready_; }
  // Plays a tone into a sink until destroyed.
  std::unique_ptr<testing::BackgroundProcess> play(const std::string& sink, int hz) {
    return std::make_unique<testing::BackgroundProcess>(
        std::vector<std::string>{"/usr/bin/ffmpeg", "-v", "error", "-nostdin", "-re", "-f", "lavfi",
                                 "-i", "sine=frequency=" + std::to_string(hz) + ":duration=60",
                                 "-f", "pulse", "-device", sink, "tone"});
  }

 private:
  TestEnv& env_;
  fs::path runtime_;
  std::unique_ptr<testing::BackgroundProcess> server_;
  bool ready_ = false;
};

TEST(RealHelperTest, StartAndHaltAgainstPrivatePulseAudio) {
  const fs::path rec = testing::bin_dir() / HELPER_NAME;
  if (!fs::exists(rec)) GTEST_SKIP() << "pelloran-rec is not built in " << testing::bin_dir();
  if (!support::find_executable("pulseaudio") || !support::find_executable("pactl")) {
    GTEST_SKIP() << "pulseaudio is not installed";
  }
  TestEnv env;
  PrivatePulse pulse(env);
  ASSERT_TRUE(pulse.ready()) << "the private PulseAudio did not come up";
  auto speakers = pulse.play("speakers", 440);
  auto mic = pulse.play("micfeed", 880);

  SessionOptions o;
  o.locate_helper = [rec] { return rec; };
  RecordingSession s(o);
  const double before_start = support::monotonic_now();
  s.start();
  ASSERT_TRUE(s.is_running());
  fs::path dir = *s.existing_dir();
  EXPECT_TRUE(is_live_session_dir(dir));
  // Three seconds of meeting: the length of the recording, not a wait for a condition.
  support::sleep_for_s(3);
  const double t0 = support::monotonic_now();
  s.halt();
  const double after_halt = support::monotonic_now();
  EXPECT_LT(after_halt - t0, 2.0);
  EXPECT_EQ(s.exit_code(), 0) << ::testing::PrintToString(s.stderr_tail());
  EXPECT_FALSE(s.capture_lost());
  EXPECT_EQ(s.captured(), (std::vector<std::string>{SYSTEM_TRACK, MIC_TRACK}));
  EXPECT_FALSE(is_live_session_dir(dir));

  fs::path mixed = mixdown(dir, s.no_audio_reason());
  Probe p = probe(mixed);
  EXPECT_EQ(p.codec, "aac");
  EXPECT_EQ(p.channels, 1);
  EXPECT_EQ(p.sample_rate, 48000);
  // Capture may begin a little before READY, so the recording lasts between the time after
  // READY and the whole time the helper ran.
  EXPECT_GE(p.duration, 3.0 - 0.3);
  EXPECT_LE(p.duration, after_halt - before_start + 0.5);
  s.cleanup();
  EXPECT_FALSE(fs::exists(dir));
}

TEST(RealHelperTest, WithoutAnOutputDeviceTheVoiceIsRecordedThroughTheSessionsFfmpeg) {
  const fs::path rec = testing::bin_dir() / HELPER_NAME;
  if (!fs::exists(rec)) GTEST_SKIP() << "pelloran-rec is not built in " << testing::bin_dir();
  if (!support::find_executable("pulseaudio") || !support::find_executable("pactl")) {
    GTEST_SKIP() << "pulseaudio is not installed";
  }
  TestEnv env;
  PrivatePulse pulse(env, /*with_output=*/false);
  ASSERT_TRUE(pulse.ready()) << "the private PulseAudio did not come up";
  // The ffmpeg the session provides notes each run, then hands over to the real one.
  const fs::path runs_log = env.root() / "ffmpeg-runs.log";
  const fs::path wrapper = env.write_file(
      env.root() / "wrapper" / "ffmpeg",
      "#!/bin/sh\necho \"$*\" >> '" + runs_log.string() + "'\nexec /usr/bin/ffmpeg \"$@\"\n");
  fs::permissions(wrapper, fs::perms::owner_all);

  SessionOptions o;
  o.locate_helper = [rec] { return rec; };
  o.mixdown.ensure_ffmpeg = [wrapper] { return wrapper.string(); };
  RecordingSession s(o);
  s.start();
  fs::path dir = *s.existing_dir();
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    return fs::file_size(dir / MIC_TRACK, ec) > 4000 && !ec;
  }));
  s.halt();
  EXPECT_EQ(s.exit_code(), 0) << ::testing::PrintToString(s.stderr_tail());
  EXPECT_TRUE(s.no_system_audio()) << "the \"your voice only\" evidence";
  EXPECT_FALSE(s.no_microphone());
  EXPECT_FALSE(s.capture_lost());
  EXPECT_EQ(s.captured(), (std::vector<std::string>{MIC_TRACK}));
  EXPECT_EQ(s.no_audio_reason(), std::nullopt);

  fs::path mixed = mixdown(dir, s.no_audio_reason(), o.mixdown);
  Probe p = probe(mixed);
  EXPECT_EQ(p.codec, "aac");
  EXPECT_EQ(p.channels, 1);
  const std::string runs = testing::slurp(runs_log);
  EXPECT_NE(runs.find((dir / MIC_TRACK).string()), std::string::npos) << runs;
  EXPECT_NE(runs.find((dir / MIXED_TRACK).string()), std::string::npos) << runs;
  s.cleanup();
}

}  // namespace
}  // namespace pelloran::recorder
