#pragma once
// Captions (.srt, .vtt) and a machine-readable transcript (.json) made from a completed
// transcript's words: short timed cues that never run across a change of speaker and name the
// speaker at each change.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/transcribe/transcript.h"

namespace pelloran::captions {

inline constexpr std::size_t CAPTION_LINE_CHARS = 42;  // code points per line
inline constexpr std::size_t CAPTION_MAX_LINES = 2;
inline constexpr std::int64_t CAPTION_MAX_MS = 7000;  // longest a cue stays on screen
// A silence longer than this between two words starts a new cue, so text does not appear
// long before it is spoken.
inline constexpr std::int64_t CAPTION_GAP_MS = 1500;
// How long a cue whose words have no length of their own stays up (less when the next cue
// comes sooner); also the least a cue keeps when the next one's times overlap it.
inline constexpr std::int64_t CAPTION_MIN_MS = 500;

struct Cue {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;         // after start_ms, at most CAPTION_MAX_MS later
  std::vector<std::string> lines;  // 1..CAPTION_MAX_LINES, each 1..CAPTION_LINE_CHARS code points
};

// The cues of a transcript, in order, strictly non-overlapping, each after the one before.
// Built from the utterances' words (an utterance without words spreads its text over its own
// times); from the top-level words when there are no utterances. The first cue of each change
// of speaker starts with "<label>: " (label_for). Word text is cleaned: control characters
// and line breaks become spaces, invalid UTF-8 becomes U+FFFD. Empty when there is no timed
// text (no words and no utterance with text).
std::vector<Cue> build_cues(const transcript::Transcript& transcript,
                            const transcript::SpeakerLabels& labels);

// SubRip text: "1\n00:00:01,250 --> 00:00:03,900\nline\nline\n\n" per cue; "" without cues.
// A "-->" inside a line is written "->", since SRT has no escapes.
std::string to_srt(const std::vector<Cue>& cues);

// WebVTT text: "WEBVTT\n\n", then "00:00:01.250 --> 00:00:03.900\nline\n\n" per cue; '&', '<'
// and '>' in the text are written as &amp; &lt; &gt;.
std::string to_vtt(const std::vector<Cue>& cues);

// The transcript as one line of JSON (UTF-8, invalid sequences replaced) and a line feed:
//   {"version":1,"text":…,"utterances":[{"speaker":"A","label":"You","start":0,"end":1200,
//     "text":…,"local_speaker":"user","words":[{"text":…,"start":…,"end":…,
//     "confidence":0.98,"speaker":"A"},…]},…],"words":[…the top-level words…]}
// Times are milliseconds. "label" is the speaker as the .txt writes it. "local_speaker" is
// there only for a recording (`judgements` not null): judgements[i] for utterance i,
// "undecided" past the end of `judgements`. A word's "speaker" is null when it has none.
std::string to_json(const transcript::Transcript& transcript,
                    const transcript::SpeakerLabels& labels,
                    const std::vector<transcript::Judgement>* judgements);

}  // namespace pelloran::captions
