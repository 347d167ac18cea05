/*
 * Turns recording states, helper notice lines and the outcome of a halt into banner texts, menu
 * item views and next steps. The functions share no mutable state and work from their arguments,
 * so they need no order of calls among themselves. When a recording ends, finalize_step picks the
 * branch; nothing_saved_message words the empty case, while saved_notice words the saved one and
 * appends what one_sided_text builds. The two NOTICE parsers accept different second words, so a
 * helper line yields a banner from at most one of them.
 */
#include "core/record/recording_rules.h"

#include <sstream>

#include "core/record/recording_session.h"
#include "support/unicode.h"

namespace pelloran::recording_rules {

namespace {

// Indexed by tm_wday, which counts from Sunday as 0; MONTHS is indexed by tm_mon, with January as
// 0. The order of the entries must stay as it is.
constexpr const char* WEEKDAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string two_digits(int v) {
  return (v < 10 ? "0" : "") + std::to_string(v);
}

}  // namespace

std::string cut(std::string_view text, std::size_t n) {
  return support::truncate_codepoints(text, n);
}

Banner nothing_saved_message(double seconds, const std::optional<std::string>& reason,
                             const texts::PlatformTexts& texts) {
  // A given reason wins over the duration, so a one-second recording with a reason still gets the
  // error banner.
  if (reason) return {"Pelloran \u2014 recording didn't finish", cut(*reason, REASON_CHARS), true};
  // The comparison is strict: 2.9 s is too short, while exactly 3 s goes on to the error banner
  // that names the elapsed time.
  if (seconds < NOTHING_SAVED_SHORT_S) {
    return {"Pelloran", "That recording was too short \u2014 nothing saved.", false};
  }
  return {"Pelloran \u2014 nothing was recorded",
          "Pelloran ran for " + menu_text::fmt_elapsed(seconds) + ". " + texts.no_audio_message,
          true};
}

std::optional<Notice> one_sided_warning(const std::vector<std::string>& captured,
                                        bool no_microphone, bool no_system_audio,
                                        const texts::PlatformTexts& texts) {
  // Both tracks need no warning, and an empty list is the business of nothing_saved_message.
  if (captured.size() != 1) return std::nullopt;
  const bool mic = captured.front() == recorder::MIC_TRACK;
  // A flag explains the gap only when it names the side that is missing. With no_microphone set
  // but the microphone track captured, this test fails and a later text is chosen.
  if (no_microphone && !mic) {
    return Notice{"Recording saved \u2014 without your voice",
                  "No microphone was found, so only the meeting's audio was recorded. Connect "
                  "one to capture your side of the call."};
  }
  if (no_system_audio && mic) {
    return Notice{"Recording saved \u2014 your voice only", texts.voice_only_message};
  }
  return Notice{"Recording saved \u2014 but one side is missing",
                std::string("Only ") + (mic ? "your microphone" : "the meeting's system audio") +
                    " was captured. " + texts.one_sided_check_hint};
}

QuitAction quit_salvage_action(RecState state, bool has_job) {
  if (state == RecState::recording) return has_job ? QuitAction::salvage : QuitAction::none;
  // Unlike the other two active states, stopping ignores has_job: a stop already under way is
  // waited for in either case.
  if (state == RecState::stopping) return QuitAction::wait_stop;
  if (state == RecState::starting) return has_job ? QuitAction::kill_helper : QuitAction::none;
  return QuitAction::none;
}

std::string_view quit_action_name(QuitAction action) {
  switch (action) {
    case QuitAction::salvage:
      return "salvage";
    case QuitAction::wait_stop:
      return "wait_stop";
    case QuitAction::kill_helper:
      return "kill_helper";
    // Leaves the switch for the shared return, which also gives a value outside the enumerators a
    // name.
    case QuitAction::none:
      break;
  }
  return "none";
}

Notice recovery_prompt(const std::tm& start, int minutes) {
  // An out-of-range weekday or month falls back to entry 0, because indexing the tables with it
  // would read past their ends. The day, hour and minute are only printed, so they are not
  // checked.
  const int wday = start.tm_wday >= 0 && start.tm_wday < 7 ? start.tm_wday : 0;
  const int mon = start.tm_mon >= 0 && start.tm_mon < 12 ? start.tm_mon : 0;
  const std::string when = std::string(WEEKDAYS[wday]) + " " + two_digits(start.tm_mday) + " " +
                           MONTHS[mon] + ", " + two_digits(start.tm_hour) + ":" +
                           two_digits(start.tm_min);
  return {"Recover your last recording?",
          "Pelloran found a recording from " + when + " (about " + std::to_string(minutes) +
              " min) that was never saved. Save it to your recordings folder and transcribe it?"};
}

std::string start_banner_message(const std::optional<std::string>& meeting_title) {
  if (meeting_title && !meeting_title->empty()) {
    std::string title = *meeting_title;
    // Lengths are code points, not bytes. A title of 80 stays whole; one of 81 is cut to 79 plus
    // the ellipsis, which makes 80 again.
    if (support::codepoint_length(title) > BANNER_TITLE_CHARS) {
      title = cut(title, BANNER_TITLE_CHARS - 1) + "\u2026";
    }
    return "Recording \u201c" + title + "\u201d \u2014 started automatically.";
  }
  return "Recording \u2014 system audio + your microphone.";
}

std::string salvage_hint(bool has_tracks, bool quitting) {
  if (!has_tracks) return "";
  return quitting ? QUIT_SALVAGE_HINT : SALVAGE_HINT;
}

RecordItemView record_item_view(bool supported, RecState state, double elapsed,
                                double state_elapsed, const texts::PlatformTexts& texts) {
  if (!supported) return {texts.recording_unsupported_line, false};
  // Unknown states read as idle, like their title.
  const bool enabled = state != RecState::starting && state != RecState::stopping;
  return {menu_text::record_line(state, elapsed, state_elapsed, texts), enabled};
}

std::optional<Notice> silent_side_notice(std::string_view notice_line) {
  // Words are split at whitespace and anything after the second is ignored. A missing word leaves
  // its string empty, which matches no notice.
  std::istringstream in{std::string(notice_line)};
  std::string first, what;
  in >> first >> what;
  if (first != "NOTICE") return std::nullopt;
  if (what == "SYSTEM_SILENT") {
    return Notice{"Pelloran \u2014 the meeting is silent",
                  "Pelloran hears you but not the meeting \u2014 is its sound going to another "
                  "device?"};
  }
  if (what == "MIC_SILENT") {
    return Notice{"Pelloran \u2014 your microphone is silent",
                  "Pelloran hears the meeting but not you \u2014 is your microphone muted?"};
  }
  return std::nullopt;
}

std::optional<Notice> side_stopped_notice(std::string_view notice_line, double elapsed,
                                          bool other_side_goes_on,
                                          const texts::PlatformTexts& texts) {
  std::istringstream in{std::string(notice_line)};
  std::string first, what, side;
  in >> first >> what >> side;
  if (first != "NOTICE") return std::nullopt;
  const bool server = what == "SOUND_SERVER_LOST";
  if (what == "SYSTEM_CAPTURE_LOST") {
    // The side is set from the notice word itself, replacing whatever third word the line may
    // carry.
    side = "system";
  } else if (server) {
    // The title chain below tests the side before the server flag, so a leftover third word such
    // as "mic" would otherwise pick the microphone title.
    side.clear();
  } else if (what != "TRACK_FAILED") {
    return std::nullopt;
  }
  std::string title;
  if (side == "mic") {
    title = "Pelloran \u2014 your microphone stopped recording";
  } else if (side == "system") {
    title = "Pelloran \u2014 the meeting's audio stopped recording";
  } else if (server) {
    title = "Pelloran \u2014 the sound server went away";
  } else {
    // Reached by TRACK_FAILED when its side is absent or is neither "mic" nor "system".
    title = "Pelloran \u2014 part of the recording stopped";
  }
  const std::string at = menu_text::fmt_elapsed(elapsed);
  // Handled before other_side_goes_on is looked at, since losing the sound server is not the loss
  // of a single side.
  if (server) {
    return Notice{title, "The sound server went away at " + at +
                             " \u2014 Pelloran records again as soon as it is back."};
  }
  if (other_side_goes_on && side == "mic") {
    return Notice{title, "Your microphone stopped at " + at + " \u2014 " + texts.mic_lost_goes_on};
  }
  if (other_side_goes_on && side == "system") {
    return Notice{title,
                  "The meeting's audio stopped at " + at + " \u2014 " + texts.system_lost_goes_on};
  }
  return Notice{title, "The recorder stopped at " + at +
                           "; what it captured until then is kept. Stop the recording, then "
                           "start a new one to record the rest of the meeting."};
}

FinalizeStep finalize_step(const HaltEvidence& e) {
  // A halt that failed or never saw the helper end leaves tracks nobody can trust as a clean
  // recording, and a count of tracks that may be empty for the wrong reason.
  if (e.halt_failed || !e.exit_code || e.capture_lost ||
      e.exit_code == recorder::EXIT_CAPTURE_FAILED) {
    return FinalizeStep::capture_lost;
  }
  // Tested only after the failure cases, so a zero count from a failed halt can't lead to
  // nothing_saved, whose folder is deleted. A nonzero count saves without consulting
  // tracks_on_disk.
  if (e.captured == 0)
    return e.tracks_on_disk ? FinalizeStep::keep_tracks : FinalizeStep::nothing_saved;
  return FinalizeStep::save;
}

Notice saved_notice(const std::string& file_name, bool named_by_fallback, bool another_running,
                    const std::vector<recorder::OneSidedStretch>& one_sided) {
  std::string message = file_name + " \u2014 transcribing now\u2026";
  if (named_by_fallback) message += " (named without calendar)";
  if (std::string stretches = one_sided_text(one_sided); !stretches.empty()) {
    message += " " + stretches;
  }
  return {another_running ? TITLE_PREVIOUS_SAVED : TITLE_SAVED, message};
}

std::string one_sided_text(const std::vector<recorder::OneSidedStretch>& stretches) {
  std::string text;
  for (const auto& s : stretches) {
    // Besides dropping whole-length gaps, this guarantees that to_s holds a value in the "until"
    // branch below, which dereferences it unchecked.
    if (s.from_s <= 0 && !s.to_s) continue;
    std::string sentence =
        s.side == "mic" ? "Your microphone is missing" : "The meeting's audio is missing";
    // A stretch from 0 to 90 s reads "until", one from 90 s without an end reads "to the end", and
    // one from 90 to 120 s names both times.
    if (s.from_s <= 0) {
      sentence += " until " + menu_text::fmt_elapsed(*s.to_s) + ".";
    } else if (!s.to_s) {
      sentence += " from " + menu_text::fmt_elapsed(s.from_s) + " to the end.";
    } else {
      sentence += " from " + menu_text::fmt_elapsed(s.from_s) + " to " +
                  menu_text::fmt_elapsed(*s.to_s) + ".";
    }
    // The space goes only between sentences, so the text never starts with one; saved_notice adds
    // its own separator.
    text += (text.empty() ? "" : " ") + sentence;
  }
  return text;
}

}  // namespace pelloran::recording_rules
