// Job status records come from other processes' files: any bytes must give a job or
// nothing, never a crash, and the quick reader must agree with the general parser.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/transcribe/job_status.h"
#include "support/json.h"
#include "support/unicode.h"

namespace {

bool same_number(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || a == b;
}

bool same(const pelloran::job_status::TranscribeJob& a,
          const pelloran::job_status::TranscribeJob& b) {
  return a.id == b.id && a.file == b.file && a.phase == b.phase && a.state == b.state &&
         same_number(a.started_at, b.started_at) && same_number(a.phase_at, b.phase_at) &&
         same_number(a.updated_at, b.updated_at) && a.index == b.index && a.total == b.total &&
         a.output == b.output && a.error == b.error && a.path == b.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelloran;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto job = job_status::parse_job_text(text);

  // The general parser's answer, reached without the quick reader.
  std::optional<job_status::TranscribeJob> expected;
  if (support::is_valid_utf8(text)) {
    if (auto value = support::parse_json(text)) expected = job_status::parse_job(*value);
  }
  if (job.has_value() != expected.has_value()) std::abort();
  if (!job) return 0;
  if (!same(*job, *expected)) std::abort();

  // What a writer would publish for it reads back the same (times that JSON cannot
  // hold aside), except for values that only became zero through conversion ("0",
  // 0.9 as a total): written back as numbers they are false-like, so their defaults
  // apply.
  if (std::isfinite(job->started_at) && std::isfinite(job->phase_at) &&
      std::isfinite(job->updated_at)) {
    auto expected_back = *job;
    if (expected_back.total == 0) expected_back.total = 1;
    if (expected_back.phase_at == 0) expected_back.phase_at = expected_back.started_at;
    if (expected_back.updated_at == 0) expected_back.updated_at = expected_back.started_at;
    const auto back = job_status::parse_job_text(job_status::serialize_job(*job));
    if (!back || !same(*back, expected_back)) std::abort();
  }
  (void)job_status::estimate_pct(*job, 1e9);
  return 0;
}
