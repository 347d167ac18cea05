#pragma once
// Shared libraries loaded at run time instead of linked. A library that only one rarely used
// feature needs (the HTTP client, archive reading, a calendar system) costs every process
// that links it its load time and a few hundred KiB to several MiB of resident memory for
// as long as it runs; loaded on first use it costs only the processes that use it.

#include <string>

namespace pelloran::support {

// One library, loaded with RTLD_NOW | RTLD_LOCAL and never unloaded (the libraries loaded
// this way start threads or keep global state that outlives any single user).
class DynamicLibrary {
 public:
  // Loads `name` (a soname, or a path); ok() is false and error() says why when it cannot.
  explicit DynamicLibrary(const std::string& name) noexcept;
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  // True while the library is loaded and every symbol asked for so far was found.
  bool ok() const { return handle_ != nullptr && error_.empty(); }
  // Why the library or the first missing symbol could not be had; empty when ok().
  const std::string& error() const { return error_; }

  // Resolves `symbol` into `out`; false (and error() names the symbol) when it is absent.
  template <typename F>
  bool resolve(const char* symbol, F*& out) noexcept {
    void* found = find(symbol);
    if (found == nullptr) return false;
    out = reinterpret_cast<F*>(found);
    return true;
  }

 private:
  void* find(const char* symbol) noexcept;

  std::string name_;
  void* handle_ = nullptr;
  std::string error_;
};

// Whether the dynamic loader would find a file for `name` without loading it: a path is
// looked at directly; a bare name in LD_LIBRARY_PATH, in the loader's cache
// (/etc/ld.so.cache) and in the system's library folders. A file found there may still fail
// to load (a broken or foreign file); only loading it tells. Never throws.
bool library_can_be_found(const std::string& name) noexcept;

}  // namespace pelloran::support
