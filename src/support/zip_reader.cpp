/*
 * Copies one file out of a zip archive to an open descriptor, using a libzip that is loaded on
 * first use. The entries are searched in archive order by the last part of their path, and the
 * first match is unpacked piece by piece, so its size does not govern memory use. Smart pointers
 * close the entry and the archive on every way out, through the same function table.
 */
#include "support/zip_reader.h"

#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/dynamic_library.h"

namespace pelloran::support {

namespace {

// libzip is loaded by the first archive read, not linked: only an ffmpeg download unpacks
// anything, and a process that links libzip carries it (and libcrypto under it) throughout.
constexpr const char* LIBZIP_LIBRARY = "libzip.so.4";

// The types come from zip.h, so each pointer must be resolved under the name of the function it is
// declared from.
struct ZipApi {
  decltype(&::zip_open) open = nullptr;
  decltype(&::zip_discard) discard = nullptr;
  decltype(&::zip_error_init_with_code) error_init_with_code = nullptr;
  decltype(&::zip_error_strerror) error_strerror = nullptr;
  decltype(&::zip_error_fini) error_fini = nullptr;
  decltype(&::zip_get_num_entries) get_num_entries = nullptr;
  decltype(&::zip_get_name) get_name = nullptr;
  decltype(&::zip_fopen_index) fopen_index = nullptr;
  decltype(&::zip_fread) fread = nullptr;
  decltype(&::zip_fclose) fclose = nullptr;
};

// The loaded libzip; throws std::runtime_error when it cannot be had.
const ZipApi& libzip() {
  struct Loaded {
    ZipApi api;
    std::string error;
  };
  // Runs once per process. A failed load is remembered in error, and each later call throws that
  // text without trying again. The pointers outlive lib, so the library has to stay loaded after
  // this scope.
  static const Loaded loaded = [] {
    Loaded out;
    DynamicLibrary lib(LIBZIP_LIBRARY);
    ZipApi& a = out.api;
    lib.resolve("zip_open", a.open);
    lib.resolve("zip_discard", a.discard);
    lib.resolve("zip_error_init_with_code", a.error_init_with_code);
    lib.resolve("zip_error_strerror", a.error_strerror);
    lib.resolve("zip_error_fini", a.error_fini);
    lib.resolve("zip_get_num_entries", a.get_num_entries);
    lib.resolve("zip_get_name", a.get_name);
    lib.resolve("zip_fopen_index", a.fopen_index);
    lib.resolve("zip_fread", a.fread);
    lib.resolve("zip_fclose", a.fclose);
    if (!lib.ok()) out.error = "archives cannot be read: " + lib.error();
    return out;
  }();
  if (!loaded.error.empty()) throw std::runtime_error(loaded.error);
  return loaded.api;
}

// zip_discard closes the archive without writing anything back, which suits one opened read-only.
// The deleter runs only for an archive that was opened, so libzip() has already succeeded and does
// not throw here.
struct ArchiveClose {
  void operator()(zip_t* za) const noexcept { libzip().discard(za); }
};
// An entry is declared after its archive and so is closed before it, the order libzip needs.
struct EntryClose {
  void operator()(zip_file_t* zf) const noexcept { libzip().fclose(zf); }
};

}  // namespace

bool extract_zip_entry_named(const std::filesystem::path& archive, const std::string& name,
                             int out_fd) {
  const ZipApi& lib = libzip();
  int err = 0;
  std::unique_ptr<zip_t, ArchiveClose> za(lib.open(archive.c_str(), ZIP_RDONLY, &err));
  if (!za) {
    zip_error_t ze;
    lib.error_init_with_code(&ze, err);
    // The message is copied into a string because its storage may belong to ze, which is released
    // on the next line.
    std::string text = lib.error_strerror(&ze);
    lib.error_fini(&ze);
    throw std::runtime_error("cannot open archive " + archive.string() + ": " + text);
  }
  const zip_int64_t count = lib.get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* entry = lib.get_name(za.get(), static_cast<zip_uint64_t>(i), 0);
    // An entry whose name cannot be had is passed over instead of ending the search.
    if (!entry) continue;
    std::string entry_name(entry);
    std::size_t slash = entry_name.find_last_of('/');
    // "ffmpeg-7/bin/ffmpeg" is compared as "ffmpeg", and a name without a slash is compared whole.
    // The match is case-sensitive.
    std::string last = slash == std::string::npos ? entry_name : entry_name.substr(slash + 1);
    if (last != name) continue;
    std::unique_ptr<zip_file_t, EntryClose> zf(
        lib.fopen_index(za.get(), static_cast<zip_uint64_t>(i), 0));
    if (!zf) throw std::runtime_error("cannot read " + entry_name + " in " + archive.string());
    std::vector<char> buf(1 << 20);
    for (;;) {
      zip_int64_t n = lib.fread(zf.get(), buf.data(), buf.size());
      // Pieces written before a failure stay in out_fd, so after an exception the caller must
      // treat its content as incomplete.
      if (n < 0) throw std::runtime_error("cannot read " + entry_name + " in " + archive.string());
      if (n == 0) break;
      const char* p = buf.data();
      zip_int64_t left = n;
      // write may accept only part of a piece: with 1000 bytes left and 600 taken, p moves on by
      // 600 and the loop writes the other 400. An interrupted write is repeated from the same
      // place.
      while (left > 0) {
        ssize_t w = ::write(out_fd, p, static_cast<std::size_t>(left));
        if (w < 0) {
          if (errno == EINTR) continue;
          throw std::runtime_error("cannot write the extracted " + name);
        }
        p += w;
        left -= w;
      }
    }
    // out_fd is left open, positioned after the last byte written; closing it is up to the caller.
    return true;
  }
  return false;
}

}  // namespace pelloran::support
