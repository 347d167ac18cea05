// A whole `pelloran --transcribe` run against a fake AssemblyAI server on 127.0.0.1, with
// the real ffmpeg behind recording wrappers and a recording notify-send: what a user gets,
// and where the API key must never go.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "core/transcribe/job_status.h"
#include "support/process.h"
#include "test_env.h"

namespace pelloran {
namespace {

using testing::BackgroundProcess;
using testing::slurp;
using testing::TestEnv;
namespace fs = std::filesystem;

// Given to the program through the environment and to the fake server as the key to expect, then
// searched for in whatever the run leaves behind.
constexpr const char* kKey = "sk-e2e-7d1f3b9a2c";
// Compared with the written .txt file as a whole, so speaker labels, time format and the final
// newline all count.
constexpr const char* kTranscript =
    "[0:00:00] Speaker A: Hello and welcome.\n[0:01:01] Speaker B: Thanks for joining.\n";

// Fixture for whole program runs. SetUp puts recording tools first in PATH, start_server or
// set_origin points the settings at an address, run() starts the program, and the remaining
// helpers read back what it left: the spy log, banners, status files and temporary folder.
class CloudRun : public ::testing::Test {
 protected:
  void SetUp() override {
    tools_ = env_.root() / "tools";
    spy_ = env_.root() / "spy.log";
    // Wrappers record each child's name, argv and environment, then run the real tool.
    for (const std::string tool : {"ffmpeg", "ffprobe"}) {
      // The braces append name, arguments and environment to the log in one go. "$*" flattens the
      // arguments into one line for searching, while "$@" hands them on unchanged. The real tool
      // is called by its full path, since a lookup through PATH would find the wrapper again.
      write_tool(tool, "{ echo \"RUN " + tool + "\"; echo \"ARGV $*\"; env; } >> " + spy_.string() +
                           "\nexec /usr/bin/" + tool + " \"$@\"\n");
    }
    banners_ = env_.root() / "banners.log";
    // Writes each argument followed by "|" and ends the call with a newline, so a banner reads
    // "title|text|" and a test can match where an argument ends. No real notification is sent.
    write_tool("notify-send", "for a in \"$@\"; do printf '%s|' \"$a\"; done >> " +
                                  banners_.string() + "\necho >> " + banners_.string() + "\n");
    // The tools folder comes first, so a lookup by name finds the wrappers before the system's
    // programs.
    env_.set("PATH", tools_.string() + ":/usr/bin:/bin");
    env_.set("ASSEMBLYAI_API_KEY", kKey);
    media_ = env_.root() / "media";
    fs::create_directories(media_);
  }

  void write_tool(const std::string& name, const std::string& body) {
    fs::path p = env_.write_file(tools_ / name, "#!/bin/sh\n" + body);
    // A newly written file is not executable, and without that right the lookup in PATH would pass
    // over it.
    fs::permissions(p, fs::perms::owner_all);
  }

  // Starts the fake server and waits up to 20 seconds for its first output line, which is the port
  // it listens on; the settings are then pointed there. Calling it again replaces the earlier
  // server. It returns void because ASSERT_TRUE can only be used in such a function.
  void start_server(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     std::string(PELLORAN_TEST_SCRIPTS_DIR) + "/fake_assemblyai.py",
                                     "--key", kKey, "--exit-on-stdin-eof"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    server_ = std::make_unique<BackgroundProcess>(argv);
    auto port = server_->read_line(20);
    ASSERT_TRUE(port.has_value()) << "fake server did not start";
    set_origin("http://127.0.0.1:" + *port);
  }

  // Replaces the whole settings file, so the origin set last is the one the next run uses.
  void set_origin(const std::string& origin) {
    env_.write_file(env_.root() / "config" / "Pelloran" / "config.json",
                    "{\"assemblyai_api_origin\": \"" + origin + "\"}\n");
  }

  // A file made by the real ffmpeg from the given input and output options.
  fs::path make_media(const std::string& name, const std::vector<std::string>& args) {
    fs::path out = media_ / name;
    support::ProcessSpec spec;
    // The full path goes around the wrapper, so making test media leaves no trace in the spy log
    // and the counts there belong to the program alone. -y lets a later case write over a file of
    // the same name.
    spec.argv = {"/usr/bin/ffmpeg", "-v", "error", "-nostdin", "-y"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.argv.push_back(out.string());
    auto r = support::SystemProcessRunner().run(spec);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return out;
  }
  // Two seconds of a test picture with a tone.
  fs::path make_clip(const std::string& name) {
    return make_media(
        name, {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=2", "-f", "lavfi", "-i",
               "sine=frequency=440:duration=2", "-shortest", "-c:v", "mpeg4", "-c:a", "aac"});
  }
  // ffprobe's view of a file: one "codec,type,sample rate,channels" line per stream (or per
  // selected stream), and the duration.
  static std::string probe(const fs::path& file, const std::string& entries,
                           const char* select = nullptr) {
    support::ProcessSpec spec;
    // Also called by its full path, so the test's own probing does not add to runs_of("ffprobe").
    spec.argv = {"/usr/bin/ffprobe", "-v", "error"};
    if (select) spec.argv.insert(spec.argv.end(), {"-select_streams", select});
    spec.argv.insert(spec.argv.end(), {"-show_entries", entries, "-of", "csv=p=0", file.string()});
    auto r = support::SystemProcessRunner().run(spec);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }
  // The extraction's ffmpeg command lines from the spy log (the duration probe's are not).
  std::vector<std::string> extraction_argvs() const {
    std::vector<std::string> out;
    const std::string log = slurp(spy_);
    std::size_t start = 0;
    for (std::size_t nl; (nl = log.find('\n', start)) != std::string::npos; start = nl + 1) {
      const std::string line = log.substr(start, nl - start);
      // rfind with position 0 tests for the start of the line. The progress option, with its
      // surrounding spaces, is what tells an extraction from other ffmpeg runs; the 5 characters
      // of "ARGV " are then cut off.
      if (line.rfind("ARGV ", 0) == 0 && line.find(" -progress pipe:1 ") != std::string::npos) {
        out.push_back(line.substr(5));
      }
    }
    return out;
  }

  // How often the spy log saw `tool` start.
  long runs_of(const std::string& tool) const {
    const std::string log = slurp(spy_);
    // The newline ends the name, so a longer tool name with the same beginning does not match. The
    // check of the preceding character accepts only a match at the start of a line, not the same
    // words inside a logged variable.
    const std::string mark = "RUN " + tool + "\n";
    long n = 0;
    for (std::size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
      if (at == 0 || log[at - 1] == '\n') ++n;
    }
    return n;
  }

  support::ProcessResult run(const std::vector<std::string>& files) {
    support::ProcessSpec spec;
    spec.argv = {(testing::bin_dir() / "pelloran").string(), "--transcribe"};
    spec.argv.insert(spec.argv.end(), files.begin(), files.end());
    spec.timeout_s = 120;
    return support::SystemProcessRunner().run(spec);
  }

  // Files left in the temporary folder, apart from the extraction lock (never deleted).
  std::vector<std::string> tmp_leftovers() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(env_.tmp())) {
      if (e.path().filename() != "pelloran_extract.lock") names.push_back(e.path().filename());
    }
    return names;
  }

  std::string status_files_text() {
    std::string all;
    fs::path dir = env_.root() / "config" / "Pelloran" / "state" / "transcribe";
    std::error_code ec;
    // The overload with an error code gives an empty range when the folder does not exist, where
    // the other would throw. A run that wrote no status file thus yields an empty text.
    for (const auto& e : fs::directory_iterator(dir, ec)) all += slurp(e.path());
    return all;
  }

  // The spy log holds the environment of the wrapped tools as well as their arguments, so this
  // also demands that the program takes the key variable out before starting them.
  void expect_key_nowhere(const support::ProcessResult& r) {
    EXPECT_EQ(r.out.find(kKey), std::string::npos) << "key in the log";
    EXPECT_EQ(r.err.find(kKey), std::string::npos) << "key in the log";
    EXPECT_EQ(slurp(spy_).find(kKey), std::string::npos) << "key in ffmpeg's argv or environment";
    EXPECT_EQ(status_files_text().find(kKey), std::string::npos) << "key in a status file";
    EXPECT_EQ(slurp(banners_).find(kKey), std::string::npos) << "key in a banner";
  }

  // Declared first and so destroyed last: the server, declared at the end, is gone before the
  // folder and variables it was started with.
  TestEnv env_;
  fs::path tools_, spy_, banners_, media_;
  std::unique_ptr<BackgroundProcess> server_;
};

TEST_F(CloudRun, TranscribesAVideoBesideIt) {
  // Makes the server report the job as unfinished first, so the run has to poll; the "status:
  // processing" line checked below comes from that.
  start_server({"--processing", "1"});
  fs::path clip = make_clip("standup.mp4");
  const std::string before = slurp(clip);
  auto r = run({clip.string()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(slurp(media_ / "standup.txt"), kTranscript);
  EXPECT_EQ(slurp(clip), before) << "the source is never touched";
  // The log must name the wrapper's path. If another ffmpeg had been picked, the spy log would
  // stay empty and the key check on it would mean nothing.
  EXPECT_NE(r.out.find("ffmpeg: " + (tools_ / "ffmpeg").string()), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[standup.mp4] \u2248 $0.01 \u00b7 <1 min"), std::string::npos) << r.out;
  EXPECT_EQ(runs_of("ffprobe"), 1) << "one probe answers the estimate and the extraction";
  EXPECT_NE(r.out.find("[standup.mp4] status: processing"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\u2705 " + clip.string() + " \u2192 " + (media_ / "standup.txt").string()),
            std::string::npos);
  const std::string history = slurp(env_.root() / "config" / "Pelloran" / "history.jsonl");
  EXPECT_NE(history.find("\"media\":\"" + clip.string() + "\""), std::string::npos) << history;
  EXPECT_NE(history.find("\"output\":\"" + (media_ / "standup.txt").string() + "\""),
            std::string::npos);
  EXPECT_TRUE(tmp_leftovers().empty());
  const std::string banners = slurp(banners_);
  // The separators pin both arguments: the title must end there, and the text must be exactly the
  // file's name.
  EXPECT_NE(banners.find("Pelloran \u2014 transcript ready|standup.txt|"), std::string::npos)
      << banners;
  expect_key_nowhere(r);
}

TEST_F(CloudRun, AudioFitToSendGoesUpAsItIs) {
  struct Case {
    const char* name;
    std::vector<std::string> make;
    const char* file;
  };
  const Case cases[] = {
      {"AAC at 96 kbit/s",
       {"-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-c:a", "aac", "-b:a", "96k"},
       "talk.m4a"},
      {"a video with AAC audio",
       {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=2", "-f", "lavfi", "-i",
        "sine=frequency=440:duration=2", "-shortest", "-c:v", "mpeg4", "-c:a", "aac", "-b:a",
        "96k"},
       "standup.mp4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The wrappers append, so the log is removed to make the counts below cover this case alone.
    fs::remove(spy_);
    // A folder per case, so the single upload expected below cannot be mixed up with the one from
    // the case before.
    const fs::path uploads = env_.root() / ("uploads-" + std::string(c.file));
    fs::create_directories(uploads);
    start_server({"--save-uploads", uploads.string()});
    const fs::path source = make_media(c.file, c.make);
    auto r = run({source.string()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(slurp(source.parent_path() / (source.stem().string() + ".txt")), kTranscript);

    // One ffprobe run for the estimate and the choice; one ffmpeg run, and it copied the
    // first audio stream.
    EXPECT_EQ(runs_of("ffprobe"), 1) << slurp(spy_);
    EXPECT_NE(r.out.find("[" + std::string(c.file) + "] \u2248 $0.01 \u00b7 <1 min"),
              std::string::npos)
        << r.out;
    const auto argvs = extraction_argvs();
    ASSERT_EQ(argvs.size(), 1u) << slurp(spy_);
    // "-c:a copy" shows the sound was passed on without encoding it again, "-map 0:a:0" that only
    // the first audio stream was taken. The output path must begin in the temporary folder, not
    // beside the source.
    EXPECT_NE(argvs[0].find(" -i " + source.string() + " -vn -map 0:a:0 -c:a copy " +
                            env_.tmp().string() + "/"),
              std::string::npos)
        << argvs[0];
    // What went up is that stream alone, the whole of it.
    std::vector<fs::path> sent;
    for (const auto& e : fs::directory_iterator(uploads)) sent.push_back(e.path());
    ASSERT_EQ(sent.size(), 1u);
    // The upload is probed without a stream selection and the source with one. Equal text
    // therefore also means the upload has a single stream: a video stream left in would add a
    // line.
    EXPECT_EQ(probe(sent[0], "stream=codec_type,codec_name,channels,sample_rate"),
              probe(source, "stream=codec_type,codec_name,channels,sample_rate", "a:0"));
    EXPECT_EQ(probe(sent[0], "stream=codec_name"), "aac\n");
    // AAC is stored in frames of 1024 samples, about 23 ms at 44.1 kHz, so the length need not be
    // exactly 2 seconds.
    EXPECT_NEAR(std::atof(probe(sent[0], "format=duration").c_str()), 2.0, 0.1);
    EXPECT_TRUE(tmp_leftovers().empty());
    expect_key_nowhere(r);
  }
}

// A link planted at the history's lock name once stopped every compaction for good.
TEST_F(CloudRun, ALinkAtTheHistoryLockNoLongerLetsTheHistoryGrow) {
  start_server();
  const fs::path dir = env_.root() / "config" / "Pelloran";
  std::string lines;
  // 450 old entries are more than the 400 the file may hold afterwards, so the one entry this run
  // adds has to trigger a compaction.
  for (int i = 0; i < 450; ++i) {
    lines += "{\"at\":" + std::to_string(1000 + i) + ",\"media\":\"/old/" + std::to_string(i) +
             ".m4a\",\"output\":null}\n";
  }
  env_.write_file(dir / "history.jsonl", lines);
  const fs::path victim = env_.write_file(env_.root() / "victim", "keep\n");
  fs::create_symlink(victim, dir / ".history.jsonl.lock");
  fs::path clip = make_clip("standup.mp4");

  auto r = run({clip.string()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  const std::string history = slurp(dir / "history.jsonl");
  // The history holds one JSON object per line, so newlines count entries.
  const auto count = std::count(history.begin(), history.end(), '\n');
  EXPECT_LE(count, 400);
  // Compaction has to drop old entries and keep the newest, the one for this run.
  EXPECT_NE(history.find("\"media\":\"" + clip.string() + "\""), std::string::npos);
  EXPECT_EQ(slurp(victim), "keep\n") << "written through the link";
  // The link itself must be gone from the lock's name, while the file it pointed to keeps its
  // content.
  EXPECT_FALSE(fs::is_symlink(dir / ".history.jsonl.lock"));
}

TEST_F(CloudRun, FailuresSayWhatHappenedAndLeaveNothingBehind) {
  struct Case {
    const char* name;
    std::vector<std::string> server_args;  // empty: no server at all
    bool corrupt_media;
    const char* banner_title;
  } cases[] = {
      {"401 from the upload",
       {"--fault", R"({"on": "upload", "status": 401})"},
       false,
       "Transcription needs a valid key"},
      {"connection refused", {}, false, "Transcription paused \u2014 no connection"},
      {"corrupt media", {"--processing", "0"}, true, "Couldn't read this file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(banners_);
    // The corrupt file's case passes server arguments for this reason: it gets a working server,
    // so its failure can only come from the media. The case without any gets a port where nothing
    // listens, which makes the connection fail at once.
    if (c.server_args.empty()) {
      server_.reset();
      set_origin("http://127.0.0.1:" + std::to_string(testing::closed_port()));
    } else {
      start_server(c.server_args);
    }
    // The text file has a video's name, so the fault shows only when its content is read.
    fs::path media = c.corrupt_media ? env_.write_file(media_ / "broken.mp4", "not a video")
                                     : make_clip("call.mp4");
    const std::string before = slurp(media);
    auto r = run({media.string()});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_EQ(slurp(media), before);
    // No transcript may appear, not even an empty one. The cases share the media folder, so a file
    // left by one would also fail the next case with the same name.
    EXPECT_FALSE(fs::exists(media_ / (media.stem().string() + ".txt")));
    EXPECT_TRUE(tmp_leftovers().empty());
    EXPECT_NE(slurp(banners_).find(std::string(c.banner_title) + "|"), std::string::npos)
        << slurp(banners_);
    EXPECT_NE(r.out.find("ERROR transcribing " + media.string() + ": "), std::string::npos)
        << r.out;
    // Repeated for failures because an error message could quote the request that carried the key.
    expect_key_nowhere(r);
  }
}

}  // namespace
}  // namespace pelloran
