/*
 * Claims a recording folder for one helper process by locking a marker file in it. A claim first
 * looks for locked markers of other roles, then opens and locks its own, and repeats both steps
 * until it succeeds, fails or runs out of patience. Success stores the path and the lock together,
 * and refreshing or removing the marker touches the file only while that lock is held.
 */
#include "live_marker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "rec_logic.h"
#include "support/clock.h"

namespace pelloran::rec {

namespace {

// A marker of another role whose lock someone holds; its name, or "" when none is.
std::string locked_foreign_marker(const fs::path& dir, const std::string& own_name) {
  DIR* listing = ::opendir(dir.c_str());
  // A folder that cannot be listed counts as having no holder; if it is missing, claim's own open
  // then reports the error.
  if (!listing) return {};
  std::string found;
  while (dirent* entry = ::readdir(listing)) {
    std::string name = entry->d_name;
    if (name == own_name || !is_marker_name(name)) continue;
    bool busy = false;
    // A shared probe collides with a live helper's exclusive lock, but not with the probe of
    // another scan.
    auto probe = support::FileLock::on_fd(support::open_nofollow(dir / name, O_RDONLY),
                                          support::LockMode::shared, false, &busy);
    if (busy) {
      found = name;
      break;
    }
  }
  ::closedir(listing);
  return found;
}

// Device and inode together identify a file. lstat keeps a symlink put at the name from passing as
// its target.
bool same_file(int fd, const fs::path& path) noexcept {
  struct stat by_fd {};
  struct stat by_name {};
  return ::fstat(fd, &by_fd) == 0 && ::lstat(path.c_str(), &by_name) == 0 &&
         by_fd.st_dev == by_name.st_dev && by_fd.st_ino == by_name.st_ino;
}

}  // namespace

LiveMarker::Claim LiveMarker::claim(const fs::path& dir, std::string_view role, pid_t pid,
                                    double patience_s, std::string* why) {
  // Gives up any earlier claim first, even if the new one then fails.
  remove();
  const std::string name = marker_name(role);
  const fs::path path = dir / name;
  const double deadline = support::monotonic_now() + patience_s;
  std::string holder;
  for (;;) {
    holder = locked_foreign_marker(dir, name);
    if (holder.empty()) {
      // Opened without truncating, because the file may still belong to a running helper whose
      // process id must survive until the lock is won.
      support::UniqueFd fd = support::open_nofollow(path, O_RDWR | O_CREAT, 0600);
      if (!fd.valid()) {
        if (why) *why = "cannot open " + path.string() + ": " + support::errno_text(errno);
        return Claim::failed;
      }
      bool busy = false;
      auto lock =
          support::FileLock::on_fd(std::move(fd), support::LockMode::exclusive, false, &busy);
      if (lock.held()) {
        // A helper that just exited may have unlinked the name between our open and
        // our lock; then this lock guards nothing visible, so start over.
        if (!same_file(lock.fd(), path)) continue;
        std::string text = std::to_string(pid) + "\n";
        // Emptied first, or writing 99 over 123456 would leave a stray "456" line behind.
        if (::ftruncate(lock.fd(), 0) != 0 ||
            ::pwrite(lock.fd(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
          if (why) *why = "cannot write " + path.string() + ": " + support::errno_text(errno);
          return Claim::failed;
        }
        path_ = path;
        lock_ = std::move(lock);
        return Claim::claimed;
      }
      if (!busy) {
        if (why) *why = "cannot lock " + path.string() + ": " + support::errno_text(errno);
        return Claim::failed;
      }
      holder = name;
    }
    // Tested after an attempt, so a patience of zero still tries once.
    if (support::monotonic_now() >= deadline) break;
    support::sleep_for_s(0.02);
  }
  if (why) {
    // The owner may be between truncating and writing, or already gone; the message then leaves
    // the process id out.
    auto text = support::read_file_nofollow(dir / holder);
    std::string owner = text ? std::string(text->substr(0, text->find('\n'))) : "";
    *why = dir.string() + " is being recorded by another helper" +
           (owner.empty() ? "" : " (process " + owner + ")");
  }
  return Claim::owned_elsewhere;
}

void LiveMarker::touch() noexcept {
  if (lock_.held()) ::futimens(lock_.fd(), nullptr);
}

void LiveMarker::remove() noexcept {
  // Unlinks while still locked. Released first, the file could be locked by another helper, whose
  // marker would then vanish.
  if (lock_.held() && same_file(lock_.fd(), path_)) ::unlink(path_.c_str());
  lock_.release();
  path_.clear();
}

}  // namespace pelloran::rec
