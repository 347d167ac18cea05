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

}  // namespace pelloran::support
