// The redaction behind `pelloran --diagnose`: which settings and log lines a bug report may
// show, and the scrubbing of anything that reads as a key.

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/diagnose/diagnose.h"
#include "core/sense/meeting_sense.h"
#include "support/capped_log.h"
#include "support/unicode.h"

namespace pelloran::diagnose {

namespace {

using support::ordered_json;

bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_key_char(char c) {
  // Not "=": "token=<key>" keeps its name, and base64 padding tells nothing.
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' || c == '+' ||
         c == '/' || c == '.' || c == '~';
}

// A run of key characters long enough for a key, with letters and digits (not a word, a
// version or a number).
bool run_looks_like_key(std::string_view run) {
  constexpr std::size_t MIN_KEY_CHARS = 20;
  if (run.size() < MIN_KEY_CHARS) return false;
  const bool letters = std::any_of(
      run.begin(), run.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
  const bool digits = std::any_of(
      run.begin(), run.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
  return letters && digits;
}

std::string kind_only(std::string_view prefix) {
  return std::string(prefix) + std::string(WITHHELD);
}

// ---- log rules ----

// What a log line may show after its prefix: the whole line (when its writer puts only
// fixed words, numbers, versions, bus or application identities after the prefix, checked
// by `rest_ok` where set) or the prefix alone.
struct LineRule {
  std::string_view prefix;
  bool keep_line;
  bool (*rest_ok)(std::string_view rest) = nullptr;
};

bool nothing_more(std::string_view rest) {
  return rest.empty();
}

bool is_app_label(std::string_view label) {
  return meeting_sense::app_labels().count(std::string(label)) > 0;
}

bool hour_minute(std::string_view text) {
  return text.size() == 5 && all_digits(text.substr(0, 2)) && text[2] == ':' &&
         all_digits(text.substr(3));
}

// "manual recording at 09:30", "auto (Zoom call) recording at 09:30", "auto (unrecognised
// source — label withheld) recording at 09:30".
bool naming_start_rest(std::string_view rest) {
  constexpr std::string_view AT = " recording at ";
  const std::size_t at = rest.rfind(AT);
  if (at == std::string_view::npos || !hour_minute(rest.substr(at + AT.size()))) return false;
  const std::string_view source = rest.substr(0, at);
  if (source == "manual" || source == "auto (unrecognised source \u2014 label withheld)") {
    return true;
  }
  constexpr std::string_view OPEN = "auto (";
  constexpr std::string_view CLOSE = " call)";
  if (!source.starts_with(OPEN) || source.size() < OPEN.size() + CLOSE.size() ||
      source.substr(source.size() - CLOSE.size()) != CLOSE) {
    return false;
  }
  return is_app_label(source.substr(OPEN.size(), source.size() - OPEN.size() - CLOSE.size()));
}

// "12 — recording Zoom": a session that started under its trigger's label, not a calendar's
// title.
bool sense_start_rest(std::string_view rest) {
  constexpr std::string_view RECORDING = " \u2014 recording ";
  const std::size_t cut = rest.find(RECORDING);
  return cut != std::string_view::npos && all_digits(rest.substr(0, cut)) &&
         is_app_label(rest.substr(cut + RECORDING.size()));
}

// "12 via Zoom".
bool sense_live_rest(std::string_view rest) {
  constexpr std::string_view VIA = " via ";
  const std::size_t cut = rest.find(VIA);
  return cut != std::string_view::npos && all_digits(rest.substr(0, cut)) &&
         is_app_label(rest.substr(cut + VIA.size()));
}

bool exit_status_rest(std::string_view rest) {
  return all_digits(rest.starts_with("-") ? rest.substr(1) : rest);
}

// The naming log names the meeting in every result line (the title slug, the file name).
constexpr LineRule NAMING_RULES[] = {
    {"NAMING start \u2014 ", true, naming_start_rest},
    {"NAMING result: no smart source \u2014 deterministic fallback", true, nothing_more},
    {"NAMING result: ", false},
    {"SAVED as ", false},
    {"Calendar: no event covering now", true, nothing_more},
    {"Calendar \u2192 ", false},
    {"Calendar file skipped: ", false},
    {"M365: not enabled ", true},
    {"M365: claude CLI not installed \u2014 skipping", true, nothing_more},
    {"M365: claude call failed or timed out", true, nothing_more},
    {"M365: claude exited ", true, exit_status_rest},
    {"M365: unparseable claude output", true, nothing_more},
    {"M365: claude returned an error envelope", true, nothing_more},
    {"M365: no qualifying Outlook event", false},
    {"M365 \u2192 ", false},
};

// The meeting-sense log names applications (closed sets of identities and labels) and, when
// a calendar titled the session, that title's fingerprint.
constexpr LineRule SENSE_RULES[] = {
    {"SENSE ", true},
    {"MIC ", true},
    {"LIVE #", true, sense_live_rest},
    {"END #", true, all_digits},
    {"START #", true, sense_start_rest},
    {"COVERED #", true},
    {"BOUNDARY \u2014 ", true},
    {"RELEASED \u2014 ", true},
    {"AUTO-STOP \u2014 ", true},
};

// Update checks log versions, the product site's addresses, why a check failed, and that a
// build without a site asked nobody.
constexpr LineRule UPDATE_RULES[] = {
    {"UPDATE ", true},
    {"CURRENT ", true},
    {"FAILED ", true},
    {"NO SITE ", true},
};

// The transcription log holds the output of every transcription run: file names and paths
// on most lines, which the report withholds.
constexpr LineRule TRANSCRIPTION_RULES[] = {
    {"ffmpeg: ", true},
    {"keychain: ", true},
    {"Secret Service: ", true},
    {"ERROR: no AssemblyAI API key", true},
    {"ERROR: API key lookup failed: ", false},
    {"ERROR: ffmpeg unavailable and download failed: ", true},
    {"Install it manually: ", true},
    {"warning: no job status folder: ", false},
    {"[skip] ", false},
    {"[dry-run] ", false},
    {"\u2705 ", false},
    {"ERROR transcribing ", false},
    {"usage: ", true},
    {"pelloran: error: ", false},
};

template <std::size_t N>
std::optional<std::string> apply_rules(const LineRule (&rules)[N], std::string_view message) {
  for (const LineRule& rule : rules) {
    if (!message.starts_with(rule.prefix)) continue;
    const std::string_view rest = message.substr(rule.prefix.size());
    if (rule.keep_line && (!rule.rest_ok || rule.rest_ok(rest))) {
      return scrub_key_like_runs(message);
    }
    return kind_only(rule.prefix);
  }
  return std::nullopt;
}

// "YYYY-MM-DD HH:MM:SS " (the event logs) or "YYYY-MM-DDTHH:MM:SSZ " (the file-manager
// script's abort lines); the length of the stamp with its blank, or 0.
std::size_t stamp_length(std::string_view line) {
  auto digits_at = [&](std::size_t at, std::size_t n) {
    return line.size() >= at + n && all_digits(line.substr(at, n));
  };
  if (!(digits_at(0, 4) && line.size() > 19 && line[4] == '-' && digits_at(5, 2) &&
        line[7] == '-' && digits_at(8, 2) && digits_at(11, 2) && line[13] == ':' &&
        digits_at(14, 2) && line[16] == ':' && digits_at(17, 2))) {
    return 0;
  }
  if (line[10] == ' ' && line[19] == ' ') return 20;
  if (line[10] == 'T' && line.size() > 20 && line[19] == 'Z' && line[20] == ' ') return 21;
  return 0;
}

// "[<file>] <progress>" from a transcription run: the phases and the cost estimate are the
// run's own words; the file's name is not shown.
std::string progress_line(std::string_view line) {
  const std::size_t close = line.rfind("] ");
  if (close == std::string_view::npos) return std::string(WITHHELD);
  const std::string_view rest = line.substr(close + 2);
  bool ok = rest == "extracting audio" || rest == "extract queued behind another job" ||
            rest == "uploading" || rest == "retrying after a lost connection";
  if (rest.starts_with("status: ")) {
    const std::string_view word = rest.substr(8);
    ok = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
      return std::islower(static_cast<unsigned char>(c)) || c == '_';
    });
  } else if (rest.starts_with("retrying after HTTP ")) {
    ok = all_digits(rest.substr(20));
  } else if (rest.starts_with("\u2248 $")) {
    // "≈ $0.12 · 1 h 4 min"
    std::string tail(rest.substr(std::string_view("\u2248 $").size()));
    for (std::size_t at; (at = tail.find("\u00b7")) != std::string::npos;) tail.erase(at, 2);
    ok = std::all_of(tail.begin(), tail.end(), [](char c) {
      return std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == ' ' || c == '<' ||
             c == 'h' || c == 'm' || c == 'i' || c == 'n';
    });
  }
  // A cost line of the right characters can still hold a run that reads as a key.
  return "[<file>] " + (ok ? scrub_key_like_runs(rest) : std::string(WITHHELD));
}

std::string safe_transcription_line(std::string_view line) {
  if (const std::size_t stamp = stamp_length(line); stamp == 21) {
    constexpr std::string_view ABORTED = "Pelloran quick action aborted: ";
    const std::string_view message = line.substr(stamp);
    // The script's messages are fixed texts of the product.
    if (message.starts_with(ABORTED)) return scrub_key_like_runs(line);
    return std::string(line.substr(0, stamp)) + std::string(WITHHELD);
  }
  if (auto kept = apply_rules(TRANSCRIPTION_RULES, line)) return *kept;
  if (line.starts_with("[")) return progress_line(line);
  return std::string(WITHHELD);
}

}  // namespace

// ---- redaction ----

std::string printable(std::string_view text) {
  std::string out = support::sanitize_utf8(text);
  for (char& c : out) {
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) c = '?';
  }
  return out;
}

bool name_looks_secret(std::string_view name) {
  static constexpr std::array<std::string_view, 11> WORDS = {
      "key",        "token",  "secret", "passw",   "pwd",    "auth",
      "credential", "cookie", "bearer", "private", "session"};
  const std::string lower = support::to_lower(name);
  return std::any_of(WORDS.begin(), WORDS.end(),
                     [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

bool value_looks_like_key(std::string_view text) {
  return scrub_key_like_runs(text) != text;
}

std::string scrub_key_like_runs(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_key_char(text[i])) {
      out += text[i++];
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && is_key_char(text[j])) ++j;
    const std::string_view run = text.substr(i, j - i);
    i = j;
    if (run.front() != '/' && run.front() != '~' && run.front() != '.') {
      out += run_looks_like_key(run) ? std::string(REMOVED) : std::string(run);
      continue;
    }
    // A path: its folder names count one by one ("/home/u/sk9f3…/x" still hides the key).
    for (std::size_t k = 0; k <= run.size();) {
      const std::size_t slash = std::min(run.find('/', k), run.size());
      const std::string_view segment = run.substr(k, slash - k);
      out += run_looks_like_key(segment) ? std::string(REMOVED) : std::string(segment);
      if (slash < run.size()) out += '/';
      k = slash + 1;
    }
  }
  return out;
}

std::string scrub_known_secrets(std::string_view text, const std::vector<std::string>& secrets) {
  std::vector<bool> hidden(text.size(), false);
  for (const std::string& secret : secrets) {
    if (secret.size() < SECRET_SLICE_CHARS) continue;
    for (std::size_t start = 0; start + SECRET_SLICE_CHARS <= secret.size(); ++start) {
      const std::string_view slice = std::string_view(secret).substr(start, SECRET_SLICE_CHARS);
      for (std::size_t at = text.find(slice); at != std::string_view::npos;
           at = text.find(slice, at + 1)) {
        std::fill(hidden.begin() + static_cast<long>(at),
                  hidden.begin() + static_cast<long>(at + SECRET_SLICE_CHARS), true);
      }
    }
  }
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!hidden[i]) {
      out += text[i];
    } else if (i == 0 || !hidden[i - 1]) {
      out += REMOVED;
    }
  }
  return out;
}

std::vector<std::string> settings_lines(const ordered_json& settings) {
  // Text the product itself puts there, or that names a place or a service, never a meeting.
  static const std::array<std::string_view, 7> SAFE_TEXT = {
      config::RECORDING_DIR_KEY, config::NAMING_MODEL_KEY,
      config::CLAUDE_CLI_KEY,    config::ASSEMBLYAI_API_ORIGIN_KEY,
      "assemblyai_web_origin",   "m365_server",
      "m365_calendar_tool"};
  static const std::array<std::string_view, 2> SAFE_LISTS = {config::ASSEMBLYAI_SPEECH_MODELS_KEY,
                                                             config::CALENDAR_FILES_KEY};
  auto listed = [](const auto& list, const std::string& key) {
    return std::find(list.begin(), list.end(), key) != list.end();
  };
  auto plain = [](const ordered_json& value) {
    return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  };
  auto shown_text = [&](const ordered_json& value) {
    const std::string text = value.get<std::string>();
    return value_looks_like_key(text) ? std::string(REMOVED) : printable(plain(value));
  };

  std::vector<std::string> out;
  if (!settings.is_object()) return out;
  for (const auto& [key, value] : settings.items()) {
    const bool tidy_name =
        !key.empty() && key.size() <= 64 && std::all_of(key.begin(), key.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
        });
    if (!tidy_name) {
      out.push_back(std::string(WITHHELD) + " (a setting whose name is not one of ours)");
      continue;
    }
    std::string shown;
    if (name_looks_secret(key)) {
      shown = REMOVED;
    } else if (value.is_boolean() || value.is_number() || value.is_null()) {
      shown = plain(value);
    } else if (value.is_string()) {
      shown = listed(SAFE_TEXT, key) || value_looks_like_key(value.get<std::string>())
                  ? shown_text(value)
                  : "text of " +
                        std::to_string(support::codepoint_length(value.get<std::string>())) +
                        " characters, " + std::string(WITHHELD);
    } else if (value.is_array()) {
      const bool numbers = std::all_of(value.begin(), value.end(), [](const ordered_json& v) {
        return v.is_number() || v.is_boolean() || v.is_null();
      });
      const bool texts = std::all_of(value.begin(), value.end(),
                                     [](const ordered_json& v) { return v.is_string(); });
      if (numbers) {
        shown = plain(value);
      } else if (texts && listed(SAFE_LISTS, key)) {
        shown = "[";
        for (const ordered_json& v : value) {
          if (shown.size() > 1) shown += ", ";
          shown += shown_text(v);
        }
        shown += "]";
      } else {
        shown = "list of " + std::to_string(value.size()) + ", " + std::string(WITHHELD);
      }
    } else {
      shown = "object of " + std::to_string(value.size()) + " keys, " + std::string(WITHHELD);
    }
    out.push_back(std::string(key).append(": ").append(shown));
  }
  return out;
}

std::string safe_log_line(LogKind kind, std::string_view raw) {
  std::string line = printable(raw);
  if (kind == LogKind::transcription) return safe_transcription_line(line);
  if (line == support::LOG_DROPPED_MARK.substr(0, support::LOG_DROPPED_MARK.size() - 1)) {
    return line;
  }
  if (line.starts_with(support::LOG_TRUNCATED_MARK)) {
    return kind_only(support::LOG_TRUNCATED_MARK);
  }
  const std::size_t stamp = stamp_length(line);
  if (stamp != 20) return std::string(WITHHELD);
  const std::string_view message = std::string_view(line).substr(stamp);
  std::optional<std::string> kept;
  switch (kind) {
    case LogKind::naming:
      kept = apply_rules(NAMING_RULES, message);
      break;
    case LogKind::meeting_sense:
      kept = apply_rules(SENSE_RULES, message);
      break;
    case LogKind::updates:
      kept = apply_rules(UPDATE_RULES, message);
      break;
    case LogKind::transcription:
      break;
  }
  return line.substr(0, stamp) + kept.value_or(std::string(WITHHELD));
}

std::string api_key_line(const KeySources& sources) {
  if (sources.variable) return "set (environment variable " + *sources.variable + ")";
  switch (sources.stored) {
    case StoredKey::found:
      return "set (secret store)";
    case StoredKey::found_locked:
      return "set (secret store, locked: unlocking it asks for the login password)";
    case StoredKey::absent:
    case StoredKey::unknown:
      break;
  }
  if (sources.legacy_setting) {
    return "set (settings file, old plaintext field: moved to the secret store on next use)";
  }
  if (sources.env_local) return "set (.env.local of the checkout)";
  if (sources.stored == StoredKey::unknown) {
    return "not set in the environment; the secret store could not be asked" +
           (sources.store_why.empty() ? std::string() : " (" + sources.store_why + ")");
  }
  return "not set";
}

}  // namespace pelloran::diagnose
