/*
 * Takes a recording through the cloud service in blocking steps: upload yields a URL,
 * request_transcript turns that into a job id, poll waits for the finished transcript, and
 * format_speaker_transcript makes text of it. The caller carries each result to the next step; the
 * functions share no state of their own. Each step that sends a request validates the origin
 * first, so a bad setting fails before anything goes out. Answers are checked by shared helpers
 * whose errors quote a short piece of what came back. Repeats happen only in poll.
 */
#include "core/transcribe/assemblyai_client.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>

#include "core/config.h"
#include "support/unicode.h"

namespace pelloran::assemblyai {

namespace {

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF, which a plain char above 0x7f may become.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Outside text made fit for an error message: valid UTF-8, one line, at most `max` chars.
std::string shown(std::string_view text, std::size_t max) {
  // Sanitizing comes first so that the code point functions below work on valid UTF-8. The loop
  // can go byte by byte because bytes of a multi-byte character are 0x80 or above and never match.
  std::string out = support::sanitize_utf8(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  if (support::codepoint_length(out) > max) out = support::truncate_codepoints(out, max) + "…";
  return out;
}

// Leaving out '/', '@', '?' and '#' keeps a path, user name or query out of the origin.
bool is_host_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
}

bool is_ipv6_char(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
}

// The id goes into the path; nothing the service sends may add a segment or a query.
std::string percent_encode(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The two hex digits are the high and low four bits: '/' is 0x2F, so it becomes "%2F".
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

// The JSON object of a successful answer; std::runtime_error naming `operation` otherwise.
json answer_object(const support::HttpResponse& response, const std::string& operation) {
  // The status is only quoted in the error, not judged; poll sorts out statuses of 400 and above
  // before it calls this.
  auto parsed = support::parse_json(response.body);
  if (!parsed || !parsed->is_object()) {
    throw std::runtime_error("AssemblyAI " + operation + " answered with something other than a " +
                             "JSON object (HTTP " + std::to_string(response.status) +
                             "): " + shown(response.body, 120));
  }
  return std::move(*parsed);
}

std::string required_text(const json& object, const std::string& field,
                          const std::string& operation) {
  const auto it = object.find(field);
  // The order of the tests matters: get_ref throws on a value that is not a string, so the type is
  // checked before the length.
  if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    // The replace handler keeps dump from throwing on invalid UTF-8, which would hide this message
    // behind another error.
    throw std::runtime_error(
        "AssemblyAI " + operation + " answer has no \"" + field +
        "\" text: " + shown(object.dump(-1, ' ', false, json::error_handler_t::replace), 120));
  }
  return it->get<std::string>();
}

// A field as text: strings as they are, other values in their JSON form; `fallback` when
// missing or null.
std::string field_text(const json& object, const char* field, const std::string& fallback) {
  const auto it = object.find(field);
  if (it == object.end()) return fallback;
  return support::json_as_text(*it).value_or(fallback);
}

// Any other status of 400 or above, such as 401 or 404, makes poll give up at once.
bool is_transient(long status) {
  return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

std::string poll_deadline_text(double deadline_s, const std::string& id,
                               const std::string& last_status) {
  const auto minutes = static_cast<long long>(deadline_s / 60);
  return "gave up waiting for AssemblyAI after " + std::to_string(minutes) + " minutes (job " + id +
         " still '" + last_status +
         "'); it may yet complete on their side — try the file again later";
}

}  // namespace

std::string validate_origin(std::string_view origin) {
  // The lambda builds the exception and leaves the throw to each check, so all refusals carry the
  // same text.
  const auto fail = [&]() -> std::runtime_error {
    return std::runtime_error(
        "AssemblyAI origin \"" + shown(origin, 80) +
        "\" is not allowed: the setting \"assemblyai_api_origin\" must be https://host[:port] "
        "(plain http only to 127.0.0.1, localhost or [::1])");
  };
  const auto sep = origin.find("://");
  if (sep == std::string_view::npos) throw fail();
  const std::string scheme = lower_ascii(origin.substr(0, sep));
  std::string_view rest = origin.substr(sep + 3);
  // One trailing slash is forgiven. A second one stays in the host or port and is refused there.
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty()) throw fail();

  std::string_view host = rest;
  std::string_view port;
  // A bracketed address is handled apart because its own colons would be taken for the port
  // separator. An unbracketed "::1" is refused below, since its host part comes out empty.
  if (rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos || close == 1) throw fail();
    host = rest.substr(0, close + 1);
    if (!std::all_of(host.begin() + 1, host.end() - 1, is_ipv6_char)) throw fail();
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') throw fail();
      port = after.substr(1);
      if (port.empty()) throw fail();
    }
  } else {
    if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
      host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
      if (port.empty()) throw fail();
    }
    if (host.empty() || !std::all_of(host.begin(), host.end(), is_host_char) ||
        host.front() == '.' || host.front() == '-') {
      throw fail();
    }
  }
  if (!port.empty()) {
    // The length limit comes before std::stoi so that the number cannot overflow: at most 99999
    // reaches the range check.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) {
          return std::isdigit(static_cast<unsigned char>(c));
        })) {
      throw fail();
    }
    const int number = std::stoi(std::string(port));
    if (number < 1 || number > 65535) throw fail();
  }

  const std::string host_lower = lower_ascii(host);
  if (scheme == "http") {
    if (host_lower != "127.0.0.1" && host_lower != "localhost" && host_lower != "[::1]") {
      throw fail();
    }
  } else if (scheme != "https") {
    throw fail();
  }
  return scheme + "://" + host_lower + (port.empty() ? "" : ":" + std::string(port));
}

std::string api_origin() {
  return validate_origin(config::assemblyai_api_origin());
}

// The fields are not added automatically: the caller has to pass them as `extra`, whose default in
// request_transcript is an empty object.
ordered_json extra_body_fields() {
  ordered_json fields = ordered_json::object();
  fields["speech_models"] = config::assemblyai_speech_models();
  return fields;
}

std::string upload(HttpClient& http, const std::string& origin, const fs::path& path) {
  const std::string url = validate_origin(origin) + "/v2/upload";
  const auto response = http.post_file(url, path, UPLOAD_TIMEOUT_S, UPLOAD_CHUNK_BYTES);
  return required_text(answer_object(response, "upload"), "upload_url", "upload");
}

ordered_json transcript_request_body(const std::string& upload_url,
                                     const std::optional<std::string>& language,
                                     bool speaker_labels, const ordered_json& extra) {
  if (!extra.is_null() && !extra.is_object()) {
    throw std::invalid_argument("extra transcript request fields must be a JSON object");
  }
  ordered_json body = ordered_json::object();
  body["audio_url"] = upload_url;
  body["speaker_labels"] = speaker_labels;
  body["punctuate"] = true;
  body["format_text"] = true;
  // An empty language counts as none, and the two keys are never both set here, though `extra` may
  // still add or replace either one.
  if (language && !language->empty()) {
    body["language_code"] = *language;
  } else {
    body["language_detection"] = true;
  }
  if (extra.is_object()) {
    // A key that is already there keeps its place and takes the new value.
    for (const auto& [key, value] : extra.items()) body[key] = value;
  }
  return body;
}

std::string request_transcript(HttpClient& http, const std::string& origin,
                               const std::string& upload_url,
                               const std::optional<std::string>& language, bool speaker_labels,
                               const ordered_json& extra) {
  const std::string url = validate_origin(origin) + "/v2/transcript";
  // The body is built before the POST, so a wrong `extra` throws without a job having been
  // started.
  const ordered_json body = transcript_request_body(upload_url, language, speaker_labels, extra);
  const auto response = http.post_json(url, support::dump_ascii(body), REQUEST_TIMEOUT_S);
  return required_text(answer_object(response, "transcript request"), "id", "transcript request");
}

json poll(HttpClient& http, const std::string& origin, const std::string& id, double interval_s,
          double deadline_s, const StatusCallback& on_status, const support::SleepFn& sleep,
          const support::MonotonicClock& clock) {
  const std::string url = validate_origin(origin) + "/v2/transcript/" + percent_encode(id);
  // The deadline runs from here, before the first request, so time spent inside requests counts
  // too.
  const double start = clock();
  int failures_in_a_row = 0;
  std::string last_status = "unknown";
  for (;;) {
    // Reset on each round, so a longer pause asked for by one 429 does not carry over to later
    // polls.
    double wait_s = interval_s;
    // A passing failure is stored rather than thrown, because the count further down decides
    // whether it ends the polling.
    std::exception_ptr transient;
    std::string retry_reason;
    try {
      const auto response = http.get_unchecked(url, REQUEST_TIMEOUT_S);
      if (is_transient(response.status)) {
        transient = std::make_exception_ptr(http.status_error(response, "GET", url));
        retry_reason = "HTTP " + std::to_string(response.status);
        if (const auto asked = support::retry_after_s(response); asked && response.status == 429) {
          // With an interval of 8 s, a Retry-After of 3 still waits 8, one of 30 waits 30, and one
          // of 600 waits 60.
          wait_s = std::max(wait_s, std::min(*asked, POLL_RETRY_AFTER_MAX_S));
        }
      } else if (response.status >= 400) {
        throw http.status_error(response, "GET", url);
      } else {
        // An answer that is not a JSON object throws from here and ends polling at once; it is not
        // counted as a passing failure.
        json transcript = answer_object(response, "status poll");
        const std::string status = field_text(transcript, "status", "unknown");
        // Returned before the deadline is looked at, so a job found complete by a late poll is
        // still delivered.
        if (status == "completed") return transcript;
        if (status == "error") {
          throw std::runtime_error("AssemblyAI transcription failed: " +
                                   field_text(transcript, "error", "no reason given"));
        }
        failures_in_a_row = 0;
        last_status = status;
      }
    } catch (const support::TransportError&) {
      // The job goes on at the service whether or not this poll got through.
      transient = std::current_exception();
      retry_reason = "a lost connection";
    }
    // The count goes up only when this poll failed. With a limit of 5, four failures in a row are
    // waited out and the fifth is rethrown, even if the deadline has passed as well.
    if (transient && ++failures_in_a_row >= POLL_MAX_TRANSIENT_FAILURES) {
      std::rethrow_exception(transient);
    }
    // Checked before the pause, not after it: with a deadline of 5400 s and an interval of 8 s, a
    // poll ending at 5399 s is followed by one more at about 5407 s.
    if (clock() - start >= deadline_s) {
      throw PollDeadlineError(poll_deadline_text(deadline_s, id, last_status));
    }
    // Reported before sleeping, so the listener hears of this poll without waiting out the pause.
    // last_status keeps the last status read, which the deadline error names even after failed
    // polls.
    if (on_status) on_status(transient ? "retrying after " + retry_reason : last_status);
    sleep(wait_s);
  }
}

std::string format_speaker_transcript(const json& transcript,
                                      const transcript::SpeakerLabels& labels) {
  if (!transcript.is_object()) return "\n";
  const auto utterances = transcript.find("utterances");
  if (utterances != transcript.end() && utterances->is_array()) {
    std::string out;
    for (const auto& utterance : *utterances) {
      // A stray non-object entry carries no line; it does not spoil the others.
      if (!utterance.is_object()) continue;
      out += "[" + hhmmss(transcript::ms_field(utterance, "start")) + "] " +
             transcript::label_for(labels, field_text(utterance, "speaker", "?")) + ": " +
             support::trim(field_text(utterance, "text", "")) + "\n";
    }
    // An empty list, or one holding only stray entries, falls through to the whole text instead of
    // giving an empty transcript.
    if (!out.empty()) return out;
  }
  return support::trim(field_text(transcript, "text", "")) + "\n";
}

std::string hhmmss(std::int64_t ms) {
  // 3725999 ms becomes 3725 s and prints as "1:02:05". Hours are not wrapped at 24, and the buffer
  // has room for the largest 64-bit value.
  const std::int64_t seconds = ms > 0 ? ms / 1000 : 0;
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  return buffer;
}

}  // namespace pelloran::assemblyai
