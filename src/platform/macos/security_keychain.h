#pragma once
// The login keychain through the `security` command-line tool. The key never appears in the
// tool's argument list: it is written as one command line on the standard input of
// `security -i`.

#include <string>
#include <string_view>

#include "core/keystore.h"
#include "support/process.h"

namespace pelloran::platform {

inline constexpr const char* SECURITY_BIN = "/usr/bin/security";
// Exit status of `security` when the item does not exist.
inline constexpr int SECURITY_NOT_FOUND_EXIT = 44;
inline constexpr double SECURITY_TIMEOUT_S = 15.0;

// `value` as one argument of an interactive `security` command line: wrapped in double
// quotes, each backslash doubled, then each double quote preceded by a backslash.
std::string security_quote(std::string_view value);
// The interactive command line (ending in a line feed) that stores `key`.
std::string add_generic_password_line(std::string_view key);

class SecurityKeychain final : public keystore::SecretStore {
 public:
  explicit SecurityKeychain(support::ProcessRunner& runner, std::string program = SECURITY_BIN,
                            double timeout_s = SECURITY_TIMEOUT_S);

  // find-generic-password -w: exit 0 found, 44 not found, anything else an error.
  keystore::LookupResult lookup() noexcept override;
  // add-generic-password -U through `security -i`.
  keystore::WriteResult store(const std::string& key) noexcept override;
  // delete-generic-password: exit 0 or 44 is success.
  keystore::WriteResult remove() noexcept override;

 private:
  // Runs the tool; the result's exit code is -1 with `failure` set when it could not start.
  support::ProcessResult run(support::ProcessSpec spec, std::string* failure) noexcept;

  support::ProcessRunner& runner_;
  std::string program_;
  double timeout_s_;
};

}  // namespace pelloran::platform
