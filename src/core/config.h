#pragma once
// The settings store: one JSON object in config.json, read afresh by every accessor,
// written one key at a time with a locked, atomic, private merge-write.

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/json.h"

namespace pelloran::config {

namespace fs = std::filesystem;
using support::ordered_json;

inline constexpr const char* RECORDING_DIR_KEY = "recording_dir";
inline constexpr const char* PROJECTS_KEY = "projects";
inline constexpr const char* LAST_PROJECT_KEY = "last_project";
inline constexpr const char* NAMING_MODEL_KEY = "naming_model";
inline constexpr const char* CLAUDE_CLI_KEY = "claude_cli";
inline constexpr const char* CLAUDE_NAMING_KEY = "claude_naming";
inline constexpr const char* FLOAT_BUTTON_KEY = "float_button";
inline constexpr const char* FLOAT_BUTTON_POS_KEY = "float_button_pos";
inline constexpr const char* AUTO_RECORD_KEY = "auto_record";
inline constexpr const char* FIRST_RUN_DONE_KEY = "first_run_done";
inline constexpr const char* FIRST_TRANSCRIPT_DONE_KEY = "first_transcript_done";
inline constexpr const char* ASSEMBLYAI_API_ORIGIN_KEY = "assemblyai_api_origin";
inline constexpr const char* ASSEMBLYAI_SPEECH_MODELS_KEY = "assemblyai_speech_models";
inline constexpr const char* CALENDAR_FILES_KEY = "calendar_files";
inline constexpr const char* LABEL_LOCAL_SPEAKER_KEY = "label_local_speaker";
inline constexpr const char* LOCAL_SPEAKER_LABEL_KEY = "local_speaker_label";
inline constexpr const char* TRANSCRIPT_FORMATS_KEY = "transcript_formats";

inline constexpr const char* DEFAULT_NAMING_MODEL = "haiku";
inline constexpr const char* DEFAULT_ASSEMBLYAI_API_ORIGIN = "https://api.assemblyai.com";
inline constexpr const char* DEFAULT_LOCAL_SPEAKER_LABEL = "You";
// The longest label the user's lines may carry, in characters.
inline constexpr std::size_t LOCAL_SPEAKER_LABEL_MAX_CHARS = 40;
// The files a transcription can write beside its media; the text is always one of them.
inline constexpr const char* FORMAT_TXT = "txt";
inline constexpr const char* FORMAT_SRT = "srt";
inline constexpr const char* FORMAT_VTT = "vtt";
inline constexpr const char* FORMAT_JSON = "json";
inline constexpr std::array<const char*, 4> TRANSCRIPT_FORMATS = {FORMAT_TXT, FORMAT_SRT,
                                                                  FORMAT_VTT, FORMAT_JSON};

// A save that could not be carried out; what() says why.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The whole object; an empty object when the file is missing, unreadable, not JSON in
// UTF-8, or not an object. Never fails.
// NOLINTNEXTLINE(bugprone-exception-escape): only a failed allocation escapes, and ends the process
ordered_json load() noexcept;
// Parses settings text the way load() does (the fuzz target's entry).
// NOLINTNEXTLINE(bugprone-exception-escape): only a failed allocation escapes, and ends the process
ordered_json parse_settings(std::string_view text) noexcept;

// Sets one key with the locked merge-write. Throws ConfigError when the folder cannot be
// created, the current file cannot be read (other than missing), a damaged file cannot be
// copied aside, or the new file cannot be written or put in place.
void save(const std::string& key, const ordered_json& value);
// Removes one key the same way; writes nothing when the key is absent. Never fails.
void remove_key(const std::string& key) noexcept;

fs::path default_recording_dir();
fs::path recording_dir();
std::vector<std::string> projects();
std::string last_project();
std::string naming_model();
std::string claude_cli();
bool claude_naming_enabled();
bool float_button_enabled();
std::optional<std::pair<double, double>> float_button_pos();
bool auto_record_enabled();
bool first_run_done();
bool first_transcript_done();
// Origin of the speech-to-text service (scheme://host[:port]); default the public one.
std::string assemblyai_api_origin();
// Speech models sent with every transcript request.
std::vector<std::string> assemblyai_speech_models();
// iCalendar files and vdir folders read by the calendar lookup; empty when none are set.
std::vector<fs::path> calendar_files();
bool label_local_speaker();
std::string local_speaker_label();
std::vector<std::string> transcript_formats();

// True when config.json exists and cannot be read, is not JSON in UTF-8, or is not an object.
bool config_is_corrupt() noexcept;
// Copies a damaged config.json aside (config.json.corrupt, or config.json.corrupt-<unix time>
// when that holds other bytes) and returns the copy's path; nullopt when the file is sound
// or the copy failed. Never fails.
std::optional<fs::path> preserve_corrupt_config() noexcept;

// Pure readings of one settings object: what each accessor returns when the file holds
// `settings`. The accessors above are load() followed by these.
//
// recording_dir: a stored text, trimmed, "~" expanded against `home`; anything else or
// blank gives `fallback`.
fs::path recording_dir_from(const ordered_json& settings, const fs::path& home,
                            const fs::path& fallback);
// A stored list: each entry as text (null as "None"), trimmed, blank ones dropped.
std::vector<std::string> projects_from(const ordered_json& settings);
// The stored value as trimmed text; "" when missing or null.
std::string text_from(const ordered_json& settings, const std::string& key);
// The stored value's truth (false for missing, null, false, 0, "", [] and {}).
bool flag_from(const ordered_json& settings, const std::string& key);
// True only for the JSON literal true.
bool claude_naming_from(const ordered_json& settings);
// (x, y) when the stored value is an array of exactly two JSON numbers (not booleans).
std::optional<std::pair<double, double>> float_button_pos_from(const ordered_json& settings);
// The trimmed stored text when it is a non-blank string, else the public origin.
std::string assemblyai_api_origin_from(const ordered_json& settings);
// When every entry of a stored list is a string: the trimmed non-blank ones. The default
// list when the value is anything else or nothing is left.
std::vector<std::string> assemblyai_speech_models_from(const ordered_json& settings);
std::vector<std::string> default_assemblyai_speech_models();
// calendar_files: a stored list's text entries (or a single text), trimmed, blank ones
// dropped, "~" expanded against `home`; anything else gives no paths.
std::vector<fs::path> calendar_files_from(const ordered_json& settings, const fs::path& home);
// False only for a stored false value (false, 0, "", null …); true when missing.
bool label_local_speaker_from(const ordered_json& settings);
// The trimmed stored text when it is a string of 1 to LOCAL_SPEAKER_LABEL_MAX_CHARS
// characters without control characters or a colon (it is followed by one in every line),
// else "You".
std::string local_speaker_label_from(const ordered_json& settings);
// The known formats of a stored list, lower-cased, each once, in TRANSCRIPT_FORMATS' order,
// "txt" always first; unknown entries are ignored. Anything but a list gives {"txt"}.
std::vector<std::string> transcript_formats_from(const ordered_json& settings);
// The same rule over any list of names (the command line's --format).
std::vector<std::string> normalize_transcript_formats(const std::vector<std::string>& names);

// The exact bytes save() writes for `settings`: two-space indent, key order kept,
// non-ASCII as \u escapes, one trailing line feed.
std::string render_settings(const ordered_json& settings);

}  // namespace pelloran::config
