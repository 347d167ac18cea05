#include "support/capped_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <iostream>
#include <optional>
#include <system_error>
#include <utility>

#include "support/fs.h"
#include "support/unicode.h"

namespace pelloran::support {

namespace {

constexpr mode_t LOG_DIR_MODE = 0700;
// A writer that finds the log replaced under it opens it again; a file replaced this
// many times in a row means something else is fighting over the name.
constexpr int REOPEN_TRIES = 100;

[[noreturn]] void fail(const std::string& action, const fs::path& path, int err) {
  throw FileError(action + " " + path.string() + ": " + errno_text(err), err);
}

// A lock that cannot be taken (a file system without flock) leaves the writer unlocked,
// which is no worse than a log without the lock at all.
void lock_quiet(int fd, int op) noexcept {
  while (::flock(fd, op) != 0 && errno == EINTR) {
  }
}

// True while `fd` is the file at `path`: not yet replaced by a compaction, not removed.
bool still_at_path(int fd, const fs::path& path) noexcept {
  struct stat open_st {};
  struct stat path_st {};
  if (::fstat(fd, &open_st) != 0 || ::lstat(path.c_str(), &path_st) != 0) return false;
  return open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino;
}

std::uintmax_t size_of(int fd, const fs::path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail("cannot inspect", path, errno);
  return static_cast<std::uintmax_t>(st.st_size);
}

// Replaces the log by the drop mark and its tail. The temporary file gets a fresh random
// name, created exclusively, so two compactions (or a crashed one's leftover) never
// share or delete each other's file. The caller holds the exclusive lock.
void compact(const fs::path& path, std::size_t keep_bytes) {
  int err = 0;
  const std::optional<std::string> current = read_file_nofollow(path, &err);
  if (!current) fail("cannot read", path, err);
  std::string body(LOG_DROPPED_MARK);
  body += tail_whole_lines(*current, keep_bytes);
  atomic_write(path, body, {.mode = LOG_MODE, .durable = false, .tmp_name = ""});
}

}  // namespace

void append_log_line(const fs::path& path, std::string_view line, std::size_t cap_bytes,
                     std::size_t keep_bytes) {
  const fs::path dir = path.parent_path();
  if (!dir.empty()) {
    // The first write of a fresh install may be a log line, so the folder is made
    // private here too. A folder that cannot be made shows up as the open's failure.
    std::error_code ec;
    fs::create_directories(dir, ec);
    chmod_quiet(dir, LOG_DIR_MODE);
  }
  const std::string text = sanitize_utf8(line);
  for (int attempt = 0; attempt < REOPEN_TRIES; ++attempt) {
    // O_NONBLOCK: a FIFO planted at the name must fail the open, not hang the writer.
    UniqueFd fd = open_nofollow(path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK, LOG_MODE);
    if (!fd.valid()) fail("cannot open", path, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) fail("cannot inspect", path, errno);
    if (!S_ISREG(st.st_mode)) throw FileError(path.string() + " is not a regular file", EINVAL);
    lock_quiet(fd.get(), LOCK_SH);
    // A compaction that ran while this writer waited has put a new file at the name;
    // a line appended to the old one would vanish with it.
    if (!still_at_path(fd.get(), path)) continue;

    ssize_t n;
    do {
      n = ::write(fd.get(), text.data(), text.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) fail("cannot write", path, errno);
    if (static_cast<std::size_t>(n) != text.size()) fail("short write to", path, EIO);
    (void)::fchmod(fd.get(), LOG_MODE);
    if (size_of(fd.get(), path) <= cap_bytes) return;

    // Trading the shared lock for the exclusive one is not atomic: another writer may
    // compact in between. Then the file is no longer at the name, and since that
    // compaction read the file after this line was written, the line is in its tail.
    lock_quiet(fd.get(), LOCK_EX);
    if (!still_at_path(fd.get(), path) || size_of(fd.get(), path) <= cap_bytes) return;
    compact(path, keep_bytes);
    return;
  }
  throw FileError("cannot append to " + path.string() + ": it keeps being replaced", EAGAIN);
}

std::string tail_whole_lines(std::string_view data, std::size_t keep_bytes) {
  // Walk line starts from the end; [start, size) is what has been taken so far.
  std::size_t start = data.size();
  while (start > 0) {
    const std::size_t prev_end = start >= 2 ? data.rfind('\n', start - 2) : std::string_view::npos;
    const std::size_t line_start = prev_end == std::string_view::npos ? 0 : prev_end + 1;
    const bool is_last = start == data.size();
    if (!is_last && (data.size() - line_start) > keep_bytes) break;
    start = line_start;
  }
  std::string out(data.substr(start));
  if (out.size() > keep_bytes) {
    // Only the last line alone can be too long: keep its end, which holds the newest text.
    const std::size_t tail = keep_bytes > LOG_TRUNCATED_MARK.size()
                                 ? keep_bytes - LOG_TRUNCATED_MARK.size()
                                 : std::size_t{1};
    out = std::string(LOG_TRUNCATED_MARK) + out.substr(out.size() - tail);
  }
  if (!out.empty() && out.back() != '\n') out.push_back('\n');
  return out;
}

bool fd_is_file_at(int fd, const fs::path& path) noexcept {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && still_at_path(fd, path);
}

namespace {

// Points `fd` at the file now at `path` when a compaction (or anything else) has put a new
// file there. Best-effort: a name that no longer holds a regular file leaves `fd` as it is.
void follow_replaced(int fd, const fs::path& path) noexcept {
  if (still_at_path(fd, path)) return;
  UniqueFd fresh = open_nofollow(path, O_WRONLY | O_APPEND | O_NONBLOCK, LOG_MODE);
  struct stat st {};
  if (!fresh.valid() || ::fstat(fresh.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  (void)::dup2(fresh.get(), fd);
}

}  // namespace

StdoutToLog::StdoutToLog(fs::path path, std::size_t cap_bytes, std::size_t keep_bytes)
    : path_(std::move(path)),
      cap_bytes_(cap_bytes),
      keep_bytes_(keep_bytes),
      follow_stdout_(fd_is_file_at(STDOUT_FILENO, path_)),
      follow_stderr_(fd_is_file_at(STDERR_FILENO, path_)) {
  std::cout.flush();
  previous_ = std::cout.rdbuf(this);
}

StdoutToLog::~StdoutToLog() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    drain(true);
  }
  std::cout.rdbuf(previous_);
}

void StdoutToLog::write_line(std::string_view line) {
  try {
    append_log_line(path_, line, cap_bytes_, keep_bytes_);
  } catch (const std::exception&) {
    // The log refused the line (a full disk, something planted at the name): it still goes
    // where standard output goes.
    (void)write_all(STDOUT_FILENO, line);
  }
  if (follow_stdout_) follow_replaced(STDOUT_FILENO, path_);
  if (follow_stderr_) follow_replaced(STDERR_FILENO, path_);
}

void StdoutToLog::drain(bool all) {
  std::size_t start = 0;
  for (std::size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
    write_line(std::string_view(pending_).substr(start, nl + 1 - start));
  }
  pending_.erase(0, start);
  if (all && !pending_.empty()) {
    pending_.push_back('\n');
    write_line(pending_);
    pending_.clear();
  }
}

StdoutToLog::int_type StdoutToLog::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  xsputn(&ch, 1);
  return c;
}

std::streamsize StdoutToLog::xsputn(const char* data, std::streamsize n) {
  std::lock_guard<std::mutex> lock(mutex_);
  pending_.append(data, static_cast<std::size_t>(n));
  if (pending_.find('\n', pending_.size() - static_cast<std::size_t>(n)) != std::string::npos) {
    drain(false);
  }
  return n;
}

int StdoutToLog::sync() {
  return 0;  // whole lines are written as they end; an unfinished one waits for its end
}

std::string stamped_log_line(double epoch_s, std::string_view message) {
  const auto t = static_cast<std::time_t>(std::floor(epoch_s));
  std::tm local{};
  char stamp[64] = "";
  if (::localtime_r(&t, &local) != nullptr) {
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  }
  std::string out(stamp);
  out.push_back(' ');
  out.append(message);
  out.push_back('\n');
  return out;
}

}  // namespace pelloran::support
