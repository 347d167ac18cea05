#include "core/transcribe/history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <unordered_map>

#include "core/paths.h"
#include "support/clock.h"
#include "support/flat_json.h"
#include "support/fs.h"
#include "support/json.h"
#include "support/unicode.h"

namespace pelloran::history {

namespace {

constexpr mode_t HISTORY_FILE_MODE = 0600;
constexpr mode_t HISTORY_DIR_MODE = 0700;

bool has_non_ascii(std::string_view text) {
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if (word & 0x8080808080808080ULL) return true;
  }
  for (; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) return true;
  }
  return false;
}

// Bytes that can begin a line break.
constexpr std::array<bool, 256> BREAK_LEAD = [] {
  std::array<bool, 256> table{};
  for (unsigned char c : {'\n', '\v', '\f', '\r', '\x1c', '\x1d', '\x1e', '\xc2', '\xe2'}) {
    table[c] = true;
  }
  return table;
}();

// Splits decoded text at every Unicode line boundary (LF, CR, CR LF, VT, FF, FS, GS,
// RS, NEL, LS, PS). A final piece without a line break counts as a line; nothing
// follows the last break.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!BREAK_LEAD[c]) {
      ++i;
      continue;
    }
    std::size_t brk = 0;  // length of the line break at i
    if (c == '\n' || c == '\v' || c == '\f' || c == 0x1c || c == 0x1d || c == 0x1e) {
      brk = 1;
    } else if (c == '\r') {
      brk = (i + 1 < n && text[i + 1] == '\n') ? 2 : 1;
    } else if (c == 0xC2 && i + 1 < n && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      brk = 2;
    } else if (c == 0xE2 && i + 2 < n && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      brk = 3;
    }
    if (brk == 0) {
      ++i;
      continue;
    }
    lines.push_back(text.substr(start, i - start));
    i += brk;
    start = i;
  }
  if (start < n) lines.push_back(text.substr(start));
  return lines;
}

// The whole file, opened without following a link and without blocking (a FIFO planted
// at the name reads as empty instead of hanging the caller). nullopt when unreadable.
std::optional<std::string> read_bytes(const fs::path& file) noexcept {
  try {
    support::UniqueFd fd = support::open_nofollow(file, O_RDONLY | O_NONBLOCK);
    if (!fd.valid()) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::nullopt;
    // One spare byte: a read that comes back short of the request is the end of a
    // regular file, so a file that did not grow is read with a single call.
    const std::size_t expected = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 4096;
    return support::read_regular_to_end(fd.get(), expected, SIZE_MAX);
  } catch (...) {
    return std::nullopt;
  }
}

// The file as decoded text: invalid UTF-8 becomes U+FFFD, so two writers that split
// a multi-byte character damage only the one line that holds it. nullopt when the
// file cannot be read (or is missing).
std::optional<std::string> read_text(const fs::path& file) noexcept {
  try {
    std::optional<std::string> bytes = read_bytes(file);
    if (!bytes) return std::nullopt;
    // Our own lines are pure ASCII; only foreign bytes need the slower pass.
    if (has_non_ascii(*bytes) && !support::is_valid_utf8(*bytes)) {
      return support::sanitize_utf8(*bytes);
    }
    return bytes;
  } catch (...) {
    return std::nullopt;
  }
}

// The last component of a stored path, its file name: trailing slashes and "."
// components do not count.
std::string name_of(std::string_view path) {
  std::string_view last;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(pos, slash - pos);
    if (!part.empty() && part != ".") last = part;
    pos = slash + 1;
  }
  return std::string(last);
}

// Whether a stored path names an existing file. Any failure (a component longer than
// the file system allows, a NUL inside the text) counts as missing.
bool path_exists(const std::string& path) noexcept {
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// chmod that does not follow a link planted at the history's name.
void harden_nofollow(const fs::path& file) noexcept {
  support::UniqueFd fd = support::open_nofollow(file, O_RDONLY | O_NONBLOCK);
  if (fd.valid()) ::fchmod(fd.get(), HISTORY_FILE_MODE);
}

fs::path lock_path_for(const fs::path& file) {
  return file.parent_path() / ("." + file.filename().string() + ".lock");
}

// Rewrites the file to its newest MAX_LINES / 2 lines when it holds more than MAX_LINES.
// The exclusive lock keeps appenders (who hold it shared) out between the read and the
// rename, so no line appended meanwhile is lost.
void compact_if_needed(const fs::path& file) noexcept {
  try {
    {
      // Cheap look without the lock first: most appends leave the file short enough.
      std::optional<std::string> text = read_text(file);
      if (!text || split_lines(*text).size() <= MAX_LINES) return;
    }
    support::FileLock lock =
        support::FileLock::acquire_in_own_dir(lock_path_for(file), support::LockMode::exclusive);
    if (!lock.held()) return;
    std::optional<std::string> text = read_text(file);
    if (!text) return;
    std::vector<std::string_view> lines = split_lines(*text);
    if (lines.size() <= MAX_LINES) return;  // another appender compacted meanwhile
    std::string kept;
    kept.reserve(text->size() / 2 + 1);
    for (std::size_t i = lines.size() - MAX_LINES / 2; i < lines.size(); ++i) {
      kept.append(lines[i]);
      kept.push_back('\n');
    }
    support::AtomicWriteOptions options;
    options.mode = HISTORY_FILE_MODE;
    options.durable = true;
    options.tmp_name = file.filename().string() + ".tmp";
    support::atomic_write(file, kept, options);
  } catch (...) {
    // A failed compaction leaves the long file in place; the next append tries again.
  }
}

// Empty or Unicode white space only, without a Unicode look-up for ordinary text.
bool blank(std::string_view text) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) return support::is_blank(text);
    const bool space = (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20);
    if (!space) return false;
  }
  return true;
}

// One record's fields from an object, whichever parser read it; `find(key)` gives the
// member or nullptr.
template <typename Find>
std::optional<Entry> entry_from(Find&& find) {
  const support::json* media = find("media");
  if (!media) return std::nullopt;
  std::optional<std::string> media_text = support::json_as_text(*media);
  if (!media_text || blank(*media_text)) return std::nullopt;

  const support::json* at = find("at");
  if (!at || !at->is_number()) return std::nullopt;

  Entry entry;
  entry.at = at->get<double>();
  entry.media = std::move(*media_text);
  const support::json* output = find("output");
  if (output && support::json_truthy(*output)) {
    std::optional<std::string> text = support::json_as_text(*output);
    if (text && !blank(*text)) entry.output = std::move(*text);
  }
  return entry;
}

}  // namespace

std::optional<Target> Entry::target() const {
  if (output && path_exists(*output)) return Target{"open", *output};
  if (path_exists(media)) return Target{"reveal", media};
  return std::nullopt;
}

std::string Entry::display() const {
  if (std::optional<Target> t = target()) return name_of(t->path);
  return name_of(output ? *output : media);
}

fs::path history_path() {
  return config_path().parent_path() / "history.jsonl";
}

std::optional<Entry> parse_line(std::string_view line) noexcept {
  try {
    // The menu folds the whole history every few seconds. Our appenders write flat
    // ASCII objects, which the quick reader takes; anything else goes to the general
    // parser, after invalid UTF-8 has become U+FFFD.
    if (std::optional<support::FlatMembers> flat = support::scan_flat_object(line)) {
      return entry_from([&](const char* key) { return support::flat_find(*flat, key); });
    }
    std::optional<support::json> value;
    if (has_non_ascii(line) && !support::is_valid_utf8(line)) {
      value = support::parse_json(support::sanitize_utf8(line));
    } else {
      value = support::parse_json(line);
    }
    if (!value || !value->is_object()) return std::nullopt;
    return entry_from([&](const char* key) -> const support::json* {
      auto it = value->find(key);
      return it == value->end() ? nullptr : &*it;
    });
  } catch (...) {
    return std::nullopt;
  }
}

void record_at(const fs::path& file, const std::string& media,
               const std::optional<std::string>& output, std::optional<double> at) noexcept {
  try {
    const fs::path dir = file.parent_path();
    if (!dir.empty()) {
      std::error_code ec;
      fs::create_directories(dir, ec);
      support::chmod_quiet(dir, HISTORY_DIR_MODE);
    }

    support::ordered_json rec;
    rec["at"] = at ? *at : support::wall_now();
    rec["media"] = media;
    if (output && !output->empty()) {
      rec["output"] = *output;
    } else {
      rec["output"] = nullptr;
    }
    std::string line = support::dump_ascii(rec);
    line.push_back('\n');

    // Opening a FIFO or a device for appending could block or write somewhere else
    // entirely: only a regular file (or none yet) takes the line.
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return;

    {
      // Shared: appenders never wait for each other, only for a compaction. Without the
      // lock file the line is still appended; only compaction needs the lock.
      support::FileLock lock =
          support::FileLock::acquire_in_own_dir(lock_path_for(file), support::LockMode::shared);
      support::append_single_write(file, line, HISTORY_FILE_MODE, /*repair_torn_tail=*/true);
      harden_nofollow(file);
    }
    compact_if_needed(file);
  } catch (...) {
    // The recording or transcript is already safe; only its history line is lost.
  }
}

void record(const std::string& media, const std::optional<std::string>& output,
            std::optional<double> at) noexcept {
  try {
    record_at(history_path(), media, output, at);
  } catch (...) {
  }
}

std::vector<Entry> entries_at(const fs::path& file, std::size_t limit) {
  try {
    std::optional<std::string> text = read_text(file);
    if (!text) return {};

    // Folded per media path: the last line decides, the first appearance keeps the place.
    // The map's keys view the media text of the entries themselves, which never moves:
    // the vector is sized up front and a later line only replaces time and transcript.
    const std::vector<std::string_view> lines = split_lines(*text);
    std::vector<Entry> folded;
    folded.reserve(lines.size());
    std::unordered_map<std::string_view, std::size_t> slot;
    slot.reserve(lines.size());
    for (std::string_view line : lines) {
      std::optional<Entry> entry = parse_line(line);
      if (!entry) continue;
      auto it = slot.find(entry->media);
      if (it == slot.end()) {
        folded.push_back(std::move(*entry));
        slot.emplace(folded.back().media, folded.size() - 1);
      } else {
        folded[it->second].at = entry->at;
        folded[it->second].output = std::move(entry->output);
      }
    }

    std::vector<std::size_t> order(folded.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return folded[a].at > folded[b].at; });

    // Only entries a click can act on are listed. Existence is asked newest first and
    // no further than needed to fill `limit`: each question is a file-system call.
    std::vector<Entry> out;
    for (std::size_t i : order) {
      if (out.size() >= limit) break;
      if (folded[i].target()) out.push_back(std::move(folded[i]));
    }
    return out;
  } catch (...) {
    return {};
  }
}

std::vector<Entry> entries(std::size_t limit) {
  try {
    return entries_at(history_path(), limit);
  } catch (...) {
    return {};
  }
}

}  // namespace pelloran::history
