// The lock guard for lock files in the per-user folder: a stray entry at the lock's name is
// replaced where only this user can write, and left alone everywhere else.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/fs.h"
#include "test_env.h"

namespace pelloran::support {
namespace {

using testing::slurp;
using testing::TestEnv;

TEST(LockInOwnDir, AStrayLinkIsReplacedOnlyInAFolderNobodyElseCanWrite) {
  struct Case {
    const char* name;
    fs::perms folder;
    bool other_owner;  // the folder belongs to another user (needs root)
    bool replaced;
  };
  const Case cases[] = {
      {"private folder", fs::perms(0700), false, true},
      {"folder others may read", fs::perms(0755), false, true},
      {"folder the group may write", fs::perms(0770), false, false},
      {"shared temporary folder", fs::perms(01777), false, false},
      {"another user's folder", fs::perms(0700), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.other_owner && ::geteuid() != 0) {
      SUCCEED() << "skipped: handing a folder to another user needs root";
      continue;
    }
    TestEnv env;
    const fs::path dir = env.root() / "folder";
    fs::create_directories(dir);
    const fs::path victim = env.write_file(env.root() / "victim", "keep");
    const fs::path lock = dir / ".settings.lock";
    fs::create_symlink(victim, lock);
    fs::permissions(dir, c.folder);
    if (c.other_owner) {
      ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    }

    FileLock held = FileLock::acquire_in_own_dir(lock, LockMode::exclusive);

    EXPECT_EQ(held.held(), c.replaced);
    EXPECT_EQ(fs::is_symlink(lock), !c.replaced);
    EXPECT_EQ(slurp(victim), "keep");
    if (c.replaced) {
      struct stat st {};
      ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      // The descriptor holds the file now at the name, not something unlinked on the way.
      struct stat fst {};
      ASSERT_EQ(::fstat(held.fd(), &fst), 0);
      EXPECT_EQ(fst.st_ino, st.st_ino);
    }
  }
}

TEST(LockInOwnDir, ARegularLockFileIsKeptAndStillExcludes) {
  TestEnv env;
  const fs::path lock = env.write_file(env.root() / "cfg" / ".history.jsonl.lock", "");
  fs::permissions(lock.parent_path(), fs::perms(0700));
  struct stat before {};
  ASSERT_EQ(::stat(lock.c_str(), &before), 0);

  FileLock first = FileLock::acquire_in_own_dir(lock, LockMode::exclusive);
  ASSERT_TRUE(first.held());
  struct stat after {};
  ASSERT_EQ(::stat(lock.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "a sound lock file was replaced";
  bool busy = false;
  FileLock second = FileLock::try_acquire(lock, LockMode::shared, &busy);
  EXPECT_FALSE(second.held());
  EXPECT_TRUE(busy);
}

}  // namespace
}  // namespace pelloran::support
