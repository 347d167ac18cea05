#pragma once
// The Debian package that package.build made, read with dpkg-deb: where it is, its control
// fields and the entries of its data archive.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "child.h"

namespace pelloran::testing {

// The one pelloran_*.deb in the package tree; empty (with a failure added) when there is not
// exactly one.
inline fs::path package_deb() {
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(PELLORAN_PACKAGE_TREE, ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("pelloran_", 0) == 0 && e.path().extension() == ".deb")
      found.push_back(e.path());
  }
  if (found.size() != 1) {
    ADD_FAILURE() << found.size() << " packages in " << PELLORAN_PACKAGE_TREE
                  << " (package.build makes one)";
    return {};
  }
  return found.front();
}

// A control field of the package ("" when absent).
inline std::string control_field(const fs::path& deb, const std::string& name) {
  std::string out = run_command({"dpkg-deb", "-f", deb.string(), name}, 60).out;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// One line of `dpkg-deb -c`: "-rwxr-xr-x root/root 1345880 2026-12-16 01:19 ./usr/bin/pelloran".
struct DebEntry {
  std::string mode;   // "-rwxr-xr-x", "drwxr-xr-x", "lrwxrwxrwx"
  std::string owner;  // "root/root"
  std::string path;   // "/usr/bin/pelloran", without the leading "." or a trailing "/"
  bool is_dir() const { return !mode.empty() && mode[0] == 'd'; }
  bool is_file() const { return !mode.empty() && mode[0] == '-'; }
};

inline std::vector<DebEntry> deb_entries(const fs::path& deb) {
  std::vector<DebEntry> out;
  std::istringstream in(run_command({"dpkg-deb", "-c", deb.string()}, 60).out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    DebEntry e;
    std::string size, date, time;
    if (!(words >> e.mode >> e.owner >> size >> date >> time >> e.path)) continue;
    if (e.path.rfind("./", 0) == 0) e.path.erase(0, 1);
    if (e.path.size() > 1 && e.path.back() == '/') e.path.pop_back();
    out.push_back(e);
  }
  return out;
}

// The names of a dependency field's packages, alternatives included, versions left out:
// "a (>= 1), b | c" → {a, b, c}.
inline std::vector<std::string> package_names(const std::string& field) {
  std::vector<std::string> out;
  std::string word;
  bool in_version = false;
  auto flush = [&] {
    if (!word.empty()) out.push_back(word);
    word.clear();
  };
  for (char c : field) {
    if (c == '(') in_version = true;
    if (in_version) {
      if (c == ')') in_version = false;
      continue;
    }
    if (c == ',' || c == '|' || c == ' ') {
      flush();
    } else {
      word += c;
    }
  }
  flush();
  return out;
}

}  // namespace pelloran::testing
