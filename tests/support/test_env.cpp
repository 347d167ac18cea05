#include "test_env.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace pelloran::testing {

TestEnv::TestEnv() {
  const char* base = std::getenv("PELLORAN_TEST_TMP");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/pelloran-test-XXXXXX";
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  root_ = templ;
  for (const char* sub : {"home", "tmp", "config", "cache", "data", "runtime", "repo"}) {
    fs::create_directories(root_ / sub);
  }
  fs::permissions(root_ / "runtime", fs::perms::owner_all);
  set("HOME", (root_ / "home").string());
  set("XDG_CONFIG_HOME", (root_ / "config").string());
  set("XDG_CACHE_HOME", (root_ / "cache").string());
  set("XDG_DATA_HOME", (root_ / "data").string());
  set("XDG_RUNTIME_DIR", (root_ / "runtime").string());
  set("TMPDIR", (root_ / "tmp").string());
  set("PELLORAN_REPO_ROOT", (root_ / "repo").string());
  set("PELLORAN_TRANSCRIBE_DRYRUN", std::nullopt);
  // No test talks to the developer's desktop: a bus address that leads nowhere.
  set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root_ / "runtime" / "no-bus").string());
}

TestEnv::~TestEnv() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::error_code ec;
  fs::permissions(root_, fs::perms::owner_all, ec);
  fs::remove_all(root_, ec);
}

void TestEnv::set(const std::string& name, const std::optional<std::string>& value) {
  if (!saved_.count(name)) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

fs::path TestEnv::write_file(const fs::path& path, const std::string& content) const {
  fs::path full = path.is_absolute() ? path : root_ / path;
  fs::create_directories(full.parent_path());
  std::ofstream(full, std::ios::binary) << content;
  return full;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

fs::path bin_dir() { return PELLORAN_TEST_BIN_DIR; }
fs::path source_dir() { return PELLORAN_TEST_SOURCE_DIR; }

}  // namespace pelloran::testing
