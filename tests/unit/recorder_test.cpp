// Recording: helper output parsing, failure texts, the mix command, recovery estimates, the
// session's bookkeeping against a scripted helper, and the scratch scan's classification on
// real folders (time limits, live markers, planted links, folders of other users).

#include "core/record/recording_session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <fstream>
#include <thread>

#include "support/fs.h"
#include "support/unicode.h"
#include "test_env.h"
#include "texts/texts.h"

namespace pelloran::recorder {
namespace {

using testing::TestEnv;

// ---- parsing and texts ----

TEST(RecorderParse, NoticeAndDeniedSide) {
  // Both parsers run on every row, so each line also shows that one parser leaves alone what
  // belongs to the other.
  struct Case {
    const char* line;
    std::optional<std::string> notice;
    std::optional<std::string> denied;
  };
  // The keyword must open the line after optional blanks, in capitals, and be followed by a blank;
  // the no-break space counts as one. Only the next word is kept, so `TRACK_FAILED   mic` gives
  // TRACK_FAILED. A bare NOTICE gives nothing, but a bare PERMISSION_DENIED is still a denial and
  // gives "unknown".
  const Case cases[] = {
      {"NOTICE NO_MICROPHONE", "NO_MICROPHONE", std::nullopt},
      {"  NOTICE\t TRACK_FAILED   mic  ", "TRACK_FAILED", std::nullopt},
      {"NOTICE", std::nullopt, std::nullopt},
      {"NOTICE:NO_MICROPHONE", std::nullopt, std::nullopt},
      {"notice NO_MICROPHONE", std::nullopt, std::nullopt},
      {"warning: NOTICE NO_MICROPHONE", std::nullopt, std::nullopt},
      {"NOTICE\u00a0NO_SYSTEM_AUDIO", "NO_SYSTEM_AUDIO", std::nullopt},
      {"PERMISSION_DENIED mic", std::nullopt, "mic"},
      {" PERMISSION_DENIED   system extra", std::nullopt, "system"},
      {"PERMISSION_DENIED", std::nullopt, "unknown"},
      {"PERMISSION_DENIED   ", std::nullopt, "unknown"},
      {"PERMISSION_DENIEDmic", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse_notice(c.line), c.notice);
    EXPECT_EQ(parse_denied_side(c.line), c.denied);
  }
}

TEST(RecorderTexts, HelperFailureError) {
  const std::string permission = permission_message();
  // Every line holds a two-byte é, so a cut counted in bytes would give a different text from one
  // counted in code points. Ten lines of 13 and forty of 14 code points make 690, and trimming the
  // last newline leaves 689.
  std::string long_tail;
  for (int i = 0; i < 50; ++i) long_tail += "\u00e9rror line " + std::to_string(i) + "\n";
  std::string long_expected = support::trim(long_tail);
  // The last 300 code points (é is one code point, two bytes).
  {
    std::size_t cps = support::codepoint_length(long_expected);
    // 689 - 300 = 389 code points to skip. The subtraction is unsigned, so the text has to be at
    // least 300 code points long or it would wrap round.
    std::size_t skip = cps - 300, i = 0;
    // Each round steps over one lead byte and then its continuation bytes (10xxxxxx), so `i` comes
    // to rest on the start of a character.
    while (skip > 0) {
      ++i;
      while ((static_cast<unsigned char>(long_expected[i]) & 0xc0) == 0x80) ++i;
      --skip;
    }
    long_expected = long_expected.substr(i);
  }
  struct Case {
    // No value means the helper left no exit status; a negative one is the number of the signal
    // that ended it.
    std::optional<int> status;
    std::string tail;
    std::optional<std::string> denied;
    RecordingFailure expected;
  };
  // The rows pin the precedence. Status 5 beats a denial; a denial or status 3 beats any tail and
  // also status 6; status 6 beats the text "disk full". Status 4 has its own message. After these
  // the trimmed tail is the message, and a tail of nothing but blanks falls back to
  // START_FAILED_MESSAGE.
  const Case cases[] = {
      {5, "", std::nullopt, {false, texts::platform_texts().recording_unsupported_line}},
      {5,
       "",
       "mic",
       {false, texts::platform_texts().recording_unsupported_line}},  // first match wins
      {3, "", std::nullopt, {true, permission}},
      {1, "boom", "mic", {true, permission}},
      {std::nullopt, "", "unknown", {true, permission}},
      {6, "", "system", {true, permission}},
      {6, "disk full", std::nullopt, {false, NO_SPACE_MESSAGE}},
      {4, "", std::nullopt, {false, CAPTURE_LOST_MESSAGE}},
      {1,
       "  pa_context_connect: Connection refused \n",
       std::nullopt,
       {false, "pa_context_connect: Connection refused"}},
      {-9, "", std::nullopt, {false, START_FAILED_MESSAGE}},
      {std::nullopt, " \n ", std::nullopt, {false, START_FAILED_MESSAGE}},
      {1, long_tail, std::nullopt, {false, long_expected}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail + " status " + std::to_string(c.status.value_or(999)));
    EXPECT_EQ(helper_failure_error(c.status, c.tail, c.denied), c.expected);
  }
  // Checks the expected text built above, so that a slip in the skipping loop can't pass
  // unnoticed.
  EXPECT_EQ(support::codepoint_length(long_expected), 300u);
  EXPECT_EQ(permission.rfind("no permission to record. ", 0), 0u);
}

TEST(RecorderTexts, FailureRaisesItsType) {
  EXPECT_THROW((RecordingFailure{true, "x"}.raise()), RecordingPermissionError);
  // Handlers are tried in order, so the permission type has to come first: a RecordingError
  // handler in front would also take any type derived from it.
  try {
    RecordingFailure{false, "plain"}.raise();
    FAIL() << "raise() returned";
  } catch (const RecordingPermissionError&) {
    FAIL() << "a plain failure raised the permission error";
  } catch (const RecordingError& e) {
    EXPECT_STREQ(e.what(), "plain");
  }
  EXPECT_NE(missing_helper_message(true), missing_helper_message(false));
  EXPECT_EQ(
      missing_helper_message(false).rfind("recorder helper missing \u2014 rebuild the app (", 0),
      0u);
}

// ---- the first stdout line under a deadline ----

class RecorderPipeTest : public ::testing::Test {
 protected:
  // Opens a fresh pipe and drops any earlier pair, which is why a test may call it again halfway
  // through to get a writer that is open once more.
  void SetUp() override {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    read_.reset(p[0]);
    write_.reset(p[1]);
  }
  void put(std::string_view s) {
    ASSERT_EQ(::write(write_.get(), s.data(), s.size()), ssize_t(s.size()));
  }
  // Runs on the real monotonic clock, so time-outs here are real seconds. An empty `exited` means
  // the reader has no way to ask whether the helper is still alive.
  std::optional<std::string> first_line(double timeout_s, std::function<bool()> exited = {}) {
    return read_first_line(read_.get(), timeout_s, support::monotonic_now, exited);
  }
  support::UniqueFd read_;
  support::UniqueFd write_;
};

TEST_F(RecorderPipeTest, FirstLineIsTrimmedAndTheRestDropped) {
  // Both lines arrive in one write, so the reader can get DONE together with the line it wants.
  put("  READY \r\nDONE\n");
  EXPECT_EQ(first_line(5), "READY");
  // Nothing after the first line is consumed by a second call either: it was discarded.
  write_.reset();
  // With the writer closed, an empty pipe reads as end-of-file at once; with it open this call
  // would have to sit out its 5 s.
  EXPECT_EQ(first_line(5), std::nullopt);
}

TEST_F(RecorderPipeTest, LineSplitAcrossWritesAndInvalidBytes) {
  put("RE");
  // The second half comes 50 ms later, so the reader has to keep "RE" and go on reading until the
  // newline shows up.
  std::thread later([this] {
    support::sleep_for_s(0.05);
    put("AD\xff"
        "Y\n");
  });
  auto line = first_line(5);
  // Joined before the check, because the thread writes through the fixture's `write_`.
  later.join();
  // The byte 0xff can't occur in UTF-8. It is replaced by U+FFFD, which is the three bytes ef bf
  // bd, and the line is kept.
  EXPECT_EQ(line, "READ\xef\xbf\xbdY");
}

TEST_F(RecorderPipeTest, PartialLineThenSilenceTimesOut) {
  put("REA");
  double t0 = support::monotonic_now();
  // Text without a newline is not a line: "REA" is not returned, and its arrival does not end the
  // wait.
  EXPECT_EQ(first_line(0.6), std::nullopt);
  double waited = support::monotonic_now() - t0;
  // The lower bound leaves a little slack under 0.6 s for timing, the upper one much more for a
  // busy machine.
  EXPECT_GE(waited, 0.55);
  EXPECT_LT(waited, 3.0);
}

TEST_F(RecorderPipeTest, EndOfFileAndDeadWriterEndTheWaitEarly) {
  put("REA");
  write_.reset();
  EXPECT_EQ(first_line(30), std::nullopt);  // end-of-file at once
  SetUp();
  // The writer end stays open (a grandchild holds it) but the helper itself is gone: the
  // wait notices within a wake-up step instead of sitting out the deadline.
  double t0 = support::monotonic_now();
  // The probe reports an exit from its first call, while the pipe itself gives neither data nor
  // end-of-file.
  EXPECT_EQ(first_line(30, [] { return true; }), std::nullopt);
  EXPECT_LT(support::monotonic_now() - t0, 2.0);
  // A descriptor of -1 yields no line, the same result as a time-out.
  EXPECT_EQ(read_first_line(-1, 5, support::monotonic_now, {}), std::nullopt);
}

// ---- the mix command ----

TEST(RecorderMix, CommandIsExact) {
  const std::string loud = "loudnorm=I=-16:TP=-1.5:LRA=11";
  const std::vector<std::string> tail = {"-ar", "48000", "-ac",  "1",           "-c:a",
                                         "aac", "-b:a",  "128k", "/d/mixed.m4a"};
  // Takes the head by value, so the shared output options are appended to a copy of the list.
  auto with_tail = [&](std::vector<std::string> head) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // The order of the inputs carries meaning: input 0 is the system track and input 1 the
  // microphone. sidechaincompress turns down its first input by the level of its second, so the
  // microphone gets quieter while the system audio is loud. Swapping the two files would duck the
  // other side.
  EXPECT_EQ(
      mix_cmd("/usr/bin/ffmpeg", {"/d/system.m4a", "/d/mic.m4a"}, "/d/mixed.m4a"),
      with_tail({"/usr/bin/ffmpeg", "-y", "-i", "/d/system.m4a", "-i", "/d/mic.m4a",
                 "-filter_complex",
                 "[1:a][0:a]sidechaincompress=threshold=0.02:ratio=8:attack=5:release=250[mic];"
                 "[0:a][mic]amix=inputs=2:duration=longest:normalize=0,loudnorm=I=-16:TP=-1.5:"
                 "LRA=11"}));
  // With a single track there is nothing to duck or mix, so only the loudness filter remains, the
  // same for either track.
  for (const char* only : {"/d/mic.m4a", "/d/system.m4a"}) {
    SCOPED_TRACE(only);
    EXPECT_EQ(mix_cmd("ff", {only}, "/d/mixed.m4a"),
              with_tail({"ff", "-y", "-i", only, "-filter_complex", loud}));
  }
}

// ---- files in a scratch folder ----

void set_mtime(const fs::path& p, double t) {
  // Sets access and modification time alike, split into whole seconds and a fraction: 1000.25
  // becomes 1000 s and 250000000 ns. A link gets the time itself and its target is left alone,
  // which the tests with planted links rely on.
  timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(t);
  ts[0].tv_nsec = ts[1].tv_nsec = static_cast<long>((t - std::floor(t)) * 1e9);
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

void write_bytes(const fs::path& p, std::size_t n) {
  // Creates the parent folder first; `n` of 0 gives an empty file. Creating a file also changes
  // the time of its folder, so times have to be set after all writes.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(n, 'a');
}

TEST(RecorderTracks, PresentTracks) {
  TestEnv env;
  struct Case {
    const char* name;
    long system;  // -1 absent, -2 a symbolic link to a full file, -3 a folder
    long mic;
    std::vector<std::string> expected;
  };
  // Only a regular file with at least one byte counts as a track, and the system track is listed
  // before the microphone whatever their sizes.
  const Case cases[] = {
      {"both", 10, 20, {"system.m4a", "mic.m4a"}},
      {"empty system", 0, 20, {"mic.m4a"}},
      {"mic only", -1, 5, {"mic.m4a"}},
      {"none", -1, -1, {}},
      {"both empty", 0, 0, {}},
      {"linked system", -2, 5, {"mic.m4a"}},
      {"folder as mic", 7, -3, {"system.m4a"}},
  };
  // The link's target is a full file, so a size check that followed the link would wrongly count
  // it as a track.
  fs::path outside = env.root() / "outside.m4a";
  write_bytes(outside, 1000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path d = env.root() / c.name;
    fs::create_directories(d);
    // A value of -1 matches none of the three tests and so leaves the track absent.
    auto make = [&](const char* track, long what) {
      if (what >= 0) write_bytes(d / track, static_cast<std::size_t>(what));
      if (what == -2) fs::create_symlink(outside, d / track);
      if (what == -3) fs::create_directories(d / track / "x");
    };
    make(SYSTEM_TRACK, c.system);
    make(MIC_TRACK, c.mic);
    std::vector<std::string> names;
    for (const auto& p : present_tracks(d)) {
      EXPECT_EQ(p.parent_path(), d);
      names.push_back(p.filename().string());
    }
    EXPECT_EQ(names, c.expected);
  }
}

TEST(RecorderRecovery, NameAndEstimate) {
  // `tm_year` counts from 1900 and `tm_mon` from 0, so month 2 comes out as 03. The 59 seconds are
  // cut off, not rounded up to 0931.
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 14;
  t.tm_hour = 9;
  t.tm_min = 30;
  t.tm_sec = 59;
  EXPECT_EQ(recovered_name(t), "Recovered-20260314-0930.m4a");
  t.tm_hour = 23;
  t.tm_min = 5;
  t.tm_mon = 11;
  t.tm_mday = 1;
  EXPECT_EQ(recovered_name(t), "Recovered-20261201-2305.m4a");

  TestEnv env;
  const double end = 1773480000;  // whole seconds, so the arithmetic below is exact
  struct Case {
    const char* name;
    long system;  // bytes; -1 absent
    long mic;
    double expected_duration;
    int expected_minutes;
  };
  // The length is the size of the largest track at 16000 bytes a second, which is 128 kbit/s.
  // Minutes are rounded with ties to even and are at least 1: 90 s is 1.5 and gives 2, 150 s is
  // 2.5 and also gives 2, 400 s is 6.67 and gives 7.
  const Case cases[] = {
      {"100 s", 100 * 16000, -1, 100, 2},
      {"90 s rounds half to even", -1, 90 * 16000, 90, 2},
      {"150 s rounds half to even", 150 * 16000, 1000, 150, 2},
      {"largest track wins", 16000 * 30, 16000 * 400, 400, 7},
      {"short is still a minute", 1000, -1, 1000.0 / 16000, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path d = env.root() / c.name;
    if (c.system >= 0) write_bytes(d / SYSTEM_TRACK, static_cast<std::size_t>(c.system));
    if (c.mic >= 0) write_bytes(d / MIC_TRACK, static_cast<std::size_t>(c.mic));
    // The latest track's time is the end, whichever track is larger.
    if (c.system >= 0) set_mtime(d / SYSTEM_TRACK, c.mic >= 0 ? end - 30 : end);
    if (c.mic >= 0) set_mtime(d / MIC_TRACK, end);
    // The current time is set 5000 s past the end, so an estimate that took the clock instead of
    // the tracks' times would be off by that much.
    auto info = recovery_info(d, end + 5000);
    EXPECT_DOUBLE_EQ(info.start_s, end - c.expected_duration);
    EXPECT_EQ(info.minutes, c.expected_minutes);
    // `end` falls on a full minute and the shortest case starts 0.0625 s before it. Rounding down
    // puts that start in the minute before; rounding to the nearest second would give the
    // recording the name of the next one.
    std::time_t start = static_cast<std::time_t>(std::floor(end - c.expected_duration));
    std::tm local{};
    ::localtime_r(&start, &local);
    EXPECT_EQ(recovered_name(info.start), recovered_name(local));
  }
  // Without tracks: it ends now and lasts the minimum.
  fs::path empty = env.root() / "empty";
  fs::create_directories(empty);
  auto info = recovery_info(empty, end);
  EXPECT_DOUBLE_EQ(info.start_s, end);
  EXPECT_EQ(info.minutes, 1);
}

// ---- the session against a scripted helper ----

// A helper whose output is written up front and whose exit follows the signals it gets.
class ScriptedHelper final : public HelperProcess {
 public:
  // Shared with the test and not kept in the helper, so that the signals and arguments can still
  // be read whoever owns the helper and however long it lives.
  struct Log {
    std::vector<int> signals;
    std::vector<std::string> argv;
  };
  // A `status` given here means the helper has already exited when the session first asks; without
  // one it runs until a signal ends it.
  ScriptedHelper(std::string out, std::string err, std::optional<int> status, bool ignore_int,
                 std::shared_ptr<Log> log)
      : status_(status), ignore_int_(ignore_int), log_(std::move(log)) {
    out_ = feed(out);
    err_ = feed(err);
  }
  pid_t pid() const override { return 424242; }
  // Ownership of the read end passes to the caller, so each stream can be taken only once.
  support::UniqueFd take_stdout() override { return std::move(out_); }
  support::UniqueFd take_stderr() override { return std::move(err_); }
  std::optional<int> poll_exit() noexcept override { return status_; }
  // Answers at once and ignores the time-out, so the steps of a stop run through without real
  // waiting.
  std::optional<int> wait_exit(double) noexcept override { return status_; }
  // A helper that has exited takes no signal and logs none. SIGINT ends it with status 0 unless it
  // is told to ignore that, in which case only SIGKILL does, leaving the negative signal number as
  // status.
  bool send_signal(int sig) noexcept override {
    if (status_) return false;
    log_->signals.push_back(sig);
    if (sig == SIGKILL) status_ = -SIGKILL;
    if (sig == SIGINT && !ignore_int_) status_ = 0;
    return true;
  }

 private:
  // Writes the whole text before anyone reads, so it has to fit into the pipe's buffer or the
  // write would block for good. Closing the write end then gives the reader end-of-file right
  // after the text. If no pipe can be made, the result is an empty descriptor.
  static support::UniqueFd feed(const std::string& text) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return {};
    (void)!::write(p[1], text.data(), text.size());
    ::close(p[1]);
    return support::UniqueFd(p[0]);
  }
  support::UniqueFd out_;
  support::UniqueFd err_;
  std::optional<int> status_;
  bool ignore_int_;
  std::shared_ptr<Log> log_;
};

class RecorderSessionTest : public ::testing::Test {
 protected:
  SessionOptions options(std::string out, std::string err, std::optional<int> status,
                         bool ignore_int = false) {
    SessionOptions o;
    o.locate_helper = [] { return fs::path("/opt/fake/pelloran-rec"); };
    o.bundle_mode = [] { return false; };
    // The script is captured by value because the session calls this after options() has returned,
    // when its parameters are gone.
    o.spawn = [=, log = log_](const std::vector<std::string>& argv) {
      log->argv = argv;
      return std::make_unique<ScriptedHelper>(out, err, status, ignore_int, log);
    };
    o.mixdown.ensure_ffmpeg = [] { return std::string("/opt/fake/ffmpeg"); };
    // Both clocks read the fixture's members at each call, so a test moves time by assigning to
    // `wall_` or `mono_`.
    o.wall = [this] { return wall_; };
    o.monotonic = [this] { return mono_; };
    o.pump_join_s = 5;
    o.stop_timeout_s = 0.1;
    o.kill_wait_s = 0.1;
    return o;
  }
  TestEnv env_;
  std::shared_ptr<ScriptedHelper::Log> log_ = std::make_shared<ScriptedHelper::Log>();
  double wall_ = 1000;
  double mono_ = 50;
};

TEST_F(RecorderSessionTest, StartRecordsAndHaltStops) {
  RecordingSession s(options("READY\n", "hello\n\n  NOTICE NO_MICROPHONE  \r\n", std::nullopt));
  EXPECT_FALSE(s.existing_dir());  // a new session makes nothing on disk
  // Before start() there is no starting point, so even a late time gives 0.
  EXPECT_EQ(s.elapsed(5000), 0);
  s.start();
  ASSERT_TRUE(s.existing_dir());
  // The helper is told its folder and the ffmpeg to use on the command line.
  EXPECT_EQ(log_->argv,
            (std::vector<std::string>{"/opt/fake/pelloran-rec", "--dir", s.existing_dir()->string(),
                                      "--ffmpeg", "/opt/fake/ffmpeg"}));
  EXPECT_EQ(s.existing_dir()->parent_path(), env_.tmp());
  EXPECT_EQ(s.existing_dir()->filename().string().rfind("pelloran-rec-", 0), 0u);
  EXPECT_EQ(fs::status(*s.existing_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(s.started_at(), 1000);
  // The length counts on the monotonic clock: a step of the wall clock changes nothing.
  wall_ = 9000;
  EXPECT_EQ(s.elapsed(), 0);
  // The start was at 50 on the monotonic clock: 115 - 50 = 65. The time 20 lies before the start
  // and gives 0, not -30.
  EXPECT_EQ(s.elapsed(115), 65);
  EXPECT_EQ(s.elapsed(20), 0);
  EXPECT_TRUE(s.is_running());
  // The refused second start must leave the running helper alone, hence the checks afterwards that
  // it still runs and got no signal.
  try {
    s.start();
    FAIL() << "a second start went through";
  } catch (const RecordingError& e) {
    EXPECT_STREQ(e.what(), ALREADY_RUNNING_MESSAGE);
  }
  EXPECT_TRUE(s.is_running());
  EXPECT_TRUE(log_->signals.empty());

  // The scripted helper records nothing, so the test puts the tracks in place before halt(). The
  // microphone is written first, yet captured() lists the system track first.
  write_bytes(*s.existing_dir() / MIC_TRACK, 100);
  write_bytes(*s.existing_dir() / SYSTEM_TRACK, 100);
  s.halt();
  // One SIGINT is enough, as this helper exits on it; SIGKILL is kept for one that doesn't.
  EXPECT_EQ(log_->signals, std::vector<int>{SIGINT});
  EXPECT_EQ(s.exit_code(), 0);
  EXPECT_FALSE(s.capture_lost());
  EXPECT_TRUE(s.no_microphone());
  EXPECT_FALSE(s.no_system_audio());
  EXPECT_EQ(s.captured(), (std::vector<std::string>{"system.m4a", "mic.m4a"}));
  // Lines are kept trimmed, without the carriage return, and the empty line is dropped.
  EXPECT_EQ(s.stderr_tail(), (std::vector<std::string>{"hello", "NOTICE NO_MICROPHONE"}));
  EXPECT_EQ(s.elapsed(150), 100);  // keeps counting after halt
  EXPECT_EQ(s.no_audio_reason(), std::nullopt);
  // Copied first, because cleanup() both deletes the folder and makes existing_dir() empty.
  fs::path d = *s.existing_dir();
  s.cleanup();
  EXPECT_FALSE(fs::exists(d));
  EXPECT_FALSE(s.existing_dir());
}

TEST_F(RecorderSessionTest, WithoutAnFfmpegTheHelperLooksForItsOwn) {
  SessionOptions o = options("READY\n", "", std::nullopt);
  // A failed look-up for ffmpeg does not stop the recording: its text goes to standard error and
  // the helper is started without the --ffmpeg argument.
  o.mixdown.ensure_ffmpeg = []() -> std::string { throw std::runtime_error("no ffmpeg"); };
  RecordingSession s(o);
  ::testing::internal::CaptureStderr();
  s.start();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "pelloran: no ffmpeg for the recorder: no ffmpeg\n");
  EXPECT_EQ(log_->argv, (std::vector<std::string>{"/opt/fake/pelloran-rec", "--dir",
                                                  s.existing_dir()->string()}));
  s.halt();
}

TEST_F(RecorderSessionTest, MissingHelperSpawnsNothing) {
  for (bool bundle : {false, true}) {
    SCOPED_TRACE(bundle);
    SessionOptions o = options("READY\n", "", std::nullopt);
    o.locate_helper = [] { return std::nullopt; };
    o.bundle_mode = [bundle] { return bundle; };
    bool looked_for_ffmpeg = false;  // which could mean a download, for nothing
    o.mixdown.ensure_ffmpeg = [&] {
      looked_for_ffmpeg = true;
      return std::string("/opt/fake/ffmpeg");
    };
    RecordingSession s(o);
    try {
      s.start();
      FAIL() << "started without a helper";
    } catch (const RecordingError& e) {
      EXPECT_EQ(e.what(), missing_helper_message(bundle));
    }
    // The helper is looked for before anything else, so its absence costs no ffmpeg look-up, no
    // spawn and no scratch folder.
    EXPECT_FALSE(looked_for_ffmpeg);
    EXPECT_TRUE(log_->argv.empty());
    EXPECT_TRUE(fs::is_empty(env_.tmp()));
  }
}

TEST_F(RecorderSessionTest, NoAudioReasonFromTheHelpersEvidence) {
  struct Case {
    const char* name;
    std::string err;
    std::optional<int> status;  // nullopt: still running at halt
    bool ignore_int;
    std::optional<RecordingFailure> expected;
    bool capture_lost;
  };
  // The two reasons a row can expect; a row without either means the helper gave no cause for the
  // missing audio.
  const RecordingFailure permission{true, permission_message()};
  const RecordingFailure lost{false, CAPTURE_LOST_MESSAGE};
  // A denial decides the reason whatever the exit. Otherwise capture counts as lost by the way the
  // helper ended, status 4 or a kill, and not by its notices: TRACK_FAILED with a clean stop gives
  // no reason, the same notice with status 4 does.
  const Case cases[] = {
      {"silent meeting", "NOTICE NO_SYSTEM_AUDIO\n", std::nullopt, false, std::nullopt, false},
      {"denied after READY", "PERMISSION_DENIED system\n", std::nullopt, false, permission, false},
      {"denied, no side", "PERMISSION_DENIED\n", std::nullopt, false, permission, false},
      // The helper went on with the other side and stopped cleanly: nothing was lost.
      {"a lost side, then a clean stop", "NOTICE SYSTEM_CAPTURE_LOST\nNOTICE TRACK_FAILED mic\n",
       std::nullopt, false, std::nullopt, false},
      {"track failed, exit 4", "NOTICE TRACK_FAILED mic\n", 4, false, lost, true},
      {"exit 4 without a word", "", 4, false, lost, true},
      {"killed at the stop time-out", "", std::nullopt, true, lost, true},
      {"denial outranks a kill", "PERMISSION_DENIED mic\n", std::nullopt, true, permission, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is shared by all rows, so signals from the row before would show up in this one's
    // checks.
    log_->signals.clear();
    RecordingSession s(options("READY\n", c.err, c.status, c.ignore_int));
    s.start();
    s.halt();
    EXPECT_EQ(s.no_audio_reason(), c.expected);
    EXPECT_EQ(s.capture_lost(), c.capture_lost);
    if (c.status) {
      EXPECT_TRUE(log_->signals.empty()) << "an exited helper was signalled";
      EXPECT_EQ(s.exit_code(), c.status);
    } else if (c.ignore_int) {
      // SIGINT comes first, and SIGKILL only after the helper has outlasted the stop time-out.
      EXPECT_EQ(log_->signals, (std::vector<int>{SIGINT, SIGKILL}));
      EXPECT_EQ(s.exit_code(), -SIGKILL);
    }
    EXPECT_TRUE(s.captured().empty());
    s.cleanup();
  }
}

TEST_F(RecorderSessionTest, FailedStartMapsTheErrorAndKeepsNoFolder) {
  struct Case {
    const char* name;
    std::string out;
    std::string err;
    std::optional<int> status;
    bool permission;
    std::string message;
  };
  // None of these helpers prints READY. Where the first line is something else, as with STARTING,
  // that line is not used as the message; the text on standard error is.
  const Case cases[] = {
      {"denied mic, exit 1", "", "PERMISSION_DENIED mic\n", 1, true, permission_message()},
      {"exit 5", "", "", 5, false, texts::platform_texts().recording_unsupported_line},
      {"exit 6", "", "", 6, false, NO_SPACE_MESSAGE},
      {"other text on stdout", "STARTING\n", "no sound server\n", 1, false, "no sound server"},
      {"silent death", "", "", 1, false, START_FAILED_MESSAGE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSession s(options(c.out, c.err, c.status));
    try {
      s.start();
      FAIL() << "started";
    } catch (const RecordingPermissionError& e) {
      EXPECT_TRUE(c.permission);
      EXPECT_EQ(e.what(), c.message);
    } catch (const RecordingError& e) {
      EXPECT_FALSE(c.permission);
      EXPECT_EQ(e.what(), c.message);
    }
    // A failed start has to leave the session as if it was never started: no folder, no start time
    // and nothing left in the temporary folder.
    EXPECT_FALSE(s.existing_dir());
    EXPECT_FALSE(s.is_running());
    EXPECT_EQ(s.started_at(), std::nullopt);
    EXPECT_TRUE(fs::is_empty(env_.tmp()));
  }
}

// ---- the scratch scan ----

class RecorderScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolved first, so that the paths a scan returns can be compared with `root_` even if the
    // temporary folder is reached through a link. The mode is that of /tmp: open to all, with the
    // sticky bit.
    root_ = fs::canonical(env_.root()) / "scratch-root";
    fs::create_directories(root_);
    fs::permissions(root_, fs::perms::all | fs::perms::sticky_bit);
  }
  // A scratch folder whose folder and entries all last changed at `mtime`.
  fs::path make(const std::string& name, double mtime, bool tracks = true,
                const std::vector<std::string>& extra = {}) {
    fs::path d = root_ / name;
    fs::create_directories(d);
    // Only the owner may enter or write, since the scan passes over folders that others can write
    // to.
    fs::permissions(d, fs::perms::owner_all);
    if (tracks) write_bytes(d / SYSTEM_TRACK, 32000);
    for (const auto& e : extra) write_bytes(d / e, 0);
    // Times are set last, entries first and the folder after them, because each file created above
    // changed the folder's time.
    for (const auto& e : fs::directory_iterator(d)) set_mtime(e.path(), mtime);
    set_mtime(d, mtime);
    return d;
  }
  // Writes a marker naming `pid` (its folder's time is put back afterwards).
  fs::path marker(const fs::path& d, const std::string& name, const std::string& content) {
    // The folder's time is read before the marker is created, as creating it would change that
    // time.
    struct stat st {};
    ::stat(d.c_str(), &st);
    fs::path m = d / name;
    std::ofstream(m) << content;
    // The marker is aged too. Left with its fresh time it would be the newest entry and would make
    // an old folder look as if it was just in use.
    set_mtime(m, static_cast<double>(st.st_mtim.tv_sec));
    set_mtime(d, static_cast<double>(st.st_mtim.tv_sec));
    return m;
  }
  ScanResult scan(double now) { return scan_scratch_dirs({root_}, now); }

  TestEnv env_;
  fs::path root_;
  const double now_ = 1800000000;
};

TEST_F(RecorderScanTest, TimeLimits) {
  struct Case {
    const char* name;
    double age;
    bool tracks;
    const char* expected;  // "recoverable", "junk" or "none"
  };
  // Under 120 s a folder is left alone, with or without tracks. From 120 s up to and including
  // 604800 s (7 * 86400) one with tracks is recoverable. One second more, or no tracks at all,
  // makes it junk. The bare prefix with nothing after it is a valid name.
  const Case cases[] = {
      {"pelloran-rec-a119", 119, true, "none"},
      {"pelloran-rec-b120", 120, true, "recoverable"},
      {"pelloran-rec-c7d", 604800, true, "recoverable"},
      {"pelloran-rec-d7d1", 604801, true, "junk"},
      {"pelloran-rec-e200", 200, false, "junk"},
      {"pelloran-rec-f119", 119, false, "none"},
      {"pelloran-rec-", 300, true, "recoverable"},
  };
  for (const auto& c : cases) make(c.name, now_ - c.age, c.tracks);
  // An old folder with another name and a plain file with the right prefix: neither may be listed.
  make("other-folder", now_ - 1000);
  write_bytes(root_ / "pelloran-rec-file", 10);
  set_mtime(root_ / "pelloran-rec-file", now_ - 1000);
  auto r = scan(now_);
  auto in = [](const std::vector<fs::path>& v, const fs::path& p) {
    return std::find(v.begin(), v.end(), p) != v.end();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = in(r.recoverable, root_ / c.name) ? "recoverable"
                      : in(r.junk, root_ / c.name)      ? "junk"
                                                        : "none";
    EXPECT_EQ(got, c.expected);
  }
  // Three recoverable and two junk. The total also catches the two strangers above and a folder
  // that landed in both lists.
  EXPECT_EQ(r.recoverable.size() + r.junk.size(), 5u);
}

TEST_F(RecorderScanTest, NewestFirstByTheNewestEntry) {
  fs::path old_dir = make("pelloran-rec-1", now_ - 5000);
  fs::path touched = make("pelloran-rec-2", now_ - 9000);
  set_mtime(touched / SYSTEM_TRACK, now_ - 1000);  // an entry newer than its folder
  fs::path tie_a = make("pelloran-rec-3", now_ - 3000);
  fs::path tie_b = make("pelloran-rec-4", now_ - 3000);
  auto r = scan(now_);
  // Ages 1000, 3000, 3000 and 5000 s: the entry's time puts `touched` first although its folder is
  // the oldest, and equal times are ordered by name.
  EXPECT_EQ(r.recoverable, (std::vector<fs::path>{touched, tie_a, tie_b, old_dir}));
  EXPECT_TRUE(r.junk.empty());
  // The newest entry also decides the age: 100 s ago means it may still be recording.
  set_mtime(touched / SYSTEM_TRACK, now_ - 100);
  r = scan(now_);
  EXPECT_EQ(r.recoverable, (std::vector<fs::path>{tie_a, tie_b, old_dir}));
}

TEST_F(RecorderScanTest, LiveMarkersNeedAHeldLockAndALiveProcess) {
  const double three_days = 3 * 86400;
  // This child exits at once and is reaped below, so its number then names no process.
  pid_t finished = ::fork();
  if (finished == 0) ::_exit(0);
  int ws;
  ::waitpid(finished, &ws, 0);
  const std::string me = std::to_string(::getpid());

  // Three days is well inside the recoverable range, so only the live marker can keep this folder
  // off the list. The locks stay in variables so that they are still held when the checks run.
  fs::path held = make("pelloran-rec-held", now_ - three_days);
  support::FileLock lock = support::FileLock::acquire(
      marker(held, ".pelloran-rec.rec.pid", me + "\n"), support::LockMode::exclusive);
  ASSERT_TRUE(lock.held());
  // A crashed helper's marker whose pid now belongs to a live process, lock free: stale.
  fs::path stale = make("pelloran-rec-stale", now_ - three_days);
  marker(stale, ".pelloran-rec.rec.pid", me);
  // Held lock, but the process is gone: the pid witness says dead.
  fs::path gone = make("pelloran-rec-gone", now_ - three_days);
  support::FileLock gone_lock =
      support::FileLock::acquire(marker(gone, ".pelloran-rec.rec.pid", std::to_string(finished)),
                                 support::LockMode::exclusive);
  // Markers that do not fit the pattern or hold no process id are ignored, held or not.
  fs::path capital = make("pelloran-rec-capital", now_ - three_days);
  support::FileLock capital_lock = support::FileLock::acquire(
      marker(capital, ".pelloran-rec.Rec.pid", me), support::LockMode::exclusive);
  fs::path zero = make("pelloran-rec-zero", now_ - three_days);
  support::FileLock zero_lock = support::FileLock::acquire(
      marker(zero, ".pelloran-rec.rec.pid", "0"), support::LockMode::exclusive);
  fs::path junk = make("pelloran-rec-junk", now_ - three_days);
  support::FileLock junk_lock = support::FileLock::acquire(
      marker(junk, ".pelloran-rec.rec.pid", "12ab"), support::LockMode::exclusive);

  EXPECT_TRUE(is_live_session_dir(held));
  EXPECT_FALSE(is_live_session_dir(stale));
  EXPECT_FALSE(is_live_session_dir(gone));
  EXPECT_FALSE(is_live_session_dir(capital));
  EXPECT_FALSE(is_live_session_dir(zero));
  auto r = scan(now_);
  // The held folder is in neither list. The others share one time and so come in order of name.
  EXPECT_EQ(r.recoverable, (std::vector<fs::path>{capital, gone, junk, stale, zero}));
  EXPECT_TRUE(r.junk.empty());
  // The scan only probed the lock: the holder still has it.
  bool busy = false;
  // `busy` tells a lock held by someone else from a file that could not be opened or locked for
  // another reason.
  auto again = support::FileLock::try_acquire(held / ".pelloran-rec.rec.pid",
                                              support::LockMode::exclusive, &busy);
  EXPECT_FALSE(again.held());
  EXPECT_TRUE(busy);
  // Once the helper's lock is gone, the folder is a leftover like any other.
  lock.release();
  EXPECT_FALSE(is_live_session_dir(held));
}

TEST_F(RecorderScanTest, PosixRecordLockAlsoCounts) {
  fs::path d = make("pelloran-rec-posix", now_ - 1000);
  fs::path m = marker(d, ".pelloran-rec.mic.pid", std::to_string(::getpid()));
  // Record locks are not seen from the process that holds them, so a child holds it.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    // A write lock needs a descriptor that is open for writing.
    int fd = ::open(m.c_str(), O_RDWR);
    // The zeroed start and length make the lock cover the whole file.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fd < 0 || ::fcntl(fd, F_SETLK, &fl) != 0) ::_exit(1);
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c;
  // If the child could not take the lock it exits without writing. As the parent has closed its
  // own write end, this read then returns 0 and the test fails instead of hanging.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  EXPECT_TRUE(is_live_session_dir(d));
  ::kill(child, SIGKILL);
  int ws;
  ::waitpid(child, &ws, 0);
  // The child's lock went with it, while the marker and the live process it names are still there:
  // the lock alone makes the difference.
  EXPECT_FALSE(is_live_session_dir(d));
}

TEST_F(RecorderScanTest, PlantedLinksAreNeverFollowed) {
  // Another user's plant: a scratch name that is a link to the victim's documents.
  fs::path victim = env_.home() / "Documents";
  // The target has a full track and is a day old, so it would pass as recoverable if the link were
  // followed.
  write_bytes(victim / "thesis.odt", 4096);
  write_bytes(victim / SYSTEM_TRACK, 50000);
  set_mtime(victim / SYSTEM_TRACK, now_ - 86400);
  set_mtime(victim, now_ - 86400);
  fs::create_directory_symlink(victim, root_ / "pelloran-rec-plant");
  auto r = scan(now_);
  EXPECT_TRUE(r.recoverable.empty());
  EXPECT_TRUE(r.junk.empty());
  EXPECT_FALSE(is_live_session_dir(root_ / "pelloran-rec-plant"));
  EXPECT_FALSE(delete_scratch_dir(root_ / "pelloran-rec-plant"));
  EXPECT_TRUE(fs::exists(victim / "thesis.odt"));

  // Links inside a real leftover are removed as links; their targets stay.
  fs::path d = make("pelloran-rec-links", now_ - 1000, false);
  fs::create_symlink(victim / "thesis.odt", d / SYSTEM_TRACK);
  fs::create_directory_symlink(victim, d / "sub");
  fs::create_directories(d / "nested" / "deeper");
  write_bytes(d / "nested" / "deeper" / "x", 3);
  fs::create_directory_symlink(victim, d / "nested" / "deeper" / "link");
  // Adding the entries changed the times, so they are set again. For the links this changes only
  // the links themselves.
  for (const auto& e : fs::directory_iterator(d)) set_mtime(e.path(), now_ - 1000);
  set_mtime(d, now_ - 1000);
  EXPECT_TRUE(present_tracks(d).empty());  // a link is not a track
  r = scan(now_);
  // Its only system track is a link, which leaves the folder without tracks and so makes it junk
  // at 1000 s.
  EXPECT_EQ(r.junk, std::vector<fs::path>{d});
  EXPECT_TRUE(delete_scratch_dir(d));
  // symlink_status looks at the entry itself, so a link left in the folder's place would be
  // noticed too.
  EXPECT_FALSE(fs::exists(fs::symlink_status(d)));
  EXPECT_EQ(testing::slurp(victim / "thesis.odt").size(), 4096u);
  EXPECT_TRUE(fs::exists(victim / SYSTEM_TRACK));
  EXPECT_TRUE(fs::exists(fs::symlink_status(root_ / "pelloran-rec-plant")));
}

TEST_F(RecorderScanTest, FoldersOthersOwnOrCanWriteAreIgnored) {
  fs::path open_dir = make("pelloran-rec-open", now_ - 1000);
  // Its age and track would make it recoverable; the open mode alone takes it off the list.
  fs::permissions(open_dir, fs::perms::all);
  fs::path mine = make("pelloran-rec-mine", now_ - 1000);
  auto r = scan(now_);
  EXPECT_EQ(r.recoverable, std::vector<fs::path>{mine});
  // The checks above have already counted by now; only the part on foreign owners is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "handing a folder to another user needs root";
  fs::path theirs = make("pelloran-rec-theirs", now_ - 1000);
  fs::path their_junk = make("pelloran-rec-theirjunk", now_ - 1000, false);
  for (const auto& d : {theirs, their_junk}) {
    // Changing the owner leaves the modification times as they are, so both folders stay in the
    // age range that would otherwise list them. lchown acts on an entry itself and not on a link's
    // target.
    for (const auto& e : fs::directory_iterator(d))
      ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::lchown(d.c_str(), 65534, 65534), 0);
  }
  r = scan(now_);
  EXPECT_EQ(r.recoverable, std::vector<fs::path>{mine});
  EXPECT_TRUE(r.junk.empty());
  // Deleting checks the owner on its own and refuses even for root, who would be able to remove
  // the folder.
  EXPECT_FALSE(delete_scratch_dir(their_junk));
  EXPECT_TRUE(fs::exists(their_junk));
}

TEST(RecorderScratch, Roots) {
  TestEnv env;
  fs::path tmp = fs::canonical(env.tmp());
  // The folder for temporary files comes first and /tmp second.
  EXPECT_EQ(scratch_roots(), (std::vector<fs::path>{tmp, fs::path("/tmp")}));
  // Resolved, so a link to /tmp is not a second root.
  fs::create_directory_symlink("/tmp", env.root() / "tmp-link");
  env.set("TMPDIR", (env.root() / "tmp-link").string());
  // TMPDIR now resolves to /tmp itself, so the two roots fall together and are listed once.
  EXPECT_EQ(scratch_roots(), std::vector<fs::path>{fs::path("/tmp")});
  env.set("TMPDIR", (env.root() / "missing").string());
  // A TMPDIR that doesn't exist is left out, and /tmp remains.
  EXPECT_EQ(scratch_roots(), std::vector<fs::path>{fs::path("/tmp")});
}

}  // namespace
}  // namespace pelloran::recorder
