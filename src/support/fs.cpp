/*
 * Reads, writes, publishes and locks files through raw POSIX calls, holding most descriptors in
 * UniqueFd. A whole-file write goes through a temporary file in the target's folder: it is
 * created, filled and closed, then renamed into place, so a reader sees the old content or the
 * new, but no half-written file. Locks take a different path: a lock file is opened first, then
 * its descriptor moves into on_fd(), which calls flock and keeps it. Failures surface as FileError
 * in the publishing functions, and as an errno, an empty optional, false or an unheld lock in the
 * noexcept ones.
 */
#include "support/fs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "support/uuid.h"

namespace pelloran::support {

// release() empties `other` before reset() closes this object's old descriptor, so no descriptor
// ever has two owners.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

UniqueFd::~UniqueFd() {
  reset();
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string errno_text(int err) {
  return std::strerror(err);
}

// One write may take only part of the data, so `p` and `left` move on by what was accepted. An
// interrupted call accepted nothing and is repeated from the same place.
bool write_all(int fd, std::string_view data) noexcept {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

namespace {

// `err` arrives as a value because building the message can itself change errno.
[[noreturn]] void throw_file_error(const std::string& action, const fs::path& path, int err) {
  throw FileError(action + " " + path.string() + ": " + errno_text(err), err);
}

fs::path parent_or_dot(const fs::path& p) {
  fs::path parent = p.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// Creates a fresh temporary file beside `target` for a file published with `mode`; returns
// its path and fd. An ordinary file gets its bits from the kernel at creation, as any file
// the user makes would; every other file starts private and gets its bits once written.
std::pair<fs::path, UniqueFd> create_temp_beside(const fs::path& target, const std::string& fixed,
                                                 mode_t mode) {
  const mode_t create_mode = mode == ORDINARY_FILE_MODE ? 0666 : 0600;
  // The temporary file must share the target's folder, since rename() cannot move a file across
  // file systems.
  fs::path dir = parent_or_dot(target);
  if (!fixed.empty()) {
    fs::path tmp = dir / fixed;
    // A fixed name reuses whatever an earlier run left there, emptied by O_TRUNC. Two writers with
    // the same fixed name would write into one file, so their calls must not overlap.
    UniqueFd fd = open_nofollow(tmp, O_WRONLY | O_CREAT | O_TRUNC, create_mode);
    if (!fd.valid()) throw_file_error("cannot create", tmp, errno);
    return {tmp, std::move(fd)};
  }
  // Not derived from the target's name: that one may already be as long as a name can be.
  NewFile tmp = create_unique_file(dir, ".pelloran-", ".tmp", create_mode);
  return {std::move(tmp.path), std::move(tmp.fd)};
}

void write_temp(const fs::path& tmp, UniqueFd& fd, std::string_view data, mode_t mode,
                bool durable) {
  if (!write_all(fd.get(), data)) throw_file_error("cannot write", tmp, errno);
  if (durable && ::fsync(fd.get()) != 0) throw_file_error("cannot flush", tmp, errno);
  // fchmod ignores the umask, so the file ends up with exactly the bits asked for, which a
  // creation mode could not promise.
  if (mode != ORDINARY_FILE_MODE && ::fchmod(fd.get(), mode) != 0) {
    throw_file_error("cannot set mode of", tmp, errno);
  }
  // Some file systems report a failed write only at close, so its result counts. Releasing first
  // keeps the destructor from closing the same number again.
  if (::close(fd.release()) != 0) throw_file_error("cannot close", tmp, errno);
}

}  // namespace

UniqueFd open_nofollow(const fs::path& path, int flags, mode_t mode) noexcept {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  // Wrapping the result makes no system call, so errno still belongs to open() when the caller
  // looks at it.
  return UniqueFd(fd);
}

void atomic_write(const fs::path& target, std::string_view data,
                  const AtomicWriteOptions& options) {
  auto [tmp, fd] = create_temp_beside(target, options.tmp_name, options.mode);
  try {
    write_temp(tmp, fd, data, options.mode, options.durable);
    if (const int err = rename_replace(tmp, target); err != 0) {
      throw_file_error("cannot replace", target, err);
    }
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  // The flush of the folder must follow the rename, because the rename is what it makes lasting.
  // It stands outside the try block, as the temporary name is gone by now.
  if (options.durable) fsync_dir(parent_or_dot(target));
}

NewFile create_unique_file(const fs::path& dir, std::string_view prefix, std::string_view suffix,
                           mode_t mode, std::size_t token_chars) {
  const auto fail = [&dir](int err) {
    return FileError("cannot create a temporary file in " + dir.string() + ": " + errno_text(err),
                     err);
  };
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path path = dir / (std::string(prefix) + random_token(token_chars) + std::string(suffix));
    UniqueFd fd = open_nofollow(path, O_WRONLY | O_CREAT | O_EXCL, mode);
    if (fd.valid()) return {std::move(path), std::move(fd)};
    // Only a taken name is worth another draw; a missing folder or a full disk would fail the same
    // way each time. After 100 taken names the loop gives up with EEXIST.
    if (errno != EEXIST) throw fail(errno);
  }
  throw fail(EEXIST);
}

int rename_replace(const fs::path& from, const fs::path& to) noexcept {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

std::optional<std::string> read_regular_to_end(int fd, std::size_t expected_bytes,
                                               std::size_t max_bytes) noexcept {
  try {
    std::string out;
    // Asking for at least one byte lets an empty file end at the first read.
    std::size_t want = std::max<std::size_t>(expected_bytes, 1);
    for (;;) {
      const std::size_t have = out.size();
      out.resize(have + want);
      const ssize_t n = ::read(fd, out.data() + have, want);
      if (n < 0) {
        if (errno == EINTR) {
          // Drops the unfilled space again, so that the next round's `have` counts only bytes
          // really read.
          out.resize(have);
          continue;
        }
        return std::nullopt;
      }
      out.resize(have + static_cast<std::size_t>(n));
      // The limit is checked after each read, so a file of exactly `max_bytes` passes and one byte
      // more fails.
      if (out.size() > max_bytes) return std::nullopt;
      // With 100 expected and 100 in the file, the first read is full and proves nothing; a second
      // one asks for 4096, gets 0 and ends the loop. An expectation of 101 would have ended it
      // after one read.
      if (static_cast<std::size_t>(n) < want) return out;
      want = std::max<std::size_t>(want * 2, 4096);
    }
  } catch (...) {
    return std::nullopt;
  }
}

int rename_noreplace(const fs::path& from, const fs::path& to) noexcept {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  // These three codes mean that the flag or the call is not supported. Any other one, such as
  // EEXIST, is the real answer and goes back to the caller.
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return err;
  // The file system has no RENAME_NOREPLACE: link() refuses an existing name too.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

bool publish_exclusive(const fs::path& target, std::string_view data, mode_t mode) {
  auto [tmp, fd] = create_temp_beside(target, "", mode);
  try {
    write_temp(tmp, fd, data, mode, false);
    int err = rename_noreplace(tmp, target);
    if (err == 0) return true;
    ::unlink(tmp.c_str());
    // A taken name is an ordinary outcome here, so it is reported by value, while other errors
    // throw.
    if (err == EEXIST) return false;
    throw_file_error("cannot publish", target, err);
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
}

namespace {
// Reads until a read returns 0, not until a short one, so it also suits descriptors such as pipes
// that deliver data in parts.
std::optional<std::string> read_fd(int fd, int* err) noexcept {
  try {
    std::string out;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (err) *err = errno;
        return std::nullopt;
      }
      if (n == 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  } catch (...) {
    // What can throw here is growing `out`, which leaves no errno of its own, so ENOMEM stands in.
    if (err) *err = ENOMEM;
    return std::nullopt;
  }
}
}  // namespace

std::optional<std::string> read_file(const fs::path& path, int* err) noexcept {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (err) *err = errno;
    return std::nullopt;
  }
  UniqueFd owner(fd);
  return read_fd(fd, err);
}

std::optional<std::string> read_file_nofollow(const fs::path& path, int* err) noexcept {
  UniqueFd fd = open_nofollow(path, O_RDONLY);
  if (!fd.valid()) {
    if (err) *err = errno;
    return std::nullopt;
  }
  return read_fd(fd.get(), err);
}

bool append_single_write(const fs::path& path, std::string_view record, mode_t mode,
                         bool repair_torn_tail) noexcept {
  try {
    // O_NONBLOCK: a FIFO planted at the name must not hang the writer (regular files ignore it).
    UniqueFd fd = open_nofollow(path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK, mode);
    if (!fd.valid()) return false;
    std::string buffer;
    if (repair_torn_tail) {
      // The appending descriptor is write-only, so looking at the last byte takes a second one.
      UniqueFd reader = open_nofollow(path, O_RDONLY);
      struct stat st {};
      if (reader.valid() && ::fstat(reader.get(), &st) == 0 && st.st_size > 0) {
        char last = '\n';
        if (::pread(reader.get(), &last, 1, st.st_size - 1) == 1 && last != '\n') buffer = "\n";
      }
    }
    // The line feed and the record share one buffer: "b" added to a file ending in "a" goes out as
    // "\nb". Two writes would let another process append between them.
    buffer.append(record);
    ssize_t n;
    do {
      n = ::write(fd.get(), buffer.data(), buffer.size());
    } while (n < 0 && errno == EINTR);
    // A short write is a failure and is not resumed, because the remainder could land after
    // another writer's record.
    return n == static_cast<ssize_t>(buffer.size());
  } catch (...) {
    return false;
  }
}

// Takes over `fd` whatever happens. If flock fails, the descriptor stays in the returned lock, so
// opened() is true while held() is false; `busy` is set only when another holder is the reason.
FileLock FileLock::on_fd(UniqueFd fd, LockMode mode, bool wait, bool* busy) noexcept {
  FileLock lock;
  if (busy) *busy = false;
  if (!fd.valid()) return lock;
  int op = (mode == LockMode::exclusive ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB);
  int rc;
  do {
    rc = ::flock(fd.get(), op);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    lock.held_ = true;
  } else if (busy && errno == EWOULDBLOCK) {
    *busy = true;
  }
  lock.fd_ = std::move(fd);
  return lock;
}

FileLock FileLock::acquire(const fs::path& path, LockMode mode, mode_t file_mode) noexcept {
  return on_fd(open_nofollow(path, O_RDWR | O_CREAT, file_mode), mode, true);
}

namespace {

// The lock file at `path` opened for reading and writing, a regular file for certain; invalid
// on failure. A non-regular entry at the name is replaced only when the folder is this user's
// alone: nobody else can have put it there, and nobody else's file is removed.
UniqueFd open_lock_in_own_dir(const fs::path& path, mode_t file_mode) noexcept {
  try {
    // The usual case, a lock file or none yet, costs one descriptor and no folder look.
    struct stat first {};
    // True for a missing name or a regular file; anything else goes straight to the repair below.
    if (::lstat(path.c_str(), &first) != 0 ? errno == ENOENT : S_ISREG(first.st_mode)) {
      UniqueFd fd = open_nofollow(path, O_RDWR | O_CREAT | O_NONBLOCK, file_mode);
      struct stat fst {};
      // The entry may have changed between lstat and open, so the type is checked again on the
      // descriptor itself.
      if (fd.valid() && ::fstat(fd.get(), &fst) == 0 && S_ISREG(fst.st_mode)) return fd;
      // ELOOP, ENXIO and EISDIR point to a link, a FIFO or socket, or a folder at the name, which
      // the repair can handle. Other errors, such as a missing parent folder, end the attempt.
      if (!fd.valid() && errno != ELOOP && errno != ENXIO && errno != EISDIR) return {};
    }
    const std::string name = path.filename().string();
    if (name.empty() || name == "." || name == "..") return {};
    // The look, the removal and the new open all go through this one descriptor, so they act in
    // the same folder even if its path is renamed meanwhile.
    UniqueFd dir(::open(parent_or_dot(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return {};
    struct stat dst {};
    // Mode 0755 has neither write bit and passes; 0775 lets the group write and does not.
    const bool own = ::fstat(dir.get(), &dst) == 0 && dst.st_uid == ::geteuid() &&
                     (dst.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    // A few rounds, for another of our processes repairing the same name at the same moment.
    // Two that both saw the stray entry can still end up on different files once; the lock
    // then orders nothing for that one round, which is what a missing lock did for good.
    for (int round = 0; round < 3; ++round) {
      bool removed = false;
      struct stat st {};
      if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          !S_ISREG(st.st_mode)) {
        if (!own) return {};
        // AT_REMOVEDIR removes only an empty folder; one with content makes unlinkat fail, and the
        // function returns an invalid descriptor.
        const int flags = S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0;
        // ENOENT means another process removed the entry first, which serves as well.
        if (::unlinkat(dir.get(), name.c_str(), flags) != 0 && errno != ENOENT) return {};
        removed = true;
      }
      // Non-blocking, so that a FIFO slipped in after the look cannot hang the open.
      const int fd =
          ::openat(dir.get(), name.c_str(),
                   O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (removed ? O_EXCL : 0),
                   file_mode);
      if (fd < 0) {
        // After a removal O_EXCL is set, so EEXIST tells that another process has already created
        // the name. The next round then finds its regular file and opens that one, without O_EXCL.
        if (errno == EEXIST || errno == ELOOP || errno == EISDIR || errno == ENXIO) continue;
        return {};
      }
      UniqueFd lock_fd(fd);
      struct stat fst {};
      if (::fstat(lock_fd.get(), &fst) == 0 && S_ISREG(fst.st_mode)) return lock_fd;
    }
    return {};
  } catch (...) {
    return {};
  }
}

}  // namespace

FileLock FileLock::acquire_in_own_dir(const fs::path& path, LockMode mode,
                                      mode_t file_mode) noexcept {
  return on_fd(open_lock_in_own_dir(path, file_mode), mode, true);
}

FileLock FileLock::try_acquire(const fs::path& path, LockMode mode, bool* busy,
                               mode_t file_mode) noexcept {
  return on_fd(open_nofollow(path, O_RDWR | O_CREAT, file_mode), mode, false, busy);
}

void FileLock::release() noexcept {
  // The explicit unlock frees the lock even if a forked child still holds a copy of the
  // descriptor; closing alone would not. The validity test matters because the defaulted move
  // constructor leaves `held_` set in the source, whose descriptor is gone.
  if (held_ && fd_.valid()) ::flock(fd_.get(), LOCK_UN);
  held_ = false;
  fd_.reset();
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // The old lock is given up before the new descriptor moves in, so the unlock reaches the right
    // file.
    release();
    fd_ = std::move(other.fd_);
    held_ = other.held_;
    other.held_ = false;
  }
  return *this;
}

FileLock::~FileLock() {
  release();
}

void fsync_dir(const fs::path& dir) noexcept {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

void chmod_quiet(const fs::path& path, mode_t mode) noexcept {
  ::chmod(path.c_str(), mode);
}

fs::path absolute_no_resolve(const fs::path& path) noexcept {
  try {
    if (path.is_absolute()) return path;
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return path;
    std::string s = path.string();
    if (s == ".") return cwd;
    if (s.rfind("./", 0) == 0) s.erase(0, 2);
    return cwd / s;
  } catch (...) {
    return path;
  }
}

// With home "/home/me/", "~/a" becomes "/home/me/a": trailing slashes go, and substr(1) keeps the
// one after the tilde. A form like "~name/a" comes back unchanged.
std::string expand_user(const std::string& path, const std::string& home) {
  if (path == "~") return home;
  if (path.rfind("~/", 0) == 0) {
    std::string h = home;
    while (h.size() > 1 && h.back() == '/') h.pop_back();
    return h + path.substr(1);
  }
  return path;
}

// False means only that stat failed, which also happens for a dangling link or a folder that may
// not be searched.
bool exists_quiet(const fs::path& path) noexcept {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<std::uint64_t> usable_disk_bytes(const fs::path& path) noexcept {
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) return std::nullopt;
  // `f_bavail` leaves out blocks reserved for the superuser and counts in units of `f_frsize`:
  // 1000 blocks of 4096 give 4096000 bytes.
  const std::uint64_t blocks = vfs.f_bavail;
  const std::uint64_t size = vfs.f_frsize;
  // The division tests for overflow before multiplying, and a product too large for 64 bits is
  // reported as the maximum. The zero test comes first to keep the division valid.
  if (size != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / size) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return blocks * size;
}

}  // namespace pelloran::support
