#pragma once
// The cloud transcription client (AssemblyAI v2): upload the extracted audio, request a
// speaker-diarized transcript, poll until it is finished, format it as text.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/transcribe/transcript.h"
#include "support/clock.h"
#include "support/http.h"
#include "support/json.h"

namespace pelloran::assemblyai {

namespace fs = std::filesystem;
using support::HttpClient;
using support::json;
using support::ordered_json;

inline constexpr std::size_t UPLOAD_CHUNK_BYTES = 5242880;
inline constexpr double UPLOAD_TIMEOUT_S = 600;
inline constexpr double REQUEST_TIMEOUT_S = 60;
inline constexpr double POLL_INTERVAL_S = 8;
// Polling gave up: the service had not finished within the deadline.
inline constexpr double POLL_DEADLINE_S = 90 * 60;
// A poll that fails this many times in a row (429, 5xx, no answer) ends polling.
inline constexpr int POLL_MAX_TRANSIENT_FAILURES = 5;
// Longest pause a 429's Retry-After may impose: the status callback is the job's
// heartbeat, and a silence past 90 s would mark the job stale.
inline constexpr double POLL_RETRY_AFTER_MAX_S = 60;

class PollDeadlineError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Receives each unfinished poll's status ("queued", "processing", ...), and
// "retrying after <reason>" when a poll failed transiently and will be repeated.
using StatusCallback = std::function<void(const std::string&)>;

// The origin (scheme://host[:port], no path) normalised: lower-case scheme and host, no
// trailing slash. Only https is accepted, and plain http only to 127.0.0.1, localhost
// or [::1]. Throws std::runtime_error naming the setting otherwise.
std::string validate_origin(std::string_view origin);
// The configured origin ("assemblyai_api_origin"), validated as above.
std::string api_origin();
// Fields merged last into every transcript request: {"speech_models": [...]} from the
// setting "assemblyai_speech_models" (the service rejects a request without them).
ordered_json extra_body_fields();

// POSTs the file's bytes to <origin>/v2/upload, streamed in UPLOAD_CHUNK_BYTES pieces,
// and returns "upload_url". Throws HttpStatusError, TransportError, support::FileError,
// or std::runtime_error when the answer is not JSON or lacks a text "upload_url".
std::string upload(HttpClient& http, const std::string& origin, const fs::path& path);

// The transcript request body: audio_url, speaker_labels, punctuate, format_text, then
// language_code (a non-empty language) or language_detection true, then `extra`'s keys.
ordered_json transcript_request_body(const std::string& upload_url,
                                     const std::optional<std::string>& language,
                                     bool speaker_labels, const ordered_json& extra);

// POSTs that body to <origin>/v2/transcript and returns "id". Throws like upload(), and
// std::invalid_argument when `extra` is neither null nor an object. Never retried: a
// repeat would be a second, billed job.
std::string request_transcript(HttpClient& http, const std::string& origin,
                               const std::string& upload_url,
                               const std::optional<std::string>& language = std::nullopt,
                               bool speaker_labels = true,
                               const ordered_json& extra = ordered_json::object());

// Polls <origin>/v2/transcript/<id> until it is "completed" and returns that object.
// The first poll goes out at once, then one every `interval_s`. A 429/500/502/503/504 or
// a lost connection is retried at the next interval (a longer Retry-After is honoured,
// up to POLL_RETRY_AFTER_MAX_S); POLL_MAX_TRANSIENT_FAILURES in a row rethrow the last.
// Throws std::runtime_error "AssemblyAI transcription failed: <error>" for an "error"
// job, PollDeadlineError once `deadline_s` has passed since the first poll, and
// HttpStatusError at once for any other 4xx/5xx.
json poll(HttpClient& http, const std::string& origin, const std::string& id,
          double interval_s = POLL_INTERVAL_S, double deadline_s = POLL_DEADLINE_S,
          const StatusCallback& on_status = {},
          const support::SleepFn& sleep = support::sleep_for_s,
          const support::MonotonicClock& clock = support::monotonic_now);

// One "[H:MM:SS] <label>: <text>" line per utterance, ending in a line feed, the label being
// the speaker's from `labels` ("Speaker <speaker>" by default); the whole "text" when there
// are no utterances. Any JSON value is accepted.
std::string format_speaker_transcript(const json& transcript,
                                      const transcript::SpeakerLabels& labels = {});

// Milliseconds as "H:MM:SS", whole seconds rounded down; negative counts as 0.
std::string hhmmss(std::int64_t ms);

}  // namespace pelloran::assemblyai
