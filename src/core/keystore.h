#pragma once
// The API key store: finds the user's AssemblyAI key in the environment, the platform's
// secret store, a legacy plaintext settings field (moved into the secret store on sight)
// or a developer's .env.local, and stores a new key in the secret store only.
//
// The secret store itself is a port (SecretStore) chosen by the platform and installed
// once per process with set_secret_store. Every function here is best-effort: a store
// that cannot be reached means that source has no key, and nothing throws.

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/paths.h"

namespace pelloran::keystore {

namespace fs = std::filesystem;

// Environment variables (and .env.local names) that may hold the key, in order of preference.
inline constexpr std::array<const char*, 6> KEY_VARIABLE_NAMES = {
    "ASSEMBLYAI_API_KEY", "ASSEMBLYAI_KEY", "ASSEMBLY_AI_API_KEY",
    "ASSEMBLY_KEY",       "AAI_API_KEY",    "AAI_KEY"};
// The plaintext field that older installs kept in config.json.
inline constexpr const char* CONFIG_KEY = "assemblyai_api_key";
// Identity of the secret store item.
inline constexpr const char* KEYCHAIN_SERVICE = APP_NAME;
inline constexpr const char* KEYCHAIN_ACCOUNT = "assemblyai_api_key";
// Longest key (in characters, after trimming) that save_api_key accepts.
inline constexpr std::size_t KEY_MAX_CHARS = 256;
// Longest piece of a store's own error text that reaches a log line.
inline constexpr std::size_t ERROR_DETAIL_MAX_CHARS = 120;

// Why a store operation failed. The log line reads "<store>: <summary><detail>", the store
// named by the platform's texts ("Secret Service", "keychain"), the detail (the tool's or
// library's own text) cut to ERROR_DETAIL_MAX_CHARS characters after any copy of the key has
// been removed from it; the summary carries its own separator.
struct StoreError {
  std::string summary;
  std::string detail;
};

struct LookupResult {
  enum class Status { found, not_found, error };
  Status status = Status::not_found;
  std::string key;   // when found
  StoreError error;  // when error
};

struct WriteResult {
  bool ok = false;
  StoreError error;  // when !ok
};

// One item in the platform's secret store, identified by KEYCHAIN_SERVICE and
// KEYCHAIN_ACCOUNT. Implementations never throw and are safe to call from any thread.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // Found (with the stored text), not found (no item: not an error), or an error.
  virtual LookupResult lookup() noexcept = 0;
  // Creates or replaces the item.
  virtual WriteResult store(const std::string& key) noexcept = 0;
  // ok when the item is gone afterwards, including when there was none.
  virtual WriteResult remove() noexcept = 0;
};

// Installs the process-wide store (nullptr: none, so the store never has a key and
// refuses every write). Safe against concurrent calls of the functions below.
void set_secret_store(std::unique_ptr<SecretStore> store) noexcept;

// The key from the first source that has one: the six variables in order, the secret store,
// the legacy settings field (migrated into the store and removed from config.json when the
// store takes it), then <root>/.env.local. nullopt when none has a non-blank key.
std::optional<std::string> load_api_key(const fs::path& root) noexcept;
// Same, with repo_root().
std::optional<std::string> load_api_key() noexcept;

// Stores the trimmed key, then removes the legacy field and tightens the settings file and
// folder. A key with control characters, invalid UTF-8, more than KEY_MAX_CHARS characters,
// or nothing but white space is refused with one log line and nothing changes; a store
// failure is logged and leaves every key source as it was. True when the store took the key.
bool save_api_key(const std::string& key) noexcept;

// The stored key, trimmed; nullopt when there is none or the store failed (failures logged).
std::optional<std::string> keychain_load_key() noexcept;
// True when the store took `key`. Refuses (and logs) the same keys as save_api_key.
bool keychain_save_key(const std::string& key) noexcept;
// True when the item is gone afterwards (deleted now or absent already).
bool keychain_delete_key() noexcept;

// Makes sure the settings folder exists at 0700 (ensure_config_dir when it is the per-user
// folder) and sets the settings file, when it exists, to 0600. Never fails.
void harden_config_path(const fs::path& settings_path) noexcept;
// Same, with config_path().
void harden_config_path() noexcept;

// The key that .env.local text assigns: the first line (trimmed, not blank, not a "#"
// comment, holding "=") whose left side is one of KEY_VARIABLE_NAMES and whose value,
// trimmed and stripped of surrounding double then single quotes, is not blank.
std::optional<std::string> key_from_env_local(std::string_view text);

}  // namespace pelloran::keystore
