// Saving a recording into the recordings folder: the names tried, and a move that never
// replaces a file another saver published first, on one file system or across two.

#include "core/record/save_recording.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/fs.h"
#include "test_env.h"

namespace pelloran::recorder {
namespace {

using pelloran::testing::slurp;
using pelloran::testing::TestEnv;

// The tests pass this name and the fixed process id below, so each name tried is known in advance.
// Suffixes go between the stem and ".m4a", as in "Budget-20260314-0930-2.m4a".
constexpr const char* kName = "Budget-20260314-0930.m4a";
constexpr pid_t kPid = 4242;

// A set makes comparisons independent of the order in which directory_iterator reports entries.
// Hidden files are listed too, so a leftover temporary file shows up. The iterator throws when the
// folder is missing, so callers need one that exists.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(DestCandidate, NameThenSuffixesThenTheProcessIdThenItsSuffixes) {
  struct Case {
    int index;
    std::string expected;
  };
  // Index 0 is the bare name and indexes 1 to 98 give the suffixes -2 to -99, that is index + 1.
  // Index 99 switches to the process id, and from 100 on that name gets its own suffix, index -
  // 98: 100 gives -4242-2.
  const Case cases[] = {
      {0, kName},
      {1, "Budget-20260314-0930-2.m4a"},
      {98, "Budget-20260314-0930-99.m4a"},
      {99, "Budget-20260314-0930-4242.m4a"},
      {100, "Budget-20260314-0930-4242-2.m4a"},
      {101, "Budget-20260314-0930-4242-3.m4a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ(dest_candidate(kName, c.index, kPid), c.expected);
  }
  // With no extension to keep last, the suffix simply ends the name.
  EXPECT_EQ(dest_candidate("noext", 1, kPid), "noext-2");
}

TEST(UniqueDest, FirstNameNothingStandsAtNotEvenADanglingLink) {
  TestEnv env;
  const fs::path dir = env.root() / "rec";
  fs::create_directories(dir);
  EXPECT_EQ(unique_dest(dir, kName, kPid), dir / kName);
  env.write_file(dir / kName, "a");
  EXPECT_EQ(unique_dest(dir, kName, kPid), dir / "Budget-20260314-0930-2.m4a");
  // The link's target does not exist, so a check that follows links would call this name free. The
  // lookup has to see the link itself and go on to -3.
  fs::create_symlink(env.root() / "nowhere", dir / "Budget-20260314-0930-2.m4a");
  EXPECT_EQ(unique_dest(dir, kName, kPid), dir / "Budget-20260314-0930-3.m4a");
  // The link already occupies -2, so filling -3 to -99 uses up the last numbered names and only
  // the process id name is left.
  for (int n = 3; n <= 99; ++n) {
    env.write_file(dir / ("Budget-20260314-0930-" + std::to_string(n) + ".m4a"), "x");
  }
  EXPECT_EQ(unique_dest(dir, kName, kPid), dir / "Budget-20260314-0930-4242.m4a");
}

class SaveFile : public ::testing::Test {
 protected:
  // Nothing is created here. A test that needs the folder beforehand makes it itself; otherwise
  // the save has to make it.
  fs::path folder() const { return env.root() / "Videos" / "Pelloran"; }
  // The file name is the same on each call, so two sources that must exist together need different
  // scratch folders. One after another can share the default, because a successful save moves the
  // earlier file away.
  fs::path mixed(const std::string& body, const std::string& scratch = "scratch") {
    return env.write_file(env.root() / scratch / "mixed.m4a", body);
  }
  // Leaves rename_noreplace at its default; the tests that need a refused rename put their own
  // function there.
  SaveFileOptions options() {
    SaveFileOptions o;
    o.lock_path = env.root() / "save.lock";
    o.pid = kPid;
    return o;
  }
  TestEnv env;
};

TEST_F(SaveFile, MovesIntoAFolderItMakesAndNeverReplacesWhatIsThere) {
  const fs::path first = save_recording_file(mixed("one"), folder(), kName, options());
  EXPECT_EQ(first, folder() / kName);
  EXPECT_EQ(slurp(first), "one");
  EXPECT_FALSE(fs::exists(env.root() / "scratch" / "mixed.m4a"));

  // The first save took the source away, so mixed() writes a new one at the same path. The
  // destination name is now taken, which forces the -2 suffix.
  const fs::path second = save_recording_file(mixed("two"), folder(), kName, options());
  EXPECT_EQ(second, folder() / "Budget-20260314-0930-2.m4a");
  EXPECT_EQ(slurp(first), "one");
  EXPECT_EQ(slurp(second), "two");

  // A link planted at the next name is neither followed nor replaced.
  const fs::path victim = env.write_file(env.root() / "victim", "precious");
  fs::create_symlink(victim, folder() / "Budget-20260314-0930-3.m4a");
  const fs::path third = save_recording_file(mixed("three"), folder(), kName, options());
  EXPECT_EQ(third, folder() / "Budget-20260314-0930-4.m4a");
  EXPECT_EQ(slurp(victim), "precious");
  EXPECT_TRUE(fs::is_symlink(folder() / "Budget-20260314-0930-3.m4a"));
}

TEST_F(SaveFile, WhenEveryNumberedNameIsTakenTheProcessIdNamesMoveOnToo) {
  fs::create_directories(folder());
  env.write_file(folder() / kName, "0");
  // Together with the bare name this fills indexes 0 to 98. The process id name written next fills
  // index 99, so the first free candidate is index 100, "-4242-2".
  for (int n = 2; n <= 99; ++n) {
    env.write_file(folder() / ("Budget-20260314-0930-" + std::to_string(n) + ".m4a"), "n");
  }
  env.write_file(folder() / "Budget-20260314-0930-4242.m4a", "an earlier save");
  const fs::path dest = save_recording_file(mixed("new"), folder(), kName, options());
  EXPECT_EQ(dest, folder() / "Budget-20260314-0930-4242-2.m4a");
  EXPECT_EQ(slurp(folder() / "Budget-20260314-0930-4242.m4a"), "an earlier save");
  EXPECT_EQ(slurp(dest), "new");
}

TEST_F(SaveFile, TwoFinalisersPublishingTheSameNameAtTheSameMinuteKeepBothFiles) {
  // Savers in one process each take their own lock handle, and savers without a lock (another
  // installation, a different state folder) still never replace each other: both are tried.
  for (bool locked : {true, false}) {
    SCOPED_TRACE(locked ? "with the lock" : "without the lock");
    // Each round has its own folder, so the counts at the end cover only that round's eight
    // savers.
    const fs::path dir = folder() / (locked ? "locked" : "unlocked");
    constexpr int kSavers = 8;
    std::vector<fs::path> sources;
    for (int i = 0; i < kSavers; ++i) {
      // One scratch folder per saver and round, since mixed() would otherwise overwrite the same
      // mixed.m4a. The differing text lets the end check tell the recordings apart.
      sources.push_back(mixed("take " + std::to_string(i),
                              "scratch-" + std::to_string(i) + (locked ? "-l" : "-u")));
    }
    std::atomic<int> ready{0};
    std::vector<std::thread> savers;
    // Sized before the threads start, and each thread writes only its own element, so no lock is
    // needed. The main thread reads it after the joins.
    std::vector<std::string> errors(kSavers);
    for (int i = 0; i < kSavers; ++i) {
      // The index is captured by value because the loop changes it while threads run. What is
      // captured by reference outlives them, as they are joined in this same round.
      savers.emplace_back([&, i] {
        SaveFileOptions o = options();
        if (!locked) o.lock_path = "/nonexistent-dir/save.lock";  // the lock cannot be had
        // Each saver counts itself in and then spins until all eight have arrived, so the saves
        // start close together and really compete for the same names.
        ++ready;
        while (ready.load() < kSavers) std::this_thread::yield();
        try {
          save_recording_file(sources[i], dir, kName, o);
        } catch (const std::exception& e) {
          errors[i] = e.what();
        }
      });
    }
    for (auto& t : savers) t.join();
    for (const auto& e : errors) EXPECT_EQ(e, "");
    std::set<std::string> contents;
    // Eight names with eight different contents mean nobody's file was replaced. A replaced file
    // would lower both counts.
    for (const auto& name : names_in(dir)) contents.insert(slurp(dir / name));
    EXPECT_EQ(names_in(dir).size(), static_cast<std::size_t>(kSavers));
    EXPECT_EQ(contents.size(), static_cast<std::size_t>(kSavers));
  }
}

TEST_F(SaveFile, AcrossFileSystemsTheCopyIsFlushedBesideTheNameThenPublished) {
  // The scratch folder "lives on another file system": renaming out of it says EXDEV.
  const fs::path src = mixed(std::string(200000, 'a'));
  ::chmod(src.c_str(), 0640);
  std::vector<std::pair<fs::path, fs::path>> renames;
  SaveFileOptions o = options();
  // Returns an error number as its result. A move between folders is refused with EXDEV, which
  // forces the copy, while a rename inside one folder goes to the real function and so still
  // refuses to replace a file.
  o.rename_noreplace = [&](const fs::path& from, const fs::path& to) {
    renames.emplace_back(from, to);
    if (from.parent_path() != to.parent_path()) return EXDEV;
    return support::rename_noreplace(from, to);
  };
  fs::create_directories(folder());
  // Taking the first name makes the publishing rename collide as well, so the copy has to move on
  // to -2.
  env.write_file(folder() / kName, "someone else's");

  const fs::path dest = save_recording_file(src, folder(), kName, o);
  EXPECT_EQ(dest, folder() / "Budget-20260314-0930-2.m4a");
  EXPECT_EQ(slurp(dest), std::string(200000, 'a'));
  EXPECT_EQ(slurp(folder() / kName), "someone else's");
  EXPECT_FALSE(fs::exists(src)) << "the original goes only after the copy is published";
  // Comparing the whole listing also proves that no temporary file stays behind.
  EXPECT_EQ(names_in(folder()), (std::set<std::string>{kName, "Budget-20260314-0930-2.m4a"}));
  // The source's mode 0640 has to survive the copy: read and write for the owner, read for the
  // group. The mask drops the set-id and sticky bits from the comparison.
  EXPECT_EQ(fs::status(dest).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // The copy was published from a hidden temporary file in the destination folder.
  ASSERT_GE(renames.size(), 2u);
  EXPECT_EQ(renames.back().first.parent_path(), folder());
  EXPECT_EQ(renames.back().first.filename().string().front(), '.');
}

TEST_F(SaveFile, AFailedCopyOrMoveLeavesTheMixedFileAndNoPartialRecording) {
  // The copy cannot read its source (a link, which is never followed).
  const fs::path real = mixed("audio");
  const fs::path link = env.root() / "scratch" / "link.m4a";
  fs::create_symlink(real, link);
  SaveFileOptions o = options();
  // Refusing each rename with EXDEV leads to the copy, which then fails on the link before
  // anything is published.
  o.rename_noreplace = [](const fs::path&, const fs::path&) { return EXDEV; };
  EXPECT_THROW(save_recording_file(link, folder(), kName, o), support::FileError);
  EXPECT_TRUE(fs::is_symlink(link));
  // The folder was made by the failed save, since this test never creates it, and it has to be
  // left empty.
  EXPECT_EQ(names_in(folder()), std::set<std::string>{});

  // Any other refusal is an error, not a reason to try the next name.
  int calls = 0;
  // Only the rename function changes. The next save uses the real file, so the refusal is the one
  // thing that can fail it.
  o.rename_noreplace = [&](const fs::path&, const fs::path&) {
    ++calls;
    return EACCES;
  };
  try {
    save_recording_file(real, folder(), kName, o);
    ADD_FAILURE() << "expected a FileError";
  } catch (const support::FileError& e) {
    EXPECT_NE(std::string(e.what()).find(kName), std::string::npos) << e.what();
  }
  // Trying further names after EACCES would have raised this count.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(slurp(real), "audio");
}

}  // namespace
}  // namespace pelloran::recorder
