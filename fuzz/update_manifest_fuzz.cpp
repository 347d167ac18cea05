// The update manifest comes from the network: any bytes must give a manifest or nothing, never
// a crash, and a manifest that comes back must hold only what the rules let through.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/setup/update_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelloran::updates;
  const Site site{"pelloran.test", "", {}};
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto m = parse_manifest(text, site)) {
    if (parse_version(m->version).empty()) std::abort();
    if (!is_trusted_url(m->url, site)) std::abort();
    if (!m->notes.empty() && !is_trusted_url(m->notes, site)) std::abort();
  }
  const Result r = decide(text, "1.4.0", site);
  if (r.update_available() && (!is_trusted_url(r.url, site) || !is_newer(r.version, "1.4.0"))) {
    std::abort();
  }
  if (r.failed() && r.reason.empty()) std::abort();
  // The same bytes read as a link or a version.
  (void)is_trusted_url(text, site);
  const auto v = parse_version(text);
  if (!v.empty() && is_newer(text, text)) std::abort();
  return 0;
}
