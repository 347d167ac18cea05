#pragma once
// The Secret Service (GNOME Keyring, KWallet, KeePassXC) through libsecret, in-process: a
// lookup starts no child process, and a store that cannot be reached is an error, told
// apart from an item that does not exist.
//
// libsecret and the GLib stack under it are loaded with dlopen on first use, not linked:
// loading them costs every start of the executable (including `--transcribe --version`)
// several milliseconds of CPU, while the key is needed once per transcription at most.

#include <memory>
#include <mutex>
#include <string>

#include "core/keystore.h"

namespace pelloran::platform {

inline constexpr const char* LIBSECRET_LIBRARY = "libsecret-1.so.0";
inline constexpr const char* LIBSECRET_LABEL = "Pelloran AssemblyAI API key";
// Limit for one call; a locked collection can otherwise wait for an unlock prompt forever.
inline constexpr double LIBSECRET_TIMEOUT_S = 15.0;

class LibsecretStore final : public keystore::SecretStore {
 public:
  explicit LibsecretStore(std::string library = LIBSECRET_LIBRARY,
                          double timeout_s = LIBSECRET_TIMEOUT_S);
  ~LibsecretStore() override;
  LibsecretStore(const LibsecretStore&) = delete;
  LibsecretStore& operator=(const LibsecretStore&) = delete;

  keystore::LookupResult lookup() noexcept override;
  // Stores into the default collection (the login keyring).
  keystore::WriteResult store(const std::string& key) noexcept override;
  keystore::WriteResult remove() noexcept override;

  // The functions taken from the loaded library.
  struct Api;

 private:
  // The loaded library (loaded on the first call), or nullptr with `error` set.
  const Api* api(keystore::StoreError* error) noexcept;

  std::string library_;
  double timeout_s_;
  std::once_flag load_once_;
  std::unique_ptr<Api> api_;
  std::string load_error_;
};

}  // namespace pelloran::platform
