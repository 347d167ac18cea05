#pragma once
// Which diarized speaker is the user, judged from the recording's own two sides: the user's
// microphone and the meeting's audio, each measured every 100 ms while it was recorded.
//
// The rule, side by side with what it guards against:
// - Each side is judged against itself, never against the other's raw level: its noise floor
//   (a low percentile of its blocks) and its speech level (a high one) set where "carries
//   sound" begins, so a quiet microphone and a loud meeting are judged alike.
// - The meeting's side is the clean reference: whatever it carries is the meeting. The
//   microphone may hear the meeting too (laptop speakers: bleed). How loud that bleed is, is
//   learnt from the recording itself: the typical difference between the microphone and the
//   meeting while the meeting carries sound. A microphone block counts as the user's own
//   voice only when it is well above what that bleed explains (the loudest meeting block
//   within 200 ms, for the echo's delay).
// - A block is the user's when the microphone carries its own voice and the meeting is quiet;
//   the meeting's when the meeting carries sound and the microphone has nothing of its own;
//   both (double talk) or neither decide nothing.
// - An utterance is judged by the blocks under its words: one kind must outweigh the other
//   two to one and cover a fair part of its time, else it is undecided.
// - A speaker is labelled as the user when at least 80 % of their judged time is the user's
//   and there are at least two seconds of it; at most one speaker, the one with most such
//   time. Where either side carries no usable sound (a missing side, a muted microphone, a
//   meeting played elsewhere) nobody is: a wrong label is worse than the service's letter.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/transcribe/transcript.h"

namespace pelloran::local_speaker {

// A block is judged as the user's or the meeting's when its level is above the side's floor by
// at least this share of the way to its speech level (and never less than the minimum).
inline constexpr double ACTIVE_SHARE = 0.5;
inline constexpr double ACTIVE_MIN_RISE_DB = 6;
// A side whose speech stands less than this above its floor carries no usable sound.
inline constexpr double USABLE_RANGE_DB = 10;
// How far above the learnt bleed the microphone must be to count as the user's own voice.
inline constexpr double OWN_VOICE_MARGIN_DB = 6;
// Each side must carry at least this much sound for any judgement to be made.
inline constexpr double MIN_ACTIVE_S = 3;
// A speaker is the user when this share of their judged time is the user's …
inline constexpr double SPEAKER_USER_SHARE = 0.8;
// … and that time is at least this long.
inline constexpr double SPEAKER_MIN_USER_S = 2;

// The two sides' levels in dBFS, one value per block of `block_ms` from the recording's start;
// minus infinity for digital silence. An empty side was never captured.
struct Levels {
  std::vector<double> mic;
  std::vector<double> system;
  std::int64_t block_ms = 100;
};

struct Attribution {
  // One judgement per utterance of the transcript, in order.
  std::vector<transcript::Judgement> judgements;
  // The diarized speaker judged to be the user, if any.
  std::optional<std::string> local_speaker;
};

// Judges every utterance and picks the user's speaker, as the header's rule says. Never fails:
// thin evidence gives undecided judgements and no local speaker.
Attribution attribute(const transcript::Transcript& transcript, const Levels& levels);

// The labels to write: the local speaker's as `label`, the others as the service's letters.
transcript::SpeakerLabels labels_for(const Attribution& attribution, const std::string& label);

}  // namespace pelloran::local_speaker
