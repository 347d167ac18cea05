#pragma once

#include <string>

namespace pelloran::support {

// A random (version 4) UUID in canonical lower-case form, from the kernel's CSPRNG.
std::string uuid4();
// `n` random characters from [a-z0-9_], for temporary-file names.
std::string random_token(std::size_t n = 8);

}  // namespace pelloran::support
