#pragma once
// Recording names: the name record, the deterministic steps that turn raw meeting text
// into file-name parts, the fallback name that always works, and the naming log with
// the fingerprint under which a meeting subject may appear in it.

#include <cstddef>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/capped_log.h"
#include "support/clock.h"

namespace pelloran::naming {

namespace fs = std::filesystem;

inline constexpr std::size_t MAX_TITLE_CHARS = 48;
inline constexpr std::size_t MAX_PROJECT_CHARS = 12;
using support::LOG_KEEP_BYTES;
using support::LOG_MAX_BYTES;
using support::LOG_MODE;

// The title of a recording nothing better is known about.
inline constexpr const char* FALLBACK_TITLE = "Recording";
inline constexpr const char* NAMING_LOG_NAME = "naming.log";
// Written by redact for null or empty text.
inline constexpr const char* REDACTED_NONE = "(none)";

// What a recording is saved as. Built by this module (the fallback) or by a smart source.
struct RecordingName {
  // Sanitised project tag of at most MAX_PROJECT_CHARS characters; may be empty.
  std::string project;
  // Sanitised title of at most MAX_TITLE_CHARS characters; never empty once built.
  std::string title;
  // True when a smart source (a calendar) produced the name, false for the fallback.
  bool ai = false;

  // "PROJECT-Title-YYYYMMDD-HHMM" + extension for a local start time; empty parts and
  // their "-" are left out ("Budget-20260314-0930.m4a" without a project).
  std::string filename(const std::tm& local_start, std::string_view extension = ".m4a") const;

  bool operator==(const RecordingName&) const = default;
};

// A file-name component: NFC; letters, numbers (any script), "." and "_" kept; blanks,
// "-", tabs, "/", "\", ":", "|", punctuation and separators become one "_"; everything
// else (symbols, emoji, controls, invalid bytes) dropped; "." and "_" stripped from both
// ends; cut to `limit` characters. Never contains "-". May be empty.
std::string sanitize_component(std::string_view text, std::size_t limit);

// A PascalCase slug of a meeting title without filler words ("Monthly budget call with
// ACME" gives "BudgetACME"); all-upper-case words such as "Q3" kept as they are. At most
// `limit` characters, and "Recording" when nothing usable is left. Never empty.
std::string pascal_case_title(std::string_view raw, std::size_t limit = MAX_TITLE_CHARS);

// The longest tag (equal lengths in list order) that occurs in `title` as a whole word,
// ignoring case, sanitised to MAX_PROJECT_CHARS; empty when none does.
std::string project_for_title(std::string_view title, const std::vector<std::string>& tags);
// The same against the "projects" setting, read afresh.
std::string project_for_title(std::string_view title);

// The name used when no smart source has one: the "last_project" setting sanitised as the
// project, the PascalCase of `meeting_title` (empty: "Recording") as the title, ai false.
RecordingName fallback_name(std::string_view meeting_title = {});

// A fingerprint a log may keep instead of a meeting subject: "sha256:" + the first 8 hex
// digits of its UTF-8 digest (invalid bytes replaced) + " (N chars)"; "(none)" for empty.
std::string redact(std::string_view text);

using support::append_log_line;
using support::tail_whole_lines;

// naming.log in the per-user folder.
fs::path naming_log_path();
// Appends "YYYY-MM-DD HH:MM:SS <message>" (local time of `clock`) to the naming log.
// Never throws: a naming decision never fails because of its log.
void append_naming_log(std::string_view message,
                       const support::WallClock& clock = support::wall_now) noexcept;
// Logs "SAVED as <filename>": the name the recording was really saved under.
void log_saved(std::string_view filename,
               const support::WallClock& clock = support::wall_now) noexcept;

}  // namespace pelloran::naming
