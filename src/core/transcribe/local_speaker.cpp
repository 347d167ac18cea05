#include "core/transcribe/local_speaker.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace pelloran::local_speaker {

using transcript::Judgement;

namespace {

// Digital silence and anything quieter count as the bottom of the meter's scale.
constexpr double SILENT_DB = -100;
constexpr double NEVER_DB = -std::numeric_limits<double>::infinity();
// The floor and the speech level: low and high percentiles of what the side carries.
constexpr double FLOOR_PERCENTILE = 0.05;
constexpr double SPEECH_PERCENTILE = 0.90;
// The bleed is the typical microphone-over-meeting difference while the meeting carries sound:
// a low percentile, so the user's own voice over the meeting (double talk) does not raise it.
constexpr double BLEED_PERCENTILE = 0.30;
// The echo of the meeting reaches the microphone up to this many blocks late.
constexpr std::size_t ECHO_BLOCKS = 2;
// An utterance's blocks: one kind must outweigh the other this many times, and cover this
// share of the utterance.
constexpr double UTTERANCE_DOMINANCE = 2;
constexpr double UTTERANCE_MIN_SHARE = 0.3;

double clamped(double db) {
  return std::isfinite(db) ? std::max(db, SILENT_DB) : SILENT_DB;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return NEVER_DB;
  const auto k = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
  return values[k];
}

struct Side {
  std::vector<double> db;  // clamped to the scale
  double active_db = 0;    // a block at or above this carries sound
  bool usable = false;
};

// The side's floor, speech level and the level at which it carries sound. The speech level is
// taken over the blocks clearly above the floor, so a side that speaks little (the user who
// listens for an hour) still has one.
Side measure(const std::vector<double>& levels, double block_s) {
  Side side;
  side.db.reserve(levels.size());
  for (const double db : levels) side.db.push_back(clamped(db));
  if (side.db.empty()) return side;
  const double floor = percentile(side.db, FLOOR_PERCENTILE);
  std::vector<double> loud;
  for (const double db : side.db) {
    if (db >= floor + USABLE_RANGE_DB) loud.push_back(db);
  }
  if (static_cast<double>(loud.size()) * block_s < MIN_ACTIVE_S) return side;
  const double speech = percentile(std::move(loud), SPEECH_PERCENTILE);
  side.active_db = floor + std::max(ACTIVE_MIN_RISE_DB, ACTIVE_SHARE * (speech - floor));
  const auto active = std::count_if(side.db.begin(), side.db.end(),
                                    [&](double db) { return db >= side.active_db; });
  side.usable = static_cast<double>(active) * block_s >= MIN_ACTIVE_S;
  return side;
}

enum class Block : std::uint8_t { none, user, remote };

// Every block's verdict over the span both sides cover.
std::vector<Block> judge_blocks(const Side& mic, const Side& system) {
  const std::size_t n = std::min(mic.db.size(), system.db.size());
  // The loudest meeting block that may still echo in the microphone at block i.
  std::vector<double> recent(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t from = i >= ECHO_BLOCKS ? i - ECHO_BLOCKS : 0;
    const std::size_t to = std::min(n - 1, i + 1);
    recent[i] = *std::max_element(system.db.begin() + static_cast<std::ptrdiff_t>(from),
                                  system.db.begin() + static_cast<std::ptrdiff_t>(to) + 1);
  }
  std::vector<double> differences;
  for (std::size_t i = 0; i < n; ++i) {
    if (system.db[i] >= system.active_db) differences.push_back(mic.db[i] - recent[i]);
  }
  const double bleed = percentile(std::move(differences), BLEED_PERCENTILE);

  std::vector<Block> blocks(n, Block::none);
  for (std::size_t i = 0; i < n; ++i) {
    const bool own_voice =
        mic.db[i] >= mic.active_db && mic.db[i] - recent[i] >= bleed + OWN_VOICE_MARGIN_DB;
    const bool meeting_now = system.db[i] >= system.active_db;
    const bool meeting_near = recent[i] >= system.active_db;
    if (own_voice && !meeting_near) {
      blocks[i] = Block::user;
    } else if (meeting_now && !own_voice) {
      blocks[i] = Block::remote;
    }
  }
  return blocks;
}

struct Count {
  std::size_t user = 0;
  std::size_t remote = 0;
  std::size_t total = 0;
};

// The blocks under the utterance's words (under its whole span when it has none), each once.
Count count_blocks(const transcript::Utterance& utterance, const std::vector<Block>& blocks,
                   std::int64_t block_ms) {
  Count count;
  std::size_t next = 0;  // the first block not yet counted
  auto add = [&](std::int64_t start_ms, std::int64_t end_ms) {
    auto first = static_cast<std::size_t>(start_ms / block_ms);
    const auto last = static_cast<std::size_t>((end_ms + block_ms - 1) / block_ms);
    first = std::max(first, next);
    for (std::size_t i = first; i < last && i < blocks.size(); ++i) {
      ++count.total;
      if (blocks[i] == Block::user) ++count.user;
      if (blocks[i] == Block::remote) ++count.remote;
    }
    next = std::max(next, last);
  };
  if (utterance.words.empty()) {
    add(utterance.start_ms, utterance.end_ms);
  } else {
    for (const auto& word : utterance.words) add(word.start_ms, word.end_ms);
  }
  return count;
}

Judgement judge(const Count& c) {
  const double user = static_cast<double>(c.user);
  const double remote = static_cast<double>(c.remote);
  const double share = UTTERANCE_MIN_SHARE * static_cast<double>(c.total);
  if (c.user > 0 && user >= UTTERANCE_DOMINANCE * remote && user >= share) return Judgement::user;
  if (c.remote > 0 && remote >= UTTERANCE_DOMINANCE * user && remote >= share) {
    return Judgement::remote;
  }
  return Judgement::undecided;
}

}  // namespace

Attribution attribute(const transcript::Transcript& transcript, const Levels& levels) {
  Attribution result;
  result.judgements.assign(transcript.utterances.size(), Judgement::undecided);
  if (levels.block_ms <= 0) return result;
  const double block_s = static_cast<double>(levels.block_ms) / 1000.0;
  const Side mic = measure(levels.mic, block_s);
  const Side system = measure(levels.system, block_s);
  if (!mic.usable || !system.usable) return result;
  const std::vector<Block> blocks = judge_blocks(mic, system);

  std::map<std::string, Count> by_speaker;
  for (std::size_t i = 0; i < transcript.utterances.size(); ++i) {
    const auto& utterance = transcript.utterances[i];
    const Count c = count_blocks(utterance, blocks, levels.block_ms);
    result.judgements[i] = judge(c);
    Count& sum = by_speaker[utterance.speaker];
    sum.user += c.user;
    sum.remote += c.remote;
  }
  std::size_t best = 0;
  for (const auto& [speaker, sum] : by_speaker) {
    const double user = static_cast<double>(sum.user);
    const double judged = user + static_cast<double>(sum.remote);
    if (speaker == "?" || judged <= 0) continue;
    if (user < SPEAKER_USER_SHARE * judged || user * block_s < SPEAKER_MIN_USER_S) continue;
    if (sum.user > best) {
      best = sum.user;
      result.local_speaker = speaker;
    }
  }
  return result;
}

transcript::SpeakerLabels labels_for(const Attribution& attribution, const std::string& label) {
  transcript::SpeakerLabels labels;
  if (attribution.local_speaker && !label.empty()) labels[*attribution.local_speaker] = label;
  return labels;
}

}  // namespace pelloran::local_speaker
