#pragma once
// A private log that cannot grow without bound: lines are appended one write each,
// and once the file passes a cap it is replaced atomically by its tail of whole lines.
//
// Every writer locks the log file itself (flock): appends share the lock, compaction
// takes it alone. That keeps a line appended during a compaction from landing in the
// file being replaced, between threads of one process and between processes alike,
// without a lock file beside the log.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <streambuf>
#include <string>
#include <string_view>

namespace pelloran::support {

inline constexpr mode_t LOG_MODE = 0600;
inline constexpr std::size_t LOG_MAX_BYTES = 65536;
inline constexpr std::size_t LOG_KEEP_BYTES = 32768;

// First line of a compacted log.
inline constexpr std::string_view LOG_DROPPED_MARK = "[earlier lines dropped]\n";
// Prefix of a line too long to keep whole.
inline constexpr std::string_view LOG_TRUNCATED_MARK = "[line truncated] ";

// Appends `line` (which carries its own line feed) to the log at `path` in one write:
// the folder is created and set to 0700, the file created 0600 without following a
// symbolic link at `path` and set back to 0600 if it was wider. Invalid UTF-8 is
// replaced. When the file is then larger than `cap_bytes` it is compacted to
// `keep_bytes`. Throws FileError on any input/output failure.
void append_log_line(const std::filesystem::path& path, std::string_view line,
                     std::size_t cap_bytes = LOG_MAX_BYTES,
                     std::size_t keep_bytes = LOG_KEEP_BYTES);

// The last whole lines of `data` that fit in `keep_bytes` (the last line is always
// kept; cut to "[line truncated] " and its last bytes when it alone is too long),
// ending in a line feed unless empty.
std::string tail_whole_lines(std::string_view data, std::size_t keep_bytes);

// "YYYY-MM-DD HH:MM:SS <message>\n" with the local time of `epoch_s` (seconds since the
// Unix epoch): the line format of the per-user event logs.
std::string stamped_log_line(double epoch_s, std::string_view message);

// True when the open descriptor `fd` is the regular file at `path` (not reached through a
// symbolic link at `path`).
bool fd_is_file_at(int fd, const std::filesystem::path& path) noexcept;

// std::cout written to the capped log at `path` for as long as this object lives, a whole
// line per append_log_line. For a command whose launcher appends its standard output to a
// log (`>>log 2>&1`, or the log as a spawned child's output): that descriptor knows no cap,
// so a long run would grow the log for ever. Standard output and standard error, where they
// were that log, are pointed at the file then at `path` after each line, so that what is
// written to them directly (a child's errors) lands in the live log, not in one a compaction
// replaced. A line the log refuses goes to standard output as before. Restores std::cout,
// with any unfinished line written out, on destruction. Create it on the main thread before
// other threads write to std::cout.
class StdoutToLog final : private std::streambuf {
 public:
  explicit StdoutToLog(std::filesystem::path path, std::size_t cap_bytes = LOG_MAX_BYTES,
                       std::size_t keep_bytes = LOG_KEEP_BYTES);
  ~StdoutToLog() override;
  StdoutToLog(const StdoutToLog&) = delete;
  StdoutToLog& operator=(const StdoutToLog&) = delete;

 private:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* data, std::streamsize n) override;
  int sync() override;
  // Appends every whole line of `pending_`; with `all`, the unfinished rest too.
  void drain(bool all);
  void write_line(std::string_view line);

  std::filesystem::path path_;
  std::size_t cap_bytes_;
  std::size_t keep_bytes_;
  bool follow_stdout_;
  bool follow_stderr_;
  std::streambuf* previous_;
  std::mutex mutex_;
  std::string pending_;
};

}  // namespace pelloran::support
