/*
 * Works out where the program runs from and where its per-user files live. is_frozen compares the
 * running executable's folder with the build folder baked in at compile time, and repo_root and
 * frozen_app_path build on its answer. The folder functions start from home_dir or an XDG
 * variable. Most of them only compute a path, but ensure_config_dir and state_dir also create
 * folders and set their mode, and only state_dir reports a failed creation by throwing.
 */
#include "core/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "support/fs.h"

#ifndef PELLORAN_BUILD_BIN_DIR
#define PELLORAN_BUILD_BIN_DIR ""
#endif
#ifndef PELLORAN_SOURCE_DIR
#define PELLORAN_SOURCE_DIR ""
#endif

namespace pelloran {

std::optional<std::string> getenv_str(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

fs::path executable_path() {
  std::error_code ec;
#ifdef __APPLE__
  // The macOS port asks _NSGetExecutablePath; not built on Linux.
  return {};
#else
  // Linux keeps this link pointing at the running program, so its target already has symbolic
  // links resolved.
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return p;
#endif
}

bool is_frozen() {
  const std::string baked = PELLORAN_BUILD_BIN_DIR;
  if (baked.empty()) return true;
  fs::path exe = executable_path();
  if (exe.empty()) return true;
  std::error_code ec;
  // executable_path is already resolved, so the baked folder must be too; otherwise a checkout
  // reached through a link would count as installed.
  fs::path baked_resolved = fs::weakly_canonical(baked, ec);
  if (ec) return true;
  return exe.parent_path() != baked_resolved;
}

std::optional<fs::path> frozen_app_path() {
  if (!is_frozen()) return std::nullopt;
  fs::path exe = executable_path();
  for (fs::path p = exe.parent_path(); !p.empty(); p = p.parent_path()) {
    const std::string name = p.filename().string();
    // The length test asks for a name before the suffix, so a folder called just ".app" does not
    // match.
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".app") == 0) return p;
    // The root is its own parent, so without this stop the loop would not end.
    if (p == p.root_path()) break;
  }
  return std::nullopt;
}

fs::path repo_root() {
  if (auto v = getenv_str(REPO_ROOT_ENV); v && !v->empty()) return fs::path(*v);
  if (is_frozen()) {
    if (auto app = frozen_app_path()) return *app / "Contents";
    return executable_path().parent_path();
  }
  return fs::path(PELLORAN_SOURCE_DIR);
}

fs::path home_dir() {
  if (auto h = getenv_str("HOME"); h && !h->empty()) return fs::path(*h);
  // getpwuid returns storage that a later call may overwrite, so the folder is copied into a path
  // at once.
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return fs::path(pw->pw_dir);
  return fs::path("/");
}

namespace {
fs::path xdg_dir(const char* var, const char* fallback_under_home) {
  // The XDG rules say that relative values are to be ignored.
  if (auto v = getenv_str(var); v && !v->empty() && fs::path(*v).is_absolute()) return *v;
  return home_dir() / fallback_under_home;
}
}  // namespace

fs::path config_dir() {
#ifdef __APPLE__
  return home_dir() / "Library" / "Application Support" / APP_NAME;
#else
  return xdg_dir("XDG_CONFIG_HOME", ".config") / APP_NAME;
#endif
}

fs::path config_path() {
  return config_dir() / "config.json";
}

fs::path ensure_config_dir() noexcept {
  fs::path dir;
  try {
    dir = config_dir();
    std::error_code ec;
    fs::create_directories(dir, ec);
    support::chmod_quiet(dir, CONFIG_DIR_MODE);
  } catch (...) {
  }
  return dir;
}

void harden_file(const fs::path& path, mode_t mode) noexcept {
  support::chmod_quiet(path, mode);
}

fs::path state_dir() {
  fs::path dir = config_dir() / "state";
  std::error_code ec;
  fs::create_directories(dir, ec);
  // A folder that already exists is not an error here, so repeated calls pass.
  if (ec)
    throw support::FileError("cannot create " + dir.string() + ": " + ec.message(), ec.value());
  support::chmod_quiet(config_dir(), CONFIG_DIR_MODE);
  support::chmod_quiet(dir, CONFIG_DIR_MODE);
  return dir;
}

std::string transcribe_log_path() {
  return (state_dir() / "transcribe.log").string();
}

fs::path cache_dir() {
#ifdef __APPLE__
  return home_dir() / "Library" / "Caches" / APP_NAME;
#else
  return xdg_dir("XDG_CACHE_HOME", ".cache") / APP_NAME;
#endif
}

fs::path system_tmp_dir() {
  if (auto t = getenv_str("TMPDIR"); t && !t->empty()) return fs::path(*t);
  return fs::path("/tmp");
}

fs::path videos_dir() {
#ifdef __APPLE__
  return home_dir() / "Movies";
#else
  // user-dirs.dirs lines look like: XDG_VIDEOS_DIR="$HOME/Videos"
  fs::path dirs_file = xdg_dir("XDG_CONFIG_HOME", ".config") / "user-dirs.dirs";
  if (auto text = support::read_file(dirs_file)) {
    std::size_t pos = 0;
    while (pos < text->size()) {
      std::size_t end = text->find('\n', pos);
      if (end == std::string::npos) end = text->size();
      std::string line = text->substr(pos, end - pos);
      pos = end + 1;
      const std::string key = "XDG_VIDEOS_DIR=\"";
      // The key is 16 characters long. A line holding only the key also ends in a quote, and
      // without the size test the length computed below would wrap around.
      if (line.rfind(key, 0) != 0 || line.size() < key.size() + 1 || line.back() != '"') continue;
      std::string value = line.substr(key.size(), line.size() - key.size() - 1);
      if (value.rfind("$HOME", 0) == 0) {
        // Drops the 5 characters of "$HOME": with home /home/u, "$HOME/Clips" becomes
        // "/home/u/Clips".
        value = home_dir().string() + value.substr(5);
      }
      // xdg-user-dirs marks a switched-off folder by pointing it at the home folder, so such a
      // value is passed over.
      if (!value.empty() && value[0] == '/' && fs::path(value) != home_dir()) return value;
    }
  }
  return home_dir() / "Videos";
#endif
}

std::optional<fs::path> find_internal_executable(const std::string& name) {
  auto executable = [](const fs::path& p) {
    struct stat st {};
    // Folders can pass the X_OK test as well, hence the check for a regular file.
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  fs::path exe_dir = executable_path().parent_path();
  if (!exe_dir.empty()) {
    if (executable(exe_dir / name)) return exe_dir / name;
    fs::path libexec = exe_dir.parent_path() / "libexec" / "pelloran" / name;
    if (executable(libexec)) return libexec;
  }
  fs::path vendored = repo_root() / "vendor" / name;
  if (executable(vendored)) return vendored;
  return std::nullopt;
}

}  // namespace pelloran
