#pragma once
// Desktop actions: open a file, folder or web page in the user's default application, and show
// a file selected in the file manager. Best effort: a failure is logged, never thrown.

#include <memory>
#include <string>

#include "support/process.h"

namespace pelloran::platform {

class Desktop {
 public:
  virtual ~Desktop() = default;
  // Opens `target` (an absolute path or a URL) in its default application.
  virtual void open(const std::string& target) noexcept = 0;
  // Shows the file at `path` selected in the file manager (or its folder when that is all the
  // desktop can do).
  virtual void reveal(const std::string& path) noexcept = 0;
};

// The running platform's desktop actions.
std::unique_ptr<Desktop> make_desktop();

}  // namespace pelloran::platform
