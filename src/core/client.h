#pragma once
// The cloud transcription client (AssemblyAI v2).

#include <stdexcept>
#include <string>

namespace pelloran::client {

// Polling gave up: the service had not finished within the deadline.
inline constexpr double POLL_DEADLINE_S = 90 * 60;

class PollDeadlineError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace pelloran::client
