// A recording's file comes from anywhere (renamed, moved, edited by another program): any bytes
// must read as a profile or as nothing, never a crash, and a profile read back must be the one
// its own box encodes.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/record/activity_profile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelloran::activity;
  const std::string file(reinterpret_cast<const char*>(data), size);
  const auto read_at = [&](std::uint64_t offset, char* buf, std::size_t n) -> std::size_t {
    if (offset >= file.size()) return 0;
    const std::size_t take = std::min<std::size_t>(n, file.size() - offset);
    file.copy(buf, take, offset);
    return take;
  };
  const auto found = find_in_boxes(file.size(), read_at);
  if (found && decode_box(encode_box(*found)) != found) std::abort();
  const auto whole = decode_box(file);
  if (whole && encode_box(*whole) != file) std::abort();
  return 0;
}
