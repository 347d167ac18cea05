// The per-platform text tables: placeholder filling, the placeholders each table carries, and
// the macOS table's wording.

#include "texts/texts.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "mac_words.h"

namespace pelloran::texts {
namespace {

TEST(Fill, ReplacesOnlyTheNamedPlaceholdersAndNeverItsOwnOutput) {
  struct Case {
    const char* name;
    std::string tmpl;
    std::string expected;
  } cases[] = {
      {"one placeholder", "\"{name}\" is busy", "\"a.mp4\" is busy"},
      {"every occurrence, side by side", "{name}{name} {verb}", "a.mp4a.mp4 add"},
      {"unknown placeholders stay", "{place} and {name}", "{place} and a.mp4"},
      {"unclosed and lone braces stay", "{name {} } {", "{name {} } {"},
      {"a brace at the very end", "x{", "x{"},
      {"a key without its closing brace", "{verb", "{verb"},
      {"nothing to fill", "plain text", "plain text"},
      {"empty template", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fill(c.tmpl, {{"name", "a.mp4"}, {"verb", "add"}}), c.expected);
  }
  // A value that looks like a placeholder is text, not another substitution.
  EXPECT_EQ(fill("{verb}: {detail}", {{"verb", "{detail}"}, {"detail", "x"}}), "{detail}: x");
  EXPECT_EQ(fill("{detail}", {{"detail", ""}}), "");
}

TEST(JoinLines, KeepsEmptyLinesInPlace) {
  const char* const lines[] = {"a", "", "b"};
  EXPECT_EQ(join_lines(lines), "a\n\nb");
  EXPECT_EQ(join_lines(lines, "\n\n"), "a\n\n\n\nb");
  EXPECT_EQ(join_lines({}), "");
}

// The "{…}" placeholders in a text, in order.
std::vector<std::string> placeholders(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t open = text.find('{'); open != std::string::npos;
       open = text.find('{', open + 1)) {
    const std::size_t close = text.find('}', open);
    if (close == std::string::npos) break;
    const std::string key = text.substr(open + 1, close - open - 1);
    if (!key.empty() && key.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") == std::string::npos) {
      out.push_back(key);
    }
  }
  return out;
}

TEST(PlatformTexts, EachTableHasEveryTextWithExactlyItsPlaceholders) {
  // A template that lost its placeholder would drop the file name or the error detail
  // silently; a text that gained one would show the braces to the user.
  const std::map<std::string, std::vector<std::string>> expected = {
      {"already_transcribing", {"name"}},
      {"login_item_refused_message", {"verb"}},
      {"login_item_failed_message", {"verb", "detail"}},
      {"quick_action_install_refusal", {"place"}},
      {"quick_action_checkout_refusal", {"root"}},
      {"quick_action_target_ok_line", {"target"}},
      {"quick_action_target_missing_line", {"target"}},
  };
  // Empty only where the platform has no such case.
  const std::set<std::string> may_be_empty = {"login_item_refused_title",
                                              "login_item_refused_message",
                                              "float_button_pin_title", "float_button_pin_message"};
  for (const PlatformTexts* t : {&linux_texts(), &macos_texts()}) {
    SCOPED_TRACE(t == &linux_texts() ? "Linux" : "macOS");
    for_each_text(*t, [&](std::string_view name, const char* text) {
      SCOPED_TRACE(std::string(name));
      ASSERT_NE(text, nullptr);
      const std::string field(name.substr(0, name.find('[')));
      // Blank lines inside a message are lines, not missing texts.
      if (name.find('[') == std::string_view::npos && !may_be_empty.count(field)) {
        EXPECT_NE(std::string(text), "");
      }
      std::vector<std::string> want;
      if (auto it = expected.find(field); it != expected.end() && *text) want = it->second;
      // The macOS registry line names no file manager: one line, no placeholder.
      if (t == &macos_texts() && field.rfind("quick_action_target_", 0) == 0) want.clear();
      EXPECT_EQ(placeholders(text), want);
    });
  }
  // Linux never refuses a login item by policy; macOS does, with both parts.
  EXPECT_STREQ(linux_texts().login_item_refused_title, "");
  EXPECT_STRNE(macos_texts().login_item_refused_message, "");
}

TEST(PlatformTexts, BothTablesShowTheSameMessagesLineForLine) {
  // Only the words differ: a dialog must not lose or gain a line on one platform.
  const PlatformTexts& lin = linux_texts();
  const PlatformTexts& mac = macos_texts();
  ASSERT_EQ(lin.welcome_lines.size(), 7u);
  ASSERT_EQ(mac.welcome_lines.size(), 7u);
  ASSERT_EQ(lin.permission_walkthrough_lines.size(), 6u);
  ASSERT_EQ(mac.permission_walkthrough_lines.size(), 6u);
  for (std::size_t i : {1u, 2u, 3u, 5u, 6u}) {
    SCOPED_TRACE(i);
    EXPECT_STREQ(lin.welcome_lines[i], mac.welcome_lines[i]);
  }
  EXPECT_STREQ(lin.permission_walkthrough_lines[5], mac.permission_walkthrough_lines[5]);
  ASSERT_EQ(lin.m365_consent_paragraphs.size(), 3u);
  ASSERT_EQ(mac.m365_consent_paragraphs.size(), 3u);
  EXPECT_STREQ(lin.m365_consent_paragraphs[1], mac.m365_consent_paragraphs[1]);
  EXPECT_FALSE(lin.sound_settings_commands.empty());
  EXPECT_FALSE(lin.calendar_settings_commands.empty());
}

TEST(PlatformTexts, TheMacTableKeepsTheOriginalWording) {
  const PlatformTexts& mac = macos_texts();
  struct Case {
    const char* field;
    const char* text;
    const char* expected;
  } cases[] = {
      {"no_key_text", mac.no_key_text,
       "No AssemblyAI API key. Set it from the Pelloran menu-bar icon."},
      {"ffmpeg_install_command", mac.ffmpeg_install_command, "brew install ffmpeg"},
      {"permission_hint", mac.permission_hint,
       "Enable Pelloran under System Settings \u2192 Privacy & Security \u2192 Screen & System "
       "Audio Recording (the 'System Audio Recording Only' list), and \u2192 Microphone."},
      {"no_audio_message", mac.no_audio_message,
       "No audio was captured \u2014 nothing played through this Mac's output during the "
       "recording. Check that the meeting's sound comes out of the speakers or headphones this "
       "Mac is using, then try again."},
      {"recording_unsupported_line", mac.recording_unsupported_line,
       "Meeting recording needs macOS 15 or later. Transcribing files still works on this Mac."},
      {"helper_missing_bundle_message", mac.helper_missing_bundle_message,
       "This copy of Pelloran is incomplete \u2014 please re-download the app."},
      {"health_line_none", mac.health_line_none,
       "\u26a0 Allow Calendar access in System Settings \u2192 Privacy & Security \u2192 "
       "Calendars to name recordings after your meetings"},
      {"quick_action_menu_item", mac.quick_action_menu_item, "Install Finder Quick Action"},
      {"secret_store_log_tag", mac.secret_store_log_tag, "keychain"},
      {"key_migrated_log", mac.key_migrated_log,
       "migrated AssemblyAI key out of plaintext config.json into the login Keychain"},
      {"sound_settings_commands[0]", mac.sound_settings_commands[0],
       "open x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_STREQ(c.text, c.expected);
  }
  // And every word the Linux checks look for does occur in it: the list is not vacuous.
  std::string all;
  for_each_text(mac, [&](std::string_view, const char* text) { all += std::string(text) + "\n"; });
  for (std::string_view word : testing::MAC_WORDS) {
    EXPECT_NE(all.find(word), std::string::npos) << word;
  }
}

TEST(PlatformTexts, TheBuildShowsItsOwnPlatformsTable) {
#ifdef __APPLE__
  EXPECT_EQ(&platform_texts(), &macos_texts());
#else
  EXPECT_EQ(&platform_texts(), &linux_texts());
#endif
}

}  // namespace
}  // namespace pelloran::texts
