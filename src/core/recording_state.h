#pragma once
// What the recording control is doing: the one state that the menu rows, the icon, the
// floating button, meeting sense and quitting all read.

#include <ostream>
#include <string_view>

namespace pelloran {

enum class RecState { idle, starting, recording, stopping };

// "idle", "starting", "recording" or "stopping": the state as log lines and test output write it.
constexpr std::string_view rec_state_name(RecState state) noexcept {
  switch (state) {
    case RecState::idle:
      return "idle";
    case RecState::starting:
      return "starting";
    case RecState::recording:
      return "recording";
    case RecState::stopping:
      return "stopping";
  }
  return "idle";
}

inline std::ostream& operator<<(std::ostream& out, RecState state) {
  return out << rec_state_name(state);
}

}  // namespace pelloran
