#pragma once
// Sets TZ for one test and puts the earlier value back, so local-time rules can be checked in
// fixed zones (POSIX rule strings need no time-zone database).

#include <time.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace pelloran::testing {

class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ZoneGuard() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ZoneGuard(const ZoneGuard&) = delete;
  ZoneGuard& operator=(const ZoneGuard&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace pelloran::testing
