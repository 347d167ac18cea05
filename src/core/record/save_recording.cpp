#include "core/record/save_recording.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/paths.h"
#include "support/fs.h"
#include "support/uuid.h"

namespace pelloran::recorder {

namespace {

using support::FileError;
using support::UniqueFd;

// Past this many taken names something is wrong (or someone is filling the folder on
// purpose); the save fails instead of looping.
constexpr int kMaxCandidates = UNIQUE_SUFFIX_MAX + 1000;

[[noreturn]] void fail(const std::string& what, const fs::path& path, int err) {
  throw FileError(what + " " + path.string() + ": " + support::errno_text(err), err);
}

bool exists_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Copies `src` into a fresh hidden temporary file in `folder` and flushes it to disk; returns
// its path. Nothing is left behind on failure.
fs::path copy_to_temp(const fs::path& src, const fs::path& folder, const std::string& name) {
  UniqueFd in = support::open_nofollow(src, O_RDONLY);
  if (!in.valid()) fail("cannot read", src, errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) fail("cannot read", src, errno);
  auto [tmp, out] = support::create_unique_file(folder, "." + name + ".", ".part");
  try {
    char buf[1 << 16];
    for (;;) {
      ssize_t n = ::read(in.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        fail("cannot read", src, errno);
      }
      if (n == 0) break;
      if (!support::write_all(out.get(), std::string_view(buf, static_cast<std::size_t>(n)))) {
        fail("cannot write", tmp, errno);
      }
    }
    if (::fsync(out.get()) != 0) fail("cannot flush", tmp, errno);
    (void)::fchmod(out.get(), st.st_mode & 0777);
    if (::close(out.release()) != 0) fail("cannot close", tmp, errno);
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  return tmp;
}

}  // namespace

std::string dest_candidate(const std::string& name, int index, pid_t pid) {
  if (index <= 0) return name;
  const fs::path p(name);
  const std::string stem = p.stem().string();
  const std::string ext = p.extension().string();
  if (index < UNIQUE_SUFFIX_MAX) return stem + "-" + std::to_string(index + 1) + ext;
  const int past = index - UNIQUE_SUFFIX_MAX;  // 0: "-<pid>", 1: "-<pid>-2", …
  std::string out = stem + "-" + std::to_string(pid);
  if (past > 0) out += "-" + std::to_string(past + 1);
  return out + ext;
}

fs::path unique_dest(const fs::path& folder, const std::string& name, pid_t pid) {
  for (int i = 0; i < kMaxCandidates; ++i) {
    fs::path p = folder / dest_candidate(name, i, pid);
    if (!exists_no_follow(p)) return p;
  }
  return folder / dest_candidate(name, UNIQUE_SUFFIX_MAX, pid);
}

fs::path save_recording_file(const fs::path& src, const fs::path& folder, const std::string& name,
                             const SaveFileOptions& options) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) fail("cannot create", folder, ec.value());

  fs::path lock_path = options.lock_path;
  if (lock_path.empty()) {
    try {
      lock_path = state_dir() / ".recording-save.lock";
    } catch (...) {
      // Without the state folder the exclusive rename alone keeps the files apart.
    }
  }
  support::FileLock lock;
  if (!lock_path.empty())
    lock = support::FileLock::acquire(lock_path, support::LockMode::exclusive);

  const auto rename =
      options.rename_noreplace
          ? options.rename_noreplace
          : std::function<int(const fs::path&, const fs::path&)>(support::rename_noreplace);
  fs::path from = src;
  bool copied = false;
  try {
    for (int i = 0; i < kMaxCandidates; ++i) {
      fs::path dest = folder / dest_candidate(name, i, options.pid);
      int err = rename(from, dest);
      if (err == EXDEV && !copied) {
        // Another file system: the copy lands beside its final name first, so a process that
        // dies mid-copy leaves a hidden part file, never a truncated recording.
        from = copy_to_temp(src, folder, name);
        copied = true;
        err = rename(from, dest);
      }
      if (err == 0) {
        if (copied) ::unlink(src.c_str());
        support::fsync_dir(folder);
        return dest;
      }
      if (err != EEXIST) fail("cannot move the recording to", dest, err);
    }
    fail("no free name for the recording in", folder, EEXIST);
  } catch (...) {
    if (copied) ::unlink(from.c_str());
    throw;
  }
}

}  // namespace pelloran::recorder
