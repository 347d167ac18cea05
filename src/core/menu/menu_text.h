#pragma once
// The tray's menu text rules: pure functions from state to every menu title and to a few
// notification texts. No toolkit, no disk, no clock: the caller passes `now` and every
// piece of state, so each rule can be checked on its own and renders can compare results.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/recording_state.h"
#include "core/transcribe/job_status.h"
#include "texts/texts.h"

namespace pelloran::menu_text {

// After this long in "starting" the record item says what the start is waiting for (the
// permission prompt, the sound server).
inline constexpr double PERMISSION_WAIT_HINT_S = 3;

// Default length, in code points, of a menu-safe line.
inline constexpr std::size_t SHORT_LIMIT = 44;
// A file's name inside the one-job progress line.
inline constexpr std::size_t PROGRESS_NAME_LIMIT = 28;
// The error output quoted in the login-item failure message.
inline constexpr std::size_t LOGIN_DETAIL_LIMIT = 120;

// Naming health levels and the lines the naming health speaks in. The two lines that name
// the fix for a missing calendar differ by platform: platform_texts().health_line_m365_only
// and .health_line_none.
inline constexpr std::string_view HEALTH_OK = "ok";
inline constexpr std::string_view HEALTH_FALLBACK = "fallback";
inline constexpr std::string_view HEALTH_NONE = "none";
inline constexpr std::string_view HEALTH_LINE_CALENDAR =
    "Recordings are named after your calendar meetings";
inline constexpr std::string_view HEALTH_LINE_M365 =
    "Recording names come from your Microsoft 365 calendar";

// Where recording names can come from: a level (HEALTH_OK, HEALTH_FALLBACK, HEALTH_NONE)
// and the line that says so.
struct NamingHealth {
  std::string level;
  std::string line;
};

// A notification's title and text.
struct Notice {
  std::string title;
  std::string message;
};

// One checklist row: its title and whether it is ticked (0 or 1).
struct SetupRow {
  std::string title;
  int tick = 0;
};

// Everything the status line depends on. Field order allows designated initialisers:
// status_line({.has_key = true, .jobs = jobs, .now = now}).
struct StatusLineInput {
  bool has_key = false;
  // The jobs of the last poll, in display order; only running ones count.
  std::span<const job_status::TranscribeJob> jobs;
  bool has_ffmpeg = true;
  RecState rec_state = RecState::idle;
  double rec_elapsed = 0;
  // Installed mode: ffmpeg is then the provisioning's business, not the developer's.
  bool frozen = false;
  // Recordings being saved in the background.
  std::size_t saving = 0;
  // Wall-clock seconds, for the progress estimate.
  double now = 0;
};

// The status item's title. Precedence: the live recording, background saves, transcription
// progress, then setup problems (no key before no ffmpeg), else "Pelloran: Ready".
//
// Here and below, `texts` is the platform's table for the sentences that name a remedy; the
// default is the running build's.
std::string status_line(const StatusLineInput& in,
                        const texts::PlatformTexts& texts = texts::platform_texts());

// Progress of the given running jobs (display order) at `now`: one job by name, several by
// count, with the mean percentage rounded half to even; no jobs: "Pelloran: Ready".
std::string processing_line(std::span<const job_status::TranscribeJob> running, double now);

// "Transcribing 1 file…" / "Transcribing {n} files…".
std::string transcribing_line(std::size_t n);

// The record item's title for `state`; `elapsed` is the recording's length, `state_elapsed`
// the time spent in the current state. Unknown states read as idle.
std::string record_line(RecState state, double elapsed, double state_elapsed = 0,
                        const texts::PlatformTexts& texts = texts::platform_texts());

// "m:ss" below an hour, "h:mm:ss" from then on; negative, NaN and infinite give "0:00".
std::string fmt_elapsed(double seconds);

// One menu-safe line: invalid UTF-8 replaced, each run of control characters made one
// space, trimmed, and cut to `limit` code points with a closing "…" when longer.
std::string shorten(std::string_view name, std::size_t limit = SHORT_LIMIT);

// The floating-button toggle's title.
std::string float_button_line(bool enabled);

// Checklist row 2 for the last known permission state (nullopt: not known yet).
SetupRow setup_permission_row(std::optional<bool> permission,
                              const texts::PlatformTexts& texts = texts::platform_texts());

// The setup checklist for what is known now: the header, each row's tick, and whether the
// first run is complete. A key and a seen transcript complete it; the permission row counts
// towards "{n} of 3" but never blocks completion.
struct SetupChecklist {
  std::string header;  // "Set up Pelloran — {n} of 3 done"
  bool key_tick = false;
  SetupRow permission;
  bool try_tick = false;
  bool complete = false;
};
SetupChecklist setup_checklist(bool has_key, std::optional<bool> permission, bool transcript_seen,
                               const texts::PlatformTexts& texts = texts::platform_texts());

// The naming warning line, or nullopt when there is nothing to warn about (no health, level
// ok, empty line, or the calendar line that the permanent hint already shows).
std::optional<std::string> naming_warn_line(const std::optional<NamingHealth>& health);

// True when the warning line is about the missing calendar, so a click can lead to the fix.
bool naming_warn_clickable(const std::optional<NamingHealth>& health,
                           const texts::PlatformTexts& texts = texts::platform_texts());

// The Check Naming Setup item's title.
std::string naming_check_line(bool checking);

// The Microsoft 365 naming toggle's title.
std::string m365_naming_line(bool enabled);

// The naming check's notification. `connected` is nullopt when nothing was contacted;
// `enabled` (the opt-in) then tells "off" from "claude not installed".
Notice naming_setup_report(std::optional<bool> connected, const NamingHealth& health,
                           bool enabled = false,
                           const texts::PlatformTexts& texts = texts::platform_texts());

// The notification after adding (`enable`) or removing the login item failed, from the
// command's error output. A refusal by permission is told apart only where the platform's
// login items can refuse.
Notice login_item_failure(bool enable, std::string_view error_output,
                          const texts::PlatformTexts& texts = texts::platform_texts());

// The notification after a damaged settings file was set aside at `backup`; names files only,
// never their folders.
Notice corrupt_config_message(std::string_view backup);

// True when the macOS product version (e.g. "15.0.1") is 15 or later; false when its first
// field is empty or not a number.
bool macos_supports_recording(std::string_view product_version);

}  // namespace pelloran::menu_text
