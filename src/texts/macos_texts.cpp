// The macOS wording: the menu bar, Finder, System Settings and its privacy panes, Homebrew.

#include "texts/texts.h"

namespace pelloran::texts {

namespace {

// The privacy panes that a click on a permission or calendar warning opens.
constexpr const char* CAPTURE_SETTINGS_COMMAND =
    "open x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";
// Differs from the command above only in the part after the question mark, which picks the pane.
// The compiler cannot check that part, so a change has to be tried on a Mac.
constexpr const char* CALENDAR_PRIVACY_PANE_COMMAND =
    "open x-apple.systempreferences:com.apple.preference.security?Privacy_Calendars";

// Each element is one line, and an empty string is a blank one. "Two switches", the two numbered
// lines and "Turn both on" have to agree if a permission is added or dropped. The switch names
// repeat what System Settings shows, so that the user can find them there.
constexpr const char* kPermissionWalkthroughLines[] = {
    "macOS needs two switches turned on for Pelloran:",
    "",
    "  1. System Audio Recording Only \u2014 in Screen & System Audio Recording",
    "  2. Microphone",
    "",
    "Turn both on, then click Start Meeting Recording again.",
};

// A list of one, because the field takes a list: Linux offers several programs, while macOS has a
// single settings app. Despite the field's name, this opens the pane for screen and system audio
// recording, which matches the button text "Open System Settings" in kMacos.
constexpr const char* kSoundSettingsCommands[] = {CAPTURE_SETTINGS_COMMAND};

// Keeps the structure of the Linux list, with two numbered steps and then the privacy note. That
// note is the same sentence on both platforms, so a change in what is uploaded has to reach both.
// Literals without a comma between them are one line, such as the first two here.
constexpr const char* kWelcomeLines[] = {
    "Record meetings from the menu bar, or transcribe any audio or video file \u2014 the "
    "transcript appears right next to the file.",
    "",
    "Two quick steps:",
    "  1. Connect your AssemblyAI key (free credits for new accounts)",
    "  2. Install the Finder right-click shortcut",
    "",
    "Privacy: Pelloran uploads only extracted audio to AssemblyAI \u2014 never video, never your "
    "screen. Recording asks for permissions the first time you use it.",
};

// Three paragraphs, one to an element, without blank elements between them. They tell the user
// what is sent, to whom and how often before the feature is turned on, so they must stay true to
// what the lookup does. The facts match the Linux text; the differences are "this Mac" and the
// Mac's own Calendar app as the local alternative.
constexpr const char* kM365ConsentParagraphs[] = {
    "Pelloran can name each recording after the Outlook meeting you are in, by asking the "
    "Claude Code CLI already installed on this Mac to look it up through your Microsoft 365 "
    "connector.",
    "If you turn this on, then once per recording Pelloran sends the current time and your "
    "configured project tags to Anthropic, and your Outlook calendar is read through Microsoft. "
    "The meeting's title comes back and becomes the filename.",
    ("Leave it off and recordings are named from your Mac's own Calendar app, or from the time "
     "\u2014 both entirely on this Mac. You can change this at any time in Settings."),
};

// Leads to the permission and not to a calendar program, unlike the Linux list. This fits
// health_line_none in kMacos, which asks the user to allow Calendar access, where the Linux line
// asks for a calendar to be added.
constexpr const char* kCalendarSettingsCommands[] = {CALENDAR_PRIVACY_PANE_COMMAND};

// The last two elements are one menu path wrapped by hand: the bracket opened before "scroll to"
// closes on the next line, so they must stay together and in order. The extra lines are there
// because macOS may list a new Quick Action as switched off. The action name has to match the one
// in the first-run, key-saved and shortcut texts of kMacos.
constexpr const char* kQuickActionClosingLines[] = {
    "Right-click a video/audio file in Finder \u2192 look for",
    "   \"Transcribe with Pelloran\"  (possibly under a \"Quick Actions\" submenu).",
    "If it doesn't appear, enable it in:",
    "   System Settings \u25b8 General \u25b8 Login Items & Extensions \u25b8 (scroll to",
    "   Extensions) \u25b8 Finder / Quick Actions \u2014 tick 'Transcribe with Pelloran'.",
};

// Some fields are empty on purpose: no_tray_welcome_lines, calendar_help_lines and both
// float_button_pin texts have wording on Linux only, while the two login_item_refused texts have
// it here only. Code that shows any of these must cope with an empty value. The placeholders are
// those of the Linux table, except that the two quick_action_target lines carry no {target}, since
// they report one registration and not one per file manager. {verb} occurs in both login-item
// messages and has to read well in each: "could not change them" and "could not change your login
// items".
constexpr PlatformTexts kMacos{
    .no_key_text = "No AssemblyAI API key. Set it from the Pelloran menu-bar icon.",
    .no_key_log =
        "ERROR: no AssemblyAI API key (set it from the menu bar, or export ASSEMBLYAI_API_KEY)",
    .already_transcribing =
        "\"{name}\" is already being transcribed \u2014 progress is in the menu bar.",
    .ffmpeg_install_command = "brew install ffmpeg",
    .media_player_hint = "Check that it plays in QuickTime, then try again.",

    .secret_store_log_tag = "keychain",
    .key_migrated_log =
        "migrated AssemblyAI key out of plaintext config.json into the login Keychain",

    .permission_hint =
        "Enable Pelloran under System Settings \u2192 Privacy & Security \u2192 Screen & System "
        "Audio Recording (the 'System Audio Recording Only' list), and \u2192 Microphone.",
    .no_audio_message =
        "No audio was captured \u2014 nothing played through this Mac's output during the "
        "recording. Check that the meeting's sound comes out of the speakers or headphones this "
        "Mac is using, then try again.",
    .voice_only_message =
        "Nothing played through this Mac's output during the recording, so only your microphone "
        "was captured. Check that the meeting's sound comes out of the speakers or headphones "
        "this Mac is using.",
    .one_sided_check_hint =
        "Check both switches in System Settings \u2192 Privacy & Security before your next "
        "meeting.",
    .recording_unsupported_line =
        "Meeting recording needs macOS 15 or later. Transcribing files still works on this Mac.",
    .helper_missing_bundle_message =
        "This copy of Pelloran is incomplete \u2014 please re-download the app.",
    .record_waiting_permission_line = "\u22ef Waiting for macOS permission\u2026",
    .still_starting_hint =
        "Still starting \u2014 macOS may be asking for permission. Look for the system prompt.",
    .mic_lost_goes_on =
        "Pelloran goes on recording the meeting's audio, and takes up the microphone again "
        "when it is back.",
    .system_lost_goes_on =
        "Pelloran goes on recording your microphone, and takes up the meeting's audio again "
        "when an output device is back.",
    .permission_row_denied = "2. Recording Permissions \u2014 turn on in System Settings",
    .permission_row_unknown = "2. Recording Permissions \u2014 macOS asks on first use",
    .permission_walkthrough_lines = kPermissionWalkthroughLines,
    .permission_walkthrough_button = "Open System Settings",
    .sound_settings_commands = kSoundSettingsCommands,

    .audio_engine_missing_line = "\u26a0 Audio engine missing \u2014 run install.sh again",
    .login_item_needs_install =
        "Launch at Login needs the installed app \u2014 move Pelloran.app "
        "to Applications first.",
    .login_item_refused_title = "Launch at Login \u2014 macOS said no",
    .login_item_refused_message =
        "macOS blocked Pelloran from changing your login items, so it could not {verb} them. "
        "Allow Pelloran under System Settings \u2192 Privacy & Security \u2192 Automation \u2192 "
        "System Events, then try again.",
    .login_item_failed_message =
        "Pelloran could not {verb} your login items{detail}. The setting is unchanged; you can "
        "add Pelloran by hand in System Settings \u2192 General \u2192 Login Items.",
    .welcome_running_message =
        "Find the ring icon in your menu bar \u2014 two quick steps and "
        "your first transcript is ready.",
    .welcome_lines = kWelcomeLines,
    .no_tray_welcome_lines = {},
    .no_tray_message =
        "No system tray was found, so the round Pelloran button stands in for the tray icon: "
        "click it to record, right-click it for the menu.",
    .float_button_pin_title = "",
    .float_button_pin_message = "",
    .first_run_ready_message =
        "Right-click any audio or video file in Finder \u2192 Transcribe "
        "with Pelloran. Recordings live under the ring icon.",
    .key_saved_message =
        "Key saved. Right-click any audio or video file in Finder \u2192 Transcribe with Pelloran.",
    .shortcut_alert_title = "Install the Finder shortcut?",
    .shortcut_alert_message =
        "Adds \"Transcribe with Pelloran\" to the right-click menu of audio "
        "and video files in Finder.",

    .health_line_m365_only =
        "Calendar access is off \u2014 recording names come from Microsoft 365 instead",
    .health_line_none =
        "\u26a0 Allow Calendar access in System Settings \u2192 Privacy & Security "
        "\u2192 Calendars to name recordings after your meetings",
    .calendar_help_lines = {},
    .naming_report_claude_missing =
        "Microsoft 365 naming is on, but the claude command isn't on this Mac, so nothing was "
        "contacted. Recordings will be named from your Mac's Calendar, or from the time.",
    .naming_report_not_signed_in =
        "Your Claude Code Microsoft 365 connector isn't authenticated, so recordings will be "
        "named from your Mac's Calendar or the time. Run \u201cclaude mcp list\u201d in Terminal "
        "to reconnect it.",
    .m365_consent_paragraphs = kM365ConsentParagraphs,
    .m365_disabled_note =
        "Microsoft 365 naming is off. Nothing about your meetings leaves this "
        "Mac \u2014 recordings are named from your Mac's Calendar, or from the "
        "time.",
    .m365_off_log = "M365: not enabled (Settings \u25b8) \u2014 nothing left this Mac",
    .sense_unavailable_log = "SENSE off \u2014 mic-activity API unavailable on this Mac",
    .calendar_settings_commands = kCalendarSettingsCommands,

    .quick_action_menu_item = "Install Finder Quick Action",
    .quick_action_cli_description = "Install the Pelloran Finder Quick Action.",
    .quick_action_installed_title = "Finder Quick Action installed",
    .quick_action_moved_message =
        "Pelloran has moved or is missing \u2014 open Pelloran, then "
        "choose Install Finder Quick Action from its menu.",
    .quick_action_setup_message =
        "Pelloran needs to be set up on this Mac \u2014 open the "
        "Pelloran folder and run install.sh.",
    .quick_action_install_refusal =
        "Drag Pelloran to Applications and open it from there, then install the Quick Action. "
        "It is running from {place}, which won't still be there later.",
    .quick_action_checkout_refusal =
        "Move the Pelloran folder somewhere permanent (your home folder, say) and run install.sh "
        "again, then install the Quick Action. It is at {root}, which won't still be there "
        "later.",
    // One registry (the services database) rather than one line per file manager.
    .quick_action_target_ok_line = "   pbs registered: \u2705 yes (Finder can offer it)",
    .quick_action_target_missing_line =
        "   pbs registered: \u26a0\ufe0f  not yet listed (may need a re-login)",
    .quick_action_closing_lines = kQuickActionClosingLines,
};

}  // namespace

// The counterpart of linux_texts with the same return type, so callers can read either table
// through the same fields. The reference points to a constant that lasts as long as the program;
// nothing is copied or allocated, and callers have nothing to release.
const PlatformTexts& macos_texts() noexcept {
  return kMacos;
}

}  // namespace pelloran::texts
