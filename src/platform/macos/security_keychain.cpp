/*
 * Keeps one key in the macOS keychain through the `security` command-line tool. Lookup, store and
 * remove each build a ProcessSpec, pass it to the shared run() and turn the outcome into a result
 * value, with tool_error() wording the failures. All of them are noexcept, so exceptions become
 * error results too. The service and account names are the same in all three, which is what makes
 * them address the same item.
 */
#include "platform/macos/security_keychain.h"

#include <cstdio>
#include <utility>

#include "support/unicode.h"

namespace pelloran::platform {

namespace {

// 15 -> "15", 0.5 -> "0.5".
std::string seconds_text(double s) {
  char buf[32];
  // %g drops trailing zeros, where std::to_string would give "15.000000".
  std::snprintf(buf, sizeof buf, "%g", s);
  return buf;
}

// The order of the tests matters: with a failure text the result is only a default one, so its
// fields say nothing. The first part of the error is our own wording; the second carries the
// exception text or the tool's error output.
keystore::StoreError tool_error(const std::string& command, const support::ProcessResult& result,
                                const std::string& failure, double timeout_s) {
  if (!failure.empty()) return {command + " could not run: ", failure};
  if (result.timed_out) {
    return {command + " timed out after " + seconds_text(timeout_s) + " s", ""};
  }
  if (result.term_signal != 0) {
    return {command + " failed (signal " + std::to_string(result.term_signal) + "): ", result.err};
  }
  return {command + " failed (exit " + std::to_string(result.exit_code) + "): ", result.err};
}

}  // namespace

std::string security_quote(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    // Quotes and backslashes inside the value get a backslash, so a"b is written "a\"b" and stays
    // one argument.
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string add_generic_password_line(std::string_view key) {
  // -U updates an item that already exists instead of failing on the duplicate. The newline ends
  // the command for the tool's interactive mode.
  return "add-generic-password -U -s " + security_quote(keystore::KEYCHAIN_SERVICE) + " -a " +
         security_quote(keystore::KEYCHAIN_ACCOUNT) + " -w " + security_quote(key) + "\n";
}

SecurityKeychain::SecurityKeychain(support::ProcessRunner& runner, std::string program,
                                   double timeout_s)
    : runner_(runner), program_(std::move(program)), timeout_s_(timeout_s) {}

// Callers pass an empty `failure` and must test it before trusting the result, because an
// exception yields a default ProcessResult.
support::ProcessResult SecurityKeychain::run(support::ProcessSpec spec,
                                             std::string* failure) noexcept {
  try {
    spec.capture_output = true;
    spec.timeout_s = timeout_s_;
    // The tool has no use for a key held in the environment.
    for (const char* name : keystore::KEY_VARIABLE_NAMES) spec.env[name] = std::nullopt;
    return runner_.run(spec);
  } catch (const std::exception& e) {
    *failure = e.what();
  } catch (...) {
    *failure = "unknown error";
  }
  // An exception with an empty what() would otherwise pass for a completed run.
  if (failure->empty()) *failure = "unknown error";
  return {};
}

keystore::LookupResult SecurityKeychain::lookup() noexcept {
  keystore::LookupResult out;
  try {
    support::ProcessSpec spec;
    spec.argv = {program_, "find-generic-password",    "-s", keystore::KEYCHAIN_SERVICE,
                 "-a",     keystore::KEYCHAIN_ACCOUNT, "-w"};
    std::string failure;
    const support::ProcessResult result = run(std::move(spec), &failure);
    // Tested ahead of the general failure branch, since a missing item is an ordinary answer and
    // not an error.
    if (failure.empty() && !result.timed_out && result.exit_code == SECURITY_NOT_FOUND_EXIT) {
      out.status = keystore::LookupResult::Status::not_found;
    } else if (failure.empty() && result.ok()) {
      // The tool ends its output with a newline, which trimming removes; a stored value of only
      // whitespace therefore counts as not found.
      out.key = support::trim(result.out);
      out.status = out.key.empty() ? keystore::LookupResult::Status::not_found
                                   : keystore::LookupResult::Status::found;
    } else {
      out.status = keystore::LookupResult::Status::error;
      out.error = tool_error("find-generic-password", result, failure, timeout_s_);
    }
  } catch (...) {
    // Clears whatever was filled in before the exception, so no partial key goes out with the
    // error.
    out = {};
    out.status = keystore::LookupResult::Status::error;
    out.error = {"find-generic-password failed", ""};
  }
  return out;
}

keystore::WriteResult SecurityKeychain::store(const std::string& key) noexcept {
  keystore::WriteResult out;
  try {
    support::ProcessSpec spec;
    // With -i the tool reads its commands from standard input, which keeps the key out of the
    // argument list that other processes can see.
    spec.argv = {program_, "-i"};
    spec.stdin_text = add_generic_password_line(key);
    std::string failure;
    const support::ProcessResult result = run(std::move(spec), &failure);
    out.ok = failure.empty() && result.ok();
    if (!out.ok) out.error = tool_error("add-generic-password", result, failure, timeout_s_);
  } catch (...) {
    out = {false, {"add-generic-password failed", ""}};
  }
  return out;
}

keystore::WriteResult SecurityKeychain::remove() noexcept {
  keystore::WriteResult out;
  try {
    support::ProcessSpec spec;
    spec.argv = {program_, "delete-generic-password", "-s", keystore::KEYCHAIN_SERVICE,
                 "-a",     keystore::KEYCHAIN_ACCOUNT};
    std::string failure;
    const support::ProcessResult result = run(std::move(spec), &failure);
    // An item that was not there counts as removed, so a second call succeeds as well.
    out.ok = failure.empty() && !result.timed_out &&
             (result.exit_code == 0 || result.exit_code == SECURITY_NOT_FOUND_EXIT);
    if (!out.ok) out.error = tool_error("delete-generic-password", result, failure, timeout_s_);
  } catch (...) {
    out = {false, {"delete-generic-password failed", ""}};
  }
  return out;
}

}  // namespace pelloran::platform
