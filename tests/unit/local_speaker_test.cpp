#include "core/transcribe/local_speaker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace pelloran::local_speaker {
namespace {

using transcript::Judgement;

constexpr double SILENT = -std::numeric_limits<double>::infinity();

// Who talks when, and on which side: the user into the microphone, the others through the
// meeting's side.
struct Turn {
  std::string speaker;  // the diarized letter the service gives
  bool user = false;
  double from_s = 0;
  double to_s = 0;
};

// How the recording sounds.
struct Room {
  double mic_floor_db = -70;  // SILENT: a microphone that gives exact zeros between words
  double system_floor_db = SILENT;
  double user_db = -24;
  double remote_db = -20;
  std::optional<double> bleed_db;  // the meeting heard by the microphone, relative
  int bleed_delay_blocks = 1;
  bool mic_muted = false;
  bool system_silent = false;
  bool no_mic = false;
};

double power_sum(double a, double b) {
  if (!std::isfinite(a)) return b;
  if (!std::isfinite(b)) return a;
  return 10 * std::log10(std::pow(10, a / 10) + std::pow(10, b / 10));
}

// A few dB of movement from block to block, as speech has (deterministic).
double wobble(std::size_t i) {
  return static_cast<double>((i * 7919) % 11) - 5;
}

Levels levels_of(const std::vector<Turn>& turns, const Room& room, double length_s) {
  const auto n = static_cast<std::size_t>(length_s * 10);
  Levels levels;
  std::vector<double> user(n, SILENT);
  std::vector<double> remote(n, SILENT);
  for (const Turn& t : turns) {
    for (auto i = static_cast<std::size_t>(t.from_s * 10);
         i < static_cast<std::size_t>(t.to_s * 10) && i < n; ++i) {
      (t.user ? user : remote)[i] = (t.user ? room.user_db : room.remote_db) + wobble(i);
    }
  }
  levels.system.resize(n);
  levels.mic.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    levels.system[i] = room.system_silent ? SILENT : power_sum(room.system_floor_db, remote[i]);
    double mic = power_sum(room.mic_floor_db + wobble(i + 3) / 5, user[i]);
    if (room.bleed_db && i >= static_cast<std::size_t>(room.bleed_delay_blocks)) {
      const double echo = remote[i - static_cast<std::size_t>(room.bleed_delay_blocks)];
      if (std::isfinite(echo)) mic = power_sum(mic, echo + *room.bleed_db);
    }
    levels.mic[i] = room.mic_muted ? SILENT : mic;
  }
  if (room.no_mic) levels.mic.clear();
  return levels;
}

// The service's view of the same meeting: one utterance per turn, a word every 300 ms, the
// times off by up to `skew_ms` as the service's are.
transcript::Transcript transcript_of(const std::vector<Turn>& turns, std::int64_t skew_ms = 0) {
  transcript::Transcript t;
  int k = 0;
  for (const Turn& turn : turns) {
    transcript::Utterance u;
    u.speaker = turn.speaker;
    u.start_ms = static_cast<std::int64_t>(turn.from_s * 1000);
    u.end_ms = static_cast<std::int64_t>(turn.to_s * 1000);
    for (std::int64_t at = u.start_ms; at + 250 <= u.end_ms; at += 300) {
      const std::int64_t skew = (k++ % 2 == 0 ? 1 : -1) * skew_ms;
      transcript::Word w;
      w.text = "word";
      w.start_ms = std::max<std::int64_t>(0, at + skew);
      w.end_ms = w.start_ms + 250;
      w.speaker = turn.speaker;
      u.words.push_back(w);
    }
    t.utterances.push_back(u);
  }
  return t;
}

// A two-minute meeting: the user (A) and two others (B, C) take turns, with pauses, one
// stretch of double talk (the user over C) and a silence.
std::vector<Turn> meeting() {
  return {
      {"B", false, 1, 9},     {"A", true, 10, 16}, {"C", false, 17, 25},  {"A", true, 26, 29},
      {"B", false, 30, 41},   {"A", true, 42, 50}, {"C", false, 51, 60},  {"A", true, 58, 63},
      {"B", false, 75, 84},   {"A", true, 85, 95}, {"C", false, 96, 104}, {"A", true, 105, 110},
      {"B", false, 111, 118},
  };
}

std::size_t count(const std::vector<Judgement>& js, const std::vector<Turn>& turns, bool user,
                  Judgement j) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < js.size(); ++i) n += turns[i].user == user && js[i] == j;
  return n;
}

TEST(LocalSpeaker, TheUsersSpeakerIsToldApartWithAndWithoutBleed) {
  struct Case {
    const char* name;
    Room room;
    std::int64_t skew_ms;
    std::vector<Turn> turns = meeting();
  };
  // Turns back to back, 300 ms apart, the user in one of six, the others heard by the
  // microphone throughout: it is hardly ever quiet, and its floor must still be found.
  std::vector<Turn> busy;
  for (int k = 0; k < 16; ++k) {
    const char* who = k % 6 == 1 ? "A" : (k % 2 == 0 ? "B" : "C");
    busy.push_back({who, k % 6 == 1, k * 7.3, k * 7.3 + 7});
  }
  Room bleed30;
  bleed30.bleed_db = -10.5;  // 30 % of the meeting's amplitude
  Room bleed_loud;
  bleed_loud.bleed_db = -3;  // laptop speakers turned up
  bleed_loud.bleed_delay_blocks = 2;
  Room zeros;
  zeros.mic_floor_db = SILENT;
  zeros.system_floor_db = SILENT;
  Room noisy;
  noisy.mic_floor_db = -45;  // a fan near the microphone
  noisy.system_floor_db = -62;
  noisy.user_db = -30;
  Room quiet_meeting;
  quiet_meeting.remote_db = -48;  // the meeting played very low, the user loud
  quiet_meeting.bleed_db = -10.5;
  const Case cases[] = {
      {"clean", Room{}, 0},
      {"30 % bleed", bleed30, 0},
      {"30 % bleed, service times off by 400 ms", bleed30, 400},
      {"loud bleed, 200 ms late", bleed_loud, 0},
      {"digital silence between words", zeros, 0},
      {"a noisy microphone", noisy, 0},
      {"a quiet meeting with bleed", quiet_meeting, 0},
      {"turns back to back with bleed", bleed30, 0, busy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& turns = c.turns;
    const Attribution a = attribute(transcript_of(turns, c.skew_ms), levels_of(turns, c.room, 120));
    ASSERT_EQ(a.judgements.size(), turns.size());
    EXPECT_EQ(a.local_speaker, std::optional<std::string>("A"));
    // No remote utterance is ever judged the user's.
    EXPECT_EQ(count(a.judgements, turns, false, Judgement::user), 0u);
    // The user's are, but for one spoken over another; so are the others'.
    const auto users = static_cast<std::size_t>(
        std::count_if(turns.begin(), turns.end(), [](const Turn& t) { return t.user; }));
    EXPECT_GE(count(a.judgements, turns, true, Judgement::user) + 1, users);
    EXPECT_GE(count(a.judgements, turns, false, Judgement::remote) + 1, turns.size() - users);
    EXPECT_EQ(labels_for(a, "You"), (transcript::SpeakerLabels{{"A", "You"}}));
  }
}

TEST(LocalSpeaker, ThinOrContradictedEvidenceLabelsNobody) {
  struct Case {
    const char* name;
    Room room;
    std::vector<Turn> turns;
    double length_s;
  };
  Room no_mic;
  no_mic.no_mic = true;
  Room muted;
  muted.mic_muted = true;
  Room elsewhere;
  elsewhere.system_silent = true;  // the meeting played on another device
  std::vector<Turn> lumped = meeting();
  for (Turn& t : lumped) t.speaker = "A";  // the service heard one voice
  std::vector<Turn> unknown = meeting();
  for (Turn& t : unknown) {
    if (t.user) t.speaker = "?";
  }
  const Case cases[] = {
      {"no microphone side", no_mic, meeting(), 120},
      {"a muted microphone", muted, meeting(), 120},
      {"the meeting's side silent", elsewhere, meeting(), 120},
      {"a few words only", Room{}, {{"B", false, 1, 4}, {"A", true, 5, 6.5}}, 8},
      {"everyone under one letter", Room{}, lumped, 120},
      {"no letter for the user", Room{}, unknown, 120},
      {"the user only over others", Room{}, {{"B", false, 0, 30}, {"A", true, 5, 25}}, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Attribution a = attribute(transcript_of(c.turns), levels_of(c.turns, c.room, c.length_s));
    EXPECT_EQ(a.local_speaker, std::nullopt);
    EXPECT_TRUE(labels_for(a, "You").empty());
    EXPECT_EQ(count(a.judgements, c.turns, false, Judgement::user), 0u);
  }
}

TEST(LocalSpeaker, OddInputIsJudgedWithoutFailing) {
  const auto turns = meeting();
  Levels short_levels = levels_of(turns, Room{}, 120);
  short_levels.mic.resize(300);  // a crash cut the profile at 30 s
  transcript::Transcript t = transcript_of(turns);
  t.utterances[3].words.clear();  // an utterance judged by its own span
  t.utterances.push_back({"D", 500000, 900000, "beyond the recording", {}});
  const Attribution a = attribute(t, short_levels);
  ASSERT_EQ(a.judgements.size(), t.utterances.size());
  EXPECT_EQ(a.judgements.back(), Judgement::undecided);
  EXPECT_EQ(a.judgements[3], Judgement::user);
  EXPECT_EQ(a.local_speaker, std::optional<std::string>("A"));

  Levels bad = levels_of(turns, Room{}, 120);
  bad.block_ms = 0;
  EXPECT_EQ(attribute(t, bad).local_speaker, std::nullopt);
  EXPECT_EQ(attribute(transcript::Transcript{}, short_levels).judgements.size(), 0u);
  EXPECT_TRUE(labels_for(a, "").empty());
}

}  // namespace
}  // namespace pelloran::local_speaker
