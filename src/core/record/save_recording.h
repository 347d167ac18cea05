#pragma once
// Saving a finished recording into the recordings folder under a name nobody else holds.
//
// Several savers can pick a name at the same minute (two finalisers, a finaliser and the quit
// salvage, two recoveries, another Pelloran process), so a free name is never trusted between
// the check and the move: the file is published with a rename that refuses to replace, and a
// taken name moves on to the next suffix.

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

namespace pelloran::recorder {

namespace fs = std::filesystem;

// The highest numbered suffix before the process id is used instead.
inline constexpr int UNIQUE_SUFFIX_MAX = 99;

// The `index`-th name tried for `name` in a folder: 0 is the name itself, 1 to 98 add
// "-2" to "-99" before the extension, then "-<pid>", "-<pid>-2", "-<pid>-3", ….
std::string dest_candidate(const std::string& name, int index, pid_t pid);

// The first candidate whose path does not exist yet (a dangling link counts as existing).
// Only a hint: another saver may take it before it is used; save_recording_file never relies
// on it.
fs::path unique_dest(const fs::path& folder, const std::string& name, pid_t pid = ::getpid());

struct SaveFileOptions {
  // Held (exclusive flock) while choosing the name and moving, so savers in this process and
  // in others take turns. Empty: the default in the per-user state folder.
  fs::path lock_path;
  // Rename without replacing: 0, or the errno (EEXIST taken, EXDEV another file system).
  // Default support::rename_noreplace.
  std::function<int(const fs::path& from, const fs::path& to)> rename_noreplace;
  pid_t pid = ::getpid();
};

// Moves `src` into `folder` (made with its parents) as `name`, or as the next free candidate,
// and returns where it landed. Never replaces an existing file. Across file systems the file
// is copied to a temporary file in `folder`, flushed to disk, published the same way, and only
// then is `src` deleted; a failed copy leaves `src` alone and no partial file under a
// recording's name. Throws support::FileError with a readable text.
fs::path save_recording_file(const fs::path& src, const fs::path& folder, const std::string& name,
                             const SaveFileOptions& options = {});

}  // namespace pelloran::recorder
