/*
 * Exercises the status files of transcription jobs from both ends: a JobWriter publishes one JSON
 * record per job, and read_jobs, active_job_for and sweep work out from a folder of records what
 * is listed, what blocks a duplicate and what is deleted. The fixture supplies a clock that is a
 * plain number and lets tests pass their own check for whether a pid is running, so ages and gone
 * writers need no waiting. A test sets the clock before the call that should see the new time. The
 * tests without the fixture cover parsing, id reading, percentages, phase text and derived times.
 */
#include "core/transcribe/job_status.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/paths.h"
#include "test_env.h"

namespace pelloran::job_status {
namespace {

using testing::TestEnv;

class StatusTest : public ::testing::Test {
 protected:
  // Must stay declared before dir: members are initialised in declaration order, and dir is built
  // from env.root().
  TestEnv env;
  fs::path dir = env.root() / "status";
  double now = 1'000'000.0;

  // The closure captures the fixture, not the current number, so a writer made earlier sees each
  // later change to now. Writers are locals of a test body and so are gone before the fixture is.
  support::WallClock clock() {
    return [this] { return now; };
  }
  // The writers these tests make up (pids 7, 8, 9) count as running unless a test says not.
  static bool all_alive(int) { return true; }
  // A job file as another writer might have left it.
  fs::path put(const std::string& name, const std::string& content) {
    return env.write_file(dir / name, content);
  }
  // Keeps the order of jobs, so comparing the result with a list also checks the display order.
  std::vector<std::string> ids(const std::vector<TranscribeJob>& jobs) {
    std::vector<std::string> out;
    for (const auto& j : jobs) out.push_back(j.id);
    return out;
  }
  // Names every entry, dot files included, so a leftover temporary shows up. Sorting is needed
  // because directory_iterator promises no order.
  std::vector<std::string> files() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Compares the whole file as text, so key order, number format and the absence of spaces are all
// part of what is held fixed. A new key in the record has to be added here too.
TEST_F(StatusTest, WriterPublishesOneLineRecordInKeyOrder) {
  // The half second has an exact binary form, so the expected text can spell the number out in
  // full.
  now = 1765731234.5;
  JobWriter writer("Meeting.m4a", 1, 3, dir, clock(), 48213, "/rec/Meeting.m4a");
  EXPECT_EQ(writer.id(), "48213-1");
  const fs::path file = dir / "48213-1.json";
  EXPECT_EQ(testing::slurp(file),
            R"({"id":"48213-1","file":"Meeting.m4a","index":1,"total":3,"phase":"preparing",)"
            R"("state":"running","started_at":1765731234.5,"phase_at":1765731234.5,)"
            R"("updated_at":1765731234.5,"path":"/rec/Meeting.m4a"})");
  struct stat st {};
  // ASSERT rather than EXPECT, since st holds nothing useful if the call failed.
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  now += 10;
  writer.done("/rec/Meeting.txt");
  EXPECT_EQ(files(), std::vector<std::string>{"48213-1.json"});  // no temporary left behind
  auto job = parse_job_text(testing::slurp(file));
  ASSERT_TRUE(job);
  EXPECT_EQ(job->state, "done");
  EXPECT_EQ(job->phase, "done");
  EXPECT_EQ(job->output, "/rec/Meeting.txt");
  EXPECT_EQ(job->updated_at, now);
  // Terminal keys come after "path" and the record never gains a trailing line feed.
  const std::string text = testing::slurp(file);
  // find gives npos, the largest value, for a missing key, so this line alone would pass without
  // "output"; the check of job->output above is what proves the key is there.
  EXPECT_LT(text.find("\"path\""), text.find("\"output\""));
  EXPECT_NE(text.back(), '\n');
}

TEST_F(StatusTest, PhaseAtMovesOnlyWhenThePhaseChanges) {
  now = 100;
  JobWriter writer("a.m4a", 0, 1, dir, clock(), 7);
  // Without an input path the field is unset rather than empty, which active_job_for relies on to
  // match no such job.
  EXPECT_FALSE(parse_job_text(testing::slurp(dir / "7-0.json"))->path);  // no input path given

  now = 110;
  writer.phase(PHASE_EXTRACTING);
  now = 130;
  // Repeating the current phase still publishes: updated_at goes to 130 while phase_at stays at
  // 110, the time of the first call. The percentage estimate is measured from phase_at, so a
  // heartbeat that moved it would throw the progress back.
  writer.phase(PHASE_EXTRACTING);  // heartbeat
  auto job = parse_job_text(testing::slurp(dir / "7-0.json"));
  ASSERT_TRUE(job);
  EXPECT_EQ(job->phase, "extracting");
  EXPECT_EQ(job->started_at, 100);
  EXPECT_EQ(job->phase_at, 110);
  EXPECT_EQ(job->updated_at, 130);

  now = 150;
  writer.error("boom");
  job = parse_job_text(testing::slurp(dir / "7-0.json"));
  ASSERT_TRUE(job);
  EXPECT_EQ(job->state, "error");
  EXPECT_EQ(job->phase, "error");
  EXPECT_EQ(job->error, "boom");
  EXPECT_EQ(job->phase_at, 110);  // done/error leave the phase start alone
  EXPECT_EQ(job->updated_at, 150);
}

TEST_F(StatusTest, ErrorTextIsCappedAtThreeHundredCharacters) {
  JobWriter writer("a.m4a", 0, 1, dir, clock(), 7);
  std::string message;
  // 400 characters make 800 bytes. The cap of 300 characters leaves 600 bytes; a cap counted in
  // bytes would leave only 150 characters.
  for (int i = 0; i < 400; ++i) message += "\xC3\xA9";  // "é", two bytes each
  writer.error(message);
  auto job = parse_job_text(testing::slurp(dir / "7-0.json"));
  ASSERT_TRUE(job && job->error);
  EXPECT_EQ(*job->error, message.substr(0, 600));
  // The writer's own record holds the shortened text as well, so memory and file agree.
  EXPECT_EQ(writer.record().error, job->error);
}

TEST_F(StatusTest, WriterRecreatesAFilePrunedWhileItWasSilent) {
  now = 1000;
  JobWriter writer("a.m4a", 0, 1, dir, clock(), 7);
  // One second past the limit. all_alive rules out the gone-writer path, so age alone is the
  // reason for the deletion.
  now = 1000 + ABANDON_AFTER_S + 1;
  EXPECT_TRUE(read_jobs(now, dir, true, all_alive).empty());
  EXPECT_FALSE(fs::exists(dir / "7-0.json"));

  writer.phase(PHASE_UPLOADING);
  auto jobs = read_jobs(now, dir, true, all_alive);
  ASSERT_EQ(jobs.size(), 1u);
  // The start time can only have come from the writer's memory, as the file that held it was
  // deleted. Each publication therefore has to write the full record, not amend what is on disk.
  EXPECT_EQ(jobs[0].started_at, 1000);
  EXPECT_EQ(jobs[0].phase, "uploading");
}

TEST_F(StatusTest, SymlinkPlantedAtTheTemporaryNameIsNotWrittenThrough) {
  const fs::path victim = env.write_file(env.root() / "victim", "keep");
  fs::create_directories(dir);
  // ".7-0.tmp" is the temporary name that belongs to pid 7, index 0. Opening it in the ordinary
  // way would follow the link and overwrite the victim.
  fs::create_symlink(victim, dir / ".7-0.tmp");

  JobWriter writer("a.m4a", 0, 1, dir, clock(), 7);
  writer.phase(PHASE_EXTRACTING);
  EXPECT_EQ(testing::slurp(victim), "keep");
  // The link is left in place as well: the writer neither writes through it nor replaces it.
  EXPECT_TRUE(fs::is_symlink(dir / ".7-0.tmp"));
}

TEST_F(StatusTest, WriterNeverFailsWhenTheFolderCannotBeMade) {
  // A regular file stands where a parent folder is needed, so creating the folder fails whatever
  // the user's rights are. A folder made read-only would not stop root.
  env.write_file(env.root() / "blocker", "x");
  JobWriter writer("a.m4a", 0, 1, env.root() / "blocker" / "status", clock(), 7);
  writer.phase(PHASE_UPLOADING);
  writer.done("/x.txt");
  // The record in memory moves on to its final state although nothing could be published.
  EXPECT_EQ(writer.record().state, "done");

  // The default folder cannot be made either: the job runs without a status file.
  env.set("XDG_CONFIG_HOME", (env.root() / "blocker").string());
  EXPECT_THROW(status_dir_default(), std::exception);
  // An empty folder argument selects the default one. status_dir_default throws here, as the line
  // above shows, so the constructor has to absorb that and still produce a usable id.
  JobWriter quiet("b.m4a", 0, 1, {}, clock(), 8);
  quiet.error("x");
  EXPECT_EQ(quiet.id(), "8-0");
}

TEST_F(StatusTest, DefaultFolderIsTranscribeUnderTheStateFolder) {
  const fs::path expected = state_dir() / "transcribe";
  EXPECT_EQ(status_dir_default(), expected);
  EXPECT_TRUE(fs::is_directory(expected));

  JobWriter writer("a.m4a", 0, 1, {}, clock(), 9);
  EXPECT_TRUE(fs::exists(expected / "9-0.json"));
  // No check for running pids is passed, so the built-in one judges pid 9. The id is listed
  // whichever way that goes, because a running job with a gone writer is shown as failed before it
  // is dropped.
  EXPECT_EQ(ids(read_jobs(now)), std::vector<std::string>{"9-0"});
  remove("9-0", expected);
  remove("9-0", expected);  // already gone: not an error
  EXPECT_TRUE(read_jobs(now).empty());
}

// One row of the table below. Rows are filled by position and stop at the last field that differs
// from its default, so adding or moving a field in the middle shifts the meaning of existing rows.
struct ParseCase {
  const char* name;
  std::string text;
  bool ok;
  // Expected fields when ok.
  std::string id = "a";
  // The defaults below are also the expected results for a record that carries nothing but an id.
  double started_at = 0;
  double phase_at = 0;
  double updated_at = 0;
  int64_t index = 0;
  int64_t total = 1;
  std::string phase = "preparing";
  std::string state = "running";
  std::string file = "";
  std::optional<std::string> output = std::nullopt;
  std::optional<std::string> path = std::nullopt;
};

TEST(ParseJob, DefensiveConversions) {
  // The rows separate three outcomes. A false-like value (null, "", 0, []) takes the default; a
  // convertible one is converted, so " 1_000 " gives 1000 and 3.7 gives index 3; anything else
  // rejects the whole record. A missing time falls back to started_at, hence "12.5" there also
  // sets phase_at to 12.5.
  const ParseCase cases[] = {
      {"list", "[]", false},
      {"empty object", "{}", false},
      {"not json", "{\"id\": ", false},
      {"not utf-8", "\xff\xfe{}", false},
      {"invalid utf-8 inside a string", "{\"id\":\"a\xff\"}", false},
      {"null id", R"({"id":null})", false},
      {"structured id", R"({"id":[1]})", false},
      {"bare id takes every default", R"({"id":"a"})", true},
      {"number id as text", R"({"id":12})", true, "12"},
      {"float id as text", R"({"id":1.5})", true, "1.5"},
      {"times default to started_at", R"({"id":"a","started_at":100})", true, "a", 100, 100, 100},
      {"false-like times", R"({"id":"a","started_at":0,"phase_at":null,"updated_at":""})", true},
      {"numeric text", R"({"id":"a","started_at":"12.5","updated_at":" 1_000 "})", true, "a", 12.5,
       12.5, 1000},
      {"true counts as one", R"({"id":"a","started_at":true})", true, "a", 1, 1, 1},
      {"text that is no number", R"({"id":"a","started_at":"soon"})", false},
      {"hex is no number", R"({"id":"a","updated_at":"0x10"})", false},
      {"list where a number belongs", R"({"id":"a","phase_at":[1]})", false},
      {"empty list is false-like", R"({"id":"a","phase_at":[],"started_at":5})", true, "a", 5, 5,
       5},
      {"float index truncates", R"({"id":"a","index":3.7,"total":"4"})", true, "a", 0, 0, 0, 3, 4},
      {"fractional text index", R"({"id":"a","index":"3.5"})", false},
      {"huge index", R"({"id":"a","index":1e300})", false},
      {"zero total is false-like", R"({"id":"a","total":0})", true},
      {"empty texts default",
       R"({"id":"a","phase":"","state":null,"file":"","output":"","error":null,"path":""})", true},
      {"texts kept", R"({"id":"a","phase":"uploading","file":"x.m4a","output":"/o","path":"/p"})",
       true, "a", 0, 0, 0, 0, 1, "uploading", "running", "x.m4a", "/o", "/p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto job = parse_job_text(c.text);
    // ASSERT, because the lines below dereference job whenever the row expects success. A mismatch
    // ends the whole table, not just this row.
    ASSERT_EQ(job.has_value(), c.ok);
    // Flat ASCII records take a quick path; a decoded value must give the same answer.
    if (auto value = support::parse_json(c.text)) {
      // Runs the general conversion on the same input, so the two routes cannot drift apart
      // unnoticed. Texts that are not valid JSON have no decoded value and skip this part.
      auto general = parse_job(*value);
      ASSERT_EQ(general.has_value(), c.ok);
      if (general) {
        // Comparing the serialized forms covers all the written fields at once. job has a value
        // here, since both results were just checked against c.ok.
        EXPECT_EQ(serialize_job(*general), serialize_job(*job));
      }
    }
    // Rejected rows have no fields to compare.
    if (!job) continue;
    EXPECT_EQ(job->id, c.id);
    EXPECT_EQ(job->started_at, c.started_at);
    EXPECT_EQ(job->phase_at, c.phase_at);
    EXPECT_EQ(job->updated_at, c.updated_at);
    EXPECT_EQ(job->index, c.index);
    EXPECT_EQ(job->total, c.total);
    EXPECT_EQ(job->phase, c.phase);
    EXPECT_EQ(job->state, c.state);
    EXPECT_EQ(job->file, c.file);
    EXPECT_EQ(job->output, c.output);
    EXPECT_EQ(job->path, c.path);
    // No row sets a non-empty error, so the field must be unset throughout, also where the input
    // says null.
    EXPECT_FALSE(job->error);
  }
}

TEST(ParseJob, SerializedRecordRoundTrips) {
  TranscribeJob job;
  job.id = "5-2";
  // Holds a two-byte character and double quotes, so both kinds of escaping are exercised.
  job.file = "R\xC3\xA9union \"q\".m4a";
  job.phase = PHASE_TRANSCRIBING;
  // This value has no exact binary form, and the comparison below is exact. Serializing must
  // therefore write enough digits to restore the same double.
  job.started_at = 1765731234.123456;
  job.phase_at = 1765731300.5;
  job.updated_at = 1765731301.25;
  job.index = 2;
  job.total = 5;
  job.path = "/r/x";
  job.error = "e";
  const std::string text = serialize_job(job);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find('\xC3'), std::string::npos);  // non-ASCII is escaped
  auto back = parse_job_text(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->file, job.file);
  EXPECT_EQ(back->started_at, job.started_at);
  EXPECT_EQ(back->phase_at, job.phase_at);
  EXPECT_EQ(back->updated_at, job.updated_at);
  EXPECT_EQ(back->index, 2);
  EXPECT_EQ(back->total, 5);
  EXPECT_EQ(back->path, job.path);
  EXPECT_EQ(back->error, job.error);
  EXPECT_FALSE(back->output);
}

// The limit is inclusive: at 5000 + TERMINAL_TTL_S the job is still listed, half a second later it
// is not. The read without pruning comes first, because the pruning one removes the file that it
// checks.
TEST_F(StatusTest, FinishedJobIsListedForItsTimeToLiveThenDeleted) {
  now = 5000;
  JobWriter writer("a.m4a", 0, 1, dir, clock(), 7);
  writer.done("/a.txt");
  EXPECT_EQ(ids(read_jobs(5000 + TERMINAL_TTL_S, dir, true, all_alive)),
            std::vector<std::string>{"7-0"});
  EXPECT_TRUE(read_jobs(5000 + TERMINAL_TTL_S + 0.5, dir, /*prune=*/false, all_alive).empty());
  EXPECT_TRUE(fs::exists(dir / "7-0.json"));  // only a pruning read deletes
  EXPECT_TRUE(read_jobs(5000 + TERMINAL_TTL_S + 0.5, dir, true, all_alive).empty());
  EXPECT_FALSE(fs::exists(dir / "7-0.json"));
}

TEST_F(StatusTest, SilentRunningJobGoesStaleThenIsAbandoned) {
  now = 5000;
  JobWriter writer("a.m4a", 0, 1, dir, clock(), 7, "/in/a.m4a");
  EXPECT_TRUE(active_job_for("/in/a.m4a", 5000 + STALE_AFTER_S, dir, all_alive));

  // The literal offsets tie down the constants as well: the test passes only if STALE_AFTER_S is
  // below 91 and ABANDON_AFTER_S is at least 91 and below 901.
  const double stale = 5000 + 91;
  auto jobs = read_jobs(stale, dir, true, all_alive);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_TRUE(jobs[0].is_stale(stale));
  // Staleness has separate effects: the job is still listed, but it no longer blocks a new run for
  // the same input.
  EXPECT_FALSE(active_job_for("/in/a.m4a", stale, dir, all_alive));

  // At exactly the abandon age the record survives a pruning read; it goes only once it is older.
  EXPECT_EQ(read_jobs(5000 + ABANDON_AFTER_S, dir, true, all_alive).size(), 1u);
  EXPECT_FALSE(active_job_for("/in/a.m4a", 5000 + 901, dir, all_alive));
  EXPECT_TRUE(fs::exists(dir / "7-0.json"));  // the duplicate guard deletes nothing
  sweep(5000 + 901, dir, all_alive);
  EXPECT_FALSE(fs::exists(dir / "7-0.json"));
}

TEST_F(StatusTest, ActiveJobMatchesOnlyARunningJobForTheExactPath) {
  JobWriter running("a.m4a", 0, 1, dir, clock(), 7, "/in/a.m4a");
  JobWriter finished("b.m4a", 0, 1, dir, clock(), 8, "/in/b.m4a");
  finished.done("/in/b.txt");
  JobWriter no_path("c.m4a", 0, 1, dir, clock(), 9);

  auto hit = active_job_for("/in/a.m4a", now, dir, all_alive);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->id, "7-0");
  EXPECT_FALSE(active_job_for("/in/b.m4a", now, dir, all_alive));
  // Paths are compared as text, without normalising: a trailing slash makes a different path.
  EXPECT_FALSE(active_job_for("/in/a.m4a/", now, dir, all_alive));
  // The third writer has no path, so an empty search must not be taken to match a job without one.
  EXPECT_FALSE(active_job_for("", now, dir, all_alive));
}

TEST_F(StatusTest, AGoneWriterNeitherBlocksNorOutlivesTheNextSweep) {
  // Writers 7 and 12 are running; 8, 9 and 10 are gone.
  auto exists = [](int pid) { return pid == 7 || pid == 12; };
  JobWriter live("a.m4a", 0, 1, dir, clock(), 7, "/in/a.m4a");
  JobWriter dead("b.m4a", 0, 1, dir, clock(), 8, "/in/b.m4a");
  JobWriter dead_done("c.m4a", 0, 1, dir, clock(), 9, "/in/c.m4a");
  // finished before its writer went, so this record keeps its normal time to live, unlike the one
  // of writer 8.
  dead_done.done("/in/c.txt");
  // Half-written records of a gone writer and of a live one.
  put(".8-1.tmp", "{\"id\":");
  // The temporary of a running writer may be about to be renamed into place, so a sweep must leave
  // it alone.
  put(".7-1.tmp", "{\"id\":");
  // Ids that are not "<pid>-<index>" as our writers write them name no checkable writer.
  put("x-0.json", R"({"id":"x-0","path":"/in/x.m4a","started_at":)" + std::to_string(now) + "}");
  // A leading zero is not how a pid is written, so this id is not read as pid 10 and its job
  // counts as live although 10 is gone.
  put("010-0.json",
      R"({"id":"010-0","path":"/in/z.m4a","started_at":)" + std::to_string(now) + "}");
  // A record whose name and id disagree is not the named writer's to lose.
  put("10-0.json", R"({"id":"12-0","path":"/in/y.m4a","started_at":)" + std::to_string(now) + "}");

  // These lookups come before the sweep on purpose: the record of writer 8 must fail to block
  // while its file still exists.
  ASSERT_TRUE(active_job_for("/in/a.m4a", now, dir, exists));
  EXPECT_FALSE(active_job_for("/in/b.m4a", now, dir, exists)) << "fresh, but its writer is gone";
  EXPECT_TRUE(active_job_for("/in/x.m4a", now, dir, exists));
  EXPECT_TRUE(active_job_for("/in/z.m4a", now, dir, exists));

  sweep(now, dir, exists);
  // Only "8-0.json" and ".8-1.tmp" are gone. "10-0.json" stays, as its record names 12, which
  // runs. In the listing below that file appears under its record's id, "12-0"; the four running
  // jobs share one start time and come in name order, followed by the finished one.
  EXPECT_EQ(files(), (std::vector<std::string>{".7-1.tmp", "010-0.json", "10-0.json", "7-0.json",
                                               "9-0.json", "x-0.json"}));
  // The finished job of a gone writer is listed for its time to live, as any finished job is.
  EXPECT_EQ(ids(read_jobs(now, dir, true, exists)),
            (std::vector<std::string>{"010-0", "12-0", "7-0", "x-0", "9-0"}));
}

// A writer killed mid-run never says how its run ended: its job reads as failed at once (never
// as running), lasts as long as a finished job from the moment that was found, then goes.
TEST_F(StatusTest, ARunningJobWhoseWriterIsGoneReadsAsFailedForAFinishedJobsTime) {
  auto exists = [](int pid) { return pid == 7; };
  now = 5000;
  JobWriter live("a.m4a", 0, 1, dir, clock(), 7, "/in/a.m4a");
  JobWriter killed("b.m4a", 0, 1, dir, clock(), 8, "/in/b.m4a");
  killed.phase(PHASE_UPLOADING);

  // A read that may not write changes nothing on disk.
  auto jobs = read_jobs(5600, dir, /*prune=*/false, exists);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[1].id, "8-0");
  EXPECT_EQ(jobs[1].state, STATE_ERROR);
  EXPECT_EQ(jobs[1].error, std::string(WRITER_GONE_ERROR));
  // The returned record says error while the stored one still does not: the verdict was made in
  // memory only.
  EXPECT_NE(parse_job_text(testing::slurp(dir / "8-0.json"))->state, STATE_ERROR);

  jobs = read_jobs(5600, dir, true, exists);
  ASSERT_EQ(ids(jobs), (std::vector<std::string>{"7-0", "8-0"}));
  EXPECT_TRUE(jobs[0].is_running());
  EXPECT_FALSE(jobs[1].is_running());
  const auto stored = parse_job_text(testing::slurp(dir / "8-0.json"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->state, STATE_ERROR);
  // The failure is stamped with the time of the read that found it, not with the writer's last
  // report at 5000. Its time to live therefore runs from 5600.
  EXPECT_EQ(stored->updated_at, 5600);
  // Job 7 last reported at 5000 and must still be listed in both of these reads, so the test also
  // needs TERMINAL_TTL_S + 601 to stay within ABANDON_AFTER_S.
  EXPECT_EQ(ids(read_jobs(5600 + TERMINAL_TTL_S, dir, true, exists)),
            (std::vector<std::string>{"7-0", "8-0"}));
  EXPECT_EQ(ids(read_jobs(5600 + TERMINAL_TTL_S + 1, dir, true, exists)),
            std::vector<std::string>{"7-0"});
  EXPECT_FALSE(fs::exists(dir / "8-0.json"));
}

TEST(WriterPid, ReadsOnlyIdsWrittenAsOurWritersWriteThem) {
  // The largest 32-bit int is accepted and one more is refused instead of wrapping. Zero, signs,
  // blanks and leading zeros are refused too, so one pid has just one spelling.
  struct Case {
    const char* id;
    std::optional<int> pid;
  } cases[] = {
      {"48213-0", 48213},
      {"1-12", 1},
      {"2147483647-3", 2147483647},
      {"0-0", std::nullopt},
      {"05-0", std::nullopt},
      {"5-00", std::nullopt},
      {"-5-0", std::nullopt},
      {"+5-0", std::nullopt},
      {" 5-0", std::nullopt},
      {"5-0 ", std::nullopt},
      {"5-", std::nullopt},
      {"-0", std::nullopt},
      {"5", std::nullopt},
      {"5-0-1", std::nullopt},
      {"2147483648-0", std::nullopt},
      {"abc-0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(writer_pid(c.id), c.pid);
  }
}

TEST_F(StatusTest, BadFilesAreSkippedAndDeletedOnlyWhenPruning) {
  JobWriter good("a.m4a", 0, 1, dir, clock(), 7);
  const std::vector<std::string> bad = {"list.json",  "empty.json",  "broken.json",
                                        "bytes.json", "latin1.json", "fifo.json"};
  put("list.json", "[]");
  put("empty.json", "{}");
  put("broken.json", "{\"id\":\"x\",");
  put("bytes.json", "\xff\xfe\x00\x01");
  // The lone byte E9 is how Latin-1 writes é; as UTF-8 it is invalid, though the rest is sound
  // JSON.
  put("latin1.json", "{\"id\":\"x\",\"file\":\"R\xe9union.m4a\"}");
  // Neither a temporary record nor another file is a job, whatever it holds.
  const std::string valid = serialize_job(good.record());
  // Turns the good record into one for job 8. The first "7-0" in the text is the id, as that is
  // the first key.
  put(".8-0.tmp", std::string(valid).replace(valid.find("7-0"), 3, "8-0"));
  put("notes.txt", valid);
  // A FIFO at a job name must not hang the reader.
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  // A link at a job name is not followed.
  const fs::path outside = put("../outside.json", valid);
  // The target holds a valid record, so following the link would list job 7 twice. The pruning
  // read removes the link, and the last check shows that the target outlives it.
  fs::create_symlink(outside, dir / "link.json");

  EXPECT_EQ(ids(read_jobs(now, dir, /*prune=*/false, all_alive)), std::vector<std::string>{"7-0"});
  for (const auto& name : bad) EXPECT_TRUE(fs::exists(dir / name)) << name;

  EXPECT_EQ(ids(read_jobs(now, dir, true, all_alive)), std::vector<std::string>{"7-0"});
  EXPECT_EQ(files(), (std::vector<std::string>{".8-0.tmp", "7-0.json", "notes.txt"}));
  EXPECT_TRUE(fs::exists(outside));
}

TEST_F(StatusTest, RecordWithoutStartTimeCountsAsWrittenAtTheEpoch) {
  put("kept.json", R"({"id":"kept","started_at":)" + std::to_string(now - 10) + "}");
  // With started_at at 0 the record is 1,000,000 seconds old by the test clock, past the abandon
  // limit, so the pruning read deletes it.
  put("epoch.json", R"({"id":"epoch","phase":"uploading"})");
  auto jobs = read_jobs(now, dir, true, all_alive);
  ASSERT_EQ(ids(jobs), std::vector<std::string>{"kept"});
  EXPECT_EQ(jobs[0].phase_at, now - 10);
  EXPECT_EQ(jobs[0].updated_at, now - 10);
  EXPECT_FALSE(fs::exists(dir / "epoch.json"));
}

TEST_F(StatusTest, OrderIsRunningOldestFirstThenFinishedNewestFirst) {
  // Builds only the fields that the ordering depends on; the others take their parse defaults.
  auto rec = [](const std::string& id, const char* state, double started, double updated) {
    return std::string(R"({"id":")") + id + R"(","state":")" + state + R"(","started_at":)" +
           std::to_string(started) + R"(,"updated_at":)" + std::to_string(updated) + "}";
  };
  // File names are chosen so that name order differs from display order.
  put("a.json", rec("done-early", "done", now - 60, now - 20));
  put("b.json", rec("run-young", "running", now - 10, now - 1));
  put("c.json", rec("error-late", "error", now - 60, now - 5));
  put("d.json", rec("run-old", "running", now - 300, now - 2));
  put("e.json", rec("tie-1", "running", now - 100, now - 1));
  put("f.json", rec("tie-2", "running", now - 100, now - 1));
  // Running jobs sort by start, so run-old (300 s ago) leads and run-young (10 s ago) ends the
  // group. Finished ones sort by last update, newest first: 5 s ago before 20 s ago. The two ties
  // keep the order of their names.
  EXPECT_EQ(ids(read_jobs(now, dir, true, all_alive)),
            (std::vector<std::string>{"run-old", "tie-1", "tie-2", "run-young", "error-late",
                                      "done-early"}));
}

TEST_F(StatusTest, MissingFolderReadsAsNoJobs) {
  EXPECT_TRUE(read_jobs(now, env.root() / "nowhere").empty());
  EXPECT_FALSE(active_job_for("/x", now, env.root() / "nowhere"));
  sweep(now, env.root() / "nowhere");
  // Looking must not create the folder as a side effect.
  EXPECT_FALSE(fs::exists(env.root() / "nowhere"));
}

TEST(EstimatePct, CreepsThroughTranscribingAndHoldsOtherPhasesAtTheirFloor) {
  struct Case {
    const char* phase;
    const char* state;
    double in_phase_s;
    int expected;
  };
  // The transcribing rows fit 35 + 60 * (1 - e^(-t/45)), rounded: t = 45 gives 72.9, so 73, and t
  // = 90 gives 86.9, so 87. A finished state gives 100 whatever the phase, also after an error.
  const Case cases[] = {
      {"transcribing", "running", 0, 35},
      {"transcribing", "running", 45, 73},
      {"transcribing", "running", 90, 87},
      {"transcribing", "running", 180, 94},
      {"transcribing", "running", 600, 95},
      {"transcribing", "running", 1e9, 95},
      {"transcribing", "running", -30, 35},  // phase start in the future (clock skew)
      {"preparing", "running", 500, 2},
      {"extracting", "running", 500, 8},
      {"uploading", "running", 3600, 20},
      {"mystery", "running", 10, 2},
      {"done", "done", 0, 100},
      {"transcribing", "error", 0, 100},
  };
  const double now = 10'000;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.phase) + "/" + c.state + " " + std::to_string(c.in_phase_s));
    TranscribeJob job;
    job.phase = c.phase;
    job.state = c.state;
    // A negative in_phase_s puts the phase start after now; -30 gives 10,030. The estimate must
    // then hold at the floor.
    job.phase_at = now - c.in_phase_s;
    EXPECT_EQ(estimate_pct(job, now), c.expected);
  }
  // The creep never decreases and never passes the ceiling.
  TranscribeJob job;
  job.phase = PHASE_TRANSCRIBING;
  job.phase_at = 0;
  int last = 0;
  // At 399.5 s, the last step, the estimate has come close enough to 95 to round to it, which the
  // check after the loop needs.
  for (double t = 0; t < 400; t += 0.5) {
    const int pct = estimate_pct(job, t);
    EXPECT_GE(pct, last);
    EXPECT_LE(pct, 95);
    last = pct;
  }
  EXPECT_EQ(last, 95);
}

TEST(PhaseFromMessage, MapsProgressTextToPhase) {
  struct Case {
    const char* message;
    const char* expected;
  };
  // Rows with several key words fix the precedence: extraction beats upload and queueing, and
  // upload beats transcribing. Case does not matter. "queued" alone is not enough: "status:
  // queued" matches, "state queued" falls back to preparing.
  const Case cases[] = {
      {"extract queued behind another job", "extracting"},
      {"Extracting audio", "extracting"},
      {"Uploading 3.1 MB", "uploading"},
      {"upload done, extract again?", "extracting"},  // extraction wins over upload
      {"status: queued", "transcribing"},
      {"Status: processing", "transcribing"},
      {"Transcribing", "transcribing"},
      {"uploaded; transcribing", "uploading"},
      {"", "preparing"},
      {"waiting for ffmpeg", "preparing"},
      {"state queued", "preparing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(phase_from_message(c.message), c.expected);
  }
}

TEST(TranscribeJob, DerivedTimesNeverGoNegative) {
  TranscribeJob job;
  job.started_at = 100;
  job.phase_at = 150;
  job.updated_at = 150;
  // The raw difference is 90 - 100 = -10, which is raised to 0.
  EXPECT_EQ(job.elapsed(90), 0);
  EXPECT_EQ(job.elapsed(130), 30);
  EXPECT_EQ(job.phase_elapsed(140), 0);
  EXPECT_EQ(job.phase_elapsed(160), 10);
  EXPECT_FALSE(job.is_stale(150 + STALE_AFTER_S));
  // The limit itself is not stale yet; anything beyond it is.
  EXPECT_TRUE(job.is_stale(150 + STALE_AFTER_S + 0.001));
  job.state = STATE_DONE;
  // Only running jobs can be stale, however old the last update.
  EXPECT_FALSE(job.is_stale(1e9));
}

}  // namespace
}  // namespace pelloran::job_status
