#pragma once
// A private world for one test: its own HOME, XDG_* folders, TMPDIR and
// PELLORAN_REPO_ROOT under a fresh temporary folder, restored afterwards.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace pelloran::testing {

namespace fs = std::filesystem;

class TestEnv {
 public:
  TestEnv();
  ~TestEnv();
  TestEnv(const TestEnv&) = delete;
  TestEnv& operator=(const TestEnv&) = delete;

  const fs::path& root() const { return root_; }
  fs::path home() const { return root_ / "home"; }
  fs::path tmp() const { return root_ / "tmp"; }
  // Sets a variable for the test's life (restored afterwards); nullopt unsets it.
  void set(const std::string& name, const std::optional<std::string>& value);
  // Writes a file (creating parents) and returns its path.
  fs::path write_file(const fs::path& path, const std::string& content) const;

 private:
  fs::path root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// Reads a whole file ("" when missing).
std::string slurp(const fs::path& path);
// The build's bin/ folder (where every executable lands).
fs::path bin_dir();
// The source tree's root.
fs::path source_dir();

}  // namespace pelloran::testing
