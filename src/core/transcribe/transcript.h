#pragma once
// A completed transcript as the product reads it: utterances and words with their times and
// diarized speakers, and the labels the written files give each speaker.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"

namespace pelloran::transcript {

struct Word {
  std::string text;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;  // never before start_ms
  double confidence = 0;
  std::string speaker;  // the diarized letter; empty without diarization
};

struct Utterance {
  std::string speaker;  // the diarized letter ("A", "B", …); "?" when the service gave none
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;  // never before start_ms
  std::string text;         // trimmed
  std::vector<Word> words;
};

struct Transcript {
  std::vector<Utterance> utterances;
  std::vector<Word> words;  // the whole transcript's words, in order
  std::string text;         // trimmed
};

// Reads the service's completed transcript defensively: entries that are not objects are
// skipped, missing or malformed times count as 0, a negative or absurd time is clamped, an
// end before its start is moved to the start; a speaker or text that is no string is read in
// its JSON form.
// Any JSON value is accepted (anything but an object is an empty transcript).
Transcript from_json(const support::json& completed);

// Milliseconds in `object[field]`: an integer (at most int64's largest), or a fraction rounded
// down (at most 2^62); 0 when missing, not a number, negative or not finite.
std::int64_t ms_field(const support::json& object, const char* field);

// Whose voice an utterance is, judged from the recording's own two sides.
enum class Judgement { undecided, user, remote };
std::string_view judgement_name(Judgement judgement);  // "undecided", "user", "remote"

// The label each diarized speaker is written with; a speaker missing from the map is
// "Speaker <letter>", as the service's letters have always been written.
using SpeakerLabels = std::map<std::string, std::string>;
std::string label_for(const SpeakerLabels& labels, const std::string& speaker);

}  // namespace pelloran::transcript
