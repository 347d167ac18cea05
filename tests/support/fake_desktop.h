#pragma once
// A desktop that opens nothing and remembers what it was asked to open or reveal. Workers call
// it too, so every member is guarded.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/desktop.h"

namespace pelloran::testing {

class FakeDesktop : public platform::Desktop {
 public:
  void open(const std::string& target) noexcept override { add("open", target); }
  void reveal(const std::string& path) noexcept override { add("reveal", path); }

  // Every call in order: {"open", target} or {"reveal", path}.
  std::vector<std::pair<std::string, std::string>> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The targets of open() alone, in order.
  std::vector<std::string> opened() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [verb, target] : calls_) {
      if (verb == "open") out.push_back(target);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

 private:
  void add(const char* verb, const std::string& target) noexcept {
    try {
      std::lock_guard lock(mu_);
      calls_.emplace_back(verb, target);
    } catch (...) {
    }
  }

  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> calls_;
};

}  // namespace pelloran::testing
