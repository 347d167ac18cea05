// ffmpeg provisioning, the duration probe and extraction: real ffmpeg on generated media,
// and small fake tools where a behaviour needs a tool to misbehave.

#include "core/transcribe/ffmpeg.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/paths.h"
#include "support/process.h"
#include "support/sha256.h"
#include "test_env.h"

namespace pelloran::ffmpeg {
namespace {

using testing::slurp;
using testing::TestEnv;

// Checks how ffmpeg is found, downloaded, probed and run, with a fresh temporary environment per
// test and a tools folder placed first on PATH. Scripts written to that folder steer what the code
// under test starts, while the fixture's helpers call the programs in /usr/bin by full path, so a
// fake never makes or measures the media. Two of the extraction tests hand in a RecordingRunner
// and compare its argument lists with copy_args and encode_args.
class FfmpegTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tools_ = env_.root() / "tools";
    fs::create_directories(tools_);
    // The tools folder comes first so that a script there shadows the installed program. The
    // system folders stay behind it for the real tools and for the commands the scripts use, such
    // as touch, wc and sleep.
    env_.set("PATH", tools_.string() + ":/usr/bin:/bin");
  }
  // Puts an executable script into a folder (default: the tools folder on PATH).
  fs::path script(const std::string& name, const std::string& body, fs::path dir = {}) {
    if (dir.empty()) dir = tools_;
    fs::path p = env_.write_file(dir / name, "#!/bin/sh\n" + body);
    // The lookup passes over a file without the execute bit, so a script left at default
    // permissions would not be found.
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  // A file made by the real ffmpeg from the given input and output options.
  fs::path make_media(const std::string& name, const std::vector<std::string>& args) {
    fs::path out = env_.root() / name;
    support::ProcessSpec spec;
    // With -nostdin ffmpeg cannot wait for terminal input, and with -v error its stderr holds just
    // the errors that the check below prints.
    spec.argv = {"/usr/bin/ffmpeg", "-v", "error", "-nostdin", "-y"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.argv.push_back(out.string());
    spec.timeout_s = 60;
    auto r = support::SystemProcessRunner().run(spec);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return out;
  }
  // One line per stream of a file, "codec,type,sample rate,channels" as ffprobe reads them.
  static std::vector<std::string> streams_of(const fs::path& file, const char* select = nullptr) {
    support::ProcessSpec spec;
    spec.argv = {"/usr/bin/ffprobe", "-v", "error"};
    // Without a selector all streams are listed, which lets a caller notice one that should not be
    // there.
    if (select) spec.argv.insert(spec.argv.end(), {"-select_streams", select});
    spec.argv.insert(spec.argv.end(),
                     {"-show_entries", "stream=codec_type,codec_name,channels,sample_rate", "-of",
                      "csv=p=0", file.string()});
    auto r = support::SystemProcessRunner().run(spec);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Cuts the output at each newline, so "aac,audio,16000,1" and its newline give one entry. Text
    // after the last newline would be dropped; ffprobe ends its lines with one.
    for (std::size_t nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(r.out.substr(start, nl - start));
    }
    return lines;
  }
  static double duration_of(const fs::path& file) {
    support::ProcessSpec spec;
    spec.argv = {"/usr/bin/ffprobe", "-v",  "error",   "-show_entries",
                 "format=duration",  "-of", "csv=p=0", file.string()};
    auto r = support::SystemProcessRunner().run(spec);
    // A failed probe gives -1, which no expected length comes near, so the comparison fails
    // instead of passing on a zero. atof stops at the trailing newline.
    return r.exit_code == 0 ? std::atof(r.out.c_str()) : -1;
  }
  // A zip holding the given entries (name → content), made with Python's zipfile module.
  fs::path make_zip(const std::string& name, const std::vector<std::string>& entries) {
    // Each archive gets its own source folder, so the entries of two archives made in one test do
    // not mix.
    fs::path dir = env_.root() / ("zip-" + name);
    std::vector<std::string> argv = {"/usr/bin/python3", "-m", "zipfile", "-c",
                                     (env_.root() / name).string()};
    for (const auto& e : entries) {
      fs::path f = env_.write_file(dir / e, "#!/bin/sh\necho downloaded " + e + "\n");
      argv.push_back(f.string());
    }
    support::ProcessSpec spec;
    spec.argv = argv;
    auto r = support::SystemProcessRunner().run(spec);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return env_.root() / name;
  }

  TestEnv env_;
  fs::path tools_;
};

// Runs every program for real and keeps the argument lists, ffmpeg's apart.
class RecordingRunner final : public support::ProcessRunner {
 public:
  support::ProcessResult run(const support::ProcessSpec& spec) override {
    // Sorted by file name alone, so a fake in the tools folder and the real program count alike.
    // The list is kept before the program starts, which means failed runs are recorded too.
    if (fs::path(spec.argv.at(0)).filename() == "ffmpeg") {
      ffmpeg_runs.emplace_back(spec.argv.begin() + 1, spec.argv.end());
    } else {
      others.push_back(spec.argv);
    }
    return real_.run(spec);
  }
  pid_t spawn_detached(const support::ProcessSpec& spec) override {
    // Detached starts are passed on without being recorded.
    return real_.spawn_detached(spec);
  }
  std::vector<std::vector<std::string>> ffmpeg_runs;  // arguments after the program
  std::vector<std::vector<std::string>> others;

 private:
  support::SystemProcessRunner real_;
};

TEST_F(FfmpegTest, OwnCopiesWinOverThePathAndFixedPlaces) {
  // The copies are added from the weakest place to the strongest, so each lookup has to switch to
  // the newest one while the older ones still exist.
  fs::path on_path = script("ffmpeg", "exit 0\n");
  EXPECT_EQ(ffmpeg_path().value_or(""), on_path.string());
  fs::path vendored = script("ffmpeg", "exit 0\n", env_.root() / "repo" / "vendor");
  EXPECT_EQ(ffmpeg_path().value_or(""), vendored.string());
  fs::path downloaded = script("ffmpeg", "exit 0\n", config_dir() / "bin");
  EXPECT_EQ(ffmpeg_path().value_or(""), downloaded.string());
  // A file that is not executable is not a copy.
  fs::permissions(downloaded, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(ffmpeg_path().value_or(""), vendored.string());
  // ffprobe is taken from the chosen ffmpeg's folder first.
  fs::path probe = script("ffprobe", "exit 0\n", env_.root() / "repo" / "vendor");
  EXPECT_EQ(ffprobe_path().value_or(""), probe.string());
}

TEST_F(FfmpegTest, EnsureRefusesAnUnpinnedBuildWithTheInstallHint) {
  // Only the empty tools folder stays on PATH, so the system's ffmpeg is not found through it and
  // ensure_ffmpeg has to turn to the download.
  env_.set("PATH", tools_.string());
  bool downloading = false;
  bool fetched = false;
  DownloadPin pin{"<PIN_ME>", "https://example.invalid/ffmpeg.zip", "<PIN_ME>", "<PIN_ME>"};
  try {
    ensure_ffmpeg([&] { downloading = true; }, pin,
                  [&](const std::string&, const fs::path&) { fetched = true; });
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), install_hint());
  }
  // The refusal has to come before the announcement and the fetch, so a user never sees a download
  // start that cannot finish.
  EXPECT_FALSE(downloading);
  EXPECT_FALSE(fetched);
  EXPECT_NE(install_hint().find("try again:  sudo apt install ffmpeg"), std::string::npos);
}

TEST_F(FfmpegTest, EnsureDownloadsVerifiesAndInstalls) {
  env_.set("PATH", tools_.string());
  fs::path good = make_zip("good.zip", {"bundle/ffmpeg"});
  fs::path empty = make_zip("none.zip", {"bundle/ffprobe"});
  const std::string good_digest = support::sha256_file(good);
  const std::string arch = machine_arch();
  // Sets the digest just for the machine's own architecture. The other field keeps text that is
  // not a digest, so a check against the wrong field could not pass.
  auto pin_for = [&](const std::string& digest) {
    DownloadPin pin{"8.1.2", "https://dl.example/redirect/latest/macos/<arch>/release/ffmpeg.zip",
                    "<PIN_ME>", "<PIN_ME>"};
    (arch == "arm64" ? pin.sha256_arm64 : pin.sha256_amd64) = digest;
    return pin;
  };
  // Builds a fetcher that copies a local archive instead of using the network. The path is
  // captured by value because the returned function outlives the parameter; seen_url is a plain
  // pointer and must outlive the download.
  auto serve = [](const fs::path& file, std::string* seen_url) {
    return [file, seen_url](const std::string& url, const fs::path& dest) {
      if (seen_url) *seen_url = url;
      fs::copy_file(file, dest, fs::copy_options::overwrite_existing);
    };
  };
  const fs::path bin = config_dir() / "bin";
  // Lists what a download left in bin, apart from the lock file, which may stay. The error code
  // makes a missing folder count as empty instead of throwing.
  auto leftovers = [&] {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(bin, ec)) {
      std::string n = e.path().filename().string();
      if (n != ".ffmpeg.lock") names.push_back(n);
    }
    return names;
  };

  // A digest mismatch names both digests and leaves nothing behind.
  const std::string wrong(64, 'a');
  // The wrong digest has 64 characters, the length of a SHA-256 in hex, so it fails by its value
  // and not by its form.
  try {
    ensure_ffmpeg({}, pin_for(wrong), serve(good, nullptr));
    FAIL();
  } catch (const std::runtime_error& e) {
    std::string what = e.what();
    EXPECT_NE(what.find("failed integrity check for " + arch), std::string::npos) << what;
    EXPECT_NE(what.find(wrong), std::string::npos);
    EXPECT_NE(what.find(good_digest), std::string::npos);
  }
  EXPECT_TRUE(leftovers().empty());

  // An archive without an ffmpeg entry.
  try {
    // The pin is this archive's true digest, so the integrity check passes and the missing entry
    // is what stops the install.
    ensure_ffmpeg({}, pin_for(support::sha256_file(empty)), serve(empty, nullptr));
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("no ffmpeg binary inside https://dl.example/"),
              std::string::npos);
  }
  EXPECT_TRUE(leftovers().empty());

  // The verified build lands at bin/ffmpeg, executable, and is found from then on.
  bool announced = false;
  std::string url;
  std::string got =
      ensure_ffmpeg([&] { announced = true; }, pin_for(good_digest), serve(good, &url));
  EXPECT_TRUE(announced);
  // The <arch> part of the pinned address is filled in with the machine's architecture and the
  // rest is kept.
  EXPECT_EQ(url, "https://dl.example/redirect/latest/macos/" + arch + "/release/ffmpeg.zip");
  EXPECT_EQ(got, (bin / "ffmpeg").string());
  EXPECT_EQ(leftovers(), std::vector<std::string>{"ffmpeg"});
  struct stat st {};
  ASSERT_EQ(::stat(got.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: everyone may read and run the
  // binary, only the owner may write it.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(ffmpeg_path().value_or(""), got);
  // Both the pin and the archive are wrong here, so a second download would throw. Getting the
  // same path back shows that the installed copy was used.
  EXPECT_EQ(ensure_ffmpeg({}, pin_for(wrong), serve(empty, nullptr)), got) << "no second download";
}

// What stands at bin/.ffmpeg.lock before a download: never followed, never written through;
// replaced in the user's own folder, and a reason to refuse the download anywhere else.
TEST_F(FfmpegTest, AStrayEntryAtTheDownloadLockIsNeverFollowed) {
  env_.set("PATH", tools_.string());
  const fs::path good = make_zip("good.zip", {"bundle/ffmpeg"});
  DownloadPin pin{"8.1.2", "https://dl.example/ffmpeg.zip", "<PIN_ME>", "<PIN_ME>"};
  (machine_arch() == "arm64" ? pin.sha256_arm64 : pin.sha256_amd64) = support::sha256_file(good);
  // The FIFO is here because opening one can block until its other end is opened, which would hang
  // a download instead of failing it.
  enum class Stray { link_to_file, link_to_nothing, fifo };
  struct Case {
    const char* name;
    Stray stray;
    // Decides the outcome: with 0700 or 0755 only the owner can change entries in the folder and
    // the stray is replaced, with 0770 the group can too and the download is refused.
    fs::perms folder;
    bool downloads;
  };
  const Case cases[] = {
      {"a link to a file, in a private folder", Stray::link_to_file, fs::perms(0700), true},
      {"a link to nothing, in a folder others may read", Stray::link_to_nothing, fs::perms(0755),
       true},
      {"a FIFO, in a private folder", Stray::fifo, fs::perms(0700), true},
      {"a link to a file, in a folder the group may write", Stray::link_to_file, fs::perms(0770),
       false},
      {"a link to nothing, in a folder the group may write", Stray::link_to_nothing,
       fs::perms(0770), false},
  };
  const fs::path bin = config_dir() / "bin";
  const fs::path lock = bin / DOWNLOAD_LOCK_NAME;
  const fs::path victim = env_.root() / "victim";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Also removes the ffmpeg a former case installed. If it stayed, ensure_ffmpeg would return it
    // at once and never reach the lock.
    fs::remove_all(bin);
    // A victim left from a former case would turn the link to nothing into a link to a file.
    fs::remove(victim);
    fs::create_directories(bin);
    switch (c.stray) {
      case Stray::link_to_file:
        env_.write_file(victim, "keep");
        fs::create_symlink(victim, lock);
        break;
      case Stray::link_to_nothing:
        fs::create_symlink(victim, lock);
        break;
      case Stray::fifo:
        ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
        break;
    }
    // Set explicitly because the mode of a newly created folder depends on the umask.
    fs::permissions(bin, c.folder);
    bool fetched = false;
    auto serve = [&](const std::string&, const fs::path& dest) {
      fetched = true;
      fs::copy_file(good, dest, fs::copy_options::overwrite_existing);
    };

    if (c.downloads) {
      EXPECT_EQ(ensure_ffmpeg({}, pin, serve), (bin / "ffmpeg").string());
      struct stat st {};
      // lstat looks at the entry itself; stat would follow a link that is still there and report a
      // regular file.
      ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode)) << "the lock is a plain file of its own now";
    } else {
      try {
        ensure_ffmpeg({}, pin, serve);
        // Not fatal, so the checks after the try block still show what the unwanted download did.
        ADD_FAILURE() << "downloaded without the lock";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "cannot lock " + lock.string() +
                      " for the ffmpeg download: it is not a lock file of this user's and cannot "
                      "be made one");
      }
      EXPECT_FALSE(fetched);
      // Both refused cases use a link, so finding a link here means the entry was not replaced.
      EXPECT_TRUE(fs::is_symlink(lock)) << "someone else's entry is left alone";
      EXPECT_FALSE(fs::exists(bin / "ffmpeg"));
    }
    // Checked after success and refusal alike, since the target must stay untouched whether or not
    // the lock could be taken.
    if (c.stray == Stray::link_to_file) {
      EXPECT_EQ(slurp(victim), "keep") << "written through the link";
    } else if (c.stray == Stray::link_to_nothing) {
      EXPECT_FALSE(fs::exists(victim)) << "created through the link";
    }
  }
  fs::permissions(bin, fs::perms(0700));
}

TEST_F(FfmpegTest, DurationFallsBackFromProbeToFfmpeg) {
  // The fake ffmpeg touches this file, so its existence tells whether the fallback ran.
  fs::path called = env_.root() / "ffmpeg-called";
  // Exits with 1, as the real program does when it is given an input and no output, so the
  // duration must be read from stderr despite the failure. 00:32:00 is 32 * 60 = 1920 seconds.
  script("ffmpeg",
         "touch " + called.string() +
             "\necho '  Duration: 00:32:00.00, start: 0.0, bitrate: 1 kb/s' >&2\nexit 1\n");
  // A failed ffprobe or an answer that is not a number falls back to ffmpeg. A zero is an answer:
  // it means no known duration, and ffmpeg is not asked.
  struct Case {
    const char* probe_out;
    int probe_exit;
    std::optional<double> expected;
    bool falls_back;
  } cases[] = {
      {"N/A", 0, 1920.0, true},
      {"0", 0, std::nullopt, false},
      {"12.5", 0, 12.5, false},
      {"", 1, 1920.0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.probe_out);
    // Without this the marker of a former case would look like a fallback in this one.
    fs::remove(called);
    script("ffprobe",
           "echo '" + std::string(c.probe_out) + "'\nexit " + std::to_string(c.probe_exit) + "\n");
    EXPECT_EQ(media_duration_s("/x/a.mp4"), c.expected);
    EXPECT_EQ(fs::exists(called), c.falls_back);
  }
  // A transcription's one probe reads the same figure from ffprobe's JSON answer, by the same
  // rules, and keeps the audio stream's description beside it.
  struct JsonCase {
    const char* name;
    const char* probe_out;
    int probe_exit;
    std::optional<double> expected;
    bool falls_back;
    bool audio_read;
  } json_cases[] = {
      {"duration not available", R"({"streams":[],"format":{"duration":"N/A"}})", 0, 1920.0, true,
       true},
      {"no duration reported", R"({"streams":[],"format":{"bit_rate":"99000"}})", 0, 1920.0, true,
       true},
      {"zero", R"({"streams":[],"format":{"duration":"0.000000"}})", 0, std::nullopt, false, true},
      {"a figure",
       R"({"streams":[{"codec_name":"aac","channels":1}],"format":{"duration":"12.500000"}})", 0,
       12.5, false, true},
      {"ffprobe fails", "", 1, 1920.0, true, false},
      {"not JSON", "12.5", 0, 1920.0, true, false},
  };
  for (const auto& c : json_cases) {
    SCOPED_TRACE(c.name);
    script("ffprobe",
           "echo '" + std::string(c.probe_out) + "'\nexit " + std::to_string(c.probe_exit) + "\n");
    RecordingRunner runner;
    const MediaProbe probe = probe_media("/x/a.mp4", runner);
    EXPECT_EQ(probe.duration_s, c.expected);
    // An empty stream list still counts as a description that was read. It is missing only in the
    // cases where ffprobe fails or its answer is not the expected JSON.
    EXPECT_EQ(probe.audio.has_value(), c.audio_read);
    // The fallback may add an ffmpeg run but must not start ffprobe again.
    EXPECT_EQ(runner.others.size(), 1u) << "one ffprobe run";
    EXPECT_EQ(runner.ffmpeg_runs.size(), c.falls_back ? 1u : 0u);
  }
  // 01:02:03.5 is 3600 + 120 + 3.5 = 3723.5 seconds. The space after the colon may be missing, but
  // single-digit fields are not accepted.
  struct Line {
    const char* text;
    std::optional<double> seconds;
  } lines[] = {{"Duration: 01:02:03.5,", 3723.5},
               {"Duration:00:00:07", 7.0},
               {"Duration: N/A, bitrate", std::nullopt},
               {"Duration: 1:2:3", std::nullopt},
               {"", std::nullopt}};
  for (const auto& l : lines) {
    SCOPED_TRACE(l.text);
    EXPECT_EQ(parse_duration_line(l.text), l.seconds);
  }
}

TEST_F(FfmpegTest, AudioFitToSendIsCopiedAsItIsEverythingElseBecomesMono16kAac) {
  const std::vector<std::string> sine = {"-f", "lavfi", "-i", "sine=frequency=440:duration=3"};
  // Appends to a copy of the head, so the shared sine input can be reused. The video case nests
  // two calls because ffmpeg wants both inputs before the output options.
  auto with = [](std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  struct Case {
    const char* name;
    std::vector<std::string> make;  // ffmpeg options that make the source
    const char* file;
    bool copied;
  };
  // The copied sources are AAC at a moderate bit rate with few channels. The others each miss on
  // one point: the codec, the bit rate or the channel count.
  const Case cases[] = {
      {"AAC at 96 kbit/s", with(sine, {"-c:a", "aac", "-b:a", "96k"}), "talk.m4a", true},
      {"a video with AAC audio",
       with({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=3"},
            with(sine, {"-shortest", "-c:v", "mpeg4", "-c:a", "aac", "-b:a", "96k"})),
       "call.mp4", true},
      // What the tray's mixdown writes, with the densest sound there is.
      {"a tray recording",
       {"-f", "lavfi", "-i", "anoisesrc=d=3:c=white", "-ar", "48000", "-ac", "1", "-c:a", "aac",
        "-b:a", "128k"},
       "Acme-Weekly-20260314-0930.m4a",
       true},
      {"MP3", with(sine, {"-c:a", "libmp3lame", "-b:a", "128k"}), "voice.mp3", false},
      {"AAC at 256 kbit/s", with(sine, {"-ac", "2", "-c:a", "aac", "-b:a", "256k"}), "hifi.m4a",
       false},
      {"six-channel AAC",
       with(sine,
            {"-af", "pan=5.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0", "-c:a", "aac", "-b:a", "96k"}),
       "film.m4a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path source = make_media(c.file, c.make);
    // The duration probe on real media, while we have some.
    EXPECT_NEAR(media_duration_s(source.string()).value_or(0), 3.0, 0.1);
    const fs::path out = env_.tmp() / "audio.m4a";
    RecordingRunner runner;
    ExtractOptions options;
    options.runner = &runner;
    // A wait follows only a failed attempt, so being called at all means that the first command
    // did not work.
    options.sleep = [](double) { ADD_FAILURE() << "waited although nothing failed"; };
    extract_audio(source.string(), out.string(), options);

    // Fatal, because the next line indexes the list and an empty one must not be read.
    ASSERT_EQ(runner.others.size(), 1u) << "one ffprobe call decides";
    EXPECT_EQ(runner.others[0].back(), source.string());
    ASSERT_EQ(runner.ffmpeg_runs.size(), 1u);
    EXPECT_EQ(runner.ffmpeg_runs[0], c.copied ? copy_args(source.string(), out.string())
                                              : encode_args(source.string(), out.string()));
    // A transcription probes once for both its estimate and this choice, and chooses the same.
    RecordingRunner once;
    // Copies the options, with the failing sleep, but needs a runner of its own; otherwise its
    // runs would be added to the lists already checked above.
    ExtractOptions probed = options;
    probed.runner = &once;
    // This probe goes through the same runner as the extraction, so a count of one below proves
    // that extract_audio used the stored result instead of probing again.
    probed.probe = probe_media(source.string(), once);
    EXPECT_NEAR(probed.probe->duration_s.value_or(0), 3.0, 0.1);
    extract_audio(source.string(), out.string(), probed);
    EXPECT_EQ(once.others.size(), 1u) << "one ffprobe run for the file";
    EXPECT_EQ(once.ffmpeg_runs, runner.ffmpeg_runs);
    // A copy is the source's own first audio stream alone; anything else is mono 16 kHz AAC.
    const std::vector<std::string> want =
        c.copied ? streams_of(source, "a:0") : std::vector<std::string>{"aac,audio,16000,1"};
    // The output is listed without a selector, so a video stream carried over from call.mp4 would
    // show up as an extra line and fail.
    EXPECT_EQ(streams_of(out), want);
    // The tolerance leaves room for AAC's whole frames: 1024 samples at 16 kHz last 0.064 seconds.
    EXPECT_NEAR(duration_of(out), 3.0, 0.1);
  }
}

TEST_F(FfmpegTest, AFailedCopyIsFollowedAtOnceByTheReencode) {
  // Made in a form that the extraction would copy, so that the refused copy below is really tried
  // first. make_media uses /usr/bin/ffmpeg and is not affected by the fake.
  const fs::path source = make_media(
      "talk.m4a", {"-f", "lavfi", "-i", "sine=duration=2", "-c:a", "aac", "-b:a", "96k"});
  // An ffmpeg that refuses every stream copy and is the real one otherwise.
  script("ffmpeg",
         "case \" $* \" in *' -c:a copy '*) echo 'copy refused' >&2; exit 1 ;; esac\n"
         "exec /usr/bin/ffmpeg \"$@\"\n");
  const fs::path out = env_.tmp() / "audio.m4a";
  RecordingRunner runner;
  std::vector<double> waits;
  ExtractOptions options;
  options.runner = &runner;
  options.sleep = [&](double s) { waits.push_back(s); };
  extract_audio(source.string(), out.string(), options);
  // Exactly two runs in this order: the refused copy, then the re-encode that succeeds.
  EXPECT_EQ(runner.ffmpeg_runs,
            (std::vector<std::vector<std::string>>{copy_args(source.string(), out.string()),
                                                   encode_args(source.string(), out.string())}));
  EXPECT_TRUE(waits.empty()) << "the re-encode did not wait for a refused copy";
  EXPECT_EQ(streams_of(out), std::vector<std::string>{"aac,audio,16000,1"});

  // Only a failed re-encode waits; the copy counts as one of the three attempts.
  script(
      "ffmpeg",
      "case \" $* \" in *' -c:a copy '*) exit 1 ;; esac\necho 'Input/output error' >&2\nexit 1\n");
  // The recorded runs are cleared but waits is not; it was just found empty, so what it holds
  // later comes from the next extraction alone.
  runner.ffmpeg_runs.clear();
  try {
    extract_audio(source.string(), out.string(), options);
    FAIL() << "extracted";
  } catch (const std::runtime_error& e) {
    // The message names the file without its folder and carries ffmpeg's error text with the exit
    // code.
    EXPECT_EQ(std::string(e.what()),
              "ffmpeg failed after 3 attempts (exit 1) on talk.m4a: Input/output error");
  }
  ASSERT_EQ(runner.ffmpeg_runs.size(), 3u);
  EXPECT_EQ(runner.ffmpeg_runs[0], copy_args(source.string(), out.string()));
  EXPECT_EQ(runner.ffmpeg_runs[2], encode_args(source.string(), out.string()));
  // The runs are copy, encode, encode. The wait of 5 seconds that would follow a first failed
  // encode is left out, and the failed second attempt is followed by the usual 10.
  EXPECT_EQ(waits, std::vector<double>{10});

  // With a single attempt there is no room for a fallback: the re-encode it is.
  runner.ffmpeg_runs.clear();
  // The probes of the two extractions above are still listed and would hide that this one makes
  // none.
  runner.others.clear();
  options.attempts = 1;
  // The fake still fails the re-encode, so the call throws; what matters is which command was
  // tried.
  EXPECT_THROW(extract_audio(source.string(), out.string(), options), std::runtime_error);
  EXPECT_EQ(runner.ffmpeg_runs,
            (std::vector<std::vector<std::string>>{encode_args(source.string(), out.string())}));
  EXPECT_TRUE(runner.others.empty()) << "no probe when the answer cannot matter";
}

TEST_F(FfmpegTest, CorruptMediaFailsAfterThreeAttemptsWithGrowingWaits) {
  // No script is installed here, so the real ffmpeg from /usr/bin rejects the text file.
  fs::path bad = env_.write_file(env_.root() / "broken.mp4", "this is not a video");
  std::vector<double> waits;
  ExtractOptions options;
  options.sleep = [&](double s) { waits.push_back(s); };
  try {
    extract_audio(bad.string(), (env_.tmp() / "o.m4a").string(), options);
    FAIL();
  } catch (const std::runtime_error& e) {
    std::string what = e.what();
    // rfind with position 0 tests for a prefix. The exit code and the error text are ffmpeg's own
    // and may differ between its versions, so only the fixed parts are compared.
    EXPECT_EQ(what.rfind("ffmpeg failed after 3 attempts (exit ", 0), 0u) << what;
    EXPECT_NE(what.find(") on broken.mp4: "), std::string::npos) << what;
  }
  // Three attempts have two gaps, so nothing is waited after the last failure.
  EXPECT_EQ(waits, (std::vector<double>{5, 10}));
}

TEST_F(FfmpegTest, RetriesUntilASuccessfulAttempt) {
  // The script adds a line here on each run and succeeds once there are three, which carries the
  // attempt number from one process to the next.
  fs::path count = env_.root() / "count";
  env_.write_file(count, "");
  script("ffmpeg",
         "echo x >> " + count.string() + "\n[ $(wc -l < " + count.string() +
             ") -ge 3 ] && exit 0\necho 'line one' >&2\necho 'Input/output error' >&2\nexit 1\n");
  std::vector<double> waits;
  ExtractOptions options;
  options.sleep = [&](double s) { waits.push_back(s); };
  // The input need not exist, because the fake ffmpeg never opens it. The third attempt succeeds,
  // so the call returns without throwing.
  extract_audio("/x/in.mp4", (env_.tmp() / "o.m4a").string(), options);
  EXPECT_EQ(waits, (std::vector<double>{5, 10}));
}

TEST_F(FfmpegTest, AStalledExtractionIsKilledAndCountsAsAFailedAttempt) {
  // Reports progress once, then hangs as a read from a dead network share would.
  script("ffmpeg", "echo out_time_us=1000\necho total_size=10\nexec sleep 60\n");
  ExtractOptions options;
  options.attempts = 2;
  // Far shorter than the script's 60-second sleep, so the attempt ends by the stall limit. The
  // script uses exec, so the kill reaches the sleep itself and leaves no child of a dead shell
  // behind.
  options.stall_s = 0.5;
  options.sleep = [](double) {};
  int beats = 0;
  options.heartbeat = [&] { ++beats; };
  // With no interval between beats, even a run of half a second has to produce some.
  options.heartbeat_s = 0;
  auto start = support::monotonic_now();
  try {
    extract_audio("/x/in.mp4", (env_.tmp() / "o.m4a").string(), options);
    FAIL();
  } catch (const std::runtime_error& e) {
    // The -9 stands for death by signal 9, SIGKILL, and the text gives the lack of progress as the
    // reason instead of ffmpeg's stderr.
    EXPECT_NE(std::string(e.what()).find("ffmpeg failed after 2 attempts (exit -9) on in.mp4: no "
                                         "progress"),
              std::string::npos)
        << e.what();
  }
  // Two stalls of 0.5 seconds take about one second. The limit is generous for slow machines but
  // still below a single full sleep of 60, so it fails if the process was waited for instead of
  // killed.
  EXPECT_LT(support::monotonic_now() - start, 30.0);
  EXPECT_GT(beats, 0) << "the job's heartbeat keeps going while ffmpeg runs";
}

}  // namespace
}  // namespace pelloran::ffmpeg
