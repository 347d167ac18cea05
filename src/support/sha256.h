#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace pelloran::support {

// Lower-case hexadecimal SHA-256 of a file, read in 1 MiB pieces. Throws FileError.
std::string sha256_file(const std::filesystem::path& path);
std::string sha256_hex(std::string_view data);

}  // namespace pelloran::support
