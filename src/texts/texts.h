#pragma once
// The user texts that differ between platforms, one table per platform. A sentence that
// names a remedy (a settings pane, an install command, the place of the status icon, the
// file manager) differs; everything else stays in the module that shows it. Both tables are
// always compiled, so each can be checked on any build; platform_texts() is the one the
// running build shows.
//
// This is a leaf library: plain data and one formatting helper, no product logic, so core
// can read it without depending on the platform ports.

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace pelloran::texts {

// Placeholders are written "{name}" and filled by fill(); each field's comment names the ones
// it has. A list field holds lines (or paragraphs) in order. A command field holds program
// and arguments separated by single blanks; the first whose program is found is the one run.
struct PlatformTexts {
  // Transcription command.
  const char* no_key_text;             // banner and status-file error: no API key
  const char* no_key_log;              // the log line for the same
  const char* already_transcribing;    // duplicate-run banner; {name}
  const char* ffmpeg_install_command;  // how a user installs ffmpeg by hand
  const char* media_player_hint;       // after "couldn't extract audio from …"

  // The API key store's log lines (the transcription log, the tray's output).
  const char* secret_store_log_tag;  // what each line starts with, before ": "
  const char* key_migrated_log;      // after the tag: the plaintext key moved into the store

  // Recording session and recording control.
  const char* permission_hint;  // after "no permission to record. "
  const char* no_audio_message;
  const char* voice_only_message;    // "Recording saved — your voice only"
  const char* one_sided_check_hint;  // after "Only … was captured. "
  const char* recording_unsupported_line;
  const char* helper_missing_bundle_message;   // installed mode
  const char* record_waiting_permission_line;  // record item, starting for a while
  const char* still_starting_hint;             // banner, starting for a while
  const char* mic_lost_goes_on;                // after "Your microphone stopped at 2:05 — "
  const char* system_lost_goes_on;             // after "The meeting's audio stopped at 2:05 — "
  const char* permission_row_denied;           // checklist row 2
  const char* permission_row_unknown;          // checklist row 2
  std::span<const char* const> permission_walkthrough_lines;
  const char* permission_walkthrough_button;
  std::span<const char* const> sound_settings_commands;

  // Setup and status line.
  const char* audio_engine_missing_line;  // checkout mode without ffmpeg
  const char* login_item_needs_install;
  // A platform whose login items can refuse the change has a title here; empty: the
  // failure message below is the only one.
  const char* login_item_refused_title;
  const char* login_item_refused_message;  // {verb}
  const char* login_item_failed_message;   // {verb} {detail}
  const char* welcome_running_message;     // launch banner before the welcome dialog
  std::span<const char* const> welcome_lines;
  // Added to the welcome when no tray host answers: how to get one (none on macOS).
  std::span<const char* const> no_tray_welcome_lines;
  // The banner when no tray host answers at start: the floating button stands in.
  const char* no_tray_message;
  // Said once when the floating button cannot stay above other windows (a Wayland session
  // without Xwayland), with how to pin it; empty where windows always can.
  const char* float_button_pin_title;
  const char* float_button_pin_message;
  const char* first_run_ready_message;
  const char* key_saved_message;
  const char* shortcut_alert_title;
  const char* shortcut_alert_message;

  // Recording names.
  const char* health_line_m365_only;
  const char* health_line_none;
  // What a click on the health line explains before it opens anything: the ways to give
  // Pelloran a calendar. Empty where the click goes straight to the calendar settings.
  std::span<const char* const> calendar_help_lines;
  const char* naming_report_claude_missing;  // message when the claude command is absent
  const char* naming_report_not_signed_in;   // message when the connector is signed out
  std::span<const char* const> m365_consent_paragraphs;
  const char* m365_disabled_note;
  const char* m365_off_log;           // naming log line, opt-in off
  const char* sense_unavailable_log;  // meeting-sense log line, no microphone probe
  // A click on the calendar warning; with none found, the settings folder is opened.
  std::span<const char* const> calendar_settings_commands;

  // The file-manager action and its installer.
  const char* quick_action_menu_item;
  const char* quick_action_cli_description;
  const char* quick_action_installed_title;
  const char* quick_action_moved_message;     // the script's notice when the app is gone
  const char* quick_action_setup_message;     // the script's notice when a checkout is not set up
  const char* quick_action_install_refusal;   // {place}
  const char* quick_action_checkout_refusal;  // {root}
  const char* quick_action_target_ok_line;    // {target}
  const char* quick_action_target_missing_line;  // {target}
  std::span<const char* const> quick_action_closing_lines;
};

// The tables.
const PlatformTexts& linux_texts() noexcept;
const PlatformTexts& macos_texts() noexcept;
// The table of the platform this build is for.
const PlatformTexts& platform_texts() noexcept;

// Calls `visit(name, text)` for every text of `t`, list fields once per entry (the name then
// ends in "[i]"). For checks over a whole table.
template <typename Visit>
void for_each_text(const PlatformTexts& t, Visit&& visit);

// `tmpl` with every "{key}" of `values` replaced by its value; other braces stay as they are,
// and a value is never searched for placeholders itself.
std::string fill(std::string_view tmpl,
                 std::initializer_list<std::pair<std::string_view, std::string_view>> values);

// `lines` joined by line feeds (`separator` between them).
std::string join_lines(std::span<const char* const> lines, std::string_view separator = "\n");

template <typename Visit>
void for_each_text(const PlatformTexts& t, Visit&& visit) {
  const auto one = [&](std::string_view name, const char* text) { visit(name, text); };
  const auto list = [&](std::string_view name, std::span<const char* const> texts) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      visit(std::string(name) + "[" + std::to_string(i) + "]", texts[i]);
    }
  };
#define PELLORAN_TEXT(field) one(#field, t.field)
#define PELLORAN_TEXTS(field) list(#field, t.field)
  PELLORAN_TEXT(no_key_text);
  PELLORAN_TEXT(no_key_log);
  PELLORAN_TEXT(already_transcribing);
  PELLORAN_TEXT(ffmpeg_install_command);
  PELLORAN_TEXT(media_player_hint);
  PELLORAN_TEXT(secret_store_log_tag);
  PELLORAN_TEXT(key_migrated_log);
  PELLORAN_TEXT(permission_hint);
  PELLORAN_TEXT(no_audio_message);
  PELLORAN_TEXT(voice_only_message);
  PELLORAN_TEXT(one_sided_check_hint);
  PELLORAN_TEXT(recording_unsupported_line);
  PELLORAN_TEXT(helper_missing_bundle_message);
  PELLORAN_TEXT(record_waiting_permission_line);
  PELLORAN_TEXT(still_starting_hint);
  PELLORAN_TEXT(mic_lost_goes_on);
  PELLORAN_TEXT(system_lost_goes_on);
  PELLORAN_TEXT(permission_row_denied);
  PELLORAN_TEXT(permission_row_unknown);
  PELLORAN_TEXTS(permission_walkthrough_lines);
  PELLORAN_TEXT(permission_walkthrough_button);
  PELLORAN_TEXTS(sound_settings_commands);
  PELLORAN_TEXT(audio_engine_missing_line);
  PELLORAN_TEXT(login_item_needs_install);
  PELLORAN_TEXT(login_item_refused_title);
  PELLORAN_TEXT(login_item_refused_message);
  PELLORAN_TEXT(login_item_failed_message);
  PELLORAN_TEXT(welcome_running_message);
  PELLORAN_TEXTS(welcome_lines);
  PELLORAN_TEXTS(no_tray_welcome_lines);
  PELLORAN_TEXT(no_tray_message);
  PELLORAN_TEXT(float_button_pin_title);
  PELLORAN_TEXT(float_button_pin_message);
  PELLORAN_TEXT(first_run_ready_message);
  PELLORAN_TEXT(key_saved_message);
  PELLORAN_TEXT(shortcut_alert_title);
  PELLORAN_TEXT(shortcut_alert_message);
  PELLORAN_TEXT(health_line_m365_only);
  PELLORAN_TEXT(health_line_none);
  PELLORAN_TEXTS(calendar_help_lines);
  PELLORAN_TEXT(naming_report_claude_missing);
  PELLORAN_TEXT(naming_report_not_signed_in);
  PELLORAN_TEXTS(m365_consent_paragraphs);
  PELLORAN_TEXT(m365_disabled_note);
  PELLORAN_TEXT(m365_off_log);
  PELLORAN_TEXT(sense_unavailable_log);
  PELLORAN_TEXTS(calendar_settings_commands);
  PELLORAN_TEXT(quick_action_menu_item);
  PELLORAN_TEXT(quick_action_cli_description);
  PELLORAN_TEXT(quick_action_installed_title);
  PELLORAN_TEXT(quick_action_moved_message);
  PELLORAN_TEXT(quick_action_setup_message);
  PELLORAN_TEXT(quick_action_install_refusal);
  PELLORAN_TEXT(quick_action_checkout_refusal);
  PELLORAN_TEXT(quick_action_target_ok_line);
  PELLORAN_TEXT(quick_action_target_missing_line);
  PELLORAN_TEXTS(quick_action_closing_lines);
#undef PELLORAN_TEXT
#undef PELLORAN_TEXTS
}

// Every field is visited above: the counts must change together with the struct.
inline constexpr std::size_t PLATFORM_TEXT_FIELDS = 49;
inline constexpr std::size_t PLATFORM_TEXT_LISTS = 8;
static_assert(sizeof(PlatformTexts) == PLATFORM_TEXT_FIELDS * sizeof(const char*) +
                                           PLATFORM_TEXT_LISTS * sizeof(std::span<const char*>),
              "a field of PlatformTexts is missing from for_each_text");

}  // namespace pelloran::texts
