#pragma once
// The live marker that tells every other process "a helper records into this folder":
// ".pelloran-rec.<role>.pid" holding the helper's process id, exclusively locked for the
// helper's whole life and touched every few seconds. A marker proves liveness only while
// its lock is held, so a stale marker left by a crash never blocks a new recording.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "support/fs.h"

namespace pelloran::rec {

namespace fs = std::filesystem;

class LiveMarker {
 public:
  enum class Claim { claimed, owned_elsewhere, failed };

  LiveMarker() = default;
  LiveMarker(LiveMarker&&) noexcept = default;
  LiveMarker& operator=(LiveMarker&&) noexcept = default;
  ~LiveMarker() { remove(); }

  // Claims `dir` for `pid`: fails with owned_elsewhere while any marker in it is locked
  // by another process (retried for `patience_s`, since a scan may hold one for a moment),
  // with failed (and the reason in `why`) when the marker cannot be written.
  Claim claim(const fs::path& dir, std::string_view role, pid_t pid, double patience_s,
              std::string* why);
  // Refreshes the marker's modification time. Best-effort.
  void touch() noexcept;
  // Deletes the marker (when the name still leads to it) and releases the lock.
  void remove() noexcept;
  bool held() const noexcept { return lock_.held(); }

 private:
  fs::path path_;
  support::FileLock lock_;
};

}  // namespace pelloran::rec
