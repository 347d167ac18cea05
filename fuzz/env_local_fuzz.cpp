// Developer key file bytes → key_from_env_local. Checks: it never throws; a key it finds
// is not blank, is trimmed, carries no line break of any kind (so it stays one header
// value and one line), and - unless quotes surround it - is found again when the file is
// only that key assigned to a key variable.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/keystore.h"
#include "support/unicode.h"

namespace {

namespace keystore = pelloran::keystore;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool has_line_break(std::string_view text) {
  for (std::string_view brk : {"\n", "\r", "\v", "\f", "\x1c", "\x1d", "\x1e", "\xC2\x85",
                               "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
    if (text.find(brk) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto key = keystore::key_from_env_local(text);
  if (!key) return 0;
  check(!key->empty());
  check(pelloran::support::trim(*key) == *key);
  check(!has_line_break(*key));
  const auto quote = [](char c) { return c == '"' || c == '\''; };
  if (!quote(key->front()) && !quote(key->back())) {
    check(keystore::key_from_env_local("AAI_KEY=" + *key) == key);
  }
  return 0;
}
