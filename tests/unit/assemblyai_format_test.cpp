// Transcript text: time stamps and the speaker-labelled lines, from well-formed and
// damaged service answers.

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "core/transcribe/assemblyai_client.h"
#include "support/json.h"

namespace pelloran {
namespace {

// Pins the time stamp rule: milliseconds are cut down to whole seconds, never rounded up, so 999
// stays at 0:00:00. Minutes and seconds take two digits, while hours are neither padded nor
// wrapped into days.
TEST(ClientFormat, Hhmmss) {
  struct Case {
    std::int64_t ms;
    const char* text;
  };
  // The cases sit on both sides of each carry: 3'599'999 ms is 3599 whole seconds, 0:59:59, and
  // one millisecond more gives 1:00:00. 3'723'456 ms is 3723 s, or 1 h, 2 min and 3 s. Negative
  // times show as zero.
  const Case cases[] = {
      {0, "0:00:00"},           {999, "0:00:00"},           {1000, "0:00:01"},
      {59'999, "0:00:59"},      {60'000, "0:01:00"},        {61'500, "0:01:01"},
      {3'599'999, "0:59:59"},   {3'600'000, "1:00:00"},     {3'723'456, "1:02:03"},
      {36'000'000, "10:00:00"}, {360'000'000, "100:00:00"}, {-1, "0:00:00"},
      {-3'600'000, "0:00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(assemblyai::hhmmss(c.ms), c.text);
  }
}

// Utterances that are objects become one labelled entry each. With none left, the answer's
// top-level text stands in, and the result ends in a newline even when there is no text at all.
TEST(ClientFormat, SpeakerTranscript) {
  struct Case {
    const char* name;
    const char* transcript;  // JSON
    const char* text;
  };
  // The two extreme starts have different ceilings. 1e300 comes out as 4611686018427387 s, which
  // is 2^62 ms; the largest unsigned 64-bit start comes out as 9223372036854775 s, the signed
  // 64-bit maximum in ms. Had it wrapped to -1, the stamp would be 0:00:00.
  const Case cases[] = {
      {"two speakers",
       R"({"utterances":[{"start":0,"speaker":"A","text":"Hello."},)"
       R"({"start":61500,"speaker":"B","text":"Thanks for joining."}],"text":"ignored"})",
       "[0:00:00] Speaker A: Hello.\n[0:01:01] Speaker B: Thanks for joining.\n"},
      {"utterance text trimmed, inner breaks kept",
       R"({"utterances":[{"start":1000,"speaker":"A","text":" \u00a0one\ntwo\u3000\t"}]})",
       "[0:00:01] Speaker A: one\ntwo\n"},
      {"no utterances: the whole text trimmed", R"({"utterances":[],"text":"  Hello.  "})",
       "Hello.\n"},
      {"no utterances and no text", R"({"utterances":[]})", "\n"},
      {"null utterances and null text", R"({"utterances":null,"text":null})", "\n"},
      {"no utterances key", R"({"text":"Just text."})", "Just text.\n"},
      {"missing fields take their defaults", R"({"utterances":[{}]})", "[0:00:00] Speaker ?: \n"},
      {"null speaker and text", R"({"utterances":[{"start":5000,"speaker":null,"text":null}]})",
       "[0:00:05] Speaker ?: \n"},
      {"speaker label kept as written", R"({"utterances":[{"speaker":"  Ann  ","text":"x"}]})",
       "[0:00:00] Speaker   Ann  : x\n"},
      {"numeric speaker written as text", R"({"utterances":[{"speaker":1,"text":"x"}]})",
       "[0:00:00] Speaker 1: x\n"},
      {"boolean speaker written as text", R"({"utterances":[{"speaker":true,"text":"x"}]})",
       "[0:00:00] Speaker True: x\n"},
      {"numeric text written as text", R"({"utterances":[{"speaker":"A","text":42}]})",
       "[0:00:00] Speaker A: 42\n"},
      {"fractional start rounded down", R"({"utterances":[{"start":61999.9,"speaker":"A"}]})",
       "[0:01:01] Speaker A: \n"},
      {"start as a string counts as missing",
       R"({"utterances":[{"start":"61500","speaker":"A","text":"x"}]})",
       "[0:00:00] Speaker A: x\n"},
      {"negative start", R"({"utterances":[{"start":-5000,"speaker":"A","text":"x"}]})",
       "[0:00:00] Speaker A: x\n"},
      {"absurd start is clamped", R"({"utterances":[{"start":1e300,"speaker":"A","text":"x"}]})",
       "[1281023894007:36:27] Speaker A: x\n"},
      {"huge unsigned start", R"({"utterances":[{"start":18446744073709551615,"speaker":"A"}]})",
       "[2562047788015:12:55] Speaker A: \n"},
      {"non-object utterances are skipped",
       R"({"utterances":[1,"x",null,{"start":2000,"speaker":"B","text":"ok"}]})",
       "[0:00:02] Speaker B: ok\n"},
      {"only non-object utterances: the whole text", R"({"utterances":[1,[2]],"text":"fallback"})",
       "fallback\n"},
      {"utterances not a list: the whole text", R"({"utterances":{"a":1},"text":"t"})", "t\n"},
      {"not an object", R"(["a","b"])", "\n"},
      {"a bare string", R"("text")", "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = support::parse_json(c.transcript);
    // Stops the test here if a case is not valid JSON, since the next line dereferences the
    // result.
    ASSERT_TRUE(parsed);
    EXPECT_EQ(assemblyai::format_speaker_transcript(*parsed), c.text);
  }
}

}  // namespace
}  // namespace pelloran
