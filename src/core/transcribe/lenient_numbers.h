#pragma once
// Numbers in a job status record, read as leniently as the record's other writers wrote them.
//
// A record may come from any writer (an older release, a hand edit), so conversions are
// lenient in the usual dynamic-language way: numeric text ("12.5", " 1_000 ") is a
// number, true is 1, a fractional index is truncated toward zero. A value that is no
// number at all (other text, a list) makes the whole record malformed.

#include <cstdint>
#include <optional>

#include "support/json.h"

namespace pelloran::job_status {

// `v` as a floating-point number: a number, true/false as 1/0, or numeric text ("12.5",
// " 1_000 ", "inf"); nullopt for anything else.
std::optional<double> lenient_float(const support::json& v);
// `v` as an integer: as lenient_float, a fraction truncated toward zero; nullopt for anything
// else, and for a value outside int64.
std::optional<int64_t> lenient_int(const support::json& v);

}  // namespace pelloran::job_status
