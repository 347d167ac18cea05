#include "core/keystore.h"

#include <iostream>
#include <mutex>
#include <utility>

#include "core/config.h"
#include "core/paths.h"
#include "support/fs.h"
#include "support/json.h"
#include "support/unicode.h"
#include "texts/texts.h"

namespace pelloran::keystore {

namespace {

std::mutex g_store_mutex;
std::shared_ptr<SecretStore> g_store;

// A caller keeps its own reference, so a store replaced meanwhile lives until it returns.
std::shared_ptr<SecretStore> current_store() {
  std::lock_guard<std::mutex> lock(g_store_mutex);
  return g_store;
}

// "<store>: <message>", the store named as this platform's users know it (the Secret Service,
// the login keychain).
std::string tagged(std::string_view message) {
  std::string line = texts::platform_texts().secret_store_log_tag;
  line += ": ";
  line += message;
  return line;
}

// One line on standard output (the transcription log), written whole.
void log_line(const std::string& line) noexcept {
  try {
    std::cout << line + "\n" << std::flush;
  } catch (...) {
  }
}

// True when valid UTF-8 `text` holds a C0 or C1 control character or DEL. In valid UTF-8 a
// C1 character (U+0080..U+009F) is always the byte pair C2 80..C2 9F.
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// Why `key` may not be stored, as the log line to print; nullopt when it may.
// A key reaches `security -i` as one command line, so a line break in it would end the
// command early and start another one; no real key holds any control character.
std::optional<std::string> refusal(std::string_view key) {
  if (support::is_blank(key)) return tagged("refused an empty key");
  if (!support::is_valid_utf8(key)) return tagged("refused a key that is not valid UTF-8 text");
  if (has_control_character(key) || support::codepoint_length(key) > KEY_MAX_CHARS) {
    return tagged("refused a key with control characters or longer than " +
                  std::to_string(KEY_MAX_CHARS) + " characters");
  }
  return std::nullopt;
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (std::size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

// "<store>: <summary><detail>": the detail trimmed, every copy of `key` (as given and as
// quoted on a tool's command line) blanked out, kept on one line and cut to its limit.
std::string error_line(const StoreError& error, const std::string& key) {
  std::string detail = support::trim(error.detail);
  if (!key.empty()) {
    std::string quoted;
    for (char c : key) {
      if (c == '\\' || c == '"') quoted += '\\';
      quoted += c;
    }
    replace_all(detail, quoted, "***");
    replace_all(detail, key, "***");
  }
  for (char& c : detail) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return tagged(error.summary + support::truncate_codepoints(detail, ERROR_DETAIL_MAX_CHARS));
}

std::optional<std::string> key_from_environment() {
  for (const char* name : KEY_VARIABLE_NAMES) {
    if (auto value = getenv_str(name)) {
      std::string key = support::trim(*value);
      if (!key.empty()) return key;
    }
  }
  return std::nullopt;
}

// Moves a plaintext key left in config.json by older installs into the secret store. The key
// is returned even when the store refuses it; the field then stays for the next attempt.
std::optional<std::string> key_from_legacy_field() {
  const support::ordered_json settings = config::load();
  if (!settings.is_object()) return std::nullopt;
  const auto it = settings.find(CONFIG_KEY);
  if (it == settings.end()) return std::nullopt;
  const auto text = support::json_as_text(support::json(*it));
  if (!text) return std::nullopt;
  std::string key = support::trim(*text);
  if (key.empty()) return std::nullopt;
  if (keychain_save_key(key)) {
    config::remove_key(CONFIG_KEY);
    log_line(tagged(texts::platform_texts().key_migrated_log));
  }
  harden_config_path();
  return key;
}

std::optional<std::string> key_from_env_local_file(const fs::path& root) {
  const auto text = support::read_file(root / ".env.local");
  if (!text || !support::is_valid_utf8(*text)) return std::nullopt;
  return key_from_env_local(*text);
}

// Runs one lookup source; a source that fails for any reason has no key.
template <typename Source>
std::optional<std::string> try_source(Source&& source) noexcept {
  try {
    return source();
  } catch (...) {
    return std::nullopt;
  }
}

// Length of the line break at `text[i]` (the ones a script's splitlines() knows), 0 if none.
std::size_t line_break_at(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c == '\r') return i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
  if (c == '\n' || c == '\v' || c == '\f' || (c >= 0x1C && c <= 0x1E)) return 1;
  const std::string_view rest = text.substr(i);
  if (rest.starts_with("\xC2\x85")) return 2;                                          // U+0085
  if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) return 3;  // U+2028/9
  return 0;
}

std::string_view strip_char(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) text.remove_prefix(1);
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return text;
}

bool is_key_variable(std::string_view name) {
  for (const char* known : KEY_VARIABLE_NAMES) {
    if (name == known) return true;
  }
  return false;
}

// The key an .env.local line assigns, when it assigns one.
std::optional<std::string> key_from_line(std::string_view raw) {
  const std::string line = support::trim(raw);
  if (line.empty() || line.front() == '#') return std::nullopt;
  const std::size_t eq = line.find('=');
  if (eq == std::string::npos) return std::nullopt;
  if (!is_key_variable(support::trim(std::string_view(line).substr(0, eq)))) return std::nullopt;
  const std::string value = support::trim(std::string_view(line).substr(eq + 1));
  std::string key = support::trim(strip_char(strip_char(value, '"'), '\''));
  if (key.empty()) return std::nullopt;
  return key;
}

}  // namespace

void set_secret_store(std::unique_ptr<SecretStore> store) noexcept {
  std::shared_ptr<SecretStore> shared(std::move(store));
  {
    std::lock_guard<std::mutex> lock(g_store_mutex);
    g_store.swap(shared);
  }
  // The previous store is released here, outside the lock.
}

std::optional<std::string> key_from_env_local(std::string_view text) {
  std::size_t start = 0;
  std::size_t i = 0;
  while (i <= text.size()) {
    const std::size_t brk = i < text.size() ? line_break_at(text, i) : 1;
    if (brk == 0) {
      ++i;
      continue;
    }
    if (auto key = key_from_line(text.substr(start, i - start))) return key;
    i += brk;
    start = i;
  }
  return std::nullopt;
}

std::optional<std::string> keychain_load_key() noexcept {
  try {
    const auto store = current_store();
    if (!store) return std::nullopt;
    const LookupResult result = store->lookup();
    switch (result.status) {
      case LookupResult::Status::found: {
        std::string key = support::trim(result.key);
        if (key.empty()) return std::nullopt;
        return key;
      }
      case LookupResult::Status::not_found:
        return std::nullopt;
      case LookupResult::Status::error:
        log_line(error_line(result.error, ""));
        return std::nullopt;
    }
  } catch (...) {
  }
  return std::nullopt;
}

bool keychain_save_key(const std::string& key) noexcept {
  try {
    if (auto why = refusal(key)) {
      log_line(*why);
      return false;
    }
    const auto store = current_store();
    if (!store) {
      log_line(tagged("no secret store is available on this system"));
      return false;
    }
    const WriteResult result = store->store(key);
    if (!result.ok) log_line(error_line(result.error, key));
    return result.ok;
  } catch (...) {
    return false;
  }
}

bool keychain_delete_key() noexcept {
  try {
    const auto store = current_store();
    if (!store) return false;
    const WriteResult result = store->remove();
    if (!result.ok) log_line(error_line(result.error, ""));
    return result.ok;
  } catch (...) {
    return false;
  }
}

namespace {

// The key travels in an HTTP header: a control character in it (a wrapped paste, a
// damaged file) could end the header and add others, so such a value counts as no key
// and the lookup goes on with the next source.
std::optional<std::string> usable(std::optional<std::string> key, const char* source) {
  if (key && has_control_character(*key)) {
    log_line(tagged(std::string("ignored a key with control characters from ") + source));
    return std::nullopt;
  }
  return key;
}

}  // namespace

std::optional<std::string> load_api_key(const fs::path& root) noexcept {
  if (auto key = usable(try_source(key_from_environment), "the environment")) return key;
  if (auto key = usable(keychain_load_key(), "the secret store")) return key;
  if (auto key = usable(try_source(key_from_legacy_field), "the settings file")) return key;
  return usable(try_source([&] { return key_from_env_local_file(root); }), ".env.local");
}

std::optional<std::string> load_api_key() noexcept {
  try {
    return load_api_key(repo_root());
  } catch (...) {
    return std::nullopt;
  }
}

bool save_api_key(const std::string& key) noexcept {
  bool stored = false;
  try {
    const std::string trimmed = support::trim(key);
    if (auto why = refusal(trimmed)) {
      log_line(*why);
      return false;
    }
    if (keychain_save_key(trimmed)) {
      stored = true;
      config::remove_key(CONFIG_KEY);
    } else {
      log_line(
          tagged("could not store the AssemblyAI key; the previous key source (if any) stays in "
                 "effect"));
    }
    harden_config_path();
  } catch (...) {
  }
  return stored;
}

void harden_config_path(const fs::path& settings_path) noexcept {
  try {
    const fs::path dir = settings_path.parent_path();
    if (!dir.empty()) {
      if (dir.lexically_normal() == config_dir().lexically_normal()) {
        (void)ensure_config_dir();
      } else {
        std::error_code ec;
        fs::create_directories(dir, ec);
        support::chmod_quiet(dir, CONFIG_DIR_MODE);
      }
    }
    std::error_code ec;
    if (fs::exists(settings_path, ec)) harden_file(settings_path, CONFIG_FILE_MODE);
  } catch (...) {
  }
}

void harden_config_path() noexcept {
  try {
    harden_config_path(config_path());
  } catch (...) {
  }
}

}  // namespace pelloran::keystore
