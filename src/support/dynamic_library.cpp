#include "support/dynamic_library.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#include "support/fs.h"

namespace pelloran::support {

namespace {

bool is_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The folders of a search-path variable ("a:b;c"); empty entries are left out.
std::vector<std::string> folders_of(const char* value) {
  std::vector<std::string> out;
  if (value == nullptr) return out;
  std::string_view rest(value);
  while (!rest.empty()) {
    const auto end = rest.find_first_of(":;");
    const std::string_view folder = rest.substr(0, end);
    if (!folder.empty()) out.emplace_back(folder);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return out;
}

// The loader's cache lists every library it knows by name, each name a NUL-terminated entry
// of its string table; the paths there are stored whole, so "\0NAME\0" only matches a name.
bool in_loader_cache(const std::string& name) {
  const auto cache = read_file("/etc/ld.so.cache");
  if (!cache) return false;
  const std::string needle = std::string(1, '\0') + name + std::string(1, '\0');
  return cache->find(needle) != std::string::npos;
}

// The folder the C library was loaded from (the system's own library folder, with its
// multiarch part: /lib/x86_64-linux-gnu), or empty.
std::string libc_folder() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&::free), &info) == 0 || info.dli_fname == nullptr) {
    return {};
  }
  return std::filesystem::path(info.dli_fname).parent_path().string();
}

}  // namespace

DynamicLibrary::DynamicLibrary(const std::string& name) noexcept {
  try {
    name_ = name;
    handle_ = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      const char* why = ::dlerror();
      error_ = why ? why : "cannot load " + name;
    }
  } catch (...) {
    handle_ = nullptr;
  }
}

void* DynamicLibrary::find(const char* symbol) noexcept {
  if (handle_ == nullptr) return nullptr;
  void* found = ::dlsym(handle_, symbol);
  if (found == nullptr && error_.empty()) {
    try {
      error_ = name_ + " has no " + symbol;
    } catch (...) {
    }
  }
  return found;
}

bool library_can_be_found(const std::string& name) noexcept {
  try {
    if (name.empty()) return false;
    if (name.find('/') != std::string::npos) return is_file(name);
    for (const auto& folder : folders_of(std::getenv("LD_LIBRARY_PATH"))) {
      if (is_file(std::filesystem::path(folder) / name)) return true;
    }
    if (in_loader_cache(name)) return true;
    std::vector<std::string> system_folders = {"/lib", "/usr/lib", "/lib64", "/usr/lib64"};
    if (const std::string own = libc_folder(); !own.empty()) system_folders.push_back(own);
    for (const auto& folder : system_folders) {
      if (is_file(std::filesystem::path(folder) / name)) return true;
    }
  } catch (...) {
  }
  return false;
}

}  // namespace pelloran::support
