// The built `pelloran` executable, run as a user would: exit codes, output lines and files.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/transcribe/job_status.h"
#include "mac_words.h"
#include "support/capped_log.h"
#include "support/json.h"
#include "support/process.h"
#include "test_env.h"

namespace pelloran {
namespace {

using testing::slurp;
using testing::TestEnv;
namespace fs = std::filesystem;

constexpr const char* kStub =
    "Pelloran transcription wiring OK \u2014 dry run, no cloud call was made.\n"
    "Unset PELLORAN_TRANSCRIBE_DRYRUN to produce a real diarized transcript.\n";

// run() starts the executable and waits for it, then jobs() reads the status files it left under
// this test's own environment. Each test has a fresh TestEnv, so job counts start from zero.
class PelloranCli : public ::testing::Test {
 protected:
  // Passing cwd lets a test give bare file names, as a user in that folder would.
  support::ProcessResult run(std::vector<std::string> args, const std::string& cwd = "") {
    support::ProcessSpec spec;
    spec.argv = {(testing::bin_dir() / "pelloran").string()};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.cwd = cwd;
    spec.timeout_s = 60;
    return support::SystemProcessRunner().run(spec);
  }
  std::vector<job_status::TranscribeJob> jobs() {
    return job_status::read_jobs(
        support::wall_now(), env_.root() / "config" / "Pelloran" / "state" / "transcribe", false);
  }
  TestEnv env_;
};

// Both files have the stem "a" and want "a.txt". The first argument gets it and the second moves
// on to "a (2).txt", so neither transcript overwrites the other.
TEST_F(PelloranCli, DryRunWritesTwoStubsBesideTheMedia) {
  fs::path dir = env_.root() / "media";
  env_.write_file(dir / "a.mp4", "x");
  env_.write_file(dir / "a.mov", "y");
  auto r = run({"--transcribe", "--dry-run", "a.mp4", "a.mov"}, dir.string());
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(slurp(dir / "a.txt"), kStub);
  EXPECT_EQ(slurp(dir / "a (2).txt"), kStub);
  EXPECT_NE(r.out.find("[dry-run] a.mp4 \u2192 " + (dir / "a.txt").string()), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("[dry-run] a.mov \u2192 " + (dir / "a (2).txt").string()),
            std::string::npos);
  auto all = jobs();
  ASSERT_EQ(all.size(), 2u);
  for (const auto& j : all) {
    EXPECT_EQ(j.state, "done");
    EXPECT_EQ(j.phase, "done");
    // The total is the size of the batch, so both jobs carry 2.
    EXPECT_EQ(j.total, 2);
  }
}

// Launchers append the command's output to the transcription log; a batch of 2,000 files
// once grew it by a line each, for good.
TEST_F(PelloranCli, ALongBatchKeepsTheTranscriptionLogUnderItsCap) {
  const fs::path dir = env_.root() / "media";
  std::vector<std::string> names;
  // Names run from standup-0001.m4a to standup-2000.m4a. Each has 16 characters, which fits the
  // buffer with its terminator.
  for (int i = 1; i <= 2000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "standup-%04d.m4a", i);
    names.emplace_back(name);
    env_.write_file(dir / name, "x");
  }
  const fs::path log = env_.root() / "config" / "Pelloran" / "state" / "transcribe.log";
  // This old line is the first that must go when the log is cut down, so its absence later shows
  // that the oldest text is dropped.
  env_.write_file(log, "an earlier run's line\n");
  // Set explicitly so that the mode check at the end shows whether trimming the log kept it
  // private.
  fs::permissions(log, fs::perms(0600));

  // As the desktop entry's launcher and the file-manager action run it.
  support::ProcessSpec launch;
  // The shell opens the log for appending and exec hands that descriptor to pelloran, so the
  // trimming is tested on a file the process did not open itself. The log's path travels in LOG,
  // outside the script text.
  launch.argv = {"/bin/sh", "-c", "exec \"$0\" --transcribe --dry-run \"$@\" >>\"$LOG\" 2>&1",
                 (testing::bin_dir() / "pelloran").string()};
  launch.argv.insert(launch.argv.end(), names.begin(), names.end());
  launch.env["LOG"] = log.string();
  launch.cwd = dir.string();
  launch.timeout_s = 240;
  const auto r = support::SystemProcessRunner().run(launch);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "") << "everything went to the log";

  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_LE(static_cast<std::size_t>(st.st_size), support::LOG_MAX_BYTES);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = slurp(log);
  EXPECT_EQ(text.rfind(support::LOG_DROPPED_MARK, 0), 0u) << text.substr(0, 200);
  EXPECT_EQ(text.find("an earlier run's line"), std::string::npos);
  // The newest lines are there, whole and in order, up to the last file's.
  std::string tail;
  // Index 1900 holds standup-1901.m4a, so the expected tail is the last 100 lines, 1901 to 2000.
  for (std::size_t i = names.size() - 100; i < names.size(); ++i) {
    tail += "[dry-run] " + names[i] + " \u2192 " +
            (dir / (fs::path(names[i]).stem().string() + ".txt")).string() + "\n";
  }
  // Without this guard a shorter log would make the unsigned subtraction below wrap round, and
  // substr would throw.
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

// A dry run still checks its input. The failure exits with 1, while usage errors exit with 2, and
// the same reason reaches both stdout and the status file.
TEST_F(PelloranCli, MissingFileFailsWithItsReasonInTheStatusFile) {
  auto r = run({"--transcribe", "--dry-run", "/nowhere/x.mp4"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("ERROR transcribing /nowhere/x.mp4: input file missing or unreadable: "
                       "/nowhere/x.mp4"),
            std::string::npos)
      << r.out;
  auto all = jobs();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].state, "error");
  EXPECT_EQ(all[0].error.value_or(""), "input file missing or unreadable: /nowhere/x.mp4");
}

// What one output stream must show: exactly a text, or (never empty) a text somewhere in it.
struct Shows {
  std::string text;
  bool whole;
};
Shows exactly(const std::string& text) {
  return {text, true};
}
Shows containing(const std::string& text) {
  return {text, false};
}
// The trace adds the stream's name to a failure, since the same check serves stdout and stderr.
void expect_shows(const std::string& got, const Shows& want, const char* stream) {
  SCOPED_TRACE(stream);
  if (want.whole) {
    EXPECT_EQ(got, want.text);
  } else {
    // Searching for an empty text succeeds at position 0 in any output.
    ASSERT_FALSE(want.text.empty()) << "a check that cannot fail";
    EXPECT_NE(got.find(want.text), std::string::npos) << got;
  }
}

// Each row gives the exit code and what both streams must show. Help and version go to stdout and
// usage errors to stderr, with the other stream empty. Blank arguments count as no files, so they
// end in the usage error too.
TEST_F(PelloranCli, ArgumentHandling) {
  const std::string description =
      "Transcribe media files with AssemblyAI (diarized) \u2014 the transcript lands beside each "
      "file as <name>.txt.";
  const std::string usage = "usage: pelloran";
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    Shows out;
    Shows err;
  } cases[] = {
      {{"--transcribe", "--version"}, 0, exactly("Pelloran 1.4.0\n"), exactly("")},
      {{"--transcribe", "--dry-run", "--version"}, 0, exactly("Pelloran 1.4.0\n"), exactly("")},
      {{"--transcribe", "--help"}, 0, containing(description), exactly("")},
      {{"--transcribe", "-h"}, 0, containing("--dry-run"), exactly("")},
      {{"--transcribe"}, 2, exactly(""), containing(usage)},
      {{"--transcribe", "  ", ""}, 2, exactly(""), containing(usage)},
      {{"--transcribe", "--bogus", "a.mp4"}, 2, exactly(""), containing("--bogus")},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    auto r = run(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    expect_shows(r.out, c.out, "stdout");
    expect_shows(r.err, c.err, "stderr");
    // A usage error names the command it belongs to.
    if (c.exit_code == 2) expect_shows(r.err, containing(usage), "stderr");
  }
  // Argument errors write nothing: no status folder appears.
  EXPECT_FALSE(fs::exists(env_.root() / "config" / "Pelloran" / "state" / "transcribe"));
}

TEST_F(PelloranCli, NoApiKeySaysWhereToSetItInLinuxWords) {
  // All six are cleared so that a key set on the machine running the test cannot turn this into a
  // real transcription.
  for (const char* var : {"ASSEMBLYAI_API_KEY", "ASSEMBLYAI_KEY", "ASSEMBLY_AI_API_KEY",
                          "ASSEMBLY_KEY", "AAI_API_KEY", "AAI_KEY"}) {
    env_.set(var, std::nullopt);
  }
  // The banner goes to a recording notify-send (there is no session bus).
  const fs::path tools = env_.root() / "tools";
  const fs::path banners = env_.root() / "banners.log";
  // The script writes each argument followed by "|" and ends the call with a newline. Searching
  // for "title|text|" therefore proves that the two were separate, adjacent arguments.
  const fs::path notify_send = env_.write_file(
      tools / "notify-send", "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\"; done >> " +
                                 banners.string() + "\necho >> " + banners.string() + "\n");
  fs::permissions(notify_send, fs::perms::owner_all);
  // The tools folder comes first so that the recording script is found before an installed
  // notify-send.
  env_.set("PATH", tools.string() + ":/usr/bin:/bin");
  const fs::path media = env_.write_file(env_.root() / "media" / "Weekly.mp4", "x");

  auto r = run({"--transcribe", media.string()});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  const std::string no_key = "No AssemblyAI API key. Set it from the Pelloran tray icon.";
  EXPECT_NE(r.out.find("ERROR: no AssemblyAI API key (set it from the tray, or export "
                       "ASSEMBLYAI_API_KEY)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(slurp(banners).find("Pelloran \u2014 transcription failed|" + no_key + "|"),
            std::string::npos)
      << slurp(banners);
  auto all = jobs();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].error.value_or(""), no_key);
  // All the places where the user can meet the message are checked, because stdout words it
  // differently from the banner and the status file.
  const std::pair<const char*, std::string> shown[] = {{"stdout", r.out},
                                                       {"stderr", r.err},
                                                       {"banner", slurp(banners)},
                                                       {"status file", all[0].error.value_or("")}};
  for (const auto& [where, text] : shown) {
    const auto words = testing::mac_words_in(text);
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(words.empty()) << where << " names " << words.front() << ": " << text;
  }
}

TEST_F(PelloranCli, TheSelectorMustBeTheFirstArgument) {
  // "--transcribe" later in the list, or joined to a value, does not select the command:
  // that is the tray personality, which this build starts from its sibling executable. With
  // no display to connect to, the tray gives up at once instead of running on.
  env_.set("DISPLAY", std::nullopt);
  env_.set("WAYLAND_DISPLAY", std::nullopt);
  env_.set("QT_QPA_PLATFORM", "xcb");
  // Were the command selected after all, it would dry-run these files and say so.
  env_.set("PELLORAN_TRANSCRIBE_DRYRUN", "1");
  const fs::path dir = env_.root() / "media";
  // Both names have the stem "a", so a single check for "a.txt" covers either argument list.
  env_.write_file(dir / "a", "x");
  env_.write_file(dir / "a.mp4", "x");
  for (std::vector<std::string> args : {std::vector<std::string>{"--x", "--transcribe", "a"},
                                        std::vector<std::string>{"--transcribe=a.mp4"}}) {
    auto r = run(args, dir.string());
    EXPECT_EQ(r.out.find("[dry-run]"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("usage: pelloran"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "a.txt"));
    // A run killed at the time limit could also end with a non-zero code; this check makes sure
    // that the tray gave up by itself.
    EXPECT_FALSE(r.timed_out);
    EXPECT_NE(r.exit_code, 0);
  }
  // Status files are written even for failed transcriptions, so a missing folder shows that the
  // command was not entered at all.
  EXPECT_FALSE(fs::exists(env_.root() / "config" / "Pelloran" / "state" / "transcribe"));
}

}  // namespace
}  // namespace pelloran
