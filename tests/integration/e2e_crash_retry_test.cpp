// The built `pelloran --transcribe` run as a user would, against the fake AssemblyAI server:
// a run killed mid-way is retried at once and leaves nothing behind; a media name near the
// file system's limit keeps its transcript; transcripts are created under the user's umask.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "child.h"
#include "core/transcribe/job_status.h"
#include "support/process.h"
#include "test_env.h"

namespace pelloran {
namespace {

using testing::BackgroundProcess;
using testing::slurp;
using testing::TestEnv;
namespace fs = std::filesystem;

// Handed both to the fake server as its expected key and to the runs through ASSEMBLYAI_API_KEY,
// so the two sides agree.
constexpr const char* kKey = "sk-e2e-crash-51c0";
constexpr const char* kTranscript =
    "[0:00:00] Speaker A: Hello and welcome.\n[0:01:01] Speaker B: Thanks for joining.\n";
constexpr const char* kStub =
    "Pelloran transcription wiring OK \u2014 dry run, no cloud call was made.\n"
    "Unset PELLORAN_TRANSCRIBE_DRYRUN to produce a real diarized transcript.\n";

class RunAsAUser : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("PATH", "/usr/bin:/bin");
    env_.set("ASSEMBLYAI_API_KEY", kKey);
    media_ = env_.root() / "media";
    fs::create_directories(media_);
  }

  fs::path state() const { return env_.root() / "config" / "Pelloran" / "state"; }
  fs::path status_dir() const { return state() / "transcribe"; }

  // The server prints its port as its first line, so the configuration can only be written once
  // that line has been read. Arguments in extra follow the fixed ones and can add a fault to the
  // server's behaviour.
  void start_server(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     std::string(PELLORAN_TEST_SCRIPTS_DIR) + "/fake_assemblyai.py",
                                     "--key",
                                     kKey,
                                     "--record",
                                     requests_.string(),
                                     "--exit-on-stdin-eof"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    server_ = std::make_unique<BackgroundProcess>(argv);
    auto port = server_->read_line(20);
    ASSERT_TRUE(port.has_value()) << "fake server did not start";
    env_.write_file(env_.root() / "config" / "Pelloran" / "config.json",
                    "{\"assemblyai_api_origin\": \"http://127.0.0.1:" + *port + "\"}\n");
  }

  // Two seconds of AAC audio.
  fs::path make_clip(const std::string& name) {
    fs::path out = media_ / name;
    support::ProcessSpec spec;
    // The container is forced with "-f mp4", so the file's name has no say in its format.
    spec.argv = {"/usr/bin/ffmpeg",
                 "-v",
                 "error",
                 "-y",
                 "-f",
                 "lavfi",
                 "-i",
                 "sine=frequency=440:duration=2",
                 "-c:a",
                 "aac",
                 "-f",
                 "mp4",
                 out.string()};
    auto r = support::SystemProcessRunner().run(spec);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return out;
  }

  support::ProcessResult run(const std::vector<std::string>& args, const std::string& umask = "") {
    support::ProcessSpec spec;
    const std::string pelloran = (testing::bin_dir() / "pelloran").string();
    if (umask.empty()) {
      spec.argv = {pelloran};
    } else {
      // The shell sets the umask, then exec replaces it with pelloran, whose exit code is
      // therefore the one returned. "$0" is the executable and "$@" the arguments appended below,
      // so spaces in a path survive.
      spec.argv = {"/bin/sh", "-c", "umask " + umask + " && exec \"$0\" \"$@\"", pelloran};
    }
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.timeout_s = 120;
    return support::SystemProcessRunner().run(spec);
  }

  // A directory that cannot be opened gives an empty list instead of an exception. Sorting is
  // needed because directory_iterator promises no order and callers compare whole lists.
  std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // A failed stat gives 0, which matches none of the modes expected here, so a missing file fails
  // the check.
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
  }

  // Declaration order matters: requests_ is initialised from env_.root(), and server_ comes last
  // so that it is destroyed before the environment it writes into.
  TestEnv env_;
  fs::path media_;
  fs::path requests_ = env_.root() / "requests.jsonl";
  std::unique_ptr<BackgroundProcess> server_;
};

TEST_F(RunAsAUser, AKilledRunIsRetriedAtOnceAndLeavesNothingBehind) {
  // The first poll of the transcript is answered only after a minute: the run is killed
  // while it waits for it, with its audio extracted and its status file fresh.
  start_server({"--fault", R"({"on": "poll", "delay": 60})"});
  const fs::path clip = make_clip("standup.m4a");
  auto killed = std::make_unique<BackgroundProcess>(std::vector<std::string>{
      (testing::bin_dir() / "pelloran").string(), "--transcribe", clip.string()});
  // Saved before the object is reset, since the leftovers are named after it. The signal goes to
  // -pid, the whole process group, so helpers in that group die too.
  const int pid = killed->pid();
  // A recorded GET for the transcript shows that the run has got as far as polling, which is the
  // state the kill has to interrupt.
  ASSERT_TRUE(testing::wait_until(
      [&] {
        return slurp(requests_).find("\"GET\", \"path\": \"/v2/transcript/") != std::string::npos;
      },
      60))
      << slurp(requests_);
  ::kill(-pid, SIGKILL);
  killed.reset();  // reaped: the process is gone, not a zombie

  // Process 4321 would leave "4321-0.json" and, if cut off while writing, ".4321-0.tmp". The
  // leftovers are asserted first, as their absence after the retry would otherwise prove nothing.
  const std::string dead = std::to_string(pid) + "-0";
  ASSERT_TRUE(fs::exists(status_dir() / (dead + ".json")));
  const std::string audio_prefix = "pelloran-audio-" + std::to_string(pid) + "-";
  bool audio_left = false;
  for (const auto& name : names_in(env_.tmp())) audio_left |= name.rfind(audio_prefix, 0) == 0;
  ASSERT_TRUE(audio_left) << "the killed run's audio carries its process id";
  // A kill in the middle of a status write leaves its temporary record.
  env_.write_file(status_dir() / ("." + dead + ".tmp"), "{\"id\":\"" + dead + "\",");

  auto r = run({"--transcribe", clip.string()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // The dead run's status file is still fresh, yet it must not make the retry pass over the clip
  // as already being worked on.
  EXPECT_EQ(r.out.find("[skip]"), std::string::npos) << r.out;
  EXPECT_EQ(slurp(media_ / "standup.txt"), kTranscript);
  // Comparing the whole listing covers the audio of both runs: the lock file alone may remain.
  EXPECT_EQ(names_in(env_.tmp()), std::vector<std::string>{"pelloran_extract.lock"});
  for (const auto& name : names_in(status_dir())) {
    EXPECT_EQ(name.find(dead), std::string::npos) << "left by the killed run: " << name;
  }
}

// The stem is 120 two-byte letters plus "x", 241 bytes, and ".m4a" makes 245. "<stem>.txt" is also
// 245 and "<stem> (2).txt" 249, both within a 255-byte limit on names.
TEST_F(RunAsAUser, A245ByteNameGetsItsTranscriptBesideIt) {
  start_server();
  std::string stem;
  for (int i = 0; i < 120; ++i) stem += "\u00e9";
  stem += "x";
  const fs::path clip = make_clip(stem + ".m4a");
  ASSERT_EQ(clip.filename().string().size(), 245u);

  auto dry = run({"--transcribe", "--dry-run", clip.string()});
  EXPECT_EQ(dry.exit_code, 0) << dry.out << dry.err;
  EXPECT_EQ(slurp(media_ / (stem + ".txt")), kStub);

  auto real = run({"--transcribe", clip.string()});
  EXPECT_EQ(real.exit_code, 0) << real.out << real.err;
  EXPECT_EQ(slurp(media_ / (stem + " (2).txt")), kTranscript);
  // A space sorts before a dot, hence " (2).txt" comes first. The exact list also shows that no
  // temporary file stays beside the media.
  EXPECT_EQ(names_in(media_),
            (std::vector<std::string>{stem + " (2).txt", stem + ".m4a", stem + ".txt"}));
}

TEST_F(RunAsAUser, ATranscriptWhoseNameCannotExistIsKeptInTheStateFolder) {
  start_server();
  // 254 bytes: the transcript's name "<stem>.txt" would be 256.
  const std::string stem(252, 'n');
  const fs::path clip = media_ / (stem + ".a");
  fs::rename(make_clip("short.m4a"), clip);

  auto r = run({"--transcribe", clip.string()});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  // The fallback name keeps the first 100 of the stem's 252 bytes.
  const fs::path kept = state() / "transcripts" / (std::string(100, 'n') + ".txt");
  EXPECT_EQ(slurp(kept), kTranscript);
  EXPECT_EQ(mode_of(kept), 0600u);
  EXPECT_NE(r.out.find("ERROR transcribing " + clip.string() + ": "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("the transcript is kept at " + kept.string()), std::string::npos) << r.out;
  // The status file keeps only the start of an error: where the text is comes first.
  auto jobs = job_status::read_jobs(support::wall_now(), status_dir(), false);
  ASSERT_EQ(jobs.size(), 1u);
  // rfind with position 0 matches at the start only. A job without an error yields an empty string
  // and fails here.
  EXPECT_EQ(jobs[0].error.value_or("").rfind("the transcript is kept at " + kept.string() + ":", 0),
            0u)
      << jobs[0].error.value_or("");
}

// The expected modes are 0666 with the umask's bits cleared: 022 gives 0644 and 002 gives 0664.
TEST_F(RunAsAUser, TranscriptsFollowTheUmask) {
  struct Case {
    const char* umask;
    mode_t expected;
  } cases[] = {{"077", 0600}, {"022", 0644}, {"002", 0664}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.umask);
    // With a folder for each umask, "a.txt" is free every time; in a shared one the second run
    // would write "a (2).txt".
    const fs::path dir = media_ / c.umask;
    env_.write_file(dir / "a.mp4", "x");
    auto r = run({"--transcribe", "--dry-run", (dir / "a.mp4").string()}, c.umask);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(slurp(dir / "a.txt"), kStub);
    EXPECT_EQ(mode_of(dir / "a.txt"), c.expected);
  }
  // The private files of the settings folder stay private whatever the umask.
  for (const auto& name : names_in(status_dir())) {
    EXPECT_EQ(mode_of(status_dir() / name), 0600u) << name;
  }
}

}  // namespace
}  // namespace pelloran
