/*
 * Looks for ffmpeg in a fixed order and returns the first hit: the app's own copies, the search
 * path, then well-known install folders. The ffprobe lookup builds on that result. Nothing is
 * cached, so each call asks the file system again.
 */
#include "core/transcribe/ffmpeg.h"

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "core/paths.h"
#include "support/fs.h"

// Finding ffmpeg, apart from provisioning it: the tray asks "is there one?" on every probe and
// must not load the download machinery (HTTP, TLS, zip) for that.

namespace pelloran::ffmpeg {

namespace {

bool is_executable_file(const fs::path& p) {
  struct stat st {};
  // stat follows links, so a link to a binary counts; the regular-file test matters because
  // directories can pass X_OK too.
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

constexpr const char* kFixedLocations[] = {"/opt/homebrew/bin/ffmpeg", "/usr/local/bin/ffmpeg",
                                           "/opt/local/bin/ffmpeg"};

}  // namespace

fs::path user_bin_dir() {
  return config_dir() / "bin";
}

std::optional<std::string> ffmpeg_path() {
  std::vector<fs::path> own;
  if (is_frozen()) {
    fs::path exe_dir = executable_path().parent_path();
    // With an empty folder the candidate would be a bare "ffmpeg", resolved against the working
    // directory.
    if (!exe_dir.empty()) {
      own.push_back(exe_dir / "ffmpeg");
#ifdef __APPLE__
      own.push_back(exe_dir.parent_path() / "Frameworks" / "ffmpeg");
#else
      // For example, a program in /usr/bin gives /usr/libexec/pelloran/ffmpeg.
      own.push_back(exe_dir.parent_path() / "libexec" / "pelloran" / "ffmpeg");
#endif
    }
  }
  own.push_back(user_bin_dir() / "ffmpeg");
  own.push_back(repo_root() / "vendor" / "ffmpeg");
  for (const auto& p : own) {
    if (is_executable_file(p)) return fs::absolute(p).string();
  }
  if (auto on_path = support::find_executable("ffmpeg")) return fs::absolute(*on_path).string();
  for (const char* p : kFixedLocations) {
    if (support::exists_quiet(p)) return std::string(p);
  }
  return std::nullopt;
}

bool has_ffmpeg() {
  return ffmpeg_path().has_value();
}

std::optional<std::string> ffprobe_path() {
  if (auto ff = ffmpeg_path()) {
    // The neighbour of the chosen ffmpeg goes first, so the two tools normally come from the same
    // install.
    fs::path probe = fs::path(*ff).parent_path() / "ffprobe";
    if (is_executable_file(probe)) return probe.string();
  }
  if (auto on_path = support::find_executable("ffprobe")) return fs::absolute(*on_path).string();
  return std::nullopt;
}

}  // namespace pelloran::ffmpeg
