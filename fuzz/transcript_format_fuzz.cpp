// Any bytes the service might send, decoded and formatted as a transcript: must never
// crash, and the text always ends in a line feed and stays valid UTF-8.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/transcribe/assemblyai_client.h"
#include "support/json.h"
#include "support/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto parsed = pelloran::support::parse_json(bytes);
  if (!parsed) return 0;
  const std::string text = pelloran::assemblyai::format_speaker_transcript(*parsed);
  if (text.empty() || text.back() != '\n' || !pelloran::support::is_valid_utf8(text)) {
    __builtin_trap();
  }
  return 0;
}
