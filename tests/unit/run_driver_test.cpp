#include "core/transcribe/run_driver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "core/notify.h"
#include "core/paths.h"
#include "core/transcribe/assemblyai_client.h"
#include "core/transcribe/history.h"
#include "core/transcribe/job_status.h"
#include "support/fs.h"
#include "support/http_errors.h"
#include "test_env.h"

namespace pelloran::run_driver {
namespace {

using testing::slurp;
using testing::TestEnv;

// Captures every banner the process posts.
class RecordingLayer : public notify::NotificationLayer {
 public:
  // Both pointers are borrowed from the fixture, so the layer must be uninstalled before the
  // fixture's members are destroyed.
  explicit RecordingLayer(std::vector<notify::Notification>* sink, std::mutex* mu)
      : sink_(sink), mu_(mu) {}
  std::string name() const override { return "recording"; }
  // Takes the same mutex as EngineTest::banners(), so a banner posted on another thread cannot
  // race with a test reading the list.
  bool post(const notify::Notification& n) noexcept override {
    std::lock_guard<std::mutex> lock(*mu_);
    sink_->push_back(n);
    return true;
  }

 private:
  std::vector<notify::Notification>* sink_;
  std::mutex* mu_;
};

class EngineTest : public ::testing::Test {
 protected:
  // Swaps the installed notification layers for the recorder before the test body runs, so that
  // the banners a run posts end up in banners_.
  void SetUp() override {
    notify::Layers layers;
    layers.push_back(std::make_unique<RecordingLayer>(&banners_, &mu_));
    notify::install_layers(std::move(layers));
    media_dir_ = env_.root() / "media";
    fs::create_directories(media_dir_);
  }
  // The recorder points at banners_ and mu_, which die with the fixture. Installing an empty set
  // here keeps a later post from reaching them.
  void TearDown() override { notify::install_layers({}); }

  // The content need not be real media because the probe and cloud step are faked. It lies under
  // media_dir_, so transcripts published next to it land there too.
  fs::path media(const std::string& name, const std::string& content = "media bytes") {
    return env_.write_file(media_dir_ / name, content);
  }
  // Hands out a copy made under the lock, so a test can index it without holding mu_. Each call is
  // a fresh snapshot.
  std::vector<notify::Notification> banners() {
    std::lock_guard<std::mutex> lock(mu_);
    return banners_;
  }
  // Reads with the real clock, so jobs written by a JobWriter with a shifted clock appear as old
  // as the test made them.
  std::vector<job_status::TranscribeJob> jobs() {
    return job_status::read_jobs(support::wall_now(), status_dir(), false);
  }
  // Shared by options(), jobs() and the hand-made JobWriters, so a run under test meets the jobs
  // planted for it.
  fs::path status_dir() const { return env_.root() / "status"; }

  // A backend whose cloud step writes a transcript and reports the usual progress.
  Backend fake_backend(std::vector<std::string>* seen_media = nullptr) {
    // Tests take this working backend and replace single functions to cause one failure at a time.
    Backend b;
    b.load_api_key = [] { return std::optional<std::string>("key-123"); };
    b.ensure_ffmpeg = [](const std::function<void()>&) { return std::string("/usr/bin/ffmpeg"); };
    // 1920 seconds is 32 minutes, which gives the "$0.14 · 32 min" estimate expected in the start
    // banner. The audio half of the probe stays unset.
    b.probe_media = [](const std::string&) { return ffmpeg::MediaProbe{1920, std::nullopt}; };
    // Captures the pointer, not the vector, so the caller's vector has to outlive the run.
    b.transcribe_to_txt = [seen_media](const std::string& m, const std::string& key,
                                       const std::optional<std::string>& language,
                                       const ProgressFn& progress, const ffmpeg::MediaProbe&) {
      // The same key that load_api_key returned above, which proves the run carries it through to
      // the cloud step.
      EXPECT_EQ(key, "key-123");
      EXPECT_FALSE(language.has_value());
      if (seen_media) seen_media->push_back(m);
      for (const char* step : {"extracting audio", "uploading", "transcribing", "status: queued"}) {
        progress(step);
      }
      // Publishes for real next to the media file, so the naming rules apply and the returned path
      // is what the run reports as its output.
      return publish_transcript(m, "Speaker A: hello\n");
    };
    return b;
  }

  // Takes the backend by value, so a test can pass its own Backend here and still change or reuse
  // it afterwards.
  RunOptions options(Backend b, bool dry_run = false) {
    RunOptions o;
    o.status_dir = status_dir();
    o.dry_run = dry_run;
    o.backend = std::move(b);
    // The other writers these tests make up (pid 999999) are running unless a test says not.
    o.process_exists = [](int) { return true; };
    return o;
  }

  // Declared first, so it is destroyed last, after the members that go with its folders.
  TestEnv env_;
  fs::path media_dir_;
  // Guards banners_, both in the recorder's post() and in banners().
  std::mutex mu_;
  std::vector<notify::Notification> banners_;
};

// Only the last extension is replaced, so "Q3.review.mov" keeps its inner dot. A name without an
// extension gains ".txt", and a relative path stays relative.
TEST(EngineText, OutputPathFor) {
  struct Case {
    const char* media;
    const char* expected;
  } cases[] = {
      {"/x/Meeting.mp4", "/x/Meeting.txt"},
      {"/x/Q3.review.mov", "/x/Q3.review.txt"},
      {"/x/noext", "/x/noext.txt"},
      {"rel/a.m4a", "rel/a.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.media);
    EXPECT_EQ(output_path_for(c.media), c.expected);
  }
}

// The rows fit about $0.27 an hour with a floor of $0.01: 1920 s gives 0.27 * 1920 / 3600 = 0.144,
// shown as $0.14. Minutes round to the nearest whole, with halves going to the even number: 90 s
// is 1.5 and shows 2, while 150 s is 2.5 and also shows 2. Rounding comes before the split into
// hours, so 3570 s, or 59.5 minutes, shows "1 h" and not "60 min".
TEST(EngineText, CostEstimateLine) {
  struct Case {
    double seconds;
    const char* expected;
  } cases[] = {
      {0, "\u2248 $0.01 \u00b7 <1 min"},       {20, "\u2248 $0.01 \u00b7 <1 min"},
      {90, "\u2248 $0.01 \u00b7 2 min"},       {150, "\u2248 $0.01 \u00b7 2 min"},
      {1920, "\u2248 $0.14 \u00b7 32 min"},    {3600, "\u2248 $0.27 \u00b7 1 h"},
      {7260, "\u2248 $0.54 \u00b7 2 h 1 min"}, {3570, "\u2248 $0.27 \u00b7 1 h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(cost_estimate_line(c.seconds), c.expected);
  }
}

// Unset, empty and the listed negative words mean off, and other values such as "yes" mean on.
// Surrounding spaces and letter case don't count: " 0 " and "FALSE" are both off.
TEST(EngineText, DryRunEnabled) {
  TestEnv env;
  struct Case {
    std::optional<std::string> value;
    bool expected;
  } cases[] = {{std::nullopt, false}, {"", false}, {"No", false},  {" 0 ", false}, {"FALSE", false},
               {"yes", true},         {"1", true}, {"true", true}, {" on ", true}};
  for (const auto& c : cases) {
    // An unset variable needs a label of its own, or its trace would look like that of the empty
    // value.
    SCOPED_TRACE(c.value.value_or("<unset>"));
    env.set(DRYRUN_ENV, c.value);
    EXPECT_EQ(dry_run_enabled(), c.expected);
  }
}

// Each row throws a real exception, so humanize_error sees the dynamic type through the base
// reference, as in a catch block. Type alone does not decide: the two std::runtime_error rows get
// different titles, because one mentions FFmpeg in its text.
TEST(EngineText, HumanizeError) {
  const std::string name = "call.mp4";
  struct Case {
    std::function<void()> raise;
    const char* title;
    const char* message_start;
  } cases[] = {
      {[] { throw support::HttpStatusError(401, "401 Unauthorized"); },
       "Transcription needs a valid key", "AssemblyAI rejected your API key."},
      {[] { throw support::HttpStatusError(403, "403"); }, "Transcription needs a valid key",
       "AssemblyAI rejected"},
      {[] { throw assemblyai::PollDeadlineError("gave up"); }, "Transcription is taking too long",
       "AssemblyAI hasn't finished \"call.mp4\" after 90 minutes."},
      {[] { throw support::TransportError("connection refused"); },
       "Transcription paused \u2014 no connection", "Couldn't reach AssemblyAI."},
      {[] { throw FileNotFoundError("input file missing or unreadable: x"); },
       "Couldn't read this file", "Pelloran couldn't find \"call.mp4\"."},
      {[] { throw std::runtime_error("FFmpeg exited with status 1"); }, "Couldn't read this file",
       "Pelloran couldn't extract audio from \"call.mp4\"."},
      // Other statuses fall through to the generic text even when they mention ffmpeg.
      {[] { throw support::HttpStatusError(500, "ffmpeg upstream"); },
       "Couldn't transcribe call.mp4", "Something went wrong on our side."},
      {[] { throw std::runtime_error("transcript status error"); }, "Couldn't transcribe call.mp4",
       "Something went wrong on our side."},
      // A kept transcript's text names paths, which may mention anything.
      {[] {
         throw TranscriptKeptError("cannot write /m/ffmpeg tips.txt; it is kept at /s/t.txt",
                                   "/s/t.txt");
       },
       "Couldn't transcribe call.mp4", "Something went wrong on our side."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    try {
      c.raise();
      FAIL();
    } catch (const std::exception& e) {
      auto [title, message] = humanize_error(e, name);
      EXPECT_EQ(title, c.title);
      // rfind with position 0 can match only at the start, so this is a prefix test. The rest of
      // the message is left free.
      EXPECT_EQ(message.rfind(c.message_start, 0), 0u) << message;
      // The user-facing message must not contain the exception's own text, which can carry status
      // codes and paths.
      EXPECT_EQ(message.find(e.what()), std::string::npos) << "raw error text leaked";
    }
  }
}

// A name counts as free when nothing is there or the file there is empty. Once "one" fills a.txt,
// the next transcripts take " (2)" and " (3)", and the earlier ones keep their content.
TEST(TranscriptNames, ResolveAndPublishFollowTheNamingRules) {
  TestEnv env;
  fs::path dir = env.root() / "m";
  fs::create_directories(dir);
  const std::string m = (dir / "a.mp4").string();
  EXPECT_EQ(resolve_output_path(m), (dir / "a.txt").string());
  env.write_file(dir / "a.txt", "");  // a failed run's leftover may be overwritten
  EXPECT_EQ(resolve_output_path(m), (dir / "a.txt").string());
  EXPECT_EQ(publish_transcript(m, "one"), (dir / "a.txt").string());
  // Resolving only reports the name and claims nothing, so the publish that follows still gets
  // this same name.
  EXPECT_EQ(resolve_output_path(m), (dir / "a (2).txt").string());
  EXPECT_EQ(publish_transcript(m, "two"), (dir / "a (2).txt").string());
  EXPECT_EQ(publish_transcript(m, "three"), (dir / "a (3).txt").string());
  EXPECT_EQ(slurp(dir / "a.txt"), "one");
  EXPECT_EQ(slurp(dir / "a (2).txt"), "two");
  EXPECT_EQ(slurp(dir / "a (3).txt"), "three");
}

// A name taken by a folder or a symbolic link is passed over for the next number, even when the
// link points nowhere.
TEST(TranscriptNames, NeverWritesThroughALinkOrIntoAFolder) {
  TestEnv env;
  fs::path dir = env.root() / "m";
  fs::create_directories(dir / "b.txt");  // a folder at the first name
  fs::path victim = env.root() / "victim.txt";
  fs::create_symlink(victim, dir / "a.txt");  // dangling link planted at the name
  EXPECT_EQ(publish_transcript((dir / "a.mp4").string(), "t"), (dir / "a (2).txt").string());
  // An ordinary create on a.txt would follow the dangling link and bring this file into being, so
  // its absence shows the link was not followed.
  EXPECT_FALSE(fs::exists(victim));
  EXPECT_TRUE(fs::is_symlink(dir / "a.txt"));
  EXPECT_EQ(publish_transcript((dir / "b.mp4").string(), "t"), (dir / "b (2).txt").string());
  // The folder and the link planted above end in ".txt" too, so an entry with another extension
  // can only be left over from publishing.
  for (const auto& e : fs::directory_iterator(dir)) {
    EXPECT_EQ(e.path().extension(), ".txt") << "temporary file left behind: " << e.path();
  }
}

// Eight threads publish for the same media file at once. Choosing a name and claiming it must act
// as one step, or two writers could both see same.txt as free.
TEST(TranscriptNames, ConcurrentWritersNeverShareAName) {
  TestEnv env;
  fs::path dir = env.root() / "m";
  fs::create_directories(dir);
  constexpr int kWriters = 8;
  // Sized before the threads start, so each writes its own element and no lock is needed.
  std::vector<std::string> got(kWriters);
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      got[i] = publish_transcript((dir / "same.mp4").string(), "writer " + std::to_string(i));
    });
  }
  // The threads spin on this flag so that they reach publish_transcript close together, not one by
  // one as they are created.
  go = true;
  for (auto& t : threads) t.join();
  // The set drops duplicates, so a shared name would make it smaller than kWriters.
  std::set<std::string> names(got.begin(), got.end());
  EXPECT_EQ(names.size(), static_cast<size_t>(kWriters));
  // Distinct names are not enough: each returned file must also still hold its own writer's text.
  for (int i = 0; i < kWriters; ++i) EXPECT_EQ(slurp(got[i]), "writer " + std::to_string(i));
}

TEST(TranscriptNames, ANameNearTheFileSystemLimitIsWrittenAndATooLongOneIsKept) {
  TestEnv env;
  fs::path dir = env.root() / "m";
  fs::create_directories(dir);
  // 245 bytes: "<name>.txt" and "<name> (2).txt" still fit in a 255-byte name; the
  // temporary file beside them must fit too.
  std::string stem;
  for (int i = 0; i < 120; ++i) stem += "\xC3\xA9";  // "é"
  stem += "x";
  const std::string media = (dir / (stem + ".mp4")).string();
  // 120 two-byte letters and the "x" make a 241-byte stem, and ".mp4" brings it to 245. The "
  // (2).txt" form comes to 249 bytes, which leaves just six for anything a temporary name might
  // add to it.
  ASSERT_EQ(fs::path(media).filename().string().size(), 245u);
  EXPECT_EQ(write_transcript(media, "one"), (dir / (stem + ".txt")).string());
  EXPECT_EQ(publish_transcript(media, "two"), (dir / (stem + " (2).txt")).string());
  EXPECT_EQ(slurp(dir / (stem + " (2).txt")), "two");

  // 254 bytes whose ".txt" name would be 256: the text is kept privately under the state
  // folder, and the error says where.
  const std::string too_long = (dir / (std::string(252, 'n') + ".a")).string();
  // publish_transcript only throws and keeps no copy. The check below that "paid for" got the
  // unnumbered kept name confirms it, since a kept "t" would have taken that name first.
  EXPECT_THROW(publish_transcript(too_long, "t"), support::FileError);
  const fs::path kept_dir = state_dir() / KEPT_TRANSCRIPTS_DIRNAME;
  // The kept file's name uses only the first 100 characters of the stem, so it fits although the
  // full name did not.
  const fs::path kept = kept_dir / (std::string(100, 'n') + ".txt");
  // Two failures for the same media file must both survive, so the second kept text takes the "
  // (2)" name and does not replace the first.
  for (const char* text : {"paid for", "again"}) {
    SCOPED_TRACE(text);
    try {
      write_transcript(too_long, text);
      // Records the failure without leaving the test, so the second text is still tried.
      ADD_FAILURE() << "no error";
    } catch (const TranscriptKeptError& e) {
      EXPECT_NE(std::string(e.what()).find("File name too long"), std::string::npos) << e.what();
      // The path must appear in the error text as well as in kept_at(), because the text may be
      // all that a reader of the error gets.
      EXPECT_NE(std::string(e.what()).find("the transcript is kept at " + e.kept_at()),
                std::string::npos);
      EXPECT_EQ(slurp(e.kept_at()), text);
      struct stat st {};
      ASSERT_EQ(::stat(e.kept_at().c_str(), &st), 0);
      // Owner-only, whatever mode a transcript next to its media file would have had.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
  }
  EXPECT_EQ(slurp(kept), "paid for");
  EXPECT_EQ(slurp(kept_dir / (std::string(100, 'n') + " (2).txt")), "again");
  struct stat st {};
  ASSERT_EQ(::stat(kept_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& e : fs::directory_iterator(dir)) {
    EXPECT_EQ(e.path().extension(), ".txt") << "temporary file left behind: " << e.path();
  }
}

// The expected mode is 0666 with the umask bits cleared, for example 0666 & ~027 = 0640. A
// transcript written through a private temporary file must not keep that file's tighter mode.
TEST(TranscriptNames, ATranscriptGetsTheModeOfAnyNewFileOfTheUser) {
  TestEnv env;
  fs::path dir = env.root() / "m";
  fs::create_directories(dir);
  // umask can only be read by setting it, so the old value is taken from this call's return. The
  // mask belongs to the whole process and has to be put back.
  const mode_t saved = ::umask(022);
  struct Case {
    mode_t umask;
    bool empty_leftover;  // a failed run's empty transcript is replaced, not reused
    mode_t expected;
  } cases[] = {{077, false, 0600}, {022, false, 0644}, {002, false, 0664}, {027, true, 0640}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.umask) + (c.empty_leftover ? " over a leftover" : ""));
    // The mask prints in decimal, so 077 becomes "m63.mp4". What matters is that each row gets its
    // own name.
    const fs::path media = dir / ("m" + std::to_string(c.umask) + ".mp4");
    const fs::path out = output_path_for(media.string());
    if (c.empty_leftover) {
      env.write_file(out, "");
      // The leftover is 0600 while the row expects 0640, so reusing the old file would show up as
      // a wrong mode.
      fs::permissions(out, fs::perms::owner_read | fs::perms::owner_write);
    }
    ::umask(c.umask);
    // The row's mask covers just this call. It is restored before the ASSERT below, which can
    // leave the test early.
    EXPECT_EQ(publish_transcript(media.string(), "t"), out.string());
    ::umask(saved);
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.expected);
  }
  ::umask(saved);
}

// A file is swept when its name is the prefix, a process id without leading zeros, a dash, a
// non-empty tag of lowercase letters, digits or underscores, and ".m4a". It must also be a plain
// file of this user, and the named process must be gone.
TEST(SweepDeadAudio, RemovesOnlyOurOwnPlainFilesOfGoneRuns) {
  TestEnv env;
  const fs::path tmp = env.tmp();
  // Only 4242 counts as running, so ids such as 777 and 778 belong to gone runs.
  auto exists = [](int pid) { return pid == 4242; };
  // Target of the planted link. It lies outside the swept folder, so a change to it could only
  // come through the link.
  const fs::path victim = env.write_file(env.root() / "victim.m4a", "keep");
  struct Case {
    std::string name;
    enum { file, link, folder, foreign } kind;
    bool removed;
  } cases[] = {
      {"pelloran-audio-777-k3j9x2m1q0ab.m4a", Case::file, true},
      {"pelloran-audio-778-a_b.m4a", Case::file, true},
      {"pelloran-audio-4242-k3j9x2m1q0ab.m4a", Case::file, false},  // its run is still going
      {"pelloran-audio-k3j9x2m1q0ab.m4a", Case::file, false},       // no owner in the name
      {"pelloran-audio-0777-k3j9x2m1q0ab.m4a", Case::file, false},
      {"pelloran-audio-777-.m4a", Case::file, false},
      {"pelloran-audio-777-K3J.m4a", Case::file, false},
      {"pelloran-audio-777-k3j.m4a.part", Case::file, false},
      {"pelloran-audio-779-lnk.m4a", Case::link, false},
      {"pelloran-audio-780-dir.m4a", Case::folder, false},
      {"pelloran-audio-781-other.m4a", Case::foreign, false},
      {"notes-777-x.m4a", Case::file, false},
  };
  // Giving a file to another user needs root. Without it, the "foreign" file would still be the
  // user's own and would rightly be swept, so that row is skipped below.
  const bool can_chown = ::geteuid() == 0;
  for (const auto& c : cases) {
    const fs::path p = tmp / c.name;
    switch (c.kind) {
      case Case::file:
        env.write_file(p, "aac");
        break;
      case Case::link:
        fs::create_symlink(victim, p);
        break;
      case Case::folder:
        fs::create_directories(p);
        break;
      case Case::foreign:
        env.write_file(p, "aac");
        if (can_chown) {
          ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
        }
        break;
    }
  }
  sweep_dead_audio(tmp, exists);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.kind == Case::foreign && !can_chown) continue;
    // symlink_status looks at the link itself. A check that follows links would report on the
    // victim file instead.
    const bool present = fs::symlink_status(tmp / c.name).type() != fs::file_type::not_found;
    EXPECT_EQ(present, !c.removed);
  }
  EXPECT_EQ(slurp(victim), "keep");
  sweep_dead_audio(env.root() / "nowhere", exists);  // a missing folder is no failure
}

// Opening the path for creation would follow the link and create its target. The lock refuses, and
// it does so without throwing: held() is false and the caller can go on unlocked.
TEST(ExtractLockTest, RefusesALinkAndRunsUnlocked) {
  TestEnv env;
  fs::path target = env.root() / "elsewhere";
  fs::path lock_path = env.tmp() / EXTRACT_LOCK_NAME;
  fs::create_symlink(target, lock_path);
  ExtractLock lock({}, lock_path);
  EXPECT_FALSE(lock.held());
  EXPECT_FALSE(fs::exists(target));
}

// Both holders live in one process, so the lock must also exclude threads of the same process,
// which POSIX fcntl record locks do not do.
TEST(ExtractLockTest, WaitsForTheHolderAndReportsOnce) {
  TestEnv env;
  EXPECT_EQ(extract_lock_path(), env.tmp() / EXTRACT_LOCK_NAME);
  // Held through a pointer so that the test can release it halfway with reset().
  auto first = std::make_unique<ExtractLock>();
  ASSERT_TRUE(first->held());
  struct stat st {};
  ASSERT_EQ(::stat(extract_lock_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::atomic<int> waits{0};
  std::atomic<bool> acquired{false};
  std::thread second([&] {
    ExtractLock lock([&] { ++waits; });
    // Reached only once the constructor returns, so acquired stays false for as long as the second
    // lock is waiting.
    acquired = lock.held();
  });
  // Polls for up to 500 * 10 ms = 5 seconds, so a lock that never reports its wait fails the check
  // below and not the loop.
  for (int i = 0; i < 500 && waits == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(waits.load(), 1);
  EXPECT_FALSE(acquired.load());
  first.reset();
  second.join();
  EXPECT_TRUE(acquired.load());
  // Checked again after the whole wait, since a callback fired on each retry would have raised the
  // count.
  EXPECT_EQ(waits.load(), 1);
}

// Empty and blank paths are dropped before the run starts. With nothing left, the result is 2,
// distinct from 1 for a run with failures and 0 for success.
TEST_F(EngineTest, NoFilesPostsTheNoticeAndReturns2) {
  EXPECT_EQ(transcribe_all({"", "   "}, options(fake_backend())), 2);
  ASSERT_EQ(banners().size(), 1u);
  EXPECT_EQ(banners()[0].title, "Pelloran");
  EXPECT_EQ(banners()[0].text, "No files selected to transcribe.");
}

TEST_F(EngineTest, DryRunWritesStubsAndFailsMissingFiles) {
  fs::path a = media("a.mp4");
  fs::path b = media("a.mov");
  const std::string missing = (media_dir_ / "gone.mp4").string();
  // Every function in Backend{} is empty, and calling an empty std::function throws, so the stubs
  // can only appear if a dry run leaves the backend alone.
  EXPECT_EQ(transcribe_all({a.string(), b.string(), missing}, options(Backend{}, true)), 1);
  EXPECT_EQ(slurp(media_dir_ / "a.txt"), DRY_RUN_STUB);
  // a.mp4 and a.mov both map to a.txt, so the second stub takes the numbered name.
  EXPECT_EQ(slurp(media_dir_ / "a (2).txt"), DRY_RUN_STUB);
  auto all = jobs();
  ASSERT_EQ(all.size(), 3u);
  int done = 0;
  // Sorts the jobs by state, not by position, so the test does not depend on the order in which
  // read_jobs returns them.
  for (const auto& j : all) {
    if (j.state == "done") {
      ++done;
    } else {
      EXPECT_EQ(j.state, "error");
      EXPECT_EQ(j.error.value_or(""), "input file missing or unreadable: " + missing);
    }
  }
  EXPECT_EQ(done, 2);
  // Only the failure is announced; a dry-run success posts nothing.
  ASSERT_EQ(banners().size(), 1u);
  EXPECT_EQ(banners()[0].title, "Couldn't read this file");
  EXPECT_EQ(
      banners()[0].text,
      "Pelloran couldn't find \"gone.mp4\". Check that the file still exists, then try again.");
  EXPECT_TRUE(history::entries().empty()) << "dry-run adds no history";
}

// A missing key is noticed before ffmpeg is asked for, so no setup download starts for a run that
// cannot finish. Each file still gets its own error job, but the user sees one banner, not one per
// file.
TEST_F(EngineTest, NoKeyFailsEveryFileOnce) {
  Backend b = fake_backend();
  b.load_api_key = [] { return std::optional<std::string>(); };
  bool ffmpeg_asked = false;
  b.ensure_ffmpeg = [&](const std::function<void()>&) {
    ffmpeg_asked = true;
    return std::string("x");
  };
  EXPECT_EQ(transcribe_all({media("a.mp4").string(), media("b.mp4").string()}, options(b)), 1);
  EXPECT_FALSE(ffmpeg_asked);
  auto all = jobs();
  ASSERT_EQ(all.size(), 2u);
  const std::string no_key = "No AssemblyAI API key. Set it from the Pelloran tray icon.";
  for (const auto& j : all) EXPECT_EQ(j.error.value_or(""), no_key);
  ASSERT_EQ(banners().size(), 1u);
  EXPECT_EQ(banners()[0].title, "Pelloran \u2014 transcription failed");
  EXPECT_EQ(banners()[0].text, no_key);
}

// ffmpeg is settled before jobs are created, so this failure leaves no status files, unlike the
// missing key. The on_download call produces the first-run banner, and the second banner uses
// fixed text in place of the raw "HTTP 404".
TEST_F(EngineTest, NoFfmpegStopsBeforeAnyStatusFile) {
  Backend b = fake_backend();
  b.ensure_ffmpeg = [](const std::function<void()>& on_download) -> std::string {
    on_download();
    throw std::runtime_error("download failed: HTTP 404");
  };
  EXPECT_EQ(transcribe_all({media("a.mp4").string()}, options(b)), 1);
  EXPECT_TRUE(jobs().empty());
  ASSERT_EQ(banners().size(), 2u);
  EXPECT_EQ(banners()[0].title, "Pelloran \u2014 first-run setup");
  EXPECT_EQ(banners()[1].text,
            "Couldn't finish one-time setup \u2014 check your connection and try again.");
}

TEST_F(EngineTest, SuccessReportsThroughStatusHistoryAndBanners) {
  std::vector<std::string> seen;
  fs::path a = media("call.mp4");
  // Run from the media folder with a relative path: the cloud step and the history see
  // the absolute path, never "call.mp4" alone.
  fs::path old_cwd = fs::current_path();
  fs::current_path(media_dir_);
  int rc = transcribe_all({"call.mp4"}, options(fake_backend(&seen)));
  // The working directory belongs to the whole process, so it is restored before any ASSERT can
  // leave the test.
  fs::current_path(old_cwd);
  EXPECT_EQ(rc, 0);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], a.string());
  auto all = jobs();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].state, "done");
  EXPECT_EQ(all[0].output.value_or(""), (media_dir_ / "call.txt").string());
  // The status job stores the canonical path, with links resolved, while the history below keeps
  // the absolute path as given. The two differ when the test root sits behind a symbolic link.
  EXPECT_EQ(all[0].path.value_or(""), fs::canonical(a).string());
  auto hist = history::entries();
  ASSERT_EQ(hist.size(), 1u);
  EXPECT_EQ(hist[0].media, a.string());
  auto b = banners();
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].title, "Pelloran");
  EXPECT_EQ(b[0].text, "Transcribing call.mp4 \u2026 \u2248 $0.14 \u00b7 32 min");
  // Only the finishing banner makes a sound; the one at the start stays silent.
  EXPECT_FALSE(b[0].sound);
  EXPECT_EQ(b[1].title, "Pelloran \u2014 transcript ready");
  EXPECT_EQ(b[1].text, "call.txt");
  EXPECT_TRUE(b[1].sound);
}

// The estimate and the extraction's choice come from one probe of each file: the run asks
// once per file and hands that very answer on.
TEST_F(EngineTest, EachFileIsProbedOnceAndTheAnswerHandedOn) {
  std::map<std::string, int> probes;
  std::vector<std::pair<std::string, std::optional<double>>> handed;
  Backend b = fake_backend();
  auto good = b.transcribe_to_txt;
  b.probe_media = [&](const std::string& m) {
    ++probes[fs::path(m).filename().string()];
    ffmpeg::AudioProbe audio;
    audio.has_audio = true;
    // Uses the file's stem as a fake codec, which marks the answer so that the cloud step can show
    // whose probe it received.
    audio.codec = fs::path(m).stem().string();
    return ffmpeg::MediaProbe{m.find("long") != std::string::npos ? 3600.0 : 60.0, audio};
  };
  b.transcribe_to_txt = [&](const std::string& m, const std::string& k,
                            const std::optional<std::string>& l, const ProgressFn& p,
                            const ffmpeg::MediaProbe& probe) {
    handed.emplace_back(probe.audio ? probe.audio->codec : "", probe.duration_s);
    return good(m, k, l, p, probe);
  };
  EXPECT_EQ(transcribe_all({media("long.mp4").string(), media("short.mp4").string()}, options(b)),
            0);
  EXPECT_EQ(probes, (std::map<std::string, int>{{"long.mp4", 1}, {"short.mp4", 1}}));
  // Vector order matters here: the files are handled in the order given, each with its own probe.
  EXPECT_EQ(handed, (std::vector<std::pair<std::string, std::optional<double>>>{{"long", 3600.0},
                                                                                {"short", 60.0}}));
  const auto b2 = banners();
  // Each file posts a start and a ready banner, so index 2 is the start of the second file.
  ASSERT_EQ(b2.size(), 4u);
  EXPECT_EQ(b2[0].text, "Transcribing long.mp4 \u2026 \u2248 $0.27 \u00b7 1 h");
  EXPECT_EQ(b2[2].text, "Transcribing short.mp4 \u2026 \u2248 $0.01 \u00b7 1 min");
}

TEST_F(EngineTest, OneFailureDoesNotStopTheRun) {
  Backend b = fake_backend();
  auto good = b.transcribe_to_txt;
  // An empty probe has no duration, so the start banner must end at the ellipsis with no estimate
  // after it.
  b.probe_media = [](const std::string&) { return ffmpeg::MediaProbe{}; };
  b.transcribe_to_txt = [good](const std::string& m, const std::string& k,
                               const std::optional<std::string>& l, const ProgressFn& p,
                               const ffmpeg::MediaProbe& probe) {
    if (m.find("bad") != std::string::npos) throw support::HttpStatusError(401, "HTTP 401");
    return good(m, k, l, p, probe);
  };
  // One failed file makes the whole run return 1, even though the other succeeded.
  EXPECT_EQ(transcribe_all({media("bad.mp4").string(), media("good.mp4").string()}, options(b)), 1);
  EXPECT_TRUE(fs::exists(media_dir_ / "good.txt"));
  auto b2 = banners();
  // In order: start and failure for bad.mp4, then start and ready for good.mp4.
  ASSERT_EQ(b2.size(), 4u);
  EXPECT_EQ(b2[0].text, "Transcribing bad.mp4 \u2026") << "no estimate without a duration";
  EXPECT_EQ(b2[1].title, "Transcription needs a valid key");
  bool saw_error = false;
  for (const auto& j : jobs()) {
    if (j.file == "bad.mp4") {
      saw_error = true;
      // The status job keeps the raw error text, while the banner shows the humanized wording.
      EXPECT_EQ(j.error.value_or(""), "HTTP 401");
    }
  }
  EXPECT_TRUE(saw_error);
}

TEST_F(EngineTest, ALiveJobOnTheSameFileIsSkipped) {
  fs::path a = media("a.mp4");
  // One fixed reading of the clock sets both job ages below: 30 seconds counts as live and 120
  // seconds as stale.
  const double now = support::wall_now();
  job_status::JobWriter other(
      "a.mp4", 0, 1, status_dir(), [now] { return now - 30; }, 999999, fs::canonical(a).string());
  int calls = 0;
  Backend b = fake_backend();
  b.transcribe_to_txt = [&](const std::string& m, const std::string&,
                            const std::optional<std::string>&, const ProgressFn&,
                            const ffmpeg::MediaProbe&) {
    ++calls;
    return publish_transcript(m, "x");
  };
  // A skipped file is not a failure, so the run still returns 0.
  EXPECT_EQ(transcribe_all({a.string()}, options(b)), 0);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(jobs().size(), 1u) << "a skipped file gets no status file";
  ASSERT_EQ(banners().size(), 1u);
  EXPECT_EQ(banners()[0].text,
            "\"a.mp4\" is already being transcribed \u2014 progress is in the tray.");

  // Once the other job's heartbeat is older than the staleness limit, the file runs.
  job_status::JobWriter stale(
      "a.mp4", 1, 2, status_dir(), [now] { return now - 120; }, 999999, fs::canonical(a).string());
  // This job is still fresh enough to block the file. It has to go so that only the stale one is
  // left to judge.
  job_status::remove(other.id(), status_dir());
  EXPECT_EQ(transcribe_all({a.string()}, options(b)), 0);
  EXPECT_EQ(calls, 1);
}

// Leftovers are tied to their run by the process id in their names: status files, half-written
// status files and extracted audio. Those of 999999 go and those of 4242 stay.
TEST_F(EngineTest, WhatAGoneRunLeftIsSweptAndALiveRunsIsKept) {
  fs::path a = media("a.mp4");
  const double now = support::wall_now();
  // Run 999999 was killed five seconds ago while transcribing a.mp4; run 4242 is going on.
  job_status::JobWriter crashed(
      "a.mp4", 0, 1, status_dir(), [now] { return now - 5; }, 999999, fs::canonical(a).string());
  env_.write_file(status_dir() / ".999999-1.tmp", "{\"id\":");
  env_.write_file(env_.tmp() / "pelloran-audio-999999-k3j9x2m1q0ab.m4a", "aac");
  env_.write_file(env_.tmp() / "pelloran-audio-4242-k3j9x2m1q0ab.m4a", "aac");
  env_.write_file(status_dir() / ".4242-0.tmp", "{\"id\":");
  RunOptions o = options(fake_backend());
  // The crashed job is only five seconds old, so its heartbeat would still block a.mp4. The
  // missing process is what frees the file.
  o.process_exists = [](int pid) { return pid != 999999; };

  EXPECT_EQ(transcribe_all({a.string()}, o), 0);
  EXPECT_EQ(slurp(media_dir_ / "a.txt"), "Speaker A: hello\n") << "not skipped";
  EXPECT_FALSE(fs::exists(status_dir() / "999999-0.json"));
  EXPECT_FALSE(fs::exists(status_dir() / ".999999-1.tmp"));
  EXPECT_FALSE(fs::exists(env_.tmp() / "pelloran-audio-999999-k3j9x2m1q0ab.m4a"));
  EXPECT_TRUE(fs::exists(env_.tmp() / "pelloran-audio-4242-k3j9x2m1q0ab.m4a"));
  EXPECT_TRUE(fs::exists(status_dir() / ".4242-0.tmp"));
}

TEST_F(EngineTest, AWriterThatDiesDuringTheRunStopsBlockingItsFile) {
  // b.mp4 is being transcribed by run 999999, alive when this run starts and sweeps; it
  // dies while this run works on a.mp4. Its job is fresh (no stale heartbeat) when this run
  // reaches b.mp4.
  fs::path a = media("a.mp4");
  fs::path b = media("b.mp4");
  const double now = support::wall_now();
  job_status::JobWriter other(
      "b.mp4", 0, 1, status_dir(), [now] { return now - 1; }, 999999, fs::canonical(b).string());
  // Captured by reference in both functions below, so the cloud step can change what the next
  // process check answers.
  bool other_alive = true;
  Backend backend = fake_backend();
  auto good = backend.transcribe_to_txt;
  backend.transcribe_to_txt = [&](const std::string& m, const std::string& k,
                                  const std::optional<std::string>& l, const ProgressFn& p,
                                  const ffmpeg::MediaProbe& probe) {
    // Flips during a.mp4, after the sweep at the start and before b.mp4 is reached. The run passes
    // only if it asks about the process again for each file.
    other_alive = false;
    return good(m, k, l, p, probe);
  };
  RunOptions o = options(backend);
  o.process_exists = [&](int pid) { return pid != 999999 || other_alive; };
  EXPECT_EQ(transcribe_all({a.string(), b.string()}, o), 0);
  EXPECT_TRUE(fs::exists(media_dir_ / "a.txt"));
  EXPECT_TRUE(fs::exists(media_dir_ / "b.txt"));
  // A skipped file would still give a return code of 0, so the absence of the skip banner is
  // checked as well as the transcript.
  for (const auto& banner : banners()) {
    EXPECT_EQ(banner.text.find("already being transcribed"), std::string::npos) << banner.text;
  }
}

}  // namespace
}  // namespace pelloran::run_driver
