// Scratch recovery: finding the scratch folders earlier runs left behind, telling a
// meeting from junk, and never touching a folder a helper still owns.
//
// The temporary folder is shared with every other local user, so nothing found there is
// trusted by name: a folder counts only when it is a real folder (a symbolic link is never
// followed) owned by this user and writable by nobody else, and everything inside it is
// read and deleted relative to a descriptor opened without following links.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>

#include "core/paths.h"
#include "core/record/recording_session.h"
#include "support/process.h"
#include "support/unicode.h"

namespace pelloran::recorder {

namespace {

using support::UniqueFd;

double mtime_of(const struct stat& st) {
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

// The names in an open folder (without "." and ".."); nullopt when it cannot be listed.
// The descriptor stays open and usable.
std::optional<std::vector<std::string>> list_names(int dirfd) {
  int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return std::nullopt;
  DIR* d = ::fdopendir(dup);
  if (!d) {
    ::close(dup);
    return std::nullopt;
  }
  ::rewinddir(d);
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      names.emplace_back(e->d_name);
    }
    errno = 0;
  }
  bool failed = errno != 0;
  ::closedir(d);
  if (failed) return std::nullopt;
  return names;
}

// A folder opened without following a link at its last component, only when it is a real
// folder owned by this user that nobody else can write into.
UniqueFd open_own_dir(int parent_fd, const char* name) {
  UniqueFd fd(::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return {};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return {};
  }
  return fd;
}

// ".pelloran-rec.<lowercase letters>.pid", the whole name.
bool is_marker_name(std::string_view name) {
  constexpr std::string_view head = ".pelloran-rec.";
  constexpr std::string_view tail = ".pid";
  if (name.size() <= head.size() + tail.size()) return false;
  if (name.substr(0, head.size()) != head || name.substr(name.size() - tail.size()) != tail) {
    return false;
  }
  std::string_view role = name.substr(head.size(), name.size() - head.size() - tail.size());
  return std::all_of(role.begin(), role.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// True when someone holds a lock on the open marker: a flock that our non-blocking shared
// lock collides with, or a POSIX record lock (which flock does not see).
bool lock_held(int fd) {
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0) return errno == EWOULDBLOCK;
  ::flock(fd, LOCK_UN);
  struct flock probe {};
  probe.l_type = F_RDLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = 0;
  probe.l_len = 0;
  if (::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK) return true;
  return false;
}

// A marker proves its folder live only while its lock is held: a crashed helper's lock is
// gone with it, while its process id may since belong to an unrelated process. The signal-0
// probe stays as a second witness.
bool marker_proves_live(int dirfd, const std::string& name) {
  UniqueFd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::string text;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > 4096) return false;
  }
  // The helper writes its id and a line end.
  const auto pid = support::parse_pid(support::trim(support::sanitize_utf8(text)));
  if (!pid) return false;
  if (!lock_held(fd.get())) return false;
  return support::process_alive(*pid);
}

bool live_at(int dirfd) {
  auto names = list_names(dirfd);
  if (!names) return false;
  for (const auto& name : *names) {
    if (is_marker_name(name) && marker_proves_live(dirfd, name)) return true;
  }
  return false;
}

// The newest modification time among the folder and the entries directly in it.
std::optional<double> newest_change_at(int dirfd) {
  struct stat st {};
  if (::fstat(dirfd, &st) != 0) return std::nullopt;
  double newest = mtime_of(st);
  auto names = list_names(dirfd);
  if (!names) return std::nullopt;
  for (const auto& name : *names) {
    struct stat est {};
    if (::fstatat(dirfd, name.c_str(), &est, AT_SYMLINK_NOFOLLOW) == 0) {
      newest = std::max(newest, mtime_of(est));
    }
  }
  return newest;
}

struct TrackStat {
  bool any = false;
  off_t largest = 0;
  double latest_mtime = 0;
};

TrackStat tracks_at(int dirfd) {
  TrackStat t;
  for (const char* name : {SYSTEM_TRACK, MIC_TRACK}) {
    struct stat st {};
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        st.st_size > 0) {
      t.largest = t.any ? std::max(t.largest, st.st_size) : st.st_size;
      t.latest_mtime = t.any ? std::max(t.latest_mtime, mtime_of(st)) : mtime_of(st);
      t.any = true;
    }
  }
  return t;
}

// Removes `name` inside `parent_fd`: a folder with its contents, anything else (a link
// included) as a plain entry. `depth` bounds descriptors held open at once.
bool remove_at(int parent_fd, const char* name, int depth) {
  if (::unlinkat(parent_fd, name, 0) == 0) return true;
  if (errno != EISDIR && errno != EPERM) return errno == ENOENT;
  if (depth <= 0) return false;
  UniqueFd fd(::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return false;
  bool ok = true;
  if (auto names = list_names(fd.get())) {
    for (const auto& child : *names) ok = remove_at(fd.get(), child.c_str(), depth - 1) && ok;
  } else {
    ok = false;
  }
  fd.reset();
  if (::unlinkat(parent_fd, name, AT_REMOVEDIR) == 0) return ok;
  return errno == ENOENT && ok;
}

}  // namespace

std::vector<fs::path> scratch_roots() {
  std::vector<fs::path> roots;
  for (const fs::path& candidate : {system_tmp_dir(), fs::path("/tmp")}) {
    std::error_code ec;
    fs::path real = fs::canonical(candidate, ec);
    if (ec) continue;
    if (!fs::is_directory(real, ec) || ec) continue;
    if (std::find(roots.begin(), roots.end(), real) == roots.end()) roots.push_back(real);
  }
  return roots;
}

bool is_live_session_dir(const fs::path& dir) noexcept {
  try {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return false;
    return live_at(fd.get());
  } catch (...) {
    return false;
  }
}

ScanResult scan_scratch_dirs(const std::vector<fs::path>& roots, std::optional<double> now) {
  const double t = now ? *now : support::wall_now();
  ScanResult result;
  std::vector<std::pair<double, fs::path>> recoverable;
  for (const auto& root : roots) {
    try {
      UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!root_fd.valid()) continue;
      auto names = list_names(root_fd.get());
      if (!names) continue;
      std::sort(names->begin(), names->end());
      for (const auto& name : *names) {
        if (name.rfind(SCRATCH_PREFIX, 0) != 0) continue;
        UniqueFd fd = open_own_dir(root_fd.get(), name.c_str());
        if (!fd.valid()) continue;
        if (live_at(fd.get())) continue;
        auto newest = newest_change_at(fd.get());
        if (!newest) continue;
        double age = t - *newest;
        if (age < SALVAGE_MIN_AGE_S) {
          result.young.push_back(root / name);
          result.young_wait_s = std::max(result.young_wait_s, SALVAGE_MIN_AGE_S - age);
          continue;
        }
        if (tracks_at(fd.get()).any && age <= SALVAGE_PURGE_AGE_S) {
          recoverable.emplace_back(*newest, root / name);
        } else {
          result.junk.push_back(root / name);
        }
      }
    } catch (...) {
      // One root that cannot be read does not spoil the others.
    }
  }
  std::stable_sort(recoverable.begin(), recoverable.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  for (auto& [when, path] : recoverable) result.recoverable.push_back(std::move(path));
  return result;
}

RecoveryInfo recovery_info(const fs::path& dir, std::optional<double> now) {
  TrackStat tracks;
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.valid()) tracks = tracks_at(fd.get());
  const double duration = static_cast<double>(tracks.largest) / REC_AAC_BYTES_PER_S;
  const double end = tracks.any ? tracks.latest_mtime : (now ? *now : support::wall_now());
  RecoveryInfo info;
  info.start_s = end - duration;
  // nearbyint in the default rounding mode takes halves to the even neighbour.
  info.minutes = std::max(1, static_cast<int>(std::nearbyint(duration / 60)));
  std::time_t start = static_cast<std::time_t>(std::floor(info.start_s));
  ::localtime_r(&start, &info.start);
  return info;
}

std::string recovered_name(const std::tm& start) {
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "Recovered-%Y%m%d-%H%M.m4a", &start);
  return std::string(buf, n);
}

bool delete_scratch_dir(const fs::path& dir) noexcept {
  try {
    fs::path parent = dir.parent_path();
    if (parent.empty()) parent = ".";
    UniqueFd pfd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!pfd.valid()) return false;
    const std::string name = dir.filename().string();
    struct stat st {};
    if (::fstatat(pfd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
    constexpr int kMaxDepth = 32;
    return remove_at(pfd.get(), name.c_str(), kMaxDepth);
  } catch (...) {
    return false;
  }
}

}  // namespace pelloran::recorder
