// Captions and the JSON transcript: every file read back by a strict reader of our own (and
// by ffmpeg), exact cues for the rules that shape them, and the JSON's stable shape.

#include "core/transcribe/captions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/json.h"
#include "support/process.h"
#include "support/unicode.h"
#include "test_env.h"

namespace pelloran::captions {
namespace {

namespace fs = std::filesystem;
using testing::TestEnv;
using transcript::Judgement;
using transcript::SpeakerLabels;
using transcript::Transcript;
using transcript::Utterance;
using transcript::Word;

// ---- Building transcripts ----

Word word(std::string text, std::int64_t start_ms, std::int64_t end_ms) {
  // The confidence is the same 0.9 for every word, and the speaker stays empty until says() fills
  // it in. Words that go straight into a transcript keep the empty speaker, which the JSON shows
  // as null.
  return Word{std::move(text), start_ms, end_ms, 0.9, ""};
}

// Words "text" split at spaces, one every `step_ms`, each `length_ms` long.
std::vector<Word> spoken(std::string_view text, std::int64_t start_ms, std::int64_t step_ms,
                         std::int64_t length_ms) {
  std::vector<Word> words;
  std::istringstream in{std::string(text)};
  // Extraction skips runs of white space, so no empty word can arise. With a start of 0, a step of
  // 300 and a length of 250, "a b" gives 0 to 250 and 300 to 550.
  for (std::string w; in >> w;) {
    words.push_back(word(w, start_ms, start_ms + length_ms));
    start_ms += step_ms;
  }
  return words;
}

// An utterance by `speaker` of `words`, its times and text taken from them.
Utterance says(std::string speaker, std::vector<Word> words) {
  Utterance u;
  u.speaker = std::move(speaker);
  for (auto& w : words) {
    // The words are stamped with the speaker here, so callers need not set it on each word.
    w.speaker = u.speaker;
    u.text += (u.text.empty() ? "" : " ") + w.text;
  }
  // Without words the times keep the defaults of Utterance; front() and back() of an empty vector
  // would be undefined.
  if (!words.empty()) {
    u.start_ms = words.front().start_ms;
    // The end is that of the last word in the list, not the latest end. Words at 1000 to 3000,
    // 2000 to 2500 and 1500 to 1500 give an utterance from 1000 to 1500, which is how the cases
    // get times that run backwards.
    u.end_ms = words.back().end_ms;
  }
  // The move comes last because the text and both times are read from the words above.
  u.words = std::move(words);
  return u;
}

// Leaving the word list empty makes the text the only source for the captions, so a cue's times
// have to be worked out from the utterance's own start and end.
Utterance says_without_words(std::string speaker, std::string text, std::int64_t start_ms,
                             std::int64_t end_ms) {
  return Utterance{std::move(speaker), start_ms, end_ms, std::move(text), {}};
}

// Builds the top-level fields the way the utterances imply them: the words of all utterances one
// after another, and their texts joined by single spaces. An utterance with empty text adds no
// space, so the joined text has no doubled ones.
Transcript of(std::vector<Utterance> utterances) {
  Transcript t;
  for (const auto& u : utterances) {
    t.words.insert(t.words.end(), u.words.begin(), u.words.end());
    if (!u.text.empty()) t.text += (t.text.empty() ? "" : " ") + u.text;
  }
  t.utterances = std::move(utterances);
  return t;
}

// Leaves the utterances empty, the form a transcript has without diarization. Both build_cues and
// expected_stream then work from the top-level words and show no labels.
Transcript of_words(std::vector<Word> words) {
  Transcript t;
  for (const auto& w : words) t.text += (t.text.empty() ? "" : " ") + w.text;
  t.words = std::move(words);
  return t;
}

// A meeting of about two hours: 20,000 words by six speakers in turns of 1 to 40 words, with
// the service's quirks: overlapping turns, words of no length, and a few very long words;
// as the service's JSON, read the way the product reads it.
Transcript two_hour_meeting() {
  // The list has 20 entries to match next(20) below; change the two together, or the index may run
  // past the end.
  const char* vocabulary[] = {"the",  "we",    "should", "ship",   "it",     "on",     "Friday",
                              "café", "naïve", "Zürich", "東京",   "okay,",  "right.", "question?",
                              "R&D",  "<ok>",  "well",   "budget", "résumé", "Привет"};
  // A fixed seed makes each call return the same meeting, so a failure can be repeated. The
  // arithmetic is unsigned and wraps by definition.
  std::uint32_t seed = 7;
  auto next = [&seed](std::uint32_t below) {
    seed = seed * 1664525u + 1013904223u;
    // The lowest bits of such a generator repeat in short cycles, so eight of them are dropped
    // before the remainder is taken. The result lies in 0 to below - 1.
    return (seed >> 8) % below;
  };
  support::json utterances = support::json::array();
  support::json all_words = support::json::array();
  std::int64_t at = 0;
  int total = 0;
  while (total < 20'000) {
    // A turn has 1 to 40 words, and the last one is cut short so that the total is exactly 20,000.
    const int count = std::min<int>(20'000 - total, 1 + static_cast<int>(next(40)));
    const std::string speaker(1, static_cast<char>('A' + next(6)));
    support::json words = support::json::array();
    std::string text;
    // Now and then a turn begins before the last one has ended.
    at += next(10) == 0 ? -300 : 200 + static_cast<std::int64_t>(next(1300));
    // Stepping back 300 ms near the beginning could give a negative time: a first turn at 0 would
    // start at -300, and is held at 0 instead.
    at = std::max<std::int64_t>(at, 0);
    const std::int64_t start = at;
    for (int i = 0; i < count; ++i) {
      // About one word in 500 is 60 characters long, more than the 42 that fit on a line, so it
      // has to be cut.
      std::string w = next(500) == 0 ? std::string(60, 'x') : vocabulary[next(20)];
      // About one word in 200 has no length; the others last 150 to 449 ms.
      const std::int64_t length = next(200) == 0 ? 0 : 150 + next(300);
      words.push_back({{"text", w},
                       {"start", at},
                       {"end", at + length},
                       {"confidence", 0.5 + next(50) / 100.0},
                       {"speaker", speaker}});
      // The top-level list gets a copy of the very same word, so the two lists agree in every
      // field.
      all_words.push_back(words.back());
      text += (text.empty() ? "" : " ") + w;
      at += length + 20 + next(80);
    }
    // By now `at` includes the gap after the last word, so the utterance ends 20 to 99 ms later
    // than its last word does.
    utterances.push_back(
        {{"speaker", speaker}, {"start", start}, {"end", at}, {"text", text}, {"words", words}});
    total += count;
  }
  // The top-level text is a mere placeholder and does not match the words. The captions are built
  // from the utterances, and the JSON test only compares this text with itself after a round trip.
  return transcript::from_json({{"text", "…"}, {"words", all_words}, {"utterances", utterances}});
}

// ---- A strict reader of SubRip and WebVTT ----

enum class Format { srt, vtt };

struct ReadCue {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::vector<std::string> lines;  // as shown: WebVTT's character references decoded
};

// An empty `faults` means the file was well formed. A fault that loses the place in the file
// (header, number or timing line) ends the reading; the others are noted and the reading goes on,
// so one run can report several.
struct Reading {
  std::vector<ReadCue> cues;
  std::vector<std::string> faults;
};

// "HH:MM:SS,mmm" (SRT) or "HH:MM:SS.mmm" (VTT), hours of two digits or more.
std::optional<std::int64_t> read_time(std::string_view text, char separator) {
  const std::size_t colon = text.find(':');
  // After the first colon the text must hold exactly "MM:SS,mmm", which with the colon is 10
  // characters. "100:01:01,001" has its colon at 3 and a size of 13. The exact size also makes the
  // fixed offsets below safe to index and rejects anything trailing, such as cue settings.
  if (colon == std::string_view::npos || colon < 2 || text.size() != colon + 10) return {};
  auto digits = [&](std::size_t from, std::size_t count) -> std::optional<std::int64_t> {
    std::int64_t value = 0;
    for (std::size_t i = from; i < from + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return {};
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  const auto hours = digits(0, colon);
  const auto minutes = digits(colon + 1, 2);
  const auto seconds = digits(colon + 4, 2);
  const auto millis = digits(colon + 7, 3);
  if (!hours || !minutes || !seconds || !millis || text[colon + 3] != ':' ||
      text[colon + 6] != separator || *minutes > 59 || *seconds > 59) {
    return {};
  }
  // For "100:01:01,001" this is 100 * 60 + 1 = 6001 minutes, then 360,061 seconds, then
  // 360,061,001 ms.
  return ((*hours * 60 + *minutes) * 60 + *seconds) * 1000 + *millis;
}

// The shown text of a VTT line; nullopt when it holds a '<', a "-->" or an '&' that begins
// no reference we write.
std::optional<std::string> decode_vtt(std::string_view line) {
  // The arrow is looked for in the raw line, before decoding: "--&gt;" is properly escaped text
  // that decodes to "-->" and must pass.
  if (line.find("-->") != std::string_view::npos) return {};
  std::string out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '<') return {};
    if (line[i] != '&') {
      out += line[i];
      continue;
    }
    bool known = false;
    static const std::pair<std::string_view, char> references[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}};
    for (const auto& [ref, c] : references) {
      if (line.substr(i).starts_with(ref)) {
        out += c;
        // The loop's own increment steps over the last character of the reference. Text is decoded
        // once only: "&amp;amp;" becomes "&amp;", because the "amp;" left over no longer has its
        // ampersand.
        i += ref.size() - 1;
        known = true;
        break;
      }
    }
    if (!known) return {};
  }
  return out;
}

// Returns the first fault of one line, or an empty string if it has none. It is given the text as
// shown, so the escapes of WebVTT do not count towards the line length.
std::string line_fault(std::string_view shown) {
  // Validity comes first because the checks after it decode the text.
  if (!support::is_valid_utf8(shown)) return "invalid UTF-8";
  if (support::is_blank(shown)) return "blank line";
  for (const char32_t cp : support::decode_utf8(shown)) {
    // Tabs and line feeds are in Cc, while U+2028 and U+2029 are Zl and Zp. Words that contain
    // them must therefore reach the file with these characters replaced or removed.
    const auto category = support::general_category(cp);
    if (category == "Cc" || category == "Zl" || category == "Zp") return "control character";
  }
  // The limit counts code points, not bytes: "東京" counts as 2, though it takes 6 bytes.
  if (support::codepoint_length(shown) > CAPTION_LINE_CHARS) return "line too long";
  return "";
}

// Splits the text into lines, then consumes them cue by cue with `i` as the only cursor. The views
// point into `text`, but a Reading holds copies, so it may outlive the text it was read from.
Reading read_captions(std::string_view text, Format format) {
  Reading r;
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    // A last line without its line feed is reported and left out. Empty text gives no lines and no
    // fault here, which is right for SubRip without cues; WebVTT still fails on its header below.
    if (end == std::string_view::npos) {
      r.faults.emplace_back("last line not ended");
      break;
    }
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  std::size_t i = 0;
  if (format == Format::vtt) {
    if (lines.size() < 2 || lines[0] != "WEBVTT" || !lines[1].empty()) {
      r.faults.emplace_back("no WEBVTT header and blank line");
      return r;
    }
    i = 2;
  }
  const char separator = format == Format::srt ? ',' : '.';
  while (i < lines.size()) {
    const std::string where = "cue " + std::to_string(r.cues.size() + 1) + ": ";
    // The increment sits behind the format check, so only SubRip consumes a number line. The
    // number is compared as text, which also rejects "01" or a trailing space.
    if (format == Format::srt && lines[i++] != std::to_string(r.cues.size() + 1)) {
      r.faults.push_back(where + "not numbered in sequence");
      return r;
    }
    if (i >= lines.size()) {
      r.faults.push_back(where + "no timing line");
      return r;
    }
    const std::string_view timing = lines[i++];
    const std::size_t arrow = timing.find(" --> ");
    // Without an arrow the position is npos and substr takes the whole line, which read_time is
    // left to judge.
    const auto start = read_time(timing.substr(0, arrow), separator);
    // The missing arrow needs its own branch: npos + 5 would wrap round to 4 and read from the
    // middle of the line. The 5 is the length of " --> ".
    const auto end = arrow == std::string_view::npos
                         ? std::nullopt
                         : read_time(timing.substr(arrow + 5), separator);
    if (!start || !end) {
      r.faults.push_back(where + "bad timing line: " + std::string(timing));
      return r;
    }
    ReadCue cue{*start, *end, {}};
    // A blank line ends the cue, so a blank line inside a cue's text would show up as a bad number
    // or timing line of the next cue.
    for (; i < lines.size() && !lines[i].empty(); ++i) {
      std::optional<std::string> shown = std::string(lines[i]);
      if (format == Format::vtt) shown = decode_vtt(lines[i]);
      // SubRip has no escapes, so its raw text may not contain an arrow at all. A line refused
      // here is left out of the cue, which can also raise the fault for a cue without lines.
      if (!shown || lines[i].find("-->") != std::string_view::npos) {
        r.faults.push_back(where + "unescaped text: " + std::string(lines[i]));
        continue;
      }
      if (auto fault = line_fault(*shown); !fault.empty()) {
        r.faults.push_back(where + fault + ": " + *shown);
      }
      cue.lines.push_back(*shown);
    }
    // Steps over the blank line that ended the loop above. If the lines ran out instead, the file
    // stops without the blank line that the last cue needs too.
    if (i++ >= lines.size()) r.faults.push_back(where + "not followed by a blank line");
    if (cue.lines.empty() || cue.lines.size() > CAPTION_MAX_LINES) {
      r.faults.push_back(where + std::to_string(cue.lines.size()) + " lines");
    }
    if (cue.end_ms <= cue.start_ms) r.faults.push_back(where + "no length");
    if (cue.end_ms - cue.start_ms > CAPTION_MAX_MS) r.faults.push_back(where + "too long");
    // Cues may touch: one that starts at 2800 after one that ended at 2800 is fine. The check has
    // to run before this cue is added, while back() is still the one before.
    if (!r.cues.empty() && cue.start_ms < r.cues.back().end_ms) {
      r.faults.push_back(where + "overlaps the cue before");
    }
    r.cues.push_back(std::move(cue));
  }
  return r;
}

// ---- What the captions must say ----

// Text without anything the captions may break or drop: white space, line breaks, controls.
std::string squeeze(std::string_view text) {
  // Both sides of the comparison in check_captions pass through here, so where a line was broken,
  // or a space dropped, makes no difference, while a lost, doubled or reordered character still
  // does.
  std::u32string kept;
  for (const char32_t cp : support::decode_utf8(text)) {
    const auto category = support::general_category(cp);
    if (category != "Cc" && category != "Zs" && category != "Zl" && category != "Zp") {
      kept += cp;
    }
  }
  return support::encode_utf8(kept);
}

// All the captions' text, squeezed, and where each cue begins in it.
struct Stream {
  // Offsets are in bytes of the squeezed text. The expected stream records where utterances start
  // and the shown stream where cues start, so the two lists can be compared even though they
  // differ in length.
  std::string text;
  std::vector<std::size_t> starts;
};

// What the captions must show: every word in order, "<label>:" before the first word of each
// change of speaker; `starts` holds where each utterance begins (a cue must begin there).
Stream expected_stream(const Transcript& t, const SpeakerLabels& labels) {
  Stream s;
  // Without utterances there are no speakers to name and no boundaries to keep, so `starts` stays
  // empty.
  if (t.utterances.empty()) {
    for (const auto& w : t.words) s.text += squeeze(w.text);
    return s;
  }
  // An optional, not an empty string, so that the first utterance counts as a change of speaker
  // even if its speaker is "".
  std::optional<std::string> last;
  for (const auto& u : t.utterances) {
    std::string content;
    for (const auto& w : u.words) content += squeeze(w.text);
    // The text is used only when the words show nothing, so an utterance whose words and text
    // disagree is expected to follow its words.
    if (content.empty()) content = squeeze(u.text);
    // Skipping before `last` is set means a silent utterance does not count as a change: A, an
    // empty B, then A again names A once.
    if (content.empty()) continue;
    // Recorded before the label is added, since the cue that opens the utterance begins with the
    // label.
    s.starts.push_back(s.text.size());
    // The full label is expected here, so labels long enough to be shortened in the captions do
    // not suit check_captions; ExactCues covers those.
    if (last != u.speaker) s.text += squeeze(transcript::label_for(labels, u.speaker) + ":");
    s.text += content;
    last = u.speaker;
  }
  return s;
}

// Stops after eight faults, so that one mistake repeated through the two-hour meeting does not
// flood the output.
std::string faults_text(const std::vector<std::string>& faults) {
  std::string out;
  for (std::size_t i = 0; i < faults.size() && i < 8; ++i) out += faults[i] + "\n";
  return out;
}

// Builds the captions of `t`, reads both files back strictly, and checks that they agree
// with the cues and show exactly the transcript's words with the speaker at each change.
void check_captions(const Transcript& t, const SpeakerLabels& labels) {
  const auto cues = build_cues(t, labels);
  const Reading srt = read_captions(to_srt(cues), Format::srt);
  const Reading vtt = read_captions(to_vtt(cues), Format::vtt);
  EXPECT_THAT(srt.faults, ::testing::IsEmpty()) << faults_text(srt.faults);
  EXPECT_THAT(vtt.faults, ::testing::IsEmpty()) << faults_text(vtt.faults);
  // These two must be ASSERTs: the loop below uses one index for all three lists.
  ASSERT_EQ(srt.cues.size(), cues.size());
  ASSERT_EQ(vtt.cues.size(), cues.size());
  Stream shown;
  for (std::size_t i = 0; i < cues.size(); ++i) {
    SCOPED_TRACE("cue " + std::to_string(i + 1));
    EXPECT_EQ(srt.cues[i].start_ms, cues[i].start_ms);
    EXPECT_EQ(srt.cues[i].end_ms, cues[i].end_ms);
    EXPECT_EQ(vtt.cues[i].start_ms, cues[i].start_ms);
    EXPECT_EQ(vtt.cues[i].end_ms, cues[i].end_ms);
    // Only the WebVTT lines are compared, because its escapes can be undone. SubRip shortens
    // arrows for good, writing "a-->b" as "a->b", so its text cannot match the cue. For the same
    // reason the shown stream is collected from WebVTT.
    EXPECT_EQ(vtt.cues[i].lines, cues[i].lines);
    shown.starts.push_back(shown.text.size());
    for (const auto& line : vtt.cues[i].lines) shown.text += squeeze(line);
  }
  const Stream expected = expected_stream(t, labels);
  EXPECT_EQ(shown.text, expected.text);
  // Each utterance start must be the start of some cue, but not the other way round: a long
  // utterance is split over several cues, whose later starts match no utterance.
  const std::set<std::size_t> cue_starts(shown.starts.begin(), shown.starts.end());
  for (const std::size_t start : expected.starts) {
    EXPECT_TRUE(cue_starts.count(start)) << "a cue runs across utterances at " << start;
  }
}

// ---- Tests ----

TEST(Captions, ReadBackStrictlyOverVariedTranscripts) {
  struct Case {
    const char* name;
    Transcript transcript;
    SpeakerLabels labels;
  };
  // At 42 characters a line, 100 characters need three lines, so this word has to run on into a
  // second cue.
  const std::string long_word(100, 'w');
  // The labels name only some of the speakers; the rest fall back to "Speaker B" and the like.
  // These cases check the rules in general and give no cue times, which are pinned in ExactCues.
  const Case cases[] = {
      {"turns between three speakers",
       of({says("A",
                spoken("So what do we think about the launch date this time around", 0, 350, 300)),
           says("B", spoken("I think Friday is too early for us", 4500, 300, 280)),
           says("C", spoken("Agreed", 7000, 300, 250)),
           says("A", spoken("Then Monday it is", 8000, 300, 250))}),
       {{"A", "You"}}},
      {"same speaker in a row",
       of({says("A", spoken("First part", 0, 300, 250)),
           says("A", spoken("second part of the same thought goes on and on and on for a while",
                            700, 300, 250)),
           says("B", spoken("Sure", 6000, 300, 250)), says("B", spoken("Go on", 6800, 300, 250)),
           says("A", spoken("Thanks", 8000, 300, 250))}),
       {}},
      {"service times that overlap, go backwards or have no length",
       of({says("A", {word("one", 1000, 3000), word("two", 2000, 2500), word("three", 1500, 1500)}),
           says("B", {word("four", 1200, 1200), word("five", 1200, 1200)}),
           says("A", {word("six", 0, 0)}), says("B", {word("seven", 5000, 20000)}),
           says("C", {word("eight", 5000, 5001), word("nine", 5000, 5001)})}),
       {}},
      {"words longer than a line",
       of({says("A", {word("Hi", 0, 100), word(long_word, 100, 2100), word("ok", 2100, 2200)}),
           says("B", {word("a" + std::string(60, '-') + ">b", 3000, 4000)}),
           says("A", {word("e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301"
                           "e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301"
                           "e\u0301e\u0301e\u0301e\u0301e\u0301",
                           5000, 6000)})}),
       {}},
      {"text beyond ASCII",
       of({says("A",
                spoken("Привет всем, давайте начнём с бюджета на следующий квартал", 0, 400, 350)),
           says("B", spoken("東京 の 会議 は 来週 です 。 資料 を 送ります", 6000, 300, 250)),
           says("C",
                spoken("👩‍💻 👍🏽 naïve café Zürich résumé", 10000, 300, 250))}),
       {{"B", "Yūko"}}},
      {"characters that need escaping and control characters in words",
       of({says("A", {word("a-->b", 0, 300), word("<i>", 300, 600), word("R&D", 600, 900),
                      word("line\nbreak", 900, 1200), word("tab\there", 1200, 1500),
                      word("\x01\x1f", 1500, 1800), word("para\u2028sep", 1800, 2100),
                      word("bad\xff\xfeutf8", 2100, 2400), word("&amp;", 2400, 2700)})}),
       {{"A", "Q&A <host>"}}},
      {"an utterance without words",
       of({says_without_words("A", "This utterance has text but the service gave no words for it",
                              0, 9000),
           says("B", spoken("Odd", 9000, 300, 250))}),
       {}},
      {"an utterance with nothing to show between the same speaker's",
       of({says("A", spoken("Before", 0, 300, 250)), says_without_words("B", "", 500, 600),
           says("A", spoken("after", 700, 300, 250))}),
       {}},
      {"long pauses and long words in time",
       of({says("A", {word("Yes.", 0, 300), word("Well", 5000, 5200), word("hmm", 6000, 15000),
                      word("okay", 15000, 15100)})}),
       {}},
      {"no utterances: the top-level words",
       of_words(spoken("Without diarization the words come without any speakers at all and so "
                       "no names are shown",
                       0, 400, 300)),
       {}},
      {"times at the far end of the range",
       of({says("A", {word("late", std::numeric_limits<std::int64_t>::max() - 10,
                           std::numeric_limits<std::int64_t>::max())}),
           says("B", {word("later", std::numeric_limits<std::int64_t>::max(),
                           std::numeric_limits<std::int64_t>::max())})}),
       {}},
      {"empty", Transcript{}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check_captions(c.transcript, c.labels);
  }
}

TEST(Captions, ReadBackStrictlyOverTwoHours) {
  const Transcript meeting = two_hour_meeting();
  // Guards the generator: 7,000,000 ms is about 1 hour 57 minutes, so a change that made the
  // meeting much shorter would be noticed here.
  ASSERT_GE(meeting.utterances.back().end_ms, 7'000'000);
  check_captions(meeting, {{"A", "You"}});
}

TEST(Captions, ExactCues) {
  struct Case {
    const char* name;
    Transcript transcript;
    SpeakerLabels labels;
    std::string srt;
  };
  // 90 digits over 900 ms come to 10 ms each. Two lines of 42 take 84 digits, so the first cue
  // ends at 840, and the 6 digits left share the second cue with "ok", up to 1200.
  const std::string digits =
      "0123456789012345678901234567890123456789012345678901234567890123456789"
      "01234567890123456789";
  // One x and 30 pairs of a letter and a combining accent. A cut after 42 code points would part
  // the 21st letter from its accent, so the first line ends after 41: the x and 20 pairs. In bytes
  // that is 1 + 20 * 3 = 61, as a pair takes 3 bytes.
  const std::string marks = "x" + [] {
    std::string s;
    for (int i = 0; i < 30; ++i) s += "e\u0301";
    return s;
  }();
  // How some of the times come about: in the seven-second case word07 ends 6800 ms after the cue
  // starts, and word08 would end at 7800, so it opens a new cue. "zero" has no length and is shown
  // for 500 ms; "back" then moves from 4900 to 5500 and keeps its 300 ms. The 16 words spread over
  // 6400 ms get 400 ms each, so the 14 in the first cue end at 5600.
  const Case cases[] = {
      {"the speaker is named at each change and only there",
       of({says("A", {word("Hello", 1000, 1400), word("there.", 1450, 1900)}),
           says("A", {word("Still", 2000, 2300), word("me.", 2300, 2600)}),
           says("B", {word("Hi!", 3000, 3300)}), says("A", {word("Bye.", 4000, 4500)})}),
       {{"A", "You"}},
       "1\n00:00:01,000 --> 00:00:01,900\nYou: Hello there.\n\n"
       "2\n00:00:02,000 --> 00:00:02,600\nStill me.\n\n"
       "3\n00:00:03,000 --> 00:00:03,300\nSpeaker B: Hi!\n\n"
       "4\n00:00:04,000 --> 00:00:04,500\nYou: Bye.\n\n"},
      {"two lines, the break where the longer line is shortest",
       of({says("A",
                spoken("The quick brown fox jumps over the lazy dog and keeps running far away", 0,
                       300, 250))}),
       {},
       "1\n00:00:00,000 --> 00:00:04,150\nSpeaker A: The quick brown fox jumps over\n"
       "the lazy dog and keeps running far away\n\n"},
      {"at most seven seconds a cue",
       of({says("B", spoken("word01 word02 word03 word04 word05 word06 word07 word08 word09 "
                            "word10 word11 word12",
                            10000, 1000, 800))}),
       {},
       "1\n00:00:10,000 --> 00:00:16,800\nSpeaker B: word01 word02 word03\n"
       "word04 word05 word06 word07\n\n"
       "2\n00:00:17,000 --> 00:00:21,800\nword08 word09 word10 word11 word12\n\n"},
      {"overlaps clipped, no-length words shown briefly, a long silence splits",
       of({says("A", {word("first", 1000, 2500), word("second", 2600, 3000)}),
           says("B", {word("third", 2800, 3500)}), says("A", {word("zero", 5000, 5000)}),
           says("A", {word("back", 4900, 5200)}),
           says("B", {word("Yes.", 8000, 8300), word("Okay.", 10000, 10400)})}),
       {},
       "1\n00:00:01,000 --> 00:00:02,800\nSpeaker A: first second\n\n"
       "2\n00:00:02,800 --> 00:00:03,500\nSpeaker B: third\n\n"
       "3\n00:00:05,000 --> 00:00:05,500\nSpeaker A: zero\n\n"
       "4\n00:00:05,500 --> 00:00:05,800\nback\n\n"
       "5\n00:00:08,000 --> 00:00:08,300\nSpeaker B: Yes.\n\n"
       "6\n00:00:10,000 --> 00:00:10,400\nOkay.\n\n"},
      {"a word longer than a line is cut at the line length, its time shared",
       of_words({word(digits, 0, 900), word("ok", 1000, 1200)}),
       {},
       ("1\n00:00:00,000 --> 00:00:00,840\n" + digits.substr(0, 42) + "\n" + digits.substr(42, 42) +
        "\n\n2\n00:00:00,840 --> 00:00:01,200\n" + digits.substr(84) + " ok\n\n")},
      {"a long word is not cut inside a character",
       of_words({word(marks, 0, 6100)}),
       {},
       ("1\n00:00:00,000 --> 00:00:06,100\n" + marks.substr(0, 1 + 20 * 3) + "\n" +
        marks.substr(1 + 20 * 3) + "\n\n")},
      {"an utterance without words spreads its text over its time",
       of({says_without_words("A",
                              "word word word word word word word word word word word word word "
                              "word word word",
                              0, 6400)}),
       {},
       "1\n00:00:00,000 --> 00:00:05,600\nSpeaker A: word word word word word word\n"
       "word word word word word word word word\n\n"
       "2\n00:00:05,600 --> 00:00:06,400\nword word\n\n"},
      {"a label too long for a line is shortened, one with a line break joined",
       of({says("A", {word("Hello", 0, 500)}), says("B", {word("Hi", 600, 900)})}),
       {{"A", "Representative of the Regional Planning Office"}, {"B", "Ann\nLee"}},
       "1\n00:00:00,000 --> 00:00:00,500\nRepresentative of the Regional Planning…:\nHello\n\n"
       "2\n00:00:00,600 --> 00:00:00,900\nAnn Lee: Hi\n\n"},
      {"a transcript with text but no times has no cues", Transcript{{}, {}, "Some text."}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only SubRip is spelled out; check_captions ties the WebVTT file to the same cues.
    EXPECT_EQ(to_srt(build_cues(c.transcript, c.labels)), c.srt);
  }
}

TEST(Captions, EmptyTranscript) {
  // An empty object stands for a reply without any of the fields, which from_json must accept.
  const auto cues = build_cues(transcript::from_json(support::json::object()), {});
  EXPECT_TRUE(cues.empty());
  EXPECT_EQ(to_srt(cues), "");
  // WebVTT keeps its header and blank line even without cues, whereas SubRip becomes an empty
  // file.
  EXPECT_EQ(to_vtt(cues), "WEBVTT\n\n");
}

TEST(Captions, FormatsWriteTimesAndEscapeText) {
  struct Case {
    Cue cue;
    const char* srt;
    const char* vtt;
  };
  // The cue's lines hold plain text, and each writer makes it fit its format. SubRip cuts a run of
  // hyphens before '>' to one, so "--->c" becomes "->c", and leaves markup and ampersands alone.
  // WebVTT escapes '&', '<' and '>', so an "&amp;" already in the text becomes "&amp;amp;". Hours
  // grow past two digits instead of wrapping.
  const Case cases[] = {
      {{0, 1, {"a"}},
       "1\n00:00:00,000 --> 00:00:00,001\na\n\n",
       "WEBVTT\n\n00:00:00.000 --> 00:00:00.001\na\n\n"},
      {{1250, 3900, {"one", "two"}},
       "1\n00:00:01,250 --> 00:00:03,900\none\ntwo\n\n",
       "WEBVTT\n\n00:00:01.250 --> 00:00:03.900\none\ntwo\n\n"},
      {{3'599'999, 3'600'000, {"x"}},
       "1\n00:59:59,999 --> 01:00:00,000\nx\n\n",
       "WEBVTT\n\n00:59:59.999 --> 01:00:00.000\nx\n\n"},
      {{360'000'000, 360'061'001, {"x"}},
       "1\n100:00:00,000 --> 100:01:01,001\nx\n\n",
       "WEBVTT\n\n100:00:00.000 --> 100:01:01.001\nx\n\n"},
      {{0, 1, {"a-->b --->c ->d", "<i>R&D</i> &amp;"}},
       "1\n00:00:00,000 --> 00:00:00,001\na->b ->c ->d\n<i>R&D</i> &amp;\n\n",
       "WEBVTT\n\n00:00:00.000 --> 00:00:00.001\na--&gt;b ---&gt;c -&gt;d\n"
       "&lt;i&gt;R&amp;D&lt;/i&gt; &amp;amp;\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.srt);
    EXPECT_EQ(to_srt({c.cue}), c.srt);
    EXPECT_EQ(to_vtt({c.cue}), c.vtt);
  }
  // Checks that the numbers count up and that cues which touch keep their times.
  EXPECT_EQ(to_srt({{0, 1, {"a"}}, {1, 2, {"b"}}}),
            "1\n00:00:00,000 --> 00:00:00,001\na\n\n2\n00:00:00,001 --> 00:00:00,002\nb\n\n");
}

// ffmpeg's reading of our files, converted to SubRip: it must read every cue with our times.
support::ProcessResult ffmpeg_reads(const std::string& ffmpeg, const fs::path& file,
                                    bool force_srt) {
  // At this log level ffmpeg prints errors only, which lets the test demand an empty error output.
  std::vector<std::string> argv = {ffmpeg, "-nostdin", "-v", "error"};
  // ffmpeg applies an option to the next file named, so the forced input format has to come before
  // "-i". The "-f srt" further on belongs to the output.
  if (force_srt) argv.insert(argv.end(), {"-f", "srt"});
  argv.insert(argv.end(), {"-i", file.string(), "-map", "0", "-c:s", "srt", "-f", "srt", "-"});
  support::ProcessSpec spec;
  spec.argv = argv;
  spec.timeout_s = 120;
  return support::system_runner().run(spec);
}

// Keeps a line only if both sides of the arrow are strict SubRip times, so caption text with an
// arrow in it is not taken for timing.
std::vector<std::string> timing_lines(const std::string& srt) {
  std::vector<std::string> out;
  std::istringstream in(srt);
  for (std::string line; std::getline(in, line);) {
    const std::size_t arrow = line.find(" --> ");
    if (arrow != std::string::npos && read_time(line.substr(0, arrow), ',') &&
        read_time(line.substr(arrow + 5), ',')) {
      out.push_back(line);
    }
  }
  return out;
}

TEST(CaptionFiles, FfmpegReadsEveryCue) {
  const auto ffmpeg = support::find_executable("ffmpeg");
  if (!ffmpeg) GTEST_SKIP() << "ffmpeg is not installed";
  TestEnv env;
  struct Case {
    const char* name;
    Transcript transcript;
  };
  const Case cases[] = {
      {"two hours", two_hour_meeting()},
      {"escapes, controls and text beyond ASCII",
       of({says("A", {word("a-->b", 0, 300), word("<i>", 300, 600), word("R&D", 600, 900),
                      word("line\nbreak", 900, 1200), word("bad\xffutf8", 1200, 1500)}),
           says("B", spoken("Привет 東京 👩‍💻 naïve 1 2 3", 2000, 300, 250))})},
      {"one cue", of({says("A", {word("Hi", 0, 300)})})},
      {"empty", Transcript{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cues = build_cues(c.transcript, {{"A", "You"}});
    const std::string srt = to_srt(cues);
    const fs::path srt_file = env.write_file(env.tmp() / "captions.srt", srt);
    const fs::path vtt_file = env.write_file(env.tmp() / "captions.vtt", to_vtt(cues));
    // A SubRip file without cues is empty, and an empty file tells ffmpeg nothing of its
    // format; players go by the extension, as the forced format does here.
    const auto from_srt = ffmpeg_reads(*ffmpeg, srt_file, cues.empty());
    const auto from_vtt = ffmpeg_reads(*ffmpeg, vtt_file, false);
    EXPECT_EQ(from_srt.exit_code, 0);
    EXPECT_EQ(from_srt.err, "");
    EXPECT_EQ(from_vtt.exit_code, 0);
    EXPECT_EQ(from_vtt.err, "");
    // Both conversions are compared with the timing lines of our own SubRip file, as text, so a
    // time that is off by one millisecond fails.
    EXPECT_EQ(timing_lines(from_srt.out), timing_lines(srt));
    EXPECT_EQ(timing_lines(from_vtt.out), timing_lines(srt));
    // Without this, timing lines in a form that timing_lines() rejects would drop out of both
    // sides of the comparisons above unnoticed.
    EXPECT_EQ(timing_lines(srt).size(), cues.size());
  }
}

TEST(TranscriptJson, StableShape) {
  Transcript t = of({says("A", {word("Hello", 0, 400), word("there.", 450, 900)}),
                     says("B", {word("Hi", 1000, 1300)})});
  // Changes the utterance's copy of the word only. The top-level copy keeps 0.9, so the expected
  // JSON shows that each list is written from its own words.
  t.utterances[0].words[1].confidence = 0.98765;
  // A word that belongs to no utterance and has no speaker: it appears in the top-level list
  // alone, with a null speaker. The top-level text was joined earlier and does not include it.
  t.words.push_back(word("stray", 2000, 2100));
  const SpeakerLabels labels = {{"A", "You"}};
  // "%A" and "%B" mark where an utterance's "local_speaker" member goes, between its text and its
  // words. They are filled in, or removed, by expected() below.
  const std::string utterances =
      R"("utterances":[{"speaker":"A","label":"You","start":0,"end":900,"text":"Hello there.",)"
      "%A"
      R"("words":[{"text":"Hello","start":0,"end":400,"confidence":0.9,"speaker":"A"},)"
      R"({"text":"there.","start":450,"end":900,"confidence":0.98765,"speaker":"A"}]},)"
      R"({"speaker":"B","label":"Speaker B","start":1000,"end":1300,"text":"Hi",)"
      "%B"
      R"("words":[{"text":"Hi","start":1000,"end":1300,"confidence":0.9,"speaker":"B"}]}],)";
  const std::string words =
      R"("words":[{"text":"Hello","start":0,"end":400,"confidence":0.9,"speaker":"A"},)"
      R"({"text":"there.","start":450,"end":900,"confidence":0.9,"speaker":"A"},)"
      R"({"text":"Hi","start":1000,"end":1300,"confidence":0.9,"speaker":"B"},)"
      R"({"text":"stray","start":2000,"end":2100,"confidence":0.9,"speaker":null}]})";
  auto expected = [&](const std::string& a, const std::string& b) {
    std::string u = utterances;
    u.replace(u.find("%A"), 2, a);
    u.replace(u.find("%B"), 2, b);
    return R"({"version":1,"text":"Hello there. Hi",)" + u + words + "\n";
  };
  struct Case {
    const char* name;
    std::optional<std::vector<Judgement>> judgements;
    std::string json;
  };
  // Judgements are matched to utterances by position. With none given the member is absent
  // altogether, while a list that is too short gives "undecided" for the utterances past its end.
  const Case cases[] = {
      {"not a recording: no judgements", std::nullopt, expected("", "")},
      {"a recording", std::vector{Judgement::user, Judgement::remote},
       expected(R"("local_speaker":"user",)", R"("local_speaker":"remote",)")},
      {"fewer judgements than utterances", std::vector{Judgement::user},
       expected(R"("local_speaker":"user",)", R"("local_speaker":"undecided",)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Passes a pointer to the vector inside the optional, or null when there is none; an empty
    // vector would not mean the same as null.
    EXPECT_EQ(to_json(t, labels, c.judgements ? &*c.judgements : nullptr), c.json);
  }
}

// Another program reads this file: it must carry every field of every word exactly, and be
// the JSON a standard writer would produce for the same values.
TEST(TranscriptJson, ReadsBackAsTheTranscript) {
  const Transcript meeting = two_hour_meeting();
  const std::string text = to_json(meeting, {{"A", "You"}}, nullptr);
  // The ordered parser keeps the members in the order of the file. With sorted members the dump
  // below would differ from the text even if every value were right.
  const auto parsed = support::parse_ordered_json(text);
  ASSERT_TRUE(parsed);
  // A dump with indent -1 is compact, and the false leaves characters beyond ASCII unescaped. The
  // final line feed is not part of the JSON value, so it is added here.
  EXPECT_EQ(parsed->dump(-1, ' ', false) + "\n", text);
  const Transcript back = transcript::from_json(*support::parse_json(text));
  ASSERT_EQ(back.utterances.size(), meeting.utterances.size());
  // ASSERT_EQ needs a function that returns void, which this lambda does. A failed one leaves only
  // the lambda, and the test goes on with the next utterance.
  auto same_words = [](const std::vector<Word>& a, const std::vector<Word>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].text, b[i].text);
      EXPECT_EQ(a[i].start_ms, b[i].start_ms);
      EXPECT_EQ(a[i].end_ms, b[i].end_ms);
      // Compared exactly, with no tolerance: each number must be written with enough digits to
      // read back as the same double.
      EXPECT_EQ(a[i].confidence, b[i].confidence);
      EXPECT_EQ(a[i].speaker, b[i].speaker);
    }
  };
  for (std::size_t i = 0; i < meeting.utterances.size(); ++i) {
    SCOPED_TRACE("utterance " + std::to_string(i));
    // The binding goes by the order of the fields in Utterance, so a field added or moved there
    // has to be followed here.
    const auto& [speaker, start, end, utterance_text, words] = meeting.utterances[i];
    EXPECT_EQ(back.utterances[i].speaker, speaker);
    EXPECT_EQ(back.utterances[i].start_ms, start);
    EXPECT_EQ(back.utterances[i].end_ms, end);
    EXPECT_EQ(back.utterances[i].text, utterance_text);
    same_words(back.utterances[i].words, words);
    EXPECT_EQ((*parsed)["utterances"][i]["label"], speaker == "A" ? "You" : "Speaker " + speaker);
  }
  same_words(back.words, meeting.words);
  EXPECT_EQ(back.text, meeting.text);
}

TEST(TranscriptJson, AnyTextStaysValidJson) {
  const Transcript t =
      of({says("A\n\"", {word("bad\xff\xfe", 0, 1), word("quote\" back\\ nl\n \x01", 1, 2),
                         word("東京 👍🏽", 2, 3)})});
  const std::string text = to_json(t, {}, nullptr);
  const auto parsed = support::parse_ordered_json(text);
  ASSERT_TRUE(parsed);
  const auto& words = (*parsed)["utterances"][0]["words"];
  EXPECT_EQ((*parsed)["utterances"][0]["speaker"], "A\n\"");
  // Each of the two invalid bytes gets a replacement character of its own.
  EXPECT_EQ(words[0]["text"], "bad\uFFFD\uFFFD");
  EXPECT_EQ(words[1]["text"], "quote\" back\\ nl\n \x01");
  EXPECT_EQ(words[2]["text"], "東京 👍🏽");
  // The only raw line feed is the last byte. Those inside the speaker and the words must be
  // escaped, so the whole transcript stays on one line.
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  struct Case {
    double confidence;
    const char* written;
  };
  // Whole numbers keep their ".0", so a reader sees a floating-point value. JSON has no form for
  // NaN or infinity, so these become null.
  const Case numbers[] = {
      {1.0, "1.0"},     {0.0, "0.0"},           {0.1, "0.1"},
      {1e-07, "1e-07"}, {std::nan(""), "null"}, {-std::numeric_limits<double>::infinity(), "null"}};
  for (const auto& c : numbers) {
    SCOPED_TRACE(c.written);
    Transcript one = of_words({word("x", 0, 1)});
    one.words[0].confidence = c.confidence;
    // The comma closes the number: without it an expected "0.1" would also match a written "0.12".
    EXPECT_THAT(to_json(one, {}, nullptr),
                ::testing::HasSubstr(std::string("\"confidence\":") + c.written + ","));
  }
  // An empty transcript still has every top-level member, with empty arrays in place of missing
  // ones.
  EXPECT_EQ(to_json(Transcript{}, {}, nullptr),
            R"({"version":1,"text":"","utterances":[],"words":[]})"
            "\n");
}

}  // namespace
}  // namespace pelloran::captions
