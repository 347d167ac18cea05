#pragma once
// The secret store this platform keeps the API key in.

#include <memory>

#include "core/keystore.h"

namespace pelloran::platform {

// Linux: the Secret Service through libsecret, loaded on first use. macOS: the login
// keychain through /usr/bin/security. Never fails.
std::unique_ptr<keystore::SecretStore> default_secret_store();

// Installs default_secret_store() as the key store's process-wide store. Never fails.
void install_secret_store() noexcept;

}  // namespace pelloran::platform
