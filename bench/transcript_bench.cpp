// A completed two-hour transcript turned into captions and JSON: 20,000 words by six
// speakers in turns of 1 to 60 words, as the service's JSON. Each step alone, and all of
// them as a run does them once the answer has been parsed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "core/transcribe/captions.h"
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

// What a run does with the parsed answer: read it, then write all three files' texts.
void BM_AllFromParsedAnswer(benchmark::State& state) {
  for (auto _ : state) {
    const auto t = transcript::from_json(answer());
    const std::vector<transcript::Judgement> judgements(t.utterances.size(),
                                                        transcript::Judgement::remote);
    const auto cues = captions::build_cues(t, LABELS);
    benchmark::DoNotOptimize(captions::to_srt(cues));
    benchmark::DoNotOptimize(captions::to_vtt(cues));
    benchmark::DoNotOptimize(captions::to_json(t, LABELS, &judgements));
  }
}
BENCHMARK(BM_AllFromParsedAnswer)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
