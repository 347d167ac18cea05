#pragma once
// Identity, run modes and the per-user folders. Path functions keep no state and
// read the environment afresh on every call.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace pelloran {

namespace fs = std::filesystem;

inline constexpr const char* APP_NAME = "Pelloran";
inline constexpr const char* BUNDLE_ID = "com.pelloran.app";
inline constexpr const char* VERSION = "1.4.0";
inline constexpr const char* REPO_ROOT_ENV = "PELLORAN_REPO_ROOT";
inline constexpr const char* APP_PATH_ENV = "PELLORAN_APP_PATH";
inline constexpr mode_t CONFIG_DIR_MODE = 0700;
inline constexpr mode_t CONFIG_FILE_MODE = 0600;

// The running executable, symbolic links resolved; empty when it cannot be found.
fs::path executable_path();
// True in installed (bundle) mode: the executable does not run from the build's bin/ folder.
bool is_frozen();
// The nearest ancestor of the resolved executable whose name ends in ".app"; nullopt in
// checkout mode or when there is none.
std::optional<fs::path> frozen_app_path();
// Root for checkout-relative lookups (vendor/, .env.local): PELLORAN_REPO_ROOT when set and
// not empty, else the bundle's Contents, the executable's folder, or the source root.
fs::path repo_root();

// The user's home folder: $HOME, else the password database.
fs::path home_dir();
// Per-user folder (Linux: $XDG_CONFIG_HOME/Pelloran; macOS: ~/Library/Application
// Support/Pelloran).
fs::path config_dir();
fs::path config_path();
// config_dir(), created with parents and set to 0700. Never fails.
fs::path ensure_config_dir() noexcept;
// Best-effort chmod; every error is swallowed.
void harden_file(const fs::path& path, mode_t mode = CONFIG_FILE_MODE) noexcept;
// config_dir()/state, created (a failure throws) and set to 0700 (best-effort).
fs::path state_dir();
// state_dir()/transcribe.log as text.
std::string transcribe_log_path();
// Per-user cache folder (Linux: $XDG_CACHE_HOME/Pelloran; macOS: ~/Library/Caches/Pelloran).
fs::path cache_dir();
// The per-user temporary folder: $TMPDIR when set and not empty, else /tmp.
fs::path system_tmp_dir();
// The user's videos folder (XDG_VIDEOS_DIR on Linux, ~/Movies on macOS).
fs::path videos_dir();

// Finds one of the product's internal executables (pelloran-tray, pelloran-rec): beside the
// running executable, then <prefix>/libexec/pelloran, then vendor/ under repo_root().
std::optional<fs::path> find_internal_executable(const std::string& name);

// The value of an environment variable, nullopt when unset.
std::optional<std::string> getenv_str(const char* name);

}  // namespace pelloran
