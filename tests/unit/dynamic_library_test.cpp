// Libraries loaded at run time: what a failed load or a missing symbol reports, and finding a
// library the way the dynamic loader would, without loading it.

#include "support/dynamic_library.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "test_env.h"

namespace {

namespace fs = std::filesystem;
using pelloran::support::DynamicLibrary;
using pelloran::support::library_can_be_found;
using pelloran::testing::TestEnv;

TEST(DynamicLibrary, ResolvesFunctionsThatWork) {
  DynamicLibrary libc("libc.so.6");
  ASSERT_TRUE(libc.ok()) << libc.error();
  std::size_t (*length)(const char*) = nullptr;
  ASSERT_TRUE(libc.resolve("strlen", length));
  EXPECT_EQ(length("four"), 4u);
  EXPECT_TRUE(libc.ok());
  EXPECT_EQ(libc.error(), "");
}

TEST(DynamicLibrary, FailuresNameWhatIsMissing) {
  int (*function)() = nullptr;

  DynamicLibrary absent("libpelloran-absent.so.9");
  EXPECT_FALSE(absent.ok());
  EXPECT_NE(absent.error().find("libpelloran-absent.so.9"), std::string::npos) << absent.error();
  EXPECT_FALSE(absent.resolve("strlen", function));
  EXPECT_EQ(function, nullptr);

  // A missing symbol spoils the whole set: a caller checks ok() once after resolving all.
  DynamicLibrary libc("libc.so.6");
  EXPECT_FALSE(libc.resolve("pelloran_no_such_function", function));
  EXPECT_TRUE(libc.resolve("getpid", function));
  EXPECT_FALSE(libc.ok());
  EXPECT_NE(libc.error().find("pelloran_no_such_function"), std::string::npos) << libc.error();
}

TEST(DynamicLibrary, FoundOnTheSearchPathWithoutLoading) {
  TestEnv env;
  const fs::path private_dir = env.root() / "libs";
  const fs::path private_lib = env.write_file(private_dir / "libpelloran-private.so.1", "x\n");
  env.set("LD_LIBRARY_PATH", "/nonexistent:" + private_dir.string());

  struct Case {
    std::string name;
    bool found;
  };
  const Case cases[] = {
      {"libc.so.6", true},                 // the loader's cache and the system folder
      {"libpelloran-private.so.1", true},  // only in LD_LIBRARY_PATH
      {private_lib.string(), true},        // a path is looked at directly
      {"libpelloran-absent.so.9", false},
      {(private_dir / "absent.so").string(), false},
      {private_dir.string(), false},  // a folder is no library
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(library_can_be_found(c.name), c.found);
  }
}

}  // namespace
