#include "core/transcribe/captions.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string_view>
#include <utility>

#include "support/unicode.h"
#include "support/xml.h"

namespace pelloran::captions {

namespace {

using transcript::Transcript;

// Far beyond any recording, and far enough from int64's end that cue arithmetic never
// overflows; the service's times are clamped into [0, LAST_MS].
constexpr std::int64_t LAST_MS = std::int64_t{1} << 62;

// One unit of a cue's text: a word (or a piece of one that is longer than a line), or the
// speaker's prefix, which has no time of its own.
struct Token {
  std::string text;
  std::size_t width = 0;  // code points
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  bool timed = true;
};

std::int64_t clamp_ms(std::int64_t ms) {
  return std::clamp<std::int64_t>(ms, 0, LAST_MS);
}

// Text that needs no cleaning and is one part: printable ASCII without spaces, as nearly
// every word the service returns is.
bool is_plain_word(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < '\x7f'; });
}

// White space, line breaks and control characters separate parts; none of them is shown.
bool is_separator(char32_t cp) {
  if (cp < 0x80) return cp <= ' ' || cp == 0x7f;
  const std::string_view category = support::general_category(cp);
  return category == "Cc" || category == "Zs" || category == "Zl" || category == "Zp";
}

// Whether `cp` belongs to the same visible character as `previous`: a combining mark, an
// emoji skin tone, or either side of a zero-width joiner. A long word is not cut there.
bool continues_character(char32_t previous, char32_t cp) {
  if (cp == 0x200D || previous == 0x200D) return true;
  if (cp >= 0x1F3FB && cp <= 0x1F3FF) return true;
  return support::general_category(cp).front() == 'M';
}

// Cuts one part into pieces of at most a line, keeping each visible character whole unless
// a single one is longer than a line.
void append_pieces(std::u32string_view part,
                   std::vector<std::pair<std::string, std::size_t>>& out) {
  while (part.size() > CAPTION_LINE_CHARS) {
    std::size_t cut = CAPTION_LINE_CHARS;
    while (cut > 1 && continues_character(part[cut - 1], part[cut])) --cut;
    if (cut == 1 && continues_character(part[0], part[1])) cut = CAPTION_LINE_CHARS;
    out.emplace_back(support::encode_utf8(part.substr(0, cut)), cut);
    part.remove_prefix(cut);
  }
  if (!part.empty()) out.emplace_back(support::encode_utf8(part), part.size());
}

// The shown pieces of a word or a text with their widths: cleaned, split at white space,
// and cut to the line length.
std::vector<std::pair<std::string, std::size_t>> pieces_of(std::string_view text) {
  std::vector<std::pair<std::string, std::size_t>> pieces;
  if (is_plain_word(text)) {
    for (std::size_t at = 0; at < text.size(); at += CAPTION_LINE_CHARS) {
      const std::string_view piece = text.substr(at, CAPTION_LINE_CHARS);
      pieces.emplace_back(std::string(piece), piece.size());
    }
    return pieces;
  }
  const std::u32string codepoints = support::decode_utf8(text);
  std::size_t begin = 0;
  for (std::size_t i = 0; i <= codepoints.size(); ++i) {
    if (i < codepoints.size() && !is_separator(codepoints[i])) continue;
    if (i > begin) append_pieces(std::u32string_view(codepoints).substr(begin, i - begin), pieces);
    begin = i + 1;
  }
  return pieces;
}

// `part` of `total` of a duration, without overflow for any duration up to LAST_MS.
std::int64_t share(std::int64_t duration, std::size_t part, std::size_t total) {
  const auto p = static_cast<std::int64_t>(part);
  const auto t = static_cast<std::int64_t>(total);
  return duration / t * p + duration % t * p / t;
}

// Adds the tokens of a word (or of an utterance's text when it has no words), spreading its
// time over its pieces in proportion to their length.
void add_tokens(std::vector<Token>& tokens, std::string_view text, std::int64_t start_ms,
                std::int64_t end_ms) {
  const std::int64_t start = clamp_ms(start_ms);
  const std::int64_t end = std::max(start, clamp_ms(end_ms));
  if (!text.empty() && text.size() <= CAPTION_LINE_CHARS && is_plain_word(text)) {
    tokens.push_back({std::string(text), text.size(), start, end, true});
    return;
  }
  auto pieces = pieces_of(text);
  std::size_t total = 0;
  for (const auto& piece : pieces) total += piece.second;
  std::size_t done = 0;
  for (auto& [piece, width] : pieces) {
    const std::int64_t piece_start = start + share(end - start, done, total);
    done += width;
    tokens.push_back(
        {std::move(piece), width, piece_start, start + share(end - start, done, total), true});
  }
}

// "<label>:" in one line at most: the label cleaned like word text, and shortened with an
// ellipsis when it would not leave the colon room. nullopt for a label with nothing to show.
std::optional<Token> prefix_token(const std::string& label) {
  std::u32string shown;
  for (const auto& [piece, width] : pieces_of(label)) {
    if (!shown.empty()) shown += U' ';
    shown += support::decode_utf8(piece);
  }
  if (shown.empty()) return std::nullopt;
  if (shown.size() + 1 > CAPTION_LINE_CHARS) {
    shown.resize(CAPTION_LINE_CHARS - 2);
    while (shown.back() == U' ') shown.pop_back();
    shown += U'\u2026';
  }
  shown += U':';
  return Token{support::encode_utf8(shown), shown.size(), 0, 0, false};
}

// Lines for tokens [first, last) that fit in at most two lines: one line when they fit in
// one, else the break that makes the longer line shortest (the first such break).
std::vector<std::string> lines_of(const std::vector<Token>& tokens, std::size_t first,
                                  std::size_t last) {
  std::size_t total = 0;
  for (std::size_t i = first; i < last; ++i) total += tokens[i].width + (i > first ? 1 : 0);
  std::size_t split = last;
  if (total > CAPTION_LINE_CHARS) {
    std::size_t best = total;
    std::size_t head = 0;
    for (std::size_t k = first + 1; k < last; ++k) {
      head += tokens[k - 1].width + (k - 1 > first ? 1 : 0);
      const std::size_t tail = total - head - 1;
      if (head > CAPTION_LINE_CHARS) break;
      if (tail <= CAPTION_LINE_CHARS && std::max(head, tail) < best) {
        best = std::max(head, tail);
        split = k;
      }
    }
  }
  std::vector<std::string> lines;
  auto join = [&](std::size_t from, std::size_t to) {
    std::string line;
    for (std::size_t i = from; i < to; ++i) {
      if (i > from) line += ' ';
      line += tokens[i].text;
    }
    lines.push_back(std::move(line));
  };
  join(first, split);
  if (split < last) join(split, last);
  return lines;
}

// Groups one utterance's tokens (its prefix first) into cues: a new cue when the next word
// does not fit in two lines, would take the cue past CAPTION_MAX_MS, or follows a long
// silence. Times are the words' own; they are settled across cues afterwards.
void add_cues(const std::vector<Token>& tokens, std::vector<Cue>& cues) {
  std::size_t first = 0;
  std::size_t lines = 0;
  std::size_t width = 0;
  bool timed = false;
  std::int64_t start = 0;
  std::int64_t end = 0;
  auto close = [&](std::size_t upto) {
    cues.push_back({start, end, lines_of(tokens, first, upto)});
    first = upto;
    lines = 0;
    width = 0;
    timed = false;
  };
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& token = tokens[i];
    if (timed && token.timed &&
        (token.start_ms - end > CAPTION_GAP_MS ||
         std::max(end, token.end_ms) - start > CAPTION_MAX_MS)) {
      close(i);
    }
    if (lines == 0) {
      lines = 1;
      width = token.width;
    } else if (width + 1 + token.width <= CAPTION_LINE_CHARS) {
      width += 1 + token.width;
    } else if (lines < CAPTION_MAX_LINES) {
      ++lines;
      width = token.width;
    } else {
      // Only a prefix that fills the first line can come before an untimed open cue's
      // first word, and that word always fits on the second line.
      close(i);
      lines = 1;
      width = token.width;
    }
    if (!token.timed) continue;
    if (!timed) {
      start = token.start_ms;
      end = token.end_ms;
      timed = true;
    } else {
      end = std::max(end, token.end_ms);
    }
  }
  if (timed) close(tokens.size());
}

// Makes the cues' times a strict sequence. Each cue wants its words' length (CAPTION_MIN_MS
// when they have none, at most CAPTION_MAX_MS). Where the service's times overlap, a cue
// ends where the next begins; a cue that would begin before its predecessor has had
// CAPTION_MIN_MS (or its whole wanted length, if shorter) begins that much later instead, so
// no cue vanishes and none goes backwards.
void settle_times(std::vector<Cue>& cues) {
  std::vector<std::int64_t> wanted(cues.size());
  for (std::size_t i = 0; i < cues.size(); ++i) {
    const std::int64_t length = cues[i].end_ms - cues[i].start_ms;
    wanted[i] = length <= 0 ? CAPTION_MIN_MS : std::min(length, CAPTION_MAX_MS);
    if (i > 0) {
      const std::int64_t earliest = cues[i - 1].start_ms + std::min(wanted[i - 1], CAPTION_MIN_MS);
      cues[i].start_ms = std::max(cues[i].start_ms, earliest);
    }
  }
  for (std::size_t i = 0; i < cues.size(); ++i) {
    cues[i].end_ms = cues[i].start_ms + wanted[i];
    if (i + 1 < cues.size()) cues[i].end_ms = std::min(cues[i].end_ms, cues[i + 1].start_ms);
  }
}

void append_time(std::string& out, std::int64_t ms, char separator) {
  char buffer[48];
  const int n = std::snprintf(
      buffer, sizeof buffer, "%02lld:%02lld:%02lld%c%03lld", static_cast<long long>(ms / 3'600'000),
      static_cast<long long>(ms / 60'000 % 60), static_cast<long long>(ms / 1000 % 60), separator,
      static_cast<long long>(ms % 1000));
  out.append(buffer, static_cast<std::size_t>(n));
}

void append_timing(std::string& out, const Cue& cue, char separator) {
  append_time(out, cue.start_ms, separator);
  out += " --> ";
  append_time(out, cue.end_ms, separator);
  out += '\n';
}

std::size_t text_size(const std::vector<Cue>& cues) {
  std::size_t size = 0;
  for (const auto& cue : cues) {
    for (const auto& line : cue.lines) size += line.size() + 1;
  }
  return size;
}

// The JSON is written directly rather than through a JSON tree: for a two-hour meeting the
// tree of 40,000 word objects cost about 40 ms, most of the time a run may spend here. The
// output is what nlohmann's dump writes for the same ordered object (UTF-8, invalid
// sequences replaced, "1.0" for whole fractions, null for what is not finite).
void append_json_string(std::string& out, std::string_view text) {
  std::string clean;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= ' ' && c < '\x7f'; }) &&
      !support::is_valid_utf8(text)) {
    clean = support::sanitize_utf8(text);
    text = clean;
  }
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
          out += escape;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void append_json_integer(std::string& out, std::int64_t value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void append_json_number(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  const std::string_view number(buffer, static_cast<std::size_t>(result.ptr - buffer));
  out += number;
  if (number.find_first_of(".e") == std::string_view::npos) out += ".0";
}

void append_json_words(std::string& out, const std::vector<transcript::Word>& words) {
  out += '[';
  for (std::size_t i = 0; i < words.size(); ++i) {
    const auto& word = words[i];
    out += i > 0 ? ",{\"text\":" : "{\"text\":";
    append_json_string(out, word.text);
    out += ",\"start\":";
    append_json_integer(out, word.start_ms);
    out += ",\"end\":";
    append_json_integer(out, word.end_ms);
    out += ",\"confidence\":";
    append_json_number(out, word.confidence);
    out += ",\"speaker\":";
    if (word.speaker.empty()) {
      out += "null";
    } else {
      append_json_string(out, word.speaker);
    }
    out += '}';
  }
  out += ']';
}

// Room for the whole document, so it is written without growing.
std::size_t json_size_hint(const Transcript& transcript) {
  std::size_t size = 64 + transcript.text.size() + transcript.words.size() * 96;
  for (const auto& utterance : transcript.utterances) {
    size += 160 + utterance.text.size() * 2 + utterance.words.size() * 96;
  }
  return size;
}

}  // namespace

std::vector<Cue> build_cues(const Transcript& transcript, const transcript::SpeakerLabels& labels) {
  std::vector<Cue> cues;
  std::vector<Token> tokens;
  if (transcript.utterances.empty()) {
    for (const auto& word : transcript.words) {
      add_tokens(tokens, word.text, word.start_ms, word.end_ms);
    }
    add_cues(tokens, cues);
  }
  // The speaker whose turn the last cue belongs to: an utterance that shows nothing does not
  // take the next one's prefix away.
  std::optional<std::string> shown;
  for (const auto& utterance : transcript.utterances) {
    tokens.clear();
    if (!shown || *shown != utterance.speaker) {
      if (auto prefix = prefix_token(transcript::label_for(labels, utterance.speaker))) {
        tokens.push_back(std::move(*prefix));
      }
    }
    const std::size_t before = tokens.size();
    for (const auto& word : utterance.words) {
      add_tokens(tokens, word.text, word.start_ms, word.end_ms);
    }
    if (tokens.size() == before) {
      add_tokens(tokens, utterance.text, utterance.start_ms, utterance.end_ms);
    }
    if (tokens.size() == before) continue;
    add_cues(tokens, cues);
    shown = utterance.speaker;
  }
  settle_times(cues);
  return cues;
}

std::string to_srt(const std::vector<Cue>& cues) {
  std::string out;
  out.reserve(text_size(cues) + cues.size() * 40);
  std::size_t number = 0;
  for (const auto& cue : cues) {
    out += std::to_string(++number);
    out += '\n';
    append_timing(out, cue, ',');
    for (const auto& line : cue.lines) {
      for (const char c : line) {
        // "-->" would read as a timing line to some players: the arrow keeps one hyphen.
        if (c == '>' && out.size() >= 2 && out.ends_with("--")) {
          while (out.ends_with("--")) out.pop_back();
        }
        out += c;
      }
      out += '\n';
    }
    out += '\n';
  }
  return out;
}

std::string to_vtt(const std::vector<Cue>& cues) {
  std::string out = "WEBVTT\n\n";
  out.reserve(out.size() + text_size(cues) + cues.size() * 32);
  for (const auto& cue : cues) {
    append_timing(out, cue, '.');
    for (const auto& line : cue.lines) {
      // Cue text is read as markup: & < > as entities, which also keeps "-->" out of it.
      out += support::xml_escape(line);
      out += '\n';
    }
    out += '\n';
  }
  return out;
}

std::string to_json(const Transcript& transcript, const transcript::SpeakerLabels& labels,
                    const std::vector<transcript::Judgement>* judgements) {
  std::string out;
  out.reserve(json_size_hint(transcript));
  out += "{\"version\":1,\"text\":";
  append_json_string(out, transcript.text);
  out += ",\"utterances\":[";
  for (std::size_t i = 0; i < transcript.utterances.size(); ++i) {
    const auto& utterance = transcript.utterances[i];
    out += i > 0 ? ",{\"speaker\":" : "{\"speaker\":";
    append_json_string(out, utterance.speaker);
    out += ",\"label\":";
    append_json_string(out, transcript::label_for(labels, utterance.speaker));
    out += ",\"start\":";
    append_json_integer(out, utterance.start_ms);
    out += ",\"end\":";
    append_json_integer(out, utterance.end_ms);
    out += ",\"text\":";
    append_json_string(out, utterance.text);
    if (judgements) {
      out += ",\"local_speaker\":";
      append_json_string(out, transcript::judgement_name(i < judgements->size()
                                                             ? (*judgements)[i]
                                                             : transcript::Judgement::undecided));
    }
    out += ",\"words\":";
    append_json_words(out, utterance.words);
    out += '}';
  }
  out += "],\"words\":";
  append_json_words(out, transcript.words);
  out += "}\n";
  return out;
}

}  // namespace pelloran::captions
