#pragma once
// What a Linux user must never be told: the names of macOS places, tools and remedies.

#include <string>
#include <string_view>
#include <vector>

namespace pelloran::testing {

// Matched case-sensitively, so "this machine" and "in a terminal" pass.
inline constexpr std::string_view MAC_WORDS[] = {
    "macOS",        "this Mac",      "System Settings", "Finder",   "in Terminal", "install.sh",
    "re-download",  "menu bar",      "menu-bar",        "Mac's",    "QuickTime",   "brew install",
    "Pelloran.app", "System Events", "Keychain",        "keychain",
};

// The words of MAC_WORDS that occur in `text`, in list order.
inline std::vector<std::string> mac_words_in(std::string_view text) {
  std::vector<std::string> found;
  for (std::string_view word : MAC_WORDS) {
    if (text.find(word) != std::string_view::npos) found.emplace_back(word);
  }
  return found;
}

}  // namespace pelloran::testing
