/*
 * Turns launch at login on and off by building osascript command lines and running them through
 * the injected ProcessRunner. The command builders and the list parser are free functions that
 * start nothing themselves; OsascriptLoginItem passes the commands to its private run() and
 * interprets the result. Adding works from the bundle path, while deletion and the enabled check
 * go by APP_NAME.
 */
#include "platform/macos/login_item.h"

#include <utility>

#include "core/paths.h"
#include "support/unicode.h"

namespace pelloran::platform {

std::string applescript_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // The backslash goes in ahead of the character, so a"b becomes "a\"b". Without it a quote in a
    // path would end the literal and the rest would be read as script.
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::vector<std::string> login_item_add_cmd(const std::string& bundle_path,
                                            const std::string& program) {
  return {program, "-e",
          "tell application \"System Events\" to make login item at end with properties "
          "{path:" +
              applescript_string(bundle_path) + ", hidden:false}"};
}

std::vector<std::string> login_item_remove_cmd(const std::string& program) {
  return {
      program, "-e",
      "tell application \"System Events\" to delete login item " + applescript_string(APP_NAME)};
}

std::vector<std::string> login_item_list_cmd(const std::string& program) {
  return {program, "-e", "tell application \"System Events\" to get the name of every login item"};
}

bool is_login_item_enabled(std::string_view list_output) {
  const std::string text = support::trim(list_output);
  std::size_t at = 0;
  // Walks the list name by name. In "Music, Pelloran" the comma at 5 ends the first name, and the
  // second is trimmed of its leading space before the comparison. With no comma left, the end of
  // the text (15) closes the last name and at becomes 16, which ends the loop.
  while (at <= text.size()) {
    std::size_t comma = text.find(',', at);
    if (comma == std::string::npos) comma = text.size();
    if (support::trim(std::string_view(text).substr(at, comma - at)) == APP_NAME) return true;
    at = comma + 1;
  }
  return false;
}

OsascriptLoginItem::OsascriptLoginItem(std::string bundle_path, std::string program,
                                       support::ProcessRunner& runner, double timeout_s)
    : bundle_path_(std::move(bundle_path)),
      program_(std::move(program)),
      runner_(runner),
      timeout_s_(timeout_s) {}

support::ProcessResult OsascriptLoginItem::run(const std::vector<std::string>& argv) {
  support::ProcessSpec spec;
  spec.argv = argv;
  spec.timeout_s = timeout_s_;
  spec.new_session = true;
  return runner_.run(spec);
}

bool OsascriptLoginItem::is_enabled() noexcept {
  try {
    return is_login_item_enabled(run(login_item_list_cmd(program_)).out);
  } catch (...) {
    return false;
  }
}

LoginItemOutcome OsascriptLoginItem::set_enabled(bool enable) {
  support::ProcessResult r;
  try {
    // Only a failed start is translated into LoginItemError; other exceptions pass through
    // unchanged.
    r = run(enable ? login_item_add_cmd(bundle_path_, program_) : login_item_remove_cmd(program_));
  } catch (const support::SpawnError& e) {
    throw LoginItemError(e.what());
  }
  if (r.timed_out) return {false, "osascript did not answer within the time limit"};
  if (r.exit_code != 0) return {false, r.err};
  return {true, ""};
}

}  // namespace pelloran::platform
