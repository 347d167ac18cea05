// The Linux wording: the same sentences as on macOS wherever the remedy exists here, and the
// Linux remedy where it does not (the tray instead of the menu bar, the file manager instead
// of Finder, the sound server and sound settings instead of the privacy panes, apt instead of
// Homebrew, the package or ./dev setup instead of re-downloading the app).

#include "texts/texts.h"

namespace pelloran::texts {

namespace {

// One array element is one line of the message, and an empty string is a blank line. The first
// line is written as two literals that the compiler joins; the parentheses show that they belong
// together, and a comma between them would split the sentence in two. The last line names the menu
// command to try again, so its wording has to follow that command's label. kLinux sets these lines
// beside the button "Open Sound Settings" and the commands listed below.
constexpr const char* kPermissionWalkthroughLines[] = {
    ("Pelloran records the speakers' monitor and the microphone through your sound server "
     "(PipeWire or PulseAudio)."),
    "",
    "  1. Check that neither is muted or blocked in your sound settings",
    "  2. In a sandboxed install, allow microphone access for Pelloran",
    "",
    "Turn both on, then click Start Meeting Recording again.",
};

// GNOME, then the desktop-neutral mixer, then KDE.
constexpr const char* kSoundSettingsCommands[] = {
    "gnome-control-center sound",
    "pavucontrol",
    "systemsettings kcm_pulseaudio",
};

// Seven elements: an introduction, three bullets, a closing line and two blank lines. Adjacent
// literals without a comma form one element, so the online-account bullet is a single line of text
// although it is wrapped here. Any one of the three sources is enough, which is why they are
// bullets and not numbered steps. The setting "calendar_files" and the file config.json are named
// literally, so renaming either means changing this text too. The macOS table leaves this list
// empty.
constexpr const char* kCalendarHelpLines[] = {
    "Pelloran names each recording after the calendar meeting it belongs to. It reads the "
    "calendars of your desktop's calendar store and calendar files. Any of these gives it one:",
    "",
    "\u2022 GNOME Calendar or Evolution: add a calendar there, or turn one on.",
    "\u2022 An online account (Google, Microsoft, Nextcloud) in your desktop's Online Accounts "
    "settings: its calendars join the same store.",
    "\u2022 Calendar files: list .ics files under \"calendar_files\" in Pelloran's settings "
    "file, config.json.",
    "",
    "Until then, recordings are named after the time they start.",
};

// The wording runs parallel to the macOS list, with the tray in place of the menu bar and the file
// manager in place of Finder; a change to the steps usually belongs in both. The privacy sentence
// is a promise about what is uploaded, so it has to change together with any change to the data
// sent to AssemblyAI. Recording permission is not one of the two steps, because the last line says
// it is asked for on first use. The no-tray lines below open with a blank line and so form a
// paragraph of their own.
constexpr const char* kWelcomeLines[] = {
    "Record meetings from the tray, or transcribe any audio or video file \u2014 the transcript "
    "appears right next to the file.",
    "",
    "Two quick steps:",
    "  1. Connect your AssemblyAI key (free credits for new accounts)",
    "  2. Install the file manager right-click shortcut",
    "",
    "Privacy: Pelloran uploads only extracted audio to AssemblyAI \u2014 never video, never your "
    "screen. Recording asks for permissions the first time you use it.",
};

// GNOME shows no tray icons until this extension is turned on; Debian does not turn it on.
constexpr const char* kNoTrayWelcomeLines[] = {
    "",
    "No tray icon yet? On GNOME, install the \u201cAppIndicator and KStatusNotifierItem "
    "Support\u201d extension (sudo apt install gnome-shell-extension-appindicator) and turn it "
    "on in Extensions. Until then the round Pelloran button stands in for the icon.",
};

// Here an element is a whole paragraph, and there are no blank elements between them, so the
// spacing is left to the code that shows them. The text is what the user agrees to: once per
// recording, the current time and the project tags go to Anthropic, and the calendar is read
// through Microsoft. If the lookup ever sends more, this text and its macOS twin must say so
// first. It also has to agree with m365_disabled_note and m365_off_log in kLinux, which say that
// nothing leaves the computer while the feature is off.
constexpr const char* kM365ConsentParagraphs[] = {
    "Pelloran can name each recording after the Outlook meeting you are in, by asking the "
    "Claude Code CLI already installed on this computer to look it up through your Microsoft "
    "365 connector.",
    "If you turn this on, then once per recording Pelloran sends the current time and your "
    "configured project tags to Anthropic, and your Outlook calendar is read through Microsoft. "
    "The meeting's title comes back and becomes the filename.",
    ("Leave it off and recordings are named from your own calendar app, or from the time \u2014 "
     "both entirely on this computer. You can change this at any time in Settings."),
};

// GNOME Calendar, Evolution's calendar view, KOrganizer.
constexpr const char* kCalendarSettingsCommands[] = {
    "gnome-calendar",
    "evolution -c calendar",
    "korganizer",
};

// The two elements read as one sentence, broken after "look for", so their order matters. The
// quoted action name also appears in first_run_ready_message, key_saved_message and
// shortcut_alert_message, and a new name has to be put in all of them. Two submenu names are
// offered because file managers do not agree on where such an entry goes. The indent of three
// spaces matches the target lines in kLinux.
constexpr const char* kQuickActionClosingLines[] = {
    "Right-click a video/audio file in your file manager \u2192 look for",
    "   \"Transcribe with Pelloran\"  (possibly under a \"Scripts\" or \"Actions\" submenu).",
};

// Words in braces, such as {name}, {verb}, {place} and {root}, are placeholders and must keep
// their spelling when a sentence is reworded. With {target} set to Nautilus, the ok line reads
// "installed for Nautilus" after its tick. {detail} follows "login items" without a space, so an
// empty one leaves a clean full stop and a filled one has to bring its own separator. Designated
// initializers must follow the order in which PlatformTexts declares its fields, and one left out
// takes its default without an error, so a new field needs an entry here and in kMacos.
constexpr PlatformTexts kLinux{
    .no_key_text = "No AssemblyAI API key. Set it from the Pelloran tray icon.",
    .no_key_log =
        "ERROR: no AssemblyAI API key (set it from the tray, or export ASSEMBLYAI_API_KEY)",
    .already_transcribing =
        "\"{name}\" is already being transcribed \u2014 progress is in the tray.",
    .ffmpeg_install_command = "sudo apt install ffmpeg",
    .media_player_hint = "Check that it plays in your media player, then try again.",

    .secret_store_log_tag = "Secret Service",
    .key_migrated_log =
        "migrated AssemblyAI key out of plaintext config.json into the Secret Service",

    .permission_hint =
        "Allow Pelloran to record audio: check that your sound server (PipeWire or PulseAudio) "
        "lets applications record the speakers' monitor and the microphone.",
    .no_audio_message =
        "No audio was captured \u2014 nothing played through this computer's output during the "
        "recording. Check that the meeting's sound comes out of the speakers or headphones this "
        "computer is using, then try again.",
    .voice_only_message =
        "Nothing played through this computer's output during the recording, so only your "
        "microphone was captured. Check that the meeting's sound comes out of the speakers or "
        "headphones this computer is using.",
    .one_sided_check_hint =
        "Check that neither is muted or blocked in your sound settings before your next meeting.",
    // Recording is supported on every Linux build; the capture helper reports what it cannot
    // do. Kept readable in case a helper ever answers "unsupported" all the same.
    .recording_unsupported_line =
        "Meeting recording isn't available on this computer. Transcribing files still works.",
    .helper_missing_bundle_message =
        "This copy of Pelloran is incomplete \u2014 please reinstall it.",
    .record_waiting_permission_line = "\u22ef Waiting for the sound server\u2026",
    .still_starting_hint =
        "Still starting \u2014 waiting for the sound server to open the "
        "microphone and the speakers' monitor.",
    .mic_lost_goes_on =
        "Pelloran goes on recording the meeting's audio, and takes up the microphone again "
        "when it is back.",
    .system_lost_goes_on =
        "Pelloran goes on recording your microphone, and takes up the speakers again when "
        "they are back.",
    .permission_row_denied = "2. Recording Permissions \u2014 check your sound settings",
    .permission_row_unknown = "2. Recording Permissions \u2014 checked on the first recording",
    .permission_walkthrough_lines = kPermissionWalkthroughLines,
    .permission_walkthrough_button = "Open Sound Settings",
    .sound_settings_commands = kSoundSettingsCommands,

    .audio_engine_missing_line = "\u26a0 Audio engine missing \u2014 run ./dev setup again",
    .login_item_needs_install =
        "Launch at Login needs the installed app \u2014 install the Pelloran package first.",
    // Launch at Login is a file in the autostart folder: nothing can refuse it by policy.
    .login_item_refused_title = "",
    .login_item_refused_message = "",
    .login_item_failed_message =
        "Pelloran could not {verb} your login items{detail}. The setting is unchanged; you can "
        "add Pelloran by hand in your desktop's Startup Applications settings.",
    .welcome_running_message =
        "Find the ring icon in your tray \u2014 two quick steps and your "
        "first transcript is ready.",
    .welcome_lines = kWelcomeLines,
    .no_tray_welcome_lines = kNoTrayWelcomeLines,
    .no_tray_message =
        "No system tray was found, so the round Pelloran button stands in for the tray icon: "
        "click it to record, right-click it for the menu. On GNOME, the icon needs the "
        "\u201cAppIndicator and KStatusNotifierItem Support\u201d extension "
        "(gnome-shell-extension-appindicator), turned on in Extensions.",
    .float_button_pin_title = "Pelloran Button",
    .float_button_pin_message =
        "This desktop does not let apps keep a window above the others. To keep the button on "
        "top, open its window menu (Alt+Space on GNOME, Alt+F3 on KDE) and choose \u201cAlways "
        "on Top\u201d.",
    .first_run_ready_message =
        "Right-click any audio or video file in your file manager \u2192 "
        "Transcribe with Pelloran. Recordings live under the ring icon.",
    .key_saved_message =
        "Key saved. Right-click any audio or video file in your file manager "
        "\u2192 Transcribe with Pelloran.",
    .shortcut_alert_title = "Install the file manager shortcut?",
    .shortcut_alert_message =
        "Adds \"Transcribe with Pelloran\" to the right-click menu of audio "
        "and video files in your file manager.",

    .health_line_m365_only =
        "No calendar found \u2014 recording names come from Microsoft 365 instead",
    .health_line_none = "\u26a0 Add a calendar to name recordings after meetings\u2026",
    .calendar_help_lines = kCalendarHelpLines,
    .naming_report_claude_missing =
        "Microsoft 365 naming is on, but the claude command isn't on this computer, so nothing "
        "was contacted. Recordings will be named from your calendar, or from the time.",
    .naming_report_not_signed_in =
        "Your Claude Code Microsoft 365 connector isn't authenticated, so recordings will be "
        "named from your calendar or the time. Run \u201cclaude mcp list\u201d in a terminal to "
        "reconnect it.",
    .m365_consent_paragraphs = kM365ConsentParagraphs,
    .m365_disabled_note =
        "Microsoft 365 naming is off. Nothing about your meetings leaves this "
        "computer \u2014 recordings are named from your calendar, or from the "
        "time.",
    .m365_off_log = "M365: not enabled (Settings \u25b8) \u2014 nothing left this computer",
    .sense_unavailable_log = "SENSE off \u2014 mic-activity API unavailable on this computer",
    .calendar_settings_commands = kCalendarSettingsCommands,

    .quick_action_menu_item = "Install File Manager Action",
    .quick_action_cli_description = "Install the Pelloran file-manager action.",
    .quick_action_installed_title = "File manager action installed",
    .quick_action_moved_message =
        "Pelloran has moved or is missing \u2014 open Pelloran, then "
        "choose Install File Manager Action from its menu.",
    .quick_action_setup_message =
        "Pelloran needs to be set up on this computer \u2014 run "
        "./dev setup in the Pelloran folder, or reinstall the package.",
    .quick_action_install_refusal =
        "Install the Pelloran package and open it from there, then install the file manager "
        "action. It is running from {place}, which won't still be there later.",
    .quick_action_checkout_refusal =
        "Move the Pelloran folder somewhere permanent (your home folder, say) and run ./dev "
        "setup again, then install the file manager action. It is at {root}, which won't still "
        "be there later.",
    .quick_action_target_ok_line = "   \u2705 installed for {target}",
    .quick_action_target_missing_line = "   {target} not present",
    .quick_action_closing_lines = kQuickActionClosingLines,
};

}  // namespace

// Hands out the one table, which has internal linkage and cannot be named from other source files.
// It is a compile-time constant, so the reference stays valid for the whole run, can be read from
// several threads and does not depend on the order in which static objects are set up. Nothing
// here tests the platform; choosing between this and macos_texts is up to the caller.
const PlatformTexts& linux_texts() noexcept {
  return kLinux;
}

}  // namespace pelloran::texts
