// Settings file bytes → parse_settings → every reading the accessors make, and the
// written form read back. Checks: the result is always an object, readings never throw
// and keep their promises, and writing then reading gives the same settings.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/config.h"
#include "support/unicode.h"

namespace {

namespace config = pelloran::config;

// Traps instead of using assert, so the checks still count in a build with NDEBUG.
void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Text of spaces alone fails too: it trims to nothing and so differs from itself trimmed.
bool trimmed_non_blank(const std::string& text) {
  return !text.empty() && pelloran::support::trim(text) == text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const config::ordered_json settings = config::parse_settings(text);
  check(settings.is_object());

  // Home and default folder are fixed, so the result depends on the input bytes alone.
  const auto dir = config::recording_dir_from(settings, "/home/user", "/home/user/Videos/Pelloran");
  check(!dir.empty());
  for (const auto& project : config::projects_from(settings)) check(trimmed_non_blank(project));
  for (const char* key :
       {config::LAST_PROJECT_KEY, config::NAMING_MODEL_KEY, config::CLAUDE_CLI_KEY}) {
    // Unlike a project name, this text may be empty; it just may not carry outer whitespace.
    const std::string value = config::text_from(settings, key);
    check(pelloran::support::trim(value) == value);
  }
  for (const char* key : {config::FLOAT_BUTTON_KEY, config::AUTO_RECORD_KEY,
                          config::FIRST_RUN_DONE_KEY, config::FIRST_TRANSCRIPT_DONE_KEY}) {
    (void)config::flag_from(settings, key);
  }
  // Only a JSON true may switch this on; a reading that accepted 1 or "true" would trap here.
  if (config::claude_naming_from(settings)) check(settings[config::CLAUDE_NAMING_KEY] == true);
  (void)config::float_button_pos_from(settings);
  check(trimmed_non_blank(config::assemblyai_api_origin_from(settings)));
  const auto models = config::assemblyai_speech_models_from(settings);
  check(!models.empty());
  for (const auto& model : models) check(trimmed_non_blank(model));

  const std::string written = config::render_settings(settings);
  check(!written.empty() && written.back() == '\n');
  // Anything beyond ASCII must have been written as an escape. With a plain signed char, high
  // bytes would be negative and slip past the comparison.
  for (unsigned char c : written) check(c < 0x80);
  // Compares parsed values, not text, since the input may be spaced differently or be no valid
  // settings at all.
  check(config::parse_settings(written) == settings);
  return 0;
}
