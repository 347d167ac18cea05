// Any bytes the service might send, decoded and written as every file a transcription makes:
// must never crash; the text always ends in a line feed, and every file stays valid UTF-8.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/transcribe/assemblyai_client.h"
#include "core/transcribe/captions.h"
#include "core/transcribe/local_speaker.h"
#include "core/transcribe/transcript.h"
#include "support/json.h"
#include "support/unicode.h"

namespace {

void check_utf8(const std::string& text) {
  if (!pelloran::support::is_valid_utf8(text)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelloran;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto parsed = support::parse_json(bytes);
  if (!parsed) return 0;
  const transcript::SpeakerLabels labels = {{"A", "You"}};
  const std::string text = assemblyai::format_speaker_transcript(*parsed, labels);
  if (text.empty() || text.back() != '\n') __builtin_trap();
  check_utf8(text);

  const transcript::Transcript t = transcript::from_json(*parsed);
  // A short recording's two sides, so the judgement runs over whatever times came in.
  local_speaker::Levels levels;
  for (int i = 0; i < 300; ++i) {
    levels.mic.push_back(i % 40 < 20 ? -25.0 : -70.0);
    levels.system.push_back(i % 40 >= 20 ? -20.0 : -90.0);
  }
  const local_speaker::Attribution a = local_speaker::attribute(t, levels);
  if (a.judgements.size() != t.utterances.size()) __builtin_trap();
  const auto cues = captions::build_cues(t, local_speaker::labels_for(a, "You"));
  check_utf8(captions::to_srt(cues));
  check_utf8(captions::to_vtt(cues));
  check_utf8(captions::to_json(t, labels, &a.judgements));
  return 0;
}
