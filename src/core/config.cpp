/*
 * Keeps the user's settings as one JSON object on disk and turns its loosely typed values into
 * usable answers. Changes go through merge_write, which takes the lock, reads the current object,
 * lets a callback edit it and replaces the file, so keys stored by other writers survive. Damaged
 * content is copied aside before it is overwritten. The readers ending in _from are pure and
 * choose the fallback for bad values, while the accessors feed them a fresh load(), so two
 * accessor calls in a row may see different versions of the file.
 */
#include "core/config.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>

#include "core/paths.h"
#include "support/clock.h"
#include "support/fs.h"
#include "support/unicode.h"

namespace pelloran::config {

namespace {

constexpr const char* CONFIG_NAME = "config.json";
// The lock has a file of its own because config.json is replaced on each write; a lock on the
// replaced file would not hold back a process that opens the new one.
constexpr const char* LOCK_NAME = ".config.json.lock";
constexpr const char* BACKUP_NAME = "config.json.corrupt";
// Numbered names tried after "config.json.corrupt-<seconds>" when several damaged
// versions turn up within one second.
constexpr int BACKUP_SAME_SECOND_TRIES = 1000;

// Text that is valid JSON but not an object, such as [1, 2], is refused just like broken text, so
// callers can index the result by key.
std::optional<ordered_json> parse_object(std::string_view text) noexcept {
  auto value = support::parse_ordered_json(text);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

// What is at config.json right now. A file that exists but cannot be read is kept
// apart from a missing one: only the missing file may be replaced by a fresh object.
struct Current {
  enum class State { missing, sound, damaged, unreadable } state = State::missing;
  ordered_json object = ordered_json::object();
  std::string bytes;  // as read, when damaged
  int err = 0;        // errno, when unreadable
  bool have_times = false;
  struct timespec times[2] = {};  // access and modification time, taken before the read
};

Current read_current(const fs::path& path) {
  Current cur;
  struct stat st {};
  // A failed stat only leaves have_times false; the state is decided by the read below.
  if (::stat(path.c_str(), &st) == 0) {
    cur.have_times = true;
    cur.times[0] = st.st_atim;
    cur.times[1] = st.st_mtim;
  }
  int err = 0;
  std::optional<std::string> text = support::read_file(path, &err);
  if (!text) {
    // Any error but ENOENT, a permission error for instance, counts as unreadable. Treating it as
    // missing would let merge_write replace settings that are still there.
    cur.state = err == ENOENT ? Current::State::missing : Current::State::unreadable;
    cur.err = err;
    return cur;
  }
  if (auto object = parse_object(*text)) {
    cur.state = Current::State::sound;
    cur.object = std::move(*object);
  } else {
    cur.state = Current::State::damaged;
    cur.bytes = std::move(*text);
  }
  return cur;
}

bool name_taken(const fs::path& path) {
  struct stat st {};
  // lstat makes a dangling symbolic link count as taken. An error other than ENOENT counts as
  // taken too, because it does not prove that the name is free.
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

bool is_backup_name(const std::string& name) {
  const std::string base = std::string(BACKUP_NAME);
  if (name == base) return true;
  // At least one character must follow the dash: "config.json.corrupt-1700000000-2" is accepted,
  // while "config.json.corrupt-" fails here and "config.json.corrupt-old" fails in the loop.
  if (name.size() <= base.size() + 1 || name.compare(0, base.size() + 1, base + "-") != 0) {
    return false;
  }
  for (std::size_t i = base.size() + 1; i < name.size(); ++i) {
    const char c = name[i];
    if ((c < '0' || c > '9') && c != '-') return false;
  }
  return true;
}

// A backup already holding exactly `bytes`, so the same damage is never copied twice.
std::optional<fs::path> find_identical_backup(const fs::path& dir, std::string_view bytes) {
  const fs::path first = dir / BACKUP_NAME;
  if (auto held = support::read_file_nofollow(first); held && *held == bytes) return first;
  std::error_code ec;
  // An error while listing ends the search without throwing; the caller then makes a new copy,
  // which costs at most a duplicate.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path candidate = it->path();
    const std::string name = candidate.filename().string();
    if (name == BACKUP_NAME || !is_backup_name(name)) continue;
    if (auto held = support::read_file_nofollow(candidate); held && *held == bytes)
      return candidate;
  }
  return std::nullopt;
}

fs::path free_backup_name(const fs::path& dir) {
  fs::path first = dir / BACKUP_NAME;
  if (!name_taken(first)) return first;
  // The names go from plain to stamped to numbered: when "config.json.corrupt" and
  // "config.json.corrupt-1700000000" are both taken, the next one tried is
  // "config.json.corrupt-1700000000-2", and the last ends in -999.
  const std::string stamped =
      std::string(BACKUP_NAME) + "-" + std::to_string(static_cast<long long>(support::wall_now()));
  if (!name_taken(dir / stamped)) return dir / stamped;
  for (int n = 2; n < BACKUP_SAME_SECOND_TRIES; ++n) {
    fs::path numbered = dir / (stamped + "-" + std::to_string(n));
    if (!name_taken(numbered)) return numbered;
  }
  // merge_write turns this into a ConfigError and leaves the damaged file alone;
  // preserve_corrupt_config answers nullopt.
  throw support::FileError("no free name for a copy of the damaged settings file", EEXIST);
}

// Copies the damaged bytes aside, privately and durably, never over an earlier copy.
// Returns the copy's path (an earlier identical copy when there is one); throws FileError.
// Callers hold the settings lock, which orders this check-then-write against other writers.
fs::path copy_aside(const fs::path& dir, const Current& cur) {
  if (auto same = find_identical_backup(dir, cur.bytes)) return *same;
  fs::path target = free_backup_name(dir);
  support::atomic_write(target, cur.bytes, {CONFIG_FILE_MODE, /*durable=*/true, ""});
  // Gives the copy the damaged file's own times, so it still shows when the settings were last
  // changed. This has to follow the write, which would set fresh times; a failure is ignored
  // because the bytes are already kept.
  if (cur.have_times) ::utimensat(AT_FDCWD, target.c_str(), cur.times, AT_SYMLINK_NOFOLLOW);
  return target;
}

fs::path prepare_dir() {
  fs::path dir = config_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw ConfigError("cannot create " + dir.string() + ": " + ec.message());
  // Applied on each write and not just on creation, so a folder that already existed gets the
  // private mode as well.
  support::chmod_quiet(dir, CONFIG_DIR_MODE);
  return dir;
}

// The locked read-change-write shared by save and remove_key. `change` edits the
// current object and returns false when nothing needs writing.
template <typename Change>
void merge_write(Change&& change) {
  const fs::path dir = prepare_dir();
  // A lock that cannot be opened (no descriptors left; a stray entry at its name in a folder
  // that is not ours alone) or taken degrades to an unlocked write rather than losing the
  // setting.
  support::FileLock lock = support::FileLock::acquire_in_own_dir(
      dir / LOCK_NAME, support::LockMode::exclusive, CONFIG_FILE_MODE);
  const fs::path path = dir / CONFIG_NAME;
  // Read after the lock is requested: an object read earlier could lack a key that another process
  // has just saved, and writing it back would drop that key.
  Current cur = read_current(path);
  if (cur.state == Current::State::unreadable) {
    throw ConfigError("cannot read " + path.string() + ": " + support::errno_text(cur.err) +
                      "; settings left as they were");
  }
  // A missing and a damaged file both start from an empty object, so after damage the new file
  // holds just what `change` puts in.
  ordered_json object =
      cur.state == Current::State::sound ? std::move(cur.object) : ordered_json::object();
  // Asked before any copy is made. Removing a key from a damaged file finds nothing in the empty
  // object, so that file stays as it is and no backup appears.
  if (!change(object)) return;
  if (cur.state == Current::State::damaged) {
    try {
      // The copy has to succeed before the write below destroys the damaged bytes; if it fails,
      // the throw leaves them in place.
      copy_aside(dir, cur);
    } catch (const std::exception& e) {
      throw ConfigError(std::string("cannot keep a copy of the damaged settings file: ") +
                        e.what());
    }
  }
  try {
    support::atomic_write(path, render_settings(object), {CONFIG_FILE_MODE, /*durable=*/true, ""});
  } catch (const std::exception& e) {
    throw ConfigError(e.what());
  }
}

}  // namespace

// NOLINTNEXTLINE(bugprone-exception-escape): only a failed allocation escapes, and ends the process
ordered_json parse_settings(std::string_view text) noexcept {
  try {
    if (auto object = parse_object(text)) return std::move(*object);
    return ordered_json::object();
  } catch (...) {
    return ordered_json::object();
  }
}

// NOLINTNEXTLINE(bugprone-exception-escape): only a failed allocation escapes, and ends the process
ordered_json load() noexcept {
  try {
    auto text = support::read_file(config_path());
    // The reason for a failed read is dropped here; callers that must tell missing from damaged
    // use config_is_corrupt.
    if (!text) return ordered_json::object();
    return parse_settings(*text);
  } catch (...) {
    return ordered_json::object();
  }
}

std::string render_settings(const ordered_json& settings) {
  return support::dump_ascii(settings, 2) + "\n";
}

void save(const std::string& key, const ordered_json& value) {
  try {
    merge_write([&](ordered_json& object) {
      // An existing key keeps its position and a new one goes to the end. The file is rewritten
      // even when the value is unchanged, since the callback always returns true.
      object[key] = value;
      return true;
    });
  } catch (const ConfigError&) {
    // ConfigError is itself a std::exception, so without this rethrow the handler below would wrap
    // its message a second time.
    throw;
  } catch (const std::exception& e) {
    throw ConfigError(std::string("cannot save settings: ") + e.what());
  }
}

void remove_key(const std::string& key) noexcept {
  try {
    // erase returns the number of keys removed, so an absent key gives false and merge_write stops
    // before writing, though the folder has been prepared by then.
    merge_write([&](ordered_json& object) { return object.erase(key) > 0; });
  } catch (...) {
  }
}

bool config_is_corrupt() noexcept {
  try {
    // Takes no lock: the answer describes one moment, and a save in another process may change it
    // right afterwards.
    const Current cur = read_current(config_path());
    return cur.state == Current::State::damaged || cur.state == Current::State::unreadable;
  } catch (...) {
    return false;
  }
}

std::optional<fs::path> preserve_corrupt_config() noexcept {
  try {
    const fs::path dir = config_dir();
    const fs::path path = dir / CONFIG_NAME;
    // A quick look first, so a sound or missing file costs no lock file.
    if (read_current(path).state != Current::State::damaged) return std::nullopt;
    support::FileLock lock = support::FileLock::acquire_in_own_dir(
        dir / LOCK_NAME, support::LockMode::exclusive, CONFIG_FILE_MODE);
    // Read again under the lock, because another process may have saved a sound file since the
    // first look; the bytes copied are those of this second reading.
    const Current cur = read_current(path);
    if (cur.state != Current::State::damaged) return std::nullopt;
    // config.json itself stays damaged until the next save replaces it. Calling this again before
    // then finds the identical copy and returns its path.
    return copy_aside(dir, cur);
  } catch (...) {
    return std::nullopt;
  }
}

// ---- pure readings ----

fs::path recording_dir_from(const ordered_json& settings, const fs::path& home,
                            const fs::path& fallback) {
  auto it = settings.find(RECORDING_DIR_KEY);
  if (it == settings.end() || !it->is_string()) return fallback;
  const std::string text = support::trim(it->get_ref<const std::string&>());
  if (text.empty()) return fallback;
  // With home "/home/u", a stored " ~/Rec " becomes "/home/u/Rec". Whether the folder exists is
  // not checked here.
  return fs::path(support::expand_user(text, home.string()));
}

std::vector<std::string> projects_from(const ordered_json& settings) {
  std::vector<std::string> out;
  auto it = settings.find(PROJECTS_KEY);
  if (it == settings.end() || !it->is_array()) return out;
  for (const auto& entry : *it) {
    // A script's str() turns null into "None"; kept so hand-edited lists read the same.
    const std::string text =
        support::json_as_text(support::json(entry)).value_or(std::string("None"));
    std::string trimmed = support::trim(text);
    // Order and duplicates are kept as stored; just the blank entries go.
    if (!trimmed.empty()) out.push_back(std::move(trimmed));
  }
  return out;
}

std::string text_from(const ordered_json& settings, const std::string& key) {
  auto it = settings.find(key);
  // null is caught before the conversion to text, so it reads as empty here and not as "None" as
  // in projects_from.
  if (it == settings.end() || it->is_null()) return {};
  if (it->is_string()) return support::trim(it->get_ref<const std::string&>());
  return support::trim(support::json_as_text(support::json(*it)).value_or(std::string()));
}

bool flag_from(const ordered_json& settings, const std::string& key) {
  auto it = settings.find(key);
  return it != settings.end() && support::json_truthy(*it);
}

bool claude_naming_from(const ordered_json& settings) {
  auto it = settings.find(CLAUDE_NAMING_KEY);
  // Stricter than flag_from: a stored 1 or "yes" switches other flags on but leaves this one off.
  return it != settings.end() && it->is_boolean() && it->get<bool>();
}

std::optional<std::pair<double, double>> float_button_pos_from(const ordered_json& settings) {
  auto it = settings.find(FLOAT_BUTTON_POS_KEY);
  // The size is checked before the entries are indexed, since indexing a constant JSON array past
  // its end is undefined. [120, 48.5] gives (120.0, 48.5), while [120] gives nullopt.
  if (it == settings.end() || !it->is_array() || it->size() != 2) return std::nullopt;
  const auto& x = (*it)[0];
  const auto& y = (*it)[1];
  if (!x.is_number() || !y.is_number()) return std::nullopt;
  return std::make_pair(x.get<double>(), y.get<double>());
}

std::string assemblyai_api_origin_from(const ordered_json& settings) {
  auto it = settings.find(ASSEMBLYAI_API_ORIGIN_KEY);
  if (it != settings.end() && it->is_string()) {
    std::string origin = support::trim(it->get_ref<const std::string&>());
    if (!origin.empty()) return origin;
  }
  return DEFAULT_ASSEMBLYAI_API_ORIGIN;
}

std::vector<std::string> default_assemblyai_speech_models() {
  return {"universal-3-pro", "universal-2"};
}

bool label_local_speaker_from(const ordered_json& settings) {
  auto it = settings.find(LABEL_LOCAL_SPEAKER_KEY);
  // The opposite default to flag_from: a missing key means true, so it takes a stored false, 0 or
  // null to turn labelling off.
  return it == settings.end() || support::json_truthy(*it);
}

std::string local_speaker_label_from(const ordered_json& settings) {
  auto it = settings.find(LOCAL_SPEAKER_LABEL_KEY);
  if (it == settings.end() || !it->is_string()) return DEFAULT_LOCAL_SPEAKER_LABEL;
  std::string label = support::trim(it->get_ref<const std::string&>());
  const bool plain = std::none_of(label.begin(), label.end(), [](char c) {
    // Where char is signed, the bytes of "é" are negative and would pass for control characters
    // below 0x20 without this cast.
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f || c == ':';
  });
  // Counted in code points, not bytes: 40 accented letters take 80 bytes in UTF-8 and still fit. A
  // longer label is replaced by the default, not cut.
  const std::size_t chars = support::codepoint_length(label);
  if (label.empty() || !plain || !support::is_valid_utf8(label) ||
      chars > LOCAL_SPEAKER_LABEL_MAX_CHARS) {
    return DEFAULT_LOCAL_SPEAKER_LABEL;
  }
  return label;
}

std::vector<std::string> normalize_transcript_formats(const std::vector<std::string>& names) {
  std::vector<std::string> formats{FORMAT_TXT};
  // Looping over the known formats on the outside gives the fixed order and drops duplicates:
  // {"JSON", " srt ", "srt"} becomes {"txt", "srt", "json"}. "txt" is skipped because the list
  // already starts with it.
  for (const char* known : TRANSCRIPT_FORMATS) {
    if (std::string_view(known) == FORMAT_TXT) continue;
    for (const auto& name : names) {
      if (support::to_lower(support::trim(name)) == known) {
        formats.emplace_back(known);
        break;
      }
    }
  }
  return formats;
}

std::vector<std::string> transcript_formats_from(const ordered_json& settings) {
  auto it = settings.find(TRANSCRIPT_FORMATS_KEY);
  if (it == settings.end() || !it->is_array()) return {FORMAT_TXT};
  std::vector<std::string> names;
  for (const auto& entry : *it) {
    // An entry that is not text is passed over and the others still count, unlike in
    // assemblyai_speech_models_from, where it voids the whole list.
    if (entry.is_string()) names.push_back(entry.get<std::string>());
  }
  return normalize_transcript_formats(names);
}

std::vector<std::string> assemblyai_speech_models_from(const ordered_json& settings) {
  auto it = settings.find(ASSEMBLYAI_SPEECH_MODELS_KEY);
  if (it == settings.end() || !it->is_array()) return default_assemblyai_speech_models();
  std::vector<std::string> models;
  for (const auto& entry : *it) {
    // One wrong entry discards the whole list: ["universal-2", 3] gives the defaults, while ["
    // universal-2 ", ""] gives just "universal-2".
    if (!entry.is_string()) return default_assemblyai_speech_models();
    std::string model = support::trim(entry.get_ref<const std::string&>());
    if (!model.empty()) models.push_back(std::move(model));
  }
  if (models.empty()) return default_assemblyai_speech_models();
  return models;
}

std::vector<fs::path> calendar_files_from(const ordered_json& settings, const fs::path& home) {
  std::vector<fs::path> paths;
  auto it = settings.find(CALENDAR_FILES_KEY);
  if (it == settings.end()) return paths;
  // One path written without the list's brackets is still clearly meant as one.
  const auto add = [&](const ordered_json& entry) {
    if (!entry.is_string()) return;
    const std::string text = support::trim(entry.get_ref<const std::string&>());
    if (!text.empty()) paths.emplace_back(support::expand_user(text, home.string()));
  };
  if (it->is_array()) {
    for (const auto& entry : *it) add(entry);
  } else {
    // `add` does the type check, so a stored number or object ends up here and adds nothing.
    add(*it);
  }
  return paths;
}

// ---- accessors: each reads the file afresh ----

fs::path default_recording_dir() {
  return videos_dir() / APP_NAME;
}

fs::path recording_dir() {
  return recording_dir_from(load(), home_dir(), default_recording_dir());
}

std::vector<std::string> projects() {
  return projects_from(load());
}

std::string last_project() {
  return text_from(load(), LAST_PROJECT_KEY);
}

std::string naming_model() {
  std::string model = text_from(load(), NAMING_MODEL_KEY);
  // The default is applied here and not in text_from, so a missing key and a blank value both lead
  // to it.
  return model.empty() ? std::string(DEFAULT_NAMING_MODEL) : model;
}

std::string claude_cli() {
  return text_from(load(), CLAUDE_CLI_KEY);
}

bool claude_naming_enabled() {
  return claude_naming_from(load());
}

bool float_button_enabled() {
  return flag_from(load(), FLOAT_BUTTON_KEY);
}

std::optional<std::pair<double, double>> float_button_pos() {
  return float_button_pos_from(load());
}

bool auto_record_enabled() {
  return flag_from(load(), AUTO_RECORD_KEY);
}

bool first_run_done() {
  return flag_from(load(), FIRST_RUN_DONE_KEY);
}

bool first_transcript_done() {
  return flag_from(load(), FIRST_TRANSCRIPT_DONE_KEY);
}

std::string assemblyai_api_origin() {
  return assemblyai_api_origin_from(load());
}

std::vector<std::string> assemblyai_speech_models() {
  return assemblyai_speech_models_from(load());
}

bool label_local_speaker() {
  return label_local_speaker_from(load());
}

std::string local_speaker_label() {
  return local_speaker_label_from(load());
}

std::vector<std::string> transcript_formats() {
  return transcript_formats_from(load());
}

std::vector<fs::path> calendar_files() {
  return calendar_files_from(load(), home_dir());
}

}  // namespace pelloran::config
