#include "core/keystore.h"

#include <stdexcept>

#include "core/pelloran.h"

namespace pelloran::keystore {

std::optional<std::string> load_api_key(const std::filesystem::path& root) {
  (void)root;
  throw std::runtime_error("the API key store is not available in this build");
}

std::optional<std::string> load_api_key() { return load_api_key(repo_root()); }

}  // namespace pelloran::keystore
