#include "support/zip_reader.h"

#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <vector>

namespace pelloran::support {

bool extract_zip_entry_named(const std::filesystem::path& archive, const std::string& name,
                             int out_fd) {
  int err = 0;
  std::unique_ptr<zip_t, decltype(&zip_discard)> za(zip_open(archive.c_str(), ZIP_RDONLY, &err),
                                                    &zip_discard);
  if (!za) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string text = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    throw std::runtime_error("cannot open archive " + archive.string() + ": " + text);
  }
  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* entry = zip_get_name(za.get(), static_cast<zip_uint64_t>(i), 0);
    if (!entry) continue;
    std::string entry_name(entry);
    std::size_t slash = entry_name.find_last_of('/');
    std::string last = slash == std::string::npos ? entry_name : entry_name.substr(slash + 1);
    if (last != name) continue;
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> zf(
        zip_fopen_index(za.get(), static_cast<zip_uint64_t>(i), 0), &zip_fclose);
    if (!zf) throw std::runtime_error("cannot read " + entry_name + " in " + archive.string());
    std::vector<char> buf(1 << 20);
    for (;;) {
      zip_int64_t n = zip_fread(zf.get(), buf.data(), buf.size());
      if (n < 0) throw std::runtime_error("cannot read " + entry_name + " in " + archive.string());
      if (n == 0) break;
      const char* p = buf.data();
      zip_int64_t left = n;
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
    return true;
  }
  return false;
}

}  // namespace pelloran::support
