// A completed two-hour transcript turned into captions and JSON: 20,000 words by six
// speakers in turns of 1 to 60 words, as the service's JSON, with the recording's two sides
// (speaker A on the microphone, the others on the meeting's side and heard by the microphone
// at -10 dB). The user's attribution, and each file's text, alone and all together as a run
// does them once the answer has been parsed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/record/level_scale.h"
#include "core/transcribe/captions.h"
#include "core/transcribe/local_speaker.h"
#include "core/transcribe/transcript.h"
#include "support/json.h"

using namespace pelloran;

namespace {

// The service's answer for the meeting; the same every run (a fixed pseudo-random sequence).
support::json two_hour_answer() {
  const char* vocabulary[] = {"the",  "we",     "should", "ship",    "it",
                              "on",   "Friday", "café",   "naïve",   "Zürich",
                              "東京", "okay,",  "right.", "budget",  "question?",
                              "R&D",  "résumé", "Привет", "because", "actually"};
  std::uint32_t seed = 11;
  auto next = [&seed](std::uint32_t below) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % below;
  };
  support::json utterances = support::json::array();
  support::json all_words = support::json::array();
  std::string all_text;
  std::int64_t at = 0;
  int total = 0;
  while (total < 20'000) {
    const int count = std::min<int>(20'000 - total, 1 + static_cast<int>(next(60)));
    const std::string speaker(1, static_cast<char>('A' + next(6)));
    support::json words = support::json::array();
    std::string text;
    at += 300 + next(900);
    const std::int64_t start = at;
    for (int i = 0; i < count; ++i) {
      const std::string w = vocabulary[next(20)];
      const std::int64_t length = 120 + next(260);
      support::json word = {{"text", w},
                            {"start", at},
                            {"end", at + length},
                            {"confidence", 0.5 + next(50) / 100.0},
                            {"speaker", speaker}};
      words.push_back(word);
      all_words.push_back(std::move(word));
      text += (text.empty() ? "" : " ") + w;
      at += length + 10 + next(60);
    }
    utterances.push_back(
        {{"speaker", speaker}, {"start", start}, {"end", at}, {"text", text}, {"words", words}});
    all_text += (all_text.empty() ? "" : " ") + text;
    total += count;
  }
  return {{"id", "bench"},      {"status", "completed"},    {"text", all_text},
          {"words", all_words}, {"utterances", utterances}, {"audio_duration", at / 1000}};
}

const support::json& answer() {
  static const support::json a = two_hour_answer();
  return a;
}

const transcript::SpeakerLabels LABELS = {{"A", "You"}};

// The profile a recording of that meeting carries: level bytes every 100 ms.
struct Sides {
  std::vector<std::uint8_t> mic;
  std::vector<std::uint8_t> system;
};

Sides two_hour_sides() {
  const auto t = transcript::from_json(answer());
  const std::size_t n = static_cast<std::size_t>(t.utterances.back().end_ms / 100) + 10;
  // Half-dB steps above -100 dBFS, plus one: -70 is 61, -20 is 161, -30 is 141.
  Sides s{std::vector<std::uint8_t>(n, 61), std::vector<std::uint8_t>(n, 0)};
  for (const auto& u : t.utterances) {
    for (auto i = static_cast<std::size_t>(u.start_ms / 100);
         i < static_cast<std::size_t>(u.end_ms / 100); ++i) {
      if (u.speaker == "A") {
        s.mic[i] = static_cast<std::uint8_t>(150 + i % 7);
      } else {
        s.system[i] = static_cast<std::uint8_t>(161 + i % 7);
        s.mic[i] = static_cast<std::uint8_t>(141 + i % 7);
      }
    }
  }
  return s;
}

const Sides& sides() {
  static const Sides s = two_hour_sides();
  return s;
}

// What the run driver does with a recording's profile: the bytes as levels, then the judgement.
local_speaker::Attribution attribute(const transcript::Transcript& t) {
  local_speaker::Levels levels;
  levels.block_ms = activity::ACTIVITY_BLOCK_MS;
  levels.mic.reserve(sides().mic.size());
  levels.system.reserve(sides().system.size());
  for (const std::uint8_t b : sides().mic) levels.mic.push_back(activity::level_dbfs(b));
  for (const std::uint8_t b : sides().system) levels.system.push_back(activity::level_dbfs(b));
  return local_speaker::attribute(t, levels);
}

void BM_Attribute(benchmark::State& state) {
  const auto t = transcript::from_json(answer());
  for (auto _ : state) benchmark::DoNotOptimize(attribute(t));
  const auto a = attribute(t);
  state.counters["blocks"] = static_cast<double>(sides().mic.size());
  state.counters["user_is_A"] = a.local_speaker == std::optional<std::string>("A") ? 1 : 0;
}
BENCHMARK(BM_Attribute)->Unit(benchmark::kMillisecond);

void BM_ParseAnswerText(benchmark::State& state) {
  const std::string text = answer().dump();
  for (auto _ : state) benchmark::DoNotOptimize(support::parse_json(text));
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ParseAnswerText)->Unit(benchmark::kMillisecond);

void BM_FromJson(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(transcript::from_json(answer()));
}
BENCHMARK(BM_FromJson)->Unit(benchmark::kMillisecond);

void BM_BuildCues(benchmark::State& state) {
  const auto t = transcript::from_json(answer());
  for (auto _ : state) benchmark::DoNotOptimize(captions::build_cues(t, LABELS));
  state.counters["cues"] = static_cast<double>(captions::build_cues(t, LABELS).size());
}
BENCHMARK(BM_BuildCues)->Unit(benchmark::kMillisecond);

void BM_ToSrt(benchmark::State& state) {
  const auto cues = captions::build_cues(transcript::from_json(answer()), LABELS);
  for (auto _ : state) benchmark::DoNotOptimize(captions::to_srt(cues));
}
BENCHMARK(BM_ToSrt)->Unit(benchmark::kMillisecond);

void BM_ToVtt(benchmark::State& state) {
  const auto cues = captions::build_cues(transcript::from_json(answer()), LABELS);
  for (auto _ : state) benchmark::DoNotOptimize(captions::to_vtt(cues));
}
BENCHMARK(BM_ToVtt)->Unit(benchmark::kMillisecond);

void BM_ToJson(benchmark::State& state) {
  const auto t = transcript::from_json(answer());
  const std::vector<transcript::Judgement> judgements(t.utterances.size(),
                                                      transcript::Judgement::remote);
  for (auto _ : state) benchmark::DoNotOptimize(captions::to_json(t, LABELS, &judgements));
  state.counters["bytes"] = static_cast<double>(captions::to_json(t, LABELS, &judgements).size());
}
BENCHMARK(BM_ToJson)->Unit(benchmark::kMillisecond);

// What a run does with the parsed answer: read it, tell the user apart, then write all three
// files' texts.
void BM_AllFromParsedAnswer(benchmark::State& state) {
  for (auto _ : state) {
    const auto t = transcript::from_json(answer());
    const auto a = attribute(t);
    const auto labels = local_speaker::labels_for(a, "You");
    const auto cues = captions::build_cues(t, labels);
    benchmark::DoNotOptimize(captions::to_srt(cues));
    benchmark::DoNotOptimize(captions::to_vtt(cues));
    benchmark::DoNotOptimize(captions::to_json(t, labels, &a.judgements));
  }
}
BENCHMARK(BM_AllFromParsedAnswer)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
