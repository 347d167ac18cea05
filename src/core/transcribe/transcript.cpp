/*
 * Turns the service's finished transcript from JSON into typed values, so that later code need not
 * check types or times again. The top object and its utterances go through the same field helpers,
 * and both may carry a word list, read by one routine. A missing field or a malformed time becomes
 * a default and the reading goes on.
 */
#include "core/transcribe/transcript.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "support/unicode.h"

namespace pelloran::transcript {

using support::json;

namespace {

// 2^62 ms is far beyond any recording and safely inside int64.
constexpr std::int64_t MAX_MS = std::int64_t{1} << 62;

// A field as text: strings as they are, other values in their JSON form; `fallback` when
// missing or null.
std::string text_field(const json& object, const char* field, const std::string& fallback) {
  const auto it = object.find(field);
  if (it == object.end()) return fallback;
  return support::json_as_text(*it).value_or(fallback);
}

double number_field(const json& object, const char* field) {
  const auto it = object.find(field);
  if (it == object.end() || !it->is_number()) return 0;
  const double value = it->get<double>();
  return std::isfinite(value) ? value : 0;
}

Word word_from(const json& w) {
  Word word;
  word.text = support::trim(text_field(w, "text", ""));
  word.start_ms = ms_field(w, "start");
  // With start 500 and end 300 the word ends at 500; a missing end reads as 0 and is raised to the
  // start in the same way.
  word.end_ms = std::max(word.start_ms, ms_field(w, "end"));
  word.confidence = number_field(w, "confidence");
  word.speaker = text_field(w, "speaker", "");
  return word;
}

std::vector<Word> words_of(const json& object) {
  std::vector<Word> words;
  const auto it = object.find("words");
  if (it == object.end() || !it->is_array()) return words;
  words.reserve(it->size());
  for (const auto& w : *it) {
    if (w.is_object()) words.push_back(word_from(w));
  }
  return words;
}

}  // namespace

std::int64_t ms_field(const json& object, const char* field) {
  const auto it = object.find(field);
  if (it == object.end()) return 0;
  // The unsigned test comes first because is_number_integer() also accepts unsigned values. The
  // limit is applied before the cast: 2^63 would turn negative as a signed number, and here it
  // gives 2^63 - 1.
  if (it->is_number_unsigned()) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(
        it->get<std::uint64_t>(),
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  }
  if (it->is_number_integer()) return std::max<std::int64_t>(it->get<std::int64_t>(), 0);
  if (it->is_number_float()) {
    const double value = std::floor(it->get<double>());
    if (!std::isfinite(value) || value <= 0) return 0;
    // The bound is tested before the cast, since converting a double outside int64's range is
    // undefined. 1234.9 gives 1234 and 1e30 gives 2^62.
    return value >= 0x1p62 ? MAX_MS : static_cast<std::int64_t>(value);
  }
  return 0;
}

Transcript from_json(const json& completed) {
  Transcript t;
  if (!completed.is_object()) return t;
  t.text = support::trim(text_field(completed, "text", ""));
  t.words = words_of(completed);
  const auto utterances = completed.find("utterances");
  // Text and words are already filled in, so a transcript without utterances still keeps both.
  if (utterances == completed.end() || !utterances->is_array()) return t;
  t.utterances.reserve(utterances->size());
  for (const auto& u : *utterances) {
    if (!u.is_object()) continue;
    Utterance utterance;
    utterance.speaker = text_field(u, "speaker", "?");
    utterance.start_ms = ms_field(u, "start");
    utterance.end_ms = std::max(utterance.start_ms, ms_field(u, "end"));
    utterance.text = support::trim(text_field(u, "text", ""));
    utterance.words = words_of(u);
    t.utterances.push_back(std::move(utterance));
  }
  return t;
}

std::string_view judgement_name(Judgement judgement) {
  switch (judgement) {
    case Judgement::user:
      return "user";
    case Judgement::remote:
      return "remote";
    // Shares the final return, which also names a value outside the enumerators.
    case Judgement::undecided:
      break;
  }
  return "undecided";
}

std::string label_for(const SpeakerLabels& labels, const std::string& speaker) {
  const auto it = labels.find(speaker);
  return it != labels.end() ? it->second : "Speaker " + speaker;
}

}  // namespace pelloran::transcript
