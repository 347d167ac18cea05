// History lines come from a file several processes append to: any bytes must give an
// entry or nothing, never a crash, and the quick reader must agree with the general
// parser. A byte-order mark, which the general parser skips and the quick reader
// refuses, sends the same line down the general path for comparison.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/transcribe/history.h"
#include "support/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelloran;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto entry = history::parse_line(line);
  const auto general = history::parse_line("\xEF\xBB\xBF" + std::string(line));
  if (entry.has_value() != general.has_value()) std::abort();
  if (!entry) return 0;
  if (entry->media != general->media || entry->output != general->output ||
      !(entry->at == general->at)) {
    std::abort();
  }
  // A usable record always names a media file; a transcript path is never blank.
  if (support::is_blank(entry->media)) std::abort();
  if (entry->output && support::is_blank(*entry->output)) std::abort();
  (void)entry->display();
  return 0;
}
