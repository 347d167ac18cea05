#pragma once
// The recording control's pure rules: the texts of its banners and alerts, the record item in
// each state, and what quitting does in each state. No toolkit, no disk, no clock; the tray's
// recording and quit controllers call them and the unit tests check them as tables.

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/menu/menu_text.h"
#include "core/record/recording_session.h"
#include "texts/texts.h"

namespace pelloran::recording_rules {

using menu_text::Notice;

// Below this many seconds a recording without any track was simply too short.
inline constexpr double NOTHING_SAVED_SHORT_S = 3;
// Error texts in banners are cut to these lengths (code points).
inline constexpr std::size_t START_ERROR_CHARS = 200;
inline constexpr std::size_t FAILURE_ERROR_CHARS = 160;
inline constexpr std::size_t REASON_CHARS = 400;
// A meeting title in the start banner.
inline constexpr std::size_t BANNER_TITLE_CHARS = 80;

// After a failed save the kept tracks are offered back at the tray's next poll, seconds later;
// after a failed save at quit, when Pelloran next starts.
inline constexpr const char* SALVAGE_HINT =
    " The captured audio is kept \u2014 Pelloran offers to recover it in a few seconds.";
inline constexpr const char* QUIT_SALVAGE_HINT =
    " The captured audio is kept \u2014 Pelloran will offer to recover it when it next starts.";
// A Start this soon after a Stop, from the record item or the floating button, is the Stop's
// second click and is ignored.
inline constexpr double START_AFTER_STOP_S = 1.0;
inline constexpr const char* QUIT_SAVING_MESSAGE = "Saving your recording before quitting\u2026";
// Quitting with a recording kept for want of disk space: the next start offers it back.
inline constexpr const char* QUIT_DISK_FULL_MESSAGE =
    "Your disk is full \u2014 the recording is kept, and Pelloran will offer to save it when it "
    "next starts.";
inline constexpr const char* TITLE_DIDNT_START = "Pelloran \u2014 recording didn't start";
inline constexpr const char* TITLE_FAILED = "Pelloran \u2014 recording failed";
inline constexpr const char* TITLE_STOPPED_UNEXPECTEDLY =
    "Pelloran \u2014 the recorder stopped unexpectedly";
inline constexpr const char* TITLE_SAVED = "Pelloran \u2014 recording saved";
inline constexpr const char* TITLE_PREVIOUS_SAVED = "Pelloran \u2014 previous recording saved";
inline constexpr const char* TITLE_RECOVER_FAILED =
    "Pelloran \u2014 couldn't recover the recording";
inline constexpr const char* WALKTHROUGH_TITLE = "Allow Pelloran to record meetings";
inline constexpr const char* RECOVERY_BUTTONS[] = {"Save Recording", "Not Now", "Delete"};

// The first `n` code points of `text` (all of it when shorter).
std::string cut(std::string_view text, std::size_t n);

// A banner with whether it is of the error kind.
struct Banner {
  std::string title;
  std::string message;
  bool error = false;
  bool operator==(const Banner&) const = default;
};

// What the user is told when a stopped recording left no track: the helper's own reason when
// it gave one, "too short" under NOTHING_SAVED_SHORT_S, else how long Pelloran listened.
Banner nothing_saved_message(double seconds, const std::optional<std::string>& reason,
                             const texts::PlatformTexts& texts = texts::platform_texts());

// The warning after a save when exactly one track was captured, or nullopt. The helper's
// innocent explanations (no microphone, nothing played) come before the generic one.
std::optional<Notice> one_sided_warning(
    const std::vector<std::string>& captured, bool no_microphone = false,
    bool no_system_audio = false, const texts::PlatformTexts& texts = texts::platform_texts());

// What quitting does in each recording state.
enum class QuitAction { none, salvage, wait_stop, kill_helper };
QuitAction quit_salvage_action(RecState state, bool has_job);
std::string_view quit_action_name(QuitAction action);

// The recovery alert for a leftover estimated to start at `start` (local) and last `minutes`.
// The date is written with English names, whatever the locale: "Sat 14 Mar, 09:30".
Notice recovery_prompt(const std::tm& start, int minutes);

// The text of the "recording started" banner; a meeting title marks an automatic start.
std::string start_banner_message(const std::optional<std::string>& meeting_title);

// SALVAGE_HINT (QUIT_SALVAGE_HINT when quitting) when the scratch folder still holds tracks,
// else empty.
std::string salvage_hint(bool has_tracks, bool quitting = false);

// The record item: its title and whether a click does anything.
struct RecordItemView {
  std::string title;
  bool enabled = false;
  bool operator==(const RecordItemView&) const = default;
};
RecordItemView record_item_view(bool supported, RecState state, double elapsed,
                                double state_elapsed,
                                const texts::PlatformTexts& texts = texts::platform_texts());

// The banner for a helper line that says one side of the capture broke mid-meeting
// ("NOTICE SYSTEM_CAPTURE_LOST", "NOTICE TRACK_FAILED <side>") or all of it ("NOTICE
// SOUND_SERVER_LOST": the helper waits for it), or nullopt for any other line. The banner says
// which side failed and, when `other_side_goes_on` (the helper had the other side from the
// start), that the recording goes on; otherwise that what came before is kept, and how to
// record the rest.
std::optional<Notice> side_stopped_notice(std::string_view notice_line, double elapsed,
                                          bool other_side_goes_on,
                                          const texts::PlatformTexts& texts);

// The banner for a helper line that says a side is silent when it should not be: "NOTICE
// SYSTEM_SILENT" (the output gives digital silence while the microphone hears the user: the
// meeting plays on another device) or "NOTICE MIC_SILENT" (the microphone gives exact zeros
// while the meeting plays: muted); nullopt for any other line. Posted with the sound
// settings' button.
std::optional<Notice> silent_side_notice(std::string_view notice_line);

// What a finaliser does with a halted session, from what the halt could establish.
struct HaltEvidence {
  bool halt_failed = false;      // halting threw
  std::optional<int> exit_code;  // nullopt: the helper's end was never confirmed
  bool capture_lost = false;     // the helper ended other than cleanly (a nonzero exit)
  std::size_t captured = 0;      // tracks the halt counted
  bool tracks_on_disk = false;   // tracks present when looked at again, just now
};
enum class FinalizeStep {
  capture_lost,   // tell the user; keep the folder for recovery
  keep_tracks,    // no track was counted, but audio is on disk: an error, never a delete
  nothing_saved,  // no audio at all: delete the folder and say why
  save,           // mix, name and save
};
FinalizeStep finalize_step(const HaltEvidence& evidence);

// The saved banner: its title depends on whether another recording is under way now; a
// recording with one-sided stretches says which (see one_sided_text).
Notice saved_notice(const std::string& file_name, bool named_by_fallback, bool another_running,
                    const std::vector<recorder::OneSidedStretch>& one_sided = {});

// "Your microphone is missing from 10:42 to 12:05." for each stretch that lacks one side, in
// order; empty when there is none. A side missing from the start to the end is left out: the
// one-sided warning tells that, with its reason.
std::string one_sided_text(const std::vector<recorder::OneSidedStretch>& stretches);

}  // namespace pelloran::recording_rules
