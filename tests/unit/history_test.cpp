/*
 * Tests a history kept as one JSON object per line. record_at appends a line and, once the file
 * has grown past MAX_LINES, cuts it to the newest half, with a temporary file and a lock file
 * beside it. entries_at reads the lines back, lets a later line for the same media replace an
 * earlier one, leaves out entries whose files are gone and sorts the rest newest first. Whether an
 * entry still leads anywhere depends on the disk, so tests create and remove real files between
 * calls.
 */
#include "core/transcribe/history.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/paths.h"
#include "support/clock.h"
#include "test_env.h"

namespace pelloran::history {
namespace {

using testing::TestEnv;

class HistoryTest : public ::testing::Test {
 protected:
  // Must stay ahead of the two paths below: they are built from env.root(), and members are
  // initialised in the order they are declared.
  TestEnv env;
  fs::path file = env.root() / "cfg" / "history.jsonl";
  fs::path media_dir = env.root() / "media";

  // Creates a file in the media folder and returns its path as stored in the history.
  std::string touch(const std::string& name) {
    return env.write_file(media_dir / name, "x").string();
  }
  std::string missing(const std::string& name) { return (media_dir / name).string(); }

  static std::string line(double at, const std::string& media) {
    // std::to_string writes six decimals, so 201 becomes 201.000000, while record_at writes 400.0.
    // The difference lets a test see whether a line was copied as it stood or written anew. The
    // media text goes in unescaped, so it must not hold quotes or backslashes.
    return R"({"at":)" + std::to_string(at) + R"(,"media":")" + media + R"(","output":null})";
  }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::string text = testing::slurp(file);
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(text.substr(start, nl - start));
    }
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
  }
  static std::vector<std::string> medias(const std::vector<Entry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(fs::path(e.media).filename().string());
    return out;
  }
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    // lstat looks at the name itself and does not follow a link. A failed call gives 0, which
    // matches none of the modes expected here.
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
  }
};

TEST_F(HistoryTest, LineFormatAndPrivacy) {
  record_at(file, "/x/Meeting.m4a", std::nullopt, 1765731234.5);
  record_at(file, "/x/R\xC3\xA9union.m4a", "/x/R\xC3\xA9union.txt", 1765731300.0);
  record_at(file, "/x/Empty.m4a", "", 1765731301.0);  // an empty transcript path is none
  EXPECT_EQ(testing::slurp(file),
            "{\"at\":1765731234.5,\"media\":\"/x/Meeting.m4a\",\"output\":null}\n"
            "{\"at\":1765731300.0,\"media\":\"/x/R\\u00e9union.m4a\","
            "\"output\":\"/x/R\\u00e9union.txt\"}\n"
            "{\"at\":1765731301.0,\"media\":\"/x/Empty.m4a\",\"output\":null}\n");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
}

TEST_F(HistoryTest, LaterTranscriptLineReplacesTheBareRecordingLine) {
  const std::string rec = touch("Meeting.m4a");
  const std::string txt = touch("Meeting.txt");
  record_at(file, rec, std::nullopt, 100);
  record_at(file, rec, txt, 200);

  auto got = entries_at(file);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].at, 200);
  EXPECT_EQ(got[0].output, txt);
  ASSERT_TRUE(got[0].target());
  EXPECT_EQ(got[0].target()->action, "open");
  EXPECT_EQ(got[0].target()->path, txt);
  EXPECT_EQ(got[0].display(), "Meeting.txt");

  fs::remove(txt);
  // Nothing is recorded between the two reads. Removing the transcript alone turns the entry from
  // open to reveal, because the target depends on what is on disk.
  got = entries_at(file);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target()->action, "reveal");
  EXPECT_EQ(got[0].target()->path, rec);
  EXPECT_EQ(got[0].display(), "Meeting.m4a");

  fs::remove(rec);
  EXPECT_TRUE(entries_at(file).empty());
}

TEST(HistoryEntry, TargetAndDisplayFollowWhatExists) {
  TestEnv env;
  const fs::path dir = env.root() / "m";
  env.write_file(dir / "both.m4a", "x");
  env.write_file(dir / "both.txt", "x");
  env.write_file(dir / "media-only.m4a", "x");
  env.write_file(dir / "folder" / "inner", "x");
  const std::string d = dir.string();
  struct Case {
    const char* name;
    std::string media;
    std::optional<std::string> output;
    std::optional<std::string> action;
    std::string display;
  };
  // An existing transcript comes first, then the media, and with neither there is no target. Names
  // of 300 and 5000 characters exceed the usual Linux limits of 255 bytes for a component and 4096
  // for a path, so looking them up fails with an error, which must count as not there. A trailing
  // slash leaves fs::path::filename() empty, yet the display must still say folder.
  const Case cases[] = {
      {"transcript exists", d + "/both.m4a", d + "/both.txt", "open", "both.txt"},
      {"transcript gone", d + "/media-only.m4a", d + "/gone.txt", "reveal", "media-only.m4a"},
      {"no transcript", d + "/media-only.m4a", std::nullopt, "reveal", "media-only.m4a"},
      {"transcript without media", d + "/gone.m4a", d + "/both.txt", "open", "both.txt"},
      {"both gone, names the transcript", d + "/gone.m4a", d + "/gone.txt", std::nullopt,
       "gone.txt"},
      {"both gone, no transcript", d + "/gone.m4a", std::nullopt, std::nullopt, "gone.m4a"},
      {"folder with trailing slash", d + "/folder/", std::nullopt, "reveal", "folder"},
      // A NUL cannot be part of a path: the text must not be cut short at it.
      {"NUL inside a path", d + "/media-only.m4a" + std::string(1, '\0') + "x", std::nullopt,
       std::nullopt, "media-only.m4a" + std::string(1, '\0') + "x"},
      {"component too long", d + "/" + std::string(300, 'a') + ".m4a", std::nullopt, std::nullopt,
       std::string(300, 'a') + ".m4a"},
      {"path too long", d + "/" + std::string(5000, 'b'), std::nullopt, std::nullopt,
       std::string(5000, 'b')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Entry e{1, c.media, c.output};
    auto target = e.target();
    ASSERT_EQ(target.has_value(), c.action.has_value());
    if (target) {
      EXPECT_EQ(target->action, *c.action);
    }
    EXPECT_EQ(e.display(), c.display);
  }
}

TEST_F(HistoryTest, NewestFirstWithinTheLimitSkippingEntriesWhoseFilesAreGone) {
  for (int i = 0; i < 12; ++i) touch("m" + std::to_string(i) + ".m4a");
  for (int i = 0; i < 12; ++i)
    record_at(file, (media_dir / ("m" + std::to_string(i) + ".m4a")).string(), std::nullopt,
              100 + i);
  // Without a limit given, ten entries come back, so m1 and m0 of the twelve fall off the end.
  EXPECT_EQ(medias(entries_at(file)),
            (std::vector<std::string>{"m11.m4a", "m10.m4a", "m9.m4a", "m8.m4a", "m7.m4a", "m6.m4a",
                                      "m5.m4a", "m4.m4a", "m3.m4a", "m2.m4a"}));
  fs::remove(media_dir / "m10.m4a");
  // Missing files do not use up the limit: with m10 gone, a limit of 3 reaches on to m8, and the
  // default of ten now ends at m1.
  EXPECT_EQ(medias(entries_at(file, 3)), (std::vector<std::string>{"m11.m4a", "m9.m4a", "m8.m4a"}));
  EXPECT_EQ(entries_at(file).back().media, (media_dir / "m1.m4a").string());
  EXPECT_EQ(entries_at(file, 100).size(), 11u);
  EXPECT_TRUE(entries_at(file, 0).empty());
}

TEST_F(HistoryTest, EqualTimesKeepTheOrderOfFirstAppearance) {
  const std::string a = touch("a.m4a");
  const std::string b = touch("b.m4a");
  const std::string c = touch("c.m4a");
  record_at(file, b, std::nullopt, 50);
  record_at(file, a, std::nullopt, 50);
  record_at(file, c, std::nullopt, 10);
  record_at(file, b, std::nullopt, 50);  // replaces b's line but keeps b's first place
  // Sorting by time keeps ties in order: b and a share 50 and b was seen first, so it leads even
  // though its latest line comes after a's.
  EXPECT_EQ(medias(entries_at(file)), (std::vector<std::string>{"b.m4a", "a.m4a", "c.m4a"}));
}

TEST_F(HistoryTest, TornTailGetsALineFeedAndOnlyTheTornRecordIsLost) {
  const std::string a = touch("a.m4a");
  const std::string b = touch("b.m4a");
  const std::string torn = R"({"at":1,"media":")" + a;  // a writer died mid-line
  env.write_file(file, line(1, a) + "\n" + torn);
  // The torn text has no closing brace and no line feed. Appending straight after it would join
  // the new record to it, and both would fail to parse; the added line feed confines the damage to
  // the torn one. Entry a survives through its first, whole line.
  record_at(file, b, std::nullopt, 2);
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         line(1, a), torn, R"({"at":2.0,"media":")" + b + R"(","output":null})"}));
  EXPECT_EQ(medias(entries_at(file)), (std::vector<std::string>{"b.m4a", "a.m4a"}));
}

TEST_F(HistoryTest, CompactionKeepsTheNewestHalfOnceTheFileOutgrowsItsLimit) {
  std::string text;
  for (int i = 0; i < 399; ++i) text += line(i, "/m/" + std::to_string(i)) + "\n";
  env.write_file(file, text);
  ::chmod(file.c_str(), 0644);

  record_at(file, "/m/399", std::nullopt, 399);
  ASSERT_EQ(lines().size(), MAX_LINES);  // 400 lines are still fine

  record_at(file, "/m/400", std::nullopt, 400);
  const auto kept = lines();
  ASSERT_EQ(kept.size(), MAX_LINES / 2);
  EXPECT_EQ(kept.front(), line(201, "/m/201"));
  EXPECT_EQ(kept.back(), R"({"at":400.0,"media":"/m/400","output":null})");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_FALSE(fs::exists(file.parent_path() / "history.jsonl.tmp"));
}

TEST_F(HistoryTest, UndecodableAndMalformedLinesAreSkippedOneByOne) {
  const std::string a = touch("a.m4a");
  const std::string b = touch("b.m4a");
  const std::string accented = touch("R\xC3\xA9union.m4a");
  std::string text;
  text += line(1, a) + "\n";
  // The bad bytes sit inside the string, so this line can still be parsed once they are replaced,
  // but the path it then names does not exist.
  text += "{\"at\":2,\"media\":\"" + media_dir.string() + "/\xff\xfe.m4a\",\"output\":null}\n";
  text += "\xC3{\"at\":3,\"media\":\"" + b + "\"}\n";  // a split character glued to the front
  text += "not json\n\n[]\n{}\n";
  text += R"({"media":")" + b + "\"}\n";
  text += R"({"at":"5","media":")" + b + "\"}\n";
  text += R"({"at":true,"media":")" + b + "\"}\n";
  text += R"({"at":6,"media":"   "})"
          "\n";
  text += R"({"at":7,"media":null})"
          "\n";
  text += "{\"at\":8,\"media\":\"" + media_dir.string() + "/" + std::string(300, 'z') + "\"}\n";
  text += line(9, accented) + "\n";  // valid UTF-8 stays as it is
  text += line(10, b) + "\n";
  env.write_file(file, text);
  EXPECT_EQ(medias(entries_at(file)),
            (std::vector<std::string>{"b.m4a", "R\xC3\xA9union.m4a", "a.m4a"}));
}

TEST(HistoryParseLine, FieldRules) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::optional<std::string> output = std::nullopt;
  };
  // These paths need not exist, since parse_line judges the text alone. A blank or zero transcript
  // costs only the transcript, whereas a bad time or blank media costs the line. With repeated
  // keys the last one wins: at ends up as 3 and output as null, so that line is good and has no
  // transcript.
  const Case cases[] = {
      {"recording", R"({"at":1,"media":"/a"})", true},
      {"transcript", R"({"at":1.5,"media":"/a","output":"/a.txt"})", true, "/a.txt"},
      {"blank transcript is none", R"({"at":1,"media":"/a","output":"  "})", true},
      {"false-like transcript is none", R"({"at":1,"media":"/a","output":0})", true},
      {"no at", R"({"media":"/a"})", false},
      {"text at", R"({"at":"1","media":"/a"})", false},
      {"blank media", R"({"at":1,"media":""})", false},
      {"not an object", R"([1,"/a"])", false},
      {"escaped media", R"({"at":2,"media":"/x/R\u00e9union \ud83c\udfa4.m4a"})", true},
      {"number as media", R"({"at":2,"media":5})", true},
      {"last repeated key counts", R"({"at":"x","media":"/a","at":3,"output":"/o","output":null})",
       true},
      {"nested value", R"({"at":2,"media":"/a","extra":{"k":[1]}})", true},
      {"lone surrogate", R"({"at":2,"media":"/a\udc00"})", false},
      {"trailing garbage", R"({"at":2,"media":"/a"} x)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = parse_line(c.text);
    ASSERT_EQ(e.has_value(), c.ok);
    // A leading byte-order mark sends the line past the quick reader: same answer.
    auto general = parse_line("\xEF\xBB\xBF" + c.text);
    ASSERT_EQ(general.has_value(), c.ok);
    if (general) {
      EXPECT_EQ(general->media, e->media);
      EXPECT_EQ(general->output, e->output);
      EXPECT_EQ(general->at, e->at);
    }
    if (e) {
      EXPECT_EQ(e->output, c.output);
    }
  }
  // An invalid byte does not cost the line: it becomes U+FFFD, which is EF BF BD in UTF-8. The
  // escaped lone surrogate above, by contrast, is refused.
  auto e = parse_line("{\"at\":1,\"media\":\"/m/\xff\"}");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->media, "/m/\xEF\xBF\xBD");  // U+FFFD
}

TEST_F(HistoryTest, LineBreaksOtherThanLineFeedSplitLines) {
  const std::string a = touch("a.m4a");
  const std::string b = touch("b.m4a");
  const std::string c = touch("c.m4a");
  // Three different breaks in one file: CR LF, a lone CR, and U+2028, which is E2 80 A8 in UTF-8.
  // If the lone CR did not split, two objects would share a line and be refused as trailing
  // garbage, losing both b and c.
  env.write_file(file, line(1, a) + "\r\n" + line(2, b) + "\r" + line(3, c) + "\xE2\x80\xA8");
  EXPECT_EQ(medias(entries_at(file)), (std::vector<std::string>{"c.m4a", "b.m4a", "a.m4a"}));
}

TEST_F(HistoryTest, MissingOrUnreadableFileReadsAsEmpty) {
  EXPECT_TRUE(entries_at(file).empty());
  fs::create_directories(file);  // a folder where the file belongs
  EXPECT_TRUE(entries_at(file).empty());
  record_at(file, touch("a.m4a"), std::nullopt, 1);  // fails quietly
  EXPECT_TRUE(fs::is_directory(file));

  // A FIFO at the name neither hangs the reader nor the appender.
  fs::remove(file);
  // Opening a FIFO normally waits for someone at the other end. Nobody is there, so a blocking
  // open in either call below would hang the test.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_TRUE(entries_at(file).empty());
  record_at(file, touch("a.m4a"), std::nullopt, 1);
  EXPECT_TRUE(fs::is_fifo(file));
}

TEST_F(HistoryTest, SymlinksAtTheTemporaryAndLockNamesAreNotFollowed) {
  // The victim's text and its 0644 mode are both watched: a write or a chmod that went through a
  // link would show here.
  const fs::path victim = env.write_file(env.root() / "victim", "keep");
  ::chmod(victim.c_str(), 0644);
  std::string text;
  for (int i = 0; i < 400; ++i) text += line(i, "/m/" + std::to_string(i)) + "\n";
  env.write_file(file, text);

  // A link at the temporary name: compaction gives up and loses nothing.
  fs::create_symlink(victim, file.parent_path() / "history.jsonl.tmp");
  // 400 lines plus this one call for compaction, which needs the temporary name. The new line does
  // not depend on it, so with that name taken the file simply keeps all 401 lines.
  record_at(file, "/m/400", std::nullopt, 400);
  EXPECT_EQ(testing::slurp(victim), "keep");
  EXPECT_EQ(lines().size(), 401u);
  EXPECT_EQ(lines().back(), R"({"at":400.0,"media":"/m/400","output":null})");
  fs::remove(file.parent_path() / "history.jsonl.tmp");

  record_at(file, "/m/401", std::nullopt, 401);
  EXPECT_EQ(lines().size(), MAX_LINES / 2);

  // A link at the history itself is neither read nor appended through.
  fs::remove(file);
  fs::create_symlink(victim, file);
  record_at(file, "/m/402", std::nullopt, 402);
  EXPECT_EQ(testing::slurp(victim), "keep");
  EXPECT_EQ(mode_of(victim), 0644u);
  EXPECT_TRUE(entries_at(file).empty());
}

// Whatever stands at the lock's name in our own folder must not switch compaction off for
// good: it is replaced by a lock file of our own, and nothing is written where it led.
TEST_F(HistoryTest, AStrayEntryAtTheLockNameNoLongerStopsCompaction) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& lock, const fs::path& victim)> plant;
    bool compacts;
  };
  const Case cases[] = {
      {"link to a file", [](const fs::path& l, const fs::path& v) { fs::create_symlink(v, l); },
       true},
      {"dangling link",
       [](const fs::path& l, const fs::path& v) { fs::create_symlink(v.string() + "-none", l); },
       true},
      {"link to itself", [](const fs::path& l, const fs::path&) { fs::create_symlink(l, l); },
       true},
      {"FIFO", [](const fs::path& l, const fs::path&) { ASSERT_EQ(::mkfifo(l.c_str(), 0600), 0); },
       true},
      {"empty folder", [](const fs::path& l, const fs::path&) { fs::create_directory(l); }, true},
      // Not ours to empty: the line is appended, the history waits for a later run.
      {"folder with a file in it",
       [](const fs::path& l, const fs::path&) {
         fs::create_directory(l);
         std::ofstream(l / "inside") << "x";
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh folder: a lock file or a compacted history left by one case would
    // otherwise affect the next.
    TestEnv here;
    const fs::path dir = here.root() / "cfg";
    const fs::path history = dir / "history.jsonl";
    const fs::path lock = dir / ".history.jsonl.lock";
    const fs::path victim = here.write_file(here.root() / "victim", "keep");
    std::string text;
    // 450 lines and one more are 451, well over MAX_LINES, so the count afterwards tells whether
    // compaction ran: 200 if it did, 451 if not.
    for (int i = 0; i < 450; ++i) text += line(i, "/m/" + std::to_string(i)) + "\n";
    here.write_file(history, text);
    c.plant(lock, victim);

    record_at(history, "/m/450", std::nullopt, 450);

    const std::string after = testing::slurp(history);
    const auto count = static_cast<std::size_t>(std::count(after.begin(), after.end(), '\n'));
    EXPECT_EQ(count, c.compacts ? MAX_LINES / 2 : 451u);
    EXPECT_NE(after.find(R"({"at":450.0,"media":"/m/450","output":null})"), std::string::npos);
    EXPECT_EQ(testing::slurp(victim), "keep");
    // Opening the dangling link for creation would have made this file, so its absence shows the
    // link was not followed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(victim.string() + "-none")));
    if (c.compacts) {
      // symlink_status does not follow links, so a regular file here means the planted entry
      // itself was replaced, not that a link leads to one.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lock)));
      EXPECT_EQ(mode_of(lock), 0600u);
    } else {
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(lock)));
    }
  }
}

TEST(HistoryDefaults, HistoryLivesBesideTheSettingsFile) {
  TestEnv env;
  EXPECT_EQ(history_path(), config_path().parent_path() / "history.jsonl");
  // The media file has to exist, or entries() would leave its line out.
  const std::string media = env.write_file(env.root() / "a.m4a", "x").string();
  record(media);
  auto got = entries();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].media, media);
  EXPECT_FALSE(got[0].output);
  EXPECT_NEAR(got[0].at, support::wall_now(), 60);
}

}  // namespace
}  // namespace pelloran::history
