// Log lines and settings reach the diagnostic report from files anyone's tools may have
// touched: any bytes must give printable text with nothing that reads as a key, and a known
// key must leave no 8-character piece behind. The input's first byte picks the log; up to
// its first NUL it is a key, the rest is a line (and a settings file).

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/diagnose/diagnose.h"
#include "support/unicode.h"

namespace {

using namespace pelloran;

void check_printable(const std::string& out) {
  if (!support::is_valid_utf8(out)) std::abort();
  for (const char c : out) {
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto kind = static_cast<diagnose::LogKind>(data[0] % 4);
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t nul = input.find('\0');
  const std::string_view key =
      nul == std::string_view::npos ? std::string_view() : input.substr(0, nul);
  const std::string_view text = nul == std::string_view::npos ? input : input.substr(nul + 1);

  const std::string line = diagnose::safe_log_line(kind, text);
  check_printable(line);
  if (diagnose::value_looks_like_key(line)) std::abort();

  // A key made of the placeholder's own letters could find itself in the placeholder.
  if (key.find_first_of("<>") == std::string_view::npos) {
    const std::string scrubbed = diagnose::scrub_known_secrets(text, {std::string(key)});
    for (std::size_t i = 0; i + diagnose::SECRET_SLICE_CHARS <= key.size(); ++i) {
      if (scrubbed.find(key.substr(i, diagnose::SECRET_SLICE_CHARS)) != std::string::npos) {
        std::abort();
      }
    }
  }

  for (const std::string& setting : diagnose::settings_lines(config::parse_settings(text))) {
    check_printable(setting);
  }
  return 0;
}
