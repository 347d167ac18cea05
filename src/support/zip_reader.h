#pragma once

#include <filesystem>
#include <string>

namespace pelloran::support {

// Copies the bytes of the first entry whose last path component is exactly `name` into the
// already-open descriptor `out_fd`. Returns false when the archive has no such entry.
// Throws std::runtime_error when the archive cannot be read.
bool extract_zip_entry_named(const std::filesystem::path& archive, const std::string& name,
                             int out_fd);

}  // namespace pelloran::support
