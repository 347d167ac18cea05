// Every text the Linux build can show a user or write to its logs, rendered through the rules
// and runs that make it, checked for the names of macOS places, tools and remedies: the whole
// Linux table, every menu rule in every state, the transcription command's banners, log lines
// and status-file errors for each way a run ends, the key store's log lines, and the recording
// errors.

#include <gtest/gtest.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/keystore.h"
#include "core/menu/menu_text.h"
#include "core/notify.h"
#include "core/paths.h"
#include "core/record/recording_session.h"
#include "core/transcribe/assemblyai_client.h"
#include "core/transcribe/ffmpeg.h"
#include "core/transcribe/job_status.h"
#include "core/transcribe/run_driver.h"
#include "mac_words.h"
#include "support/fs.h"
#include "support/http_errors.h"
#include "test_env.h"
#include "texts/texts.h"

namespace pelloran {
namespace {

namespace fs = std::filesystem;
using testing::TestEnv;

// Texts with the place each came from; every offender is reported, not just the first.
class Shown {
 public:
  // Takes no lock of its own; the fixture below, which shares one Shown with a notification layer,
  // guards it with a mutex.
  void add(const std::string& where, const std::string& text) { all_.emplace_back(where, text); }
  void expect_no_mac_words() const {
    for (const auto& [where, text] : all_) {
      const auto words = testing::mac_words_in(text);
      // The streamed part runs only when the expectation fails, so words.front() is never called
      // on an empty list. EXPECT rather than ASSERT lets the loop go on to the remaining texts.
      EXPECT_TRUE(words.empty()) << where << " names " << words.front() << ": " << text;
    }
  }
  std::size_t size() const { return all_.size(); }

 private:
  std::vector<std::pair<std::string, std::string>> all_;
};

TEST(LinuxTexts, TheBuildShowsTheLinuxTableAndItNamesNoMacThing) {
  // Compares addresses, not contents: the build must hand out this very table. ASSERT stops here
  // otherwise, since checking a table the build doesn't show would prove nothing.
  ASSERT_EQ(&texts::platform_texts(), &texts::linux_texts());
  Shown shown;
  // Texts go in twice, raw and filled, so a word is caught whether it stands in the template or
  // appears only once the placeholders are replaced. One list of six values serves the whole
  // table, whichever placeholders a text has.
  texts::for_each_text(texts::linux_texts(), [&](std::string_view name, const char* text) {
    shown.add(std::string(name), text);
    // Filled as the code fills them, so a value can't smuggle a word in either.
    shown.add(std::string(name) + " filled", texts::fill(text, {{"name", "Weekly.mp4"},
                                                                {"verb", "add Pelloran to"},
                                                                {"detail", " (permission denied)"},
                                                                {"place", "/tmp/pelloran"},
                                                                {"root", "/tmp/pelloran-src"},
                                                                {"target", "Nautilus"}}));
  });
  shown.expect_no_mac_words();
}

TEST(LinuxTexts, EveryMenuRuleInEveryStateNamesNoMacThing) {
  using namespace menu_text;
  Shown shown;
  // A fixed clock value, so that ages worked out from it are the same on each run; the job below
  // is always 30 seconds old.
  const double now = 1'700'000'000;
  job_status::TranscribeJob running;
  running.id = "1-0";
  running.file = "Weekly sync.m4a";
  running.phase = job_status::PHASE_UPLOADING;
  running.state = job_status::STATE_RUNNING;
  running.started_at = running.phase_at = running.updated_at = now - 30;
  // No job, one job and two jobs, so that wording for none, singular and plural is all rendered.
  // The third list is used again for processing_line.
  const std::vector<job_status::TranscribeJob> job_lists[] = {{}, {running}, {running, running}};

  // The nested loops cross all the inputs instead of picking likely ones: 4 recording states x 3
  // job lists x 2 x 2 x 2 flags x 3 saving counts gives 288 status lines. Combinations that can't
  // occur in practice are harmless here, as only the wording is checked.
  for (RecState rec :
       {RecState::idle, RecState::starting, RecState::recording, RecState::stopping}) {
    for (const auto& jobs : job_lists) {
      for (bool has_key : {false, true}) {
        for (bool has_ffmpeg : {false, true}) {
          for (bool frozen : {false, true}) {
            for (std::size_t saving : {0u, 1u, 3u}) {
              shown.add("status_line", status_line({.has_key = has_key,
                                                    .jobs = jobs,
                                                    .has_ffmpeg = has_ffmpeg,
                                                    .rec_state = rec,
                                                    .rec_elapsed = 255,
                                                    .frozen = frozen,
                                                    .saving = saving,
                                                    .now = now}));
            }
          }
        }
      }
    }
    // Passes the hint threshold itself as well as zero, so a change of wording tied to that
    // constant is tried at its exact boundary.
    for (double in_state : {0.0, PERMISSION_WAIT_HINT_S, 600.0}) {
      shown.add("record_line", record_line(rec, 4000, in_state));
    }
  }
  shown.add("processing_line", processing_line(job_lists[2], now));
  shown.add("transcribing_line", transcribing_line(1));
  shown.add("transcribing_line", transcribing_line(4));
  // An optional bool has three cases, and the unset one can have wording of its own, so it is
  // tried beside true and false. The same pattern returns below for connected.
  for (std::optional<bool> permission :
       {std::optional<bool>(), std::optional<bool>(true), std::optional<bool>(false)}) {
    shown.add("setup_permission_row", setup_permission_row(permission).title);
  }
  for (bool on : {false, true}) {
    shown.add("float_button_line", float_button_line(on));
    shown.add("naming_check_line", naming_check_line(on));
    shown.add("m365_naming_line", m365_naming_line(on));
  }
  const auto& texts = texts::platform_texts();
  // The known health lines plus an empty one. They are crossed with all three levels, matching or
  // not, which makes 15 health values.
  const std::string lines[] = {std::string(HEALTH_LINE_CALENDAR), std::string(HEALTH_LINE_M365),
                               texts.health_line_m365_only, texts.health_line_none, ""};
  for (std::string_view level : {HEALTH_OK, HEALTH_FALLBACK, HEALTH_NONE}) {
    for (const std::string& line : lines) {
      const NamingHealth health{std::string(level), line};
      // No warning is recorded as an empty text. It can't offend, but it still counts towards the
      // size checked at the end.
      shown.add("naming_warn_line", naming_warn_line(health).value_or(""));
      for (std::optional<bool> connected :
           {std::optional<bool>(), std::optional<bool>(true), std::optional<bool>(false)}) {
        for (bool enabled : {false, true}) {
          // Title and message are joined into one text, so a single entry covers the whole notice
          // and a failure prints both halves.
          const Notice n = naming_setup_report(connected, health, enabled);
          shown.add("naming_setup_report", n.title + "\n" + n.message);
        }
      }
    }
  }
  for (bool enable : {false, true}) {
    for (const char* output :
         {"", "not authorized (-1743)", "cannot write pelloran.desktop: Read-only file system"}) {
      const Notice n = login_item_failure(enable, output);
      shown.add("login_item_failure", n.title + "\n" + n.message);
    }
  }
  const Notice corrupt = corrupt_config_message("/home/ann/.config/Pelloran/config.json.corrupt");
  shown.add("corrupt_config_message", corrupt.title + "\n" + corrupt.message);
  // Guards against a pass with nothing rendered. The loops above give 424 texts: 288 status lines,
  // 12 record lines, 12 single lines, 105 naming texts (15 health values x 7), 6 login notices and
  // 1 for the corrupt config. Cutting a loop short can drop the total below the limit, so look
  // here when removing cases.
  EXPECT_GT(shown.size(), 300u);
  shown.expect_no_mac_words();
}

// Captures the banners of this process.
class RecordingLayer : public notify::NotificationLayer {
 public:
  // Both pointers are borrowed from the fixture. The layer must be uninstalled before they die,
  // which TearDown sees to.
  explicit RecordingLayer(Shown* shown, std::mutex* mu) : shown_(shown), mu_(mu) {}
  std::string name() const override { return "recording"; }
  bool post(const notify::Notification& n) noexcept override {
    // Locks the mutex that run() also takes, so a banner posted from another thread can't collide
    // with the fixture adding its own texts.
    std::lock_guard lock(*mu_);
    shown_->add("banner", n.title + "\n" + n.text);
    return true;
  }

 private:
  Shown* shown_;
  std::mutex* mu_;
};

// Runs the real transcription driver with a stubbed backend and gathers what it emits in one
// Shown. Banners arrive through the installed layer while a run is going; the log and status-file
// errors are added after it. The test body makes the one check at the end.
class LinuxRunTexts : public ::testing::Test {
 protected:
  void SetUp() override {
    notify::Layers layers;
    layers.push_back(std::make_unique<RecordingLayer>(&shown_, &mu_));
    notify::install_layers(std::move(layers));
  }
  // Replaces the process-wide layers with none while shown_ and mu_ still exist; a layer left
  // behind would write through dangling pointers in a later test.
  void TearDown() override { notify::install_layers({}); }

  // One run of the transcription driver on `files`: its banners, its log lines and the error
  // text of every status file it wrote.
  void run(const std::string& what, const std::vector<std::string>& files,
           const run_driver::Backend& backend) {
    // A new directory for each run (status-1, status-2 and so on), so read_jobs finds only this
    // run's jobs and a job left by an earlier run on the same media can't affect this one.
    const fs::path status_dir = env_.root() / ("status-" + std::to_string(++runs_));
    run_driver::RunOptions options;
    options.status_dir = status_dir;
    options.dry_run = false;
    options.backend = backend;
    ::testing::internal::CaptureStdout();
    (void)run_driver::transcribe_all(files, options);
    const std::string log = ::testing::internal::GetCapturedStdout();
    // Taken only after transcribe_all has returned. post() locks the same non-recursive mutex, so
    // holding it during the run would deadlock at the first banner.
    std::lock_guard lock(mu_);
    shown_.add(what + ": log", log);
    for (const auto& job : job_status::read_jobs(support::wall_now(), status_dir, false)) {
      shown_.add(what + ": status file", job.error.value_or(""));
    }
  }

  // A backend in which all steps succeed without network or ffmpeg. Tests copy it and replace the
  // one step that should fail, so the run gets as far as that step.
  run_driver::Backend working_backend() {
    run_driver::Backend b;
    b.load_api_key = [] { return std::optional<std::string>("key-123"); };
    b.ensure_ffmpeg = [](const std::function<void()>&) { return std::string("/usr/bin/ffmpeg"); };
    b.probe_media = [](const std::string&) { return ffmpeg::MediaProbe{1920, std::nullopt}; };
    b.transcribe_to_txt = [](const std::string& m, const std::string&,
                             const std::optional<std::string>&, const run_driver::ProgressFn& p,
                             const ffmpeg::MediaProbe&) {
      p("uploading");
      // Publishes through the driver's own function instead of returning a made-up path, so the
      // success texts come from a transcript that went through the real code.
      return run_driver::publish_transcript(m, "Speaker A: hello\n");
    };
    return b;
  }

  TestEnv env_;
  std::mutex mu_;
  Shown shown_;
  int runs_ = 0;
};

TEST_F(LinuxRunTexts, EveryWayATranscriptionEndsNamesNoMacThing) {
  // One byte is enough: the stubs never read the media, but the file has to exist for the driver
  // and for fs::canonical below.
  const std::string media = env_.write_file(env_.root() / "media" / "Weekly.mp4", "x").string();

  run_driver::Backend no_key = working_backend();
  no_key.load_api_key = [] { return std::optional<std::string>(); };
  // The same file is passed twice, so this run also covers a list of more than one entry.
  run("no API key", {media, media}, no_key);

  run_driver::Backend no_ffmpeg = working_backend();
  no_ffmpeg.ensure_ffmpeg = [](const std::function<void()>& on_download) -> std::string {
    // Called before the throw so that whatever the driver announces about a download is captured
    // too, not only the failure.
    on_download();
    throw std::runtime_error(ffmpeg::install_hint());
  };
  run("no ffmpeg", {media}, no_ffmpeg);

  run("success", {media}, working_backend());

  // Every kind of failure the banner wording tells apart.
  const std::vector<std::pair<std::string, std::function<void()>>> failures = {
      {"401", [] { throw support::HttpStatusError(401, "HTTP 401"); }},
      {"403", [] { throw support::HttpStatusError(403, "HTTP 403"); }},
      {"500", [] { throw support::HttpStatusError(500, "HTTP 500"); }},
      {"deadline", [] { throw assemblyai::PollDeadlineError("still processing"); }},
      {"transport", [] { throw support::TransportError("connection refused"); }},
      {"not found", [] { throw run_driver::FileNotFoundError("gone"); }},
      {"ENOENT", [] { throw support::FileError("gone", ENOENT); }},
      {"ffmpeg", [] { throw std::runtime_error("ffmpeg failed after 3 attempts (exit 1)"); }},
      {"other", [] { throw std::runtime_error("boom"); }},
      {"not an exception", [] { throw 42; }},
  };
  for (const auto& [what, fail] : failures) {
    run_driver::Backend b = working_backend();
    // The init-capture copies the callable into the backend, so it doesn't depend on the loop's
    // binding.
    b.transcribe_to_txt =
        [fail = fail](const std::string&, const std::string&, const std::optional<std::string>&,
                      const run_driver::ProgressFn&, const ffmpeg::MediaProbe&) -> std::string {
      // All the entries throw, so the return after this call is never reached; it only completes
      // the lambda's declared return type.
      fail();
      return "";
    };
    run(what, {media}, b);
  }
  run("missing input", {(env_.root() / "media" / "gone.mp4").string()}, working_backend());

  // A second run while the first one's job is alive is skipped with a banner.
  const fs::path status_dir = env_.root() / "status-live";
  // A named local, so the writer is still in scope while the second run goes on. It is given the
  // canonical path of the same media file, with symlinks resolved.
  job_status::JobWriter live("Weekly.mp4", 0, 1, status_dir, support::wall_now, 999999,
                             fs::canonical(media).string());
  run_driver::RunOptions options;
  // The live job's own directory. This is why run() isn't used here: it would make a fresh
  // directory in which the driver couldn't see that job.
  options.status_dir = status_dir;
  options.dry_run = false;
  options.backend = working_backend();
  ::testing::internal::CaptureStdout();
  (void)run_driver::transcribe_all({media}, options);
  shown_.add("duplicate: log", ::testing::internal::GetCapturedStdout());

  shown_.add("install_hint", ffmpeg::install_hint());
  shown_.add("unknown error", run_driver::humanize_unknown_error("Weekly.mp4").second);
  std::lock_guard lock(mu_);
  shown_.expect_no_mac_words();
}

// A secret store whose every call fails, or one that works.
class StubStore final : public keystore::SecretStore {
 public:
  explicit StubStore(bool fails) : fails_(fails) {}
  keystore::LookupResult lookup() noexcept override {
    keystore::LookupResult r;
    // The last member holds a message in two parts, which the log shows joined as "lookup failed:
    // locked"; the test below looks for exactly that line.
    if (fails_) r = {keystore::LookupResult::Status::error, "", {"lookup failed: ", "locked"}};
    // Even the working store returns a default result and keeps nothing it is given, so a load
    // never finds a key here and goes on to the legacy config.
    return r;
  }
  keystore::WriteResult store(const std::string&) noexcept override {
    return fails_ ? keystore::WriteResult{false, {"store failed: ", "locked"}}
                  : keystore::WriteResult{true, {}};
  }
  // Shares the result of store(), so a failing removal also carries the "store failed: " text.
  keystore::WriteResult remove() noexcept override { return store(""); }

 private:
  bool fails_;
};

TEST(LinuxTexts, EveryKeyStoreLogLineNamesTheSecretService) {
  TestEnv env;
  // Clears the key variables first, so a key in the tester's own environment can't stand in for
  // the ones set up here.
  for (const char* name : keystore::KEY_VARIABLE_NAMES) env.set(name, std::nullopt);
  const auto legacy_config = [&] {
    env.write_file(config_path(), R"({"assemblyai_api_key": "legacy-key"})");
  };
  ::testing::internal::CaptureStdout();
  keystore::set_secret_store(std::make_unique<StubStore>(true));
  legacy_config();
  (void)keystore::load_api_key();  // lookup and migration fail
  (void)keystore::save_api_key("two\nlines");
  (void)keystore::save_api_key("good-key");
  (void)keystore::keychain_delete_key();
  // The store is process-wide. Passing nullptr takes the stub away, so the next save runs without
  // it.
  keystore::set_secret_store(nullptr);
  (void)keystore::save_api_key("good-key");
  keystore::set_secret_store(std::make_unique<StubStore>(false));
  // Written afresh because a migration moves the key out of this file, and this load needs one to
  // migrate.
  legacy_config();
  (void)keystore::load_api_key();  // migrated
  env.set("AAI_KEY", "abc\rdef");
  (void)keystore::load_api_key();
  keystore::set_secret_store(nullptr);
  const std::string log = ::testing::internal::GetCapturedStdout();

  Shown shown;
  // Cuts the log at newlines: "x\ny\n" yields "x" from 0 to 1 and "y" from 2 to 3, then the search
  // from 4 finds nothing and ends the loop. Text after the last newline would be skipped.
  for (std::size_t start = 0, nl; (nl = log.find('\n', start)) != std::string::npos;
       start = nl + 1) {
    const std::string line = log.substr(start, nl - start);
    // Also catches a leaked key: were "two\nlines" echoed into the log, its second half would
    // begin a line without the prefix.
    EXPECT_EQ(line.rfind("Secret Service: ", 0), 0u) << line;
    shown.add("key store log", line);
  }
  // An empty log would pass the loop above without a single check. These two expectations prove
  // that the failing lookup and the successful migration really logged.
  EXPECT_NE(log.find("Secret Service: lookup failed: locked\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Secret Service: migrated AssemblyAI key out of plaintext config.json into "
                     "the Secret Service\n"),
            std::string::npos)
      << log;
  shown.expect_no_mac_words();
}

TEST(LinuxTexts, EveryRecordingErrorNamesNoMacThing) {
  using namespace recorder;
  Shown shown;
  // Seven statuses, from no exit status at all to the named codes, crossed with a denied value
  // that is unset or "mic", make 14 messages.
  for (std::optional<int> status :
       {std::optional<int>(), std::optional<int>(1), std::optional<int>(EXIT_USAGE),
        std::optional<int>(EXIT_PERMISSION), std::optional<int>(EXIT_CAPTURE_FAILED),
        std::optional<int>(EXIT_UNSUPPORTED), std::optional<int>(EXIT_NO_SPACE)}) {
    for (std::optional<std::string> denied :
         {std::optional<std::string>(), std::optional<std::string>("mic")}) {
      shown.add("helper_failure_error", helper_failure_error(status, "", denied).message);
    }
  }
  shown.add("missing helper, installed", missing_helper_message(true));
  shown.add("missing helper, checkout", missing_helper_message(false));
  shown.add("permission_message", permission_message());
  shown.add("merge failed", MERGE_FAILED_MESSAGE);

  // A session that captured nothing, told by the mixdown itself.
  TestEnv env;
  const fs::path empty = env.root() / "scratch";
  // The directory is created so that mixdown fails for want of recordings, not because the path is
  // missing.
  fs::create_directories(empty);
  try {
    (void)mixdown(empty);
    // Reached only if mixdown returns. An exception of another type isn't caught below and fails
    // the test by itself.
    ADD_FAILURE() << "an empty session has nothing to mix";
  } catch (const RecordingError& e) {
    shown.add("mixdown of nothing", e.what());
  }
  shown.expect_no_mac_words();
}

}  // namespace
}  // namespace pelloran
