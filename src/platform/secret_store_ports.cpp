#include "platform/secret_store_ports.h"

#include "support/process.h"

#ifdef __APPLE__
#include "platform/macos/security_keychain.h"
#else
#include "platform/linux/libsecret_store.h"
#endif

namespace pelloran::platform {

std::unique_ptr<keystore::SecretStore> default_secret_store() {
#ifdef __APPLE__
  return std::make_unique<SecurityKeychain>(support::system_runner());
#else
  return std::make_unique<LibsecretStore>();
#endif
}

void install_secret_store() noexcept {
  try {
    keystore::set_secret_store(default_secret_store());
  } catch (...) {
    // Without a store the key comes from the environment or the developer file only.
  }
}

}  // namespace pelloran::platform
