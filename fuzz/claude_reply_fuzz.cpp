// What the Claude CLI prints is outside input twice over: its envelope, and inside it a model
// reply that a meeting subject may have steered. Any bytes must give a safe name or none, and
// a log line in which a start time is either a time or a fingerprint. The same bytes also go
// through the `claude mcp list` reader and the start-time check on their own.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/naming/naming_chain.h"
#include "support/unicode.h"

namespace {

using namespace pelloran;

void check_component(const std::string& out, std::size_t limit, bool may_be_empty) {
  if (out.empty() && !may_be_empty) std::abort();
  if (!support::is_valid_utf8(out)) std::abort();
  if (out.find('-') != std::string::npos) std::abort();
  if (support::codepoint_length(out) > limit) std::abort();
}

void check_name(const std::optional<naming::RecordingName>& name) {
  if (!name) return;
  if (!name->ai) std::abort();
  check_component(name->title, naming::MAX_TITLE_CHARS, false);
  check_component(name->project, naming::MAX_PROJECT_CHARS, true);
}

// A text that passes as a time is short and cannot spell words out.
void check_time(std::string_view text) {
  if (!naming::looks_like_time(text)) return;
  if (text.size() > 40) std::abort();
  for (const char c : text) {
    if (std::string_view("0123456789:-+. TZAPMUTCGapm").find(c) == std::string_view::npos) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const naming::ClaudeReply reply = naming::read_claude_output(input);
  check_name(reply.name);
  if (reply.kind != naming::ClaudeReply::Kind::answered && reply.name) std::abort();
  if (reply.kind == naming::ClaudeReply::Kind::answered) {
    const std::string line = naming::m365_outcome_line(reply);
    if (!support::is_valid_utf8(line)) std::abort();
    if (reply.meeting_start) check_time(naming::loggable_start(reply.meeting_start));
  }

  // The bytes as a model reply of their own.
  const auto name = naming::parse_ai_reply(input);
  check_name(name);
  if (name && !naming::reply_field(input, "title")) std::abort();
  (void)naming::raw_meeting_title(input);

  check_time(input);
  (void)naming::parse_mcp_list(input);
  return 0;
}
