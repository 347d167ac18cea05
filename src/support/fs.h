#pragma once
// File helpers for files that several processes share: atomic replacement,
// no-follow opens, advisory locks and single-write appends.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace pelloran::support {

namespace fs = std::filesystem;

// Owns one file descriptor; closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A file-system failure with the path and the system's reason in what().
class FileError : public std::runtime_error {
 public:
  FileError(const std::string& what_text, int err) : std::runtime_error(what_text), err_(err) {}
  int error_code() const { return err_; }

 private:
  int err_;
};

// Opens `path` with O_NOFOLLOW and O_CLOEXEC added to `flags`; a symbolic link at
// the final component fails (ELOOP). Returns an invalid fd and leaves errno set on failure.
UniqueFd open_nofollow(const fs::path& path, int flags, mode_t mode = 0600) noexcept;

// Not permission bits: "as any file the user creates", 0666 through the process umask (or
// the folder's default ACL). For files published into the user's own folders.
inline constexpr mode_t ORDINARY_FILE_MODE = static_cast<mode_t>(-1);

struct AtomicWriteOptions {
  // Permission bits of the published file, or ORDINARY_FILE_MODE.
  mode_t mode = 0600;
  // fsync the file before the rename and the folder after it (settings,
  // compaction, downloaded binaries). Status files need only the rename.
  bool durable = false;
  // Fixed temporary name in the target's folder (opened no-follow, truncated).
  // When empty, a fresh ".pelloran-<random>.tmp" is created exclusively: short whatever
  // the target's name, so a target name near the file system's limit can still be written.
  std::string tmp_name;
};

// Writes `data` to a temporary file beside `target` and renames it onto `target`.
// Throws FileError; on failure no temporary file is left behind and `target` is untouched.
void atomic_write(const fs::path& target, std::string_view data,
                  const AtomicWriteOptions& options = {});

// Publishes `data` at `target` only if nothing exists there yet (no-follow, no
// replace): temporary file, then renameat2(RENAME_NOREPLACE) or link+unlink. `mode` as in
// AtomicWriteOptions. Returns false when the name is taken; throws FileError on other
// failures, leaving no temporary file behind.
bool publish_exclusive(const fs::path& target, std::string_view data, mode_t mode = 0644);

// Renames `from` to `to` only if nothing exists at `to`: renameat2(RENAME_NOREPLACE), or
// link + unlink where the file system lacks it. 0 on success, else the errno (EEXIST when the
// name is taken, EXDEV across file systems). Never follows a link at `to`.
int rename_noreplace(const fs::path& from, const fs::path& to) noexcept;

// A file of our own, just created: its path and its open descriptor.
struct NewFile {
  fs::path path;
  UniqueFd fd;
};

// Creates a new file in `dir` named `prefix` + `token_chars` random letters and digits +
// `suffix`, exclusively (O_EXCL, never through a link), writable, with `mode` before the umask.
// A name that is taken is drawn again. Throws FileError ("cannot create a temporary file in
// DIR: why") when no file can be made there.
NewFile create_unique_file(const fs::path& dir, std::string_view prefix, std::string_view suffix,
                           mode_t mode = 0600, std::size_t token_chars = 10);

// Renames `from` onto `to`, replacing what is there (rename(2)). 0 on success, else the errno.
int rename_replace(const fs::path& from, const fs::path& to) noexcept;

// Reads an open regular file to its end. A read that returns less than it asked for is the end
// of a regular file, so a file that does not grow is read with one call when `expected_bytes`
// covers it. nullopt when a read fails or the file holds more than `max_bytes`.
std::optional<std::string> read_regular_to_end(int fd, std::size_t expected_bytes,
                                               std::size_t max_bytes) noexcept;

// Reads a whole file. Returns nullopt when it cannot be read; `err` gets errno.
std::optional<std::string> read_file(const fs::path& path, int* err = nullptr) noexcept;
// Same, refusing to follow a symbolic link at the final component.
std::optional<std::string> read_file_nofollow(const fs::path& path, int* err = nullptr) noexcept;

// Appends `record` to `path` with one write(2) on an O_APPEND handle, creating the
// file with `mode` (no-follow). When `repair_torn_tail` is set and the file does
// not end in a line feed, one is written first, in the same write.
// Returns false on any failure.
bool append_single_write(const fs::path& path, std::string_view record, mode_t mode = 0600,
                         bool repair_torn_tail = false) noexcept;

enum class LockMode { shared, exclusive };

// An advisory whole-file lock (flock) on a lock file opened no-follow. Released
// and closed on destruction. `held()` is false when the file could not be opened
// or locked; callers decide whether to go on without it.
class FileLock {
 public:
  FileLock() = default;
  // Blocks until the lock is granted (or fails).
  static FileLock acquire(const fs::path& path, LockMode mode, mode_t file_mode = 0600) noexcept;
  // Never blocks: held() is false and `busy` true when another holder has it.
  static FileLock try_acquire(const fs::path& path, LockMode mode, bool* busy = nullptr,
                              mode_t file_mode = 0600) noexcept;
  // Blocks like acquire(), for a lock file in a folder that only this user can write (owned by
  // the effective user, no write permission for group or others, such as the per-user settings
  // folder). There a symbolic link, FIFO, socket, device or empty folder found at `path` is
  // removed and the lock file created afresh, exclusively and without following links: a stray
  // entry must not switch the lock off for good. In any other folder such an entry is left
  // alone and held() is false.
  static FileLock acquire_in_own_dir(const fs::path& path, LockMode mode,
                                     mode_t file_mode = 0600) noexcept;
  // Locks an already-open descriptor; waits when `wait` is set.
  static FileLock on_fd(UniqueFd fd, LockMode mode, bool wait, bool* busy = nullptr) noexcept;

  bool held() const { return held_; }
  bool opened() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  void release() noexcept;

  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&& other) noexcept;
  ~FileLock();

 private:
  UniqueFd fd_;
  bool held_ = false;
};

// Writes all of `data` to `fd`, resuming after short writes and interruptions. False, with
// errno set, on any other failure (a non-blocking descriptor that is full fails with EAGAIN).
bool write_all(int fd, std::string_view data) noexcept;
// fsync of a folder, so a rename inside it survives a power cut. Best-effort.
void fsync_dir(const fs::path& dir) noexcept;
// chmod that never fails.
void chmod_quiet(const fs::path& path, mode_t mode) noexcept;
// Makes `path` absolute against the working folder without resolving links
// ("a/../b" stays as written apart from joining). Returns `path` on error.
fs::path absolute_no_resolve(const fs::path& path) noexcept;
// Expands a leading "~" or "~/" against `home`.
std::string expand_user(const std::string& path, const std::string& home);
// True when `path` exists (following links) without throwing.
bool exists_quiet(const fs::path& path) noexcept;
// The bytes an unprivileged process can still write on the disk holding `path`; nullopt when
// the disk cannot be asked.
std::optional<std::uint64_t> usable_disk_bytes(const fs::path& path) noexcept;
// errno as readable text.
std::string errno_text(int err);

}  // namespace pelloran::support
