#pragma once
// The processed-file history: history.jsonl, appended by the tray and by every
// transcription process, folded per media file by readers.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelloran::history {

namespace fs = std::filesystem;

inline constexpr std::size_t LIMIT = 10;
inline constexpr std::size_t MAX_LINES = 400;

struct Target {
  std::string action;  // "open" (the transcript) or "reveal" (the media file)
  std::string path;
};

struct Entry {
  double at = 0;
  std::string media;
  std::optional<std::string> output;

  // "open" the transcript when it exists, else "reveal" the media when it exists, else nullopt.
  std::optional<Target> target() const;
  // The file name of the target's path (or of the transcript/media path when there is none).
  std::string display() const;
};

// history.jsonl beside config_path().
fs::path history_path();

// One parsed line (the fuzz target's entry): nullopt when it is not a usable record.
// `media` is taken exactly; a blank output counts as none.
std::optional<Entry> parse_line(std::string_view line) noexcept;

// Appends one line (shared lock on .history.jsonl.lock), then compacts past MAX_LINES.
// `at` nullopt: now. Never fails.
void record(const std::string& media, const std::optional<std::string>& output = std::nullopt,
            std::optional<double> at = std::nullopt) noexcept;
void record_at(const fs::path& file, const std::string& media,
               const std::optional<std::string>& output, std::optional<double> at) noexcept;

// Newest first, at most `limit`, entries whose files are both gone dropped. Never fails.
std::vector<Entry> entries(std::size_t limit = LIMIT);
std::vector<Entry> entries_at(const fs::path& file, std::size_t limit = LIMIT);

}  // namespace pelloran::history
