#pragma once
// The API key store: the secret store first, then the environment and legacy places.

#include <filesystem>
#include <optional>
#include <string>

namespace pelloran::keystore {

// The AssemblyAI API key, or nullopt when none is configured. Throws
// std::runtime_error when the store cannot be asked at all.
std::optional<std::string> load_api_key(const std::filesystem::path& root);
std::optional<std::string> load_api_key();

}  // namespace pelloran::keystore
