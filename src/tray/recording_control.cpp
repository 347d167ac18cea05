/*
 * Runs one recording after another through a small state machine: idle, starting, recording,
 * stopping, then idle again. Clicks, meeting sense and the tick timer change the state on the main
 * thread and pass the slow work to workers. A start worker builds a job and launches its helper; a
 * stop worker halts it, frees the machine for the next recording, then mixes, names and saves. A
 * job moves from `rec_.job` to `finalizing_`, and to `waiting_for_room_` if the disk is full.
 * `mu_` guards all three and is not recursive, so renders, banners and new threads come after it
 * is released.
 */
#include "tray/recording_control.h"

#include <chrono>
#include <cmath>
#include <exception>
#include <iostream>
#include <limits>
#include <utility>

#include "core/config.h"
#include "core/menu/menu_text.h"
#include "core/notify.h"
#include "core/record/recording_rules.h"
#include "core/record/save_recording.h"
#include "core/transcribe/history.h"
#include "support/log.h"
#include "support/process.h"
#include "texts/texts.h"
#include "tray/context.h"

namespace pelloran::tray {

namespace rules = recording_rules;

namespace {

// Also sets how soon a helper that died is noticed, since `rec_tick()` is what checks for it.
constexpr double REC_TICK_S = 1;

// An exception may carry an empty text, which would leave the banner blank; `otherwise` fills in
// for it.
std::string error_text(const std::exception& e, const char* otherwise) {
  std::string text = e.what();
  return text.empty() ? otherwise : text;
}

// No folder and a folder that cannot be read both count as no tracks, so a hint does not promise
// audio that could not be listed.
bool has_tracks(const std::optional<fs::path>& dir) {
  try {
    return dir && !recorder::present_tracks(*dir).empty();
  } catch (...) {
    return false;
  }
}

// The first sound-settings command whose program is on PATH, split into its words.
std::vector<std::string> sound_settings_command() {
  return support::first_available_command(texts::platform_texts().sound_settings_commands);
}

}  // namespace

// ---- Event, RecordingJob ----

void Event::set() {
  {
    // The flag changes under the mutex so that a waiter that has just found it false, but is not
    // yet asleep, cannot miss the notification.
    std::lock_guard lock(mu_);
    set_ = true;
  }
  cv_.notify_all();
}

bool Event::is_set() const {
  std::lock_guard lock(mu_);
  return set_;
}

// Returns the flag itself, so spurious wake-ups do not count and an event already set returns true
// at once. A timeout of -5 is raised to 0, which makes the call a plain check.
bool Event::wait_for(double timeout_s) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::duration<double>(std::max(0.0, timeout_s)),
                      [this] { return set_; });
}

// Returns a copy under the lock: after the naming grace has run out, `finalize_job()` may read the
// name while the naming worker is still writing it.
std::optional<naming::RecordingName> RecordingJob::ai_name() const {
  std::lock_guard lock(mu_);
  return ai_name_;
}

void RecordingJob::set_ai_name(std::optional<naming::RecordingName> name) {
  std::lock_guard lock(mu_);
  ai_name_ = std::move(name);
}

// ---- the controller ----

RecordingControl::RecordingControl(TrayContext& ctx) : ctx_(ctx) {
  const TrayDeps& deps = ctx_.deps();
  // A template for all sessions: `make_job()` copies it and adds the callbacks of one job to the
  // copy.
  base_options_ = deps.session_options();
  notify_ = deps.notify;
  rec_.since = deps.clocks.wall();
  record_item_ =
      MenuItem::item(menu_text::record_line(RecState::idle, 0), [this] { toggle_recording(); });
  permission_row_ = MenuItem::item(menu_text::setup_permission_row(std::nullopt).title,
                                   [this] { explain_permissions(); });
  // `render_recording()` leaves the record item alone when recording is unsupported, so the title
  // and the disabled state set here stay.
  if (!deps.rec_supported) {
    record_item_->set_title(texts::platform_texts().recording_unsupported_line);
    set_item_enabled(*record_item_, false);
  }
}

RecordingControl::~RecordingControl() {
  // The timer's callback captures `this`, so it must not outlive the controller.
  if (rec_timer_ != 0) ctx_.shell().cancel_timer(rec_timer_);
}

// Swallows every exception from the notifier. Callers tell the user in the middle of their work:
// in `finalize_job()` a throwing banner would otherwise skip keeping the folder or setting
// `finalize_done`.
void RecordingControl::tell(const std::string& title, const std::string& message,
                            const std::string& kind) {
  try {
    notify_(title, message, kind);
  } catch (...) {
  }
}

// The caller holds `mu_`; code that does not hold it uses `set_rec_state()`. Each transition
// restarts `since` and re-arms the permission hint, so the hint can show once per start.
void RecordingControl::set_state_locked(RecState state) {
  rec_.state = state;
  rec_.since = ctx_.deps().clocks.wall();
  rec_.perm_hint_shown = false;
}

void RecordingControl::set_rec_state(RecState state) {
  std::lock_guard lock(mu_);
  set_state_locked(state);
}

// The copied `JobPtr` keeps the job alive for the reader even if another thread takes it out of
// `rec_` meanwhile. The finaliser count is filled in here from `finalizing_`.
RecordingSnapshot RecordingControl::snapshot() const {
  std::lock_guard lock(mu_);
  RecordingSnapshot s = rec_;
  s.finalizing = finalizing_.size();
  return s;
}

// Leaves the state as it is. A start worker that comes back from `start()` after this finds no job
// of its own and halts the helper instead of announcing a recording.
JobPtr RecordingControl::take_current_job() {
  std::lock_guard lock(mu_);
  return std::exchange(rec_.job, nullptr);
}

std::vector<JobPtr> RecordingControl::finalizing() const {
  std::lock_guard lock(mu_);
  return finalizing_;
}

// Serials start at 1, so an `auto_serial_` of 0 matches no job. Only the latest automatic job
// matches; an earlier one still being saved does not.
bool RecordingControl::is_auto_job(const JobPtr& job) const {
  std::lock_guard lock(mu_);
  return job && auto_serial_ != 0 && job->serial == auto_serial_;
}

// ---- toggle and the workers ----

void RecordingControl::toggle_recording() {
  if (!ctx_.deps().rec_supported || ctx_.quitting()) return;
  JobPtr stopping;
  bool starting = false;
  {
    // The decision and the state change share one lock, so a second click already sees starting or
    // stopping and does nothing. The work itself follows after the lock.
    std::lock_guard lock(mu_);
    const double now = ctx_.deps().clocks.monotonic();
    if (rec_.state == RecState::idle) {
      // The idle row is back within milliseconds of a Stop: a double click, or the banner's
      // Stop followed by the menu's, would start a recording nobody asked for.
      if (now - last_stop_ < rules::START_AFTER_STOP_S) {
        support::log_error("a start just after a stop ignored (a second click on the stop)");
        return;
      }
      set_state_locked(RecState::starting);
      starting = true;
    } else if (rec_.state == RecState::recording) {
      last_stop_ = now;
      // The job leaves `rec_` and enters `finalizing_` under the same lock, so another thread
      // finds it in one place or the other, never in neither.
      stopping = std::exchange(rec_.job, nullptr);
      // With no job to halt there is nothing to save, so the machine goes straight back to idle
      // and no worker starts.
      if (!stopping) {
        set_state_locked(RecState::idle);
      } else {
        finalizing_.push_back(stopping);
        set_state_locked(RecState::stopping);
      }
    } else {
      return;  // starting or stopping: the item is disabled anyway
    }
  }
  // Must come after the lock is released: `render_recording()` takes `mu_` again through
  // `snapshot()`.
  ctx_.render_now();
  if (stopping) {
    ctx_.start_worker([this, stopping] { stop_recording_worker(stopping); });
  } else if (starting) {
    begin_start(std::nullopt, std::nullopt);
  }
}

// Does nothing unless idle, so a detected meeting cannot disturb a recording in progress. The
// title is passed on even when empty, because its presence is what marks the job as automatic; an
// empty app label becomes nullopt.
void RecordingControl::start_auto(const std::string& meeting_title, const std::string& app_label) {
  if (!ctx_.deps().rec_supported || ctx_.quitting()) return;
  {
    std::lock_guard lock(mu_);
    if (rec_.state != RecState::idle) return;
    set_state_locked(RecState::starting);
  }
  ctx_.render_now();
  begin_start(meeting_title,
              app_label.empty() ? std::nullopt : std::optional<std::string>(app_label));
}

// The caller has already set the state to starting; if no thread can be had, this puts it back.
// The texts are captured by value because the worker outlives this call.
void RecordingControl::begin_start(const std::optional<std::string>& meeting_title,
                                   const std::optional<std::string>& app_label) {
  try {
    ctx_.start_worker(
        [this, meeting_title, app_label] { start_recording_worker(meeting_title, app_label); });
  } catch (const std::exception& e) {
    // No thread, no recording: back to idle so the next click can try again.
    support::log_error("cannot start the recording worker: ", e.what());
    set_rec_state(RecState::idle);
    ctx_.request_render();
    tell(rules::TITLE_DIDNT_START, rules::cut(e.what(), rules::START_ERROR_CHARS),
         notify::KIND_ERROR);
  }
}

// Builds a job and its session without launching anything. The session comes last because its
// options, callbacks included, are moved into it.
JobPtr RecordingControl::make_job(std::optional<std::string> meeting_title,
                                  std::optional<std::string> app_label) {
  auto job = std::make_shared<RecordingJob>();
  job->serial = next_serial_++;
  const std::time_t now = static_cast<std::time_t>(ctx_.deps().clocks.wall());
  ::localtime_r(&now, &job->started);
  job->auto_title = std::move(meeting_title);
  job->auto_trigger = std::move(app_label);

  recorder::SessionOptions options = base_options_;
  // The helper's pid, for quitting while it starts: the session itself belongs to the start
  // worker until READY.
  recorder::HelperSpawner inner = options.spawn ? options.spawn : recorder::spawn_helper;
  // A raw pointer, because the job owns the session that is given these callbacks: a `JobPtr` in
  // them would form a cycle and keep both alive.
  RecordingJob* raw = job.get();
  // Wraps the real spawner to publish the pid as soon as the process exists, before `start()` has
  // returned.
  options.spawn = [inner, raw](const std::vector<std::string>& argv) {
    auto proc = inner(argv);
    raw->helper_pid.store(proc->pid());
    return proc;
  };
  // A side that breaks mid-meeting is told at once, while something can still be done. The
  // pump that calls this is joined before the session (declared last in the job) is gone.
  options.on_notice = [raw, notify = notify_](const std::string& line) {
    // The other side goes on unless the helper never had it.
    const recorder::RecordingSession* session = raw->session.get();
    // Asks about the side opposite the one that failed. If the mic fails in a session without
    // system audio, `goes_on` is false, as nothing is left to record.
    const bool mic_line = line.find("TRACK_FAILED mic") != std::string::npos;
    const bool goes_on =
        session != nullptr && (mic_line ? !session->no_system_audio() : !session->no_microphone());
    auto notice = rules::side_stopped_notice(line, session != nullptr ? session->elapsed() : 0,
                                             goes_on, texts::platform_texts());
    const char* kind = notify::KIND_RECORDING;
    if (notice) {
      // `exchange` returns the old value, so the first broken side gets past this and later ones
      // are dropped. One flag serves both sides.
      if (raw->side_reported.exchange(true)) return;
    } else if ((notice = rules::silent_side_notice(line))) {
      // The helper tells each at most once; a second line would be a second banner.
      const bool mic = line.find("MIC_SILENT") != std::string::npos;
      if ((mic ? raw->mic_silence_told : raw->system_silence_told).exchange(true)) return;
      kind = notify::KIND_SOUND;
    } else {
      return;
    }
    try {
      notify(notice->title, notice->message, kind);
    } catch (...) {
    }
  };
  job->session = std::make_shared<recorder::RecordingSession>(std::move(options));
  return job;
}

// Runs the whole start on a worker: builds the job, publishes it, blocks in `start()`, then checks
// that the job still belongs to the machine before calling it a recording. `start_done` is set on
// each way out once the job exists, after the last use of the session here, because others may be
// waiting on it.
void RecordingControl::start_recording_worker(const std::optional<std::string>& meeting_title,
                                              std::optional<std::string> app_label) {
  JobPtr job;
  try {
    job = make_job(meeting_title, std::move(app_label));
  } catch (const std::exception& e) {
    // The job was never published, so only the state has to be undone.
    set_rec_state(RecState::idle);
    ctx_.request_render();
    tell(rules::TITLE_DIDNT_START, rules::cut(e.what(), rules::START_ERROR_CHARS),
         notify::KIND_ERROR);
    return;
  }
  {
    // Published before `start()` so that the menu and a quit can reach the job while the helper is
    // still coming up. When quitting it stays unpublished.
    std::lock_guard lock(mu_);
    if (meeting_title) auto_serial_ = job->serial;
    if (!ctx_.quitting()) rec_.job = job;
  }

  bool permission = false;
  std::optional<std::string> failure;
  try {
    // Thrown to reuse the failure path below, which sets `start_done` and returns without a banner
    // when quitting.
    if (ctx_.quitting()) throw recorder::RecordingError("quitting");
    job->session->start();
  } catch (const recorder::RecordingPermissionError&) {
    permission = true;
  } catch (const std::exception& e) {
    // A helper that exists but cannot be launched ends here too.
    failure = error_text(e, recorder::START_FAILED_MESSAGE);
  } catch (...) {
    failure = recorder::START_FAILED_MESSAGE;
  }

  if (permission || failure) {
    {
      std::lock_guard lock(mu_);
      // The job may have been taken out during `start()`; the machine is reset only if it still
      // holds this very one.
      if (rec_.job && rec_.job->serial == job->serial) {
        rec_.job.reset();
        if (rec_.state == RecState::starting) set_state_locked(RecState::idle);
      }
      if (permission) rec_.perm_state = false;
    }
    job->start_done.set();
    if (ctx_.quitting()) return;
    ctx_.request_render();
    if (permission) {
      // The walkthrough shows an alert, which belongs on the main thread, so the worker only posts
      // it.
      ctx_.post_main([this] { walk_through_capture_permission(); });
    } else {
      tell(rules::TITLE_DIDNT_START, rules::cut(*failure, rules::START_ERROR_CHARS),
           notify::KIND_ERROR);
    }
    return;
  }

  bool ours = false;
  {
    std::lock_guard lock(mu_);
    // Checked and switched under one lock, so a job cannot be taken away between the test and the
    // move to recording.
    ours = !ctx_.quitting() && rec_.job && rec_.job->serial == job->serial &&
           rec_.state == RecState::starting;
    if (ours) {
      // A start that succeeded shows that capture is permitted, so the setup row can say so.
      rec_.perm_state = true;
      set_state_locked(RecState::recording);
    }
  }
  if (!ours) {
    // Quitting took this start over: the helper finalises what it has, and the folder stays
    // for the next start-up sweep.
    try {
      job->session->halt();
    } catch (...) {
    }
    job->start_done.set();
    return;
  }
  job->start_done.set();
  ctx_.request_render();
  tell("Pelloran", rules::start_banner_message(job->auto_title), notify::KIND_RECORDING);
  // The lookup runs while the meeting is being recorded, so its answer is usually there by the
  // time `finalize_job()` asks for it.
  ctx_.start_worker([this, job] { naming_worker(job); });
}

// A failed lookup leaves no name and an empty trigger counts as none. `naming_done` is set either
// way; without it `finalize_job()` would sit out the full grace.
void RecordingControl::naming_worker(const JobPtr& job) {
  try {
    const auto& smart = ctx_.deps().smart_name;
    std::optional<std::string> trigger = job->auto_trigger;
    if (trigger && trigger->empty()) trigger.reset();
    if (smart) job->set_ai_name(smart(job->started, trigger));
  } catch (...) {
    job->set_ai_name(std::nullopt);
  }
  job->naming_done.set();
}

// Halts the helper, returns the machine to idle and only then finalises, so a new recording need
// not wait for the mix. A failed halt is noted in the job and still goes on to `finalize_job()`,
// which decides what can be kept.
void RecordingControl::stop_recording_worker(const JobPtr& job) {
  sense_interrupt = true;
  try {
    job->session->halt();
  } catch (const std::exception& e) {
    job->halt_failed = true;
    tell(rules::TITLE_FAILED,
         rules::cut(e.what(), rules::FAILURE_ERROR_CHARS) + salvage_hint_for(job.get()),
         notify::KIND_ERROR);
  } catch (...) {
    job->halt_failed = true;
  }
  {
    std::lock_guard lock(mu_);
    // Only a state that is still stopping is changed, so one set by another thread meanwhile is
    // not overwritten.
    if (rec_.state == RecState::stopping) set_state_locked(RecState::idle);
  }
  ctx_.request_render();
  finalize_job(job);
}

// Ends a job in one of four ways: parked until the disk has room, kept for recovery, discarded as
// empty, or mixed and saved. It runs again for a parked job, so the flags in the job keep banners
// from repeating and choose the path of the second run.
void RecordingControl::finalize_job(const JobPtr& job) {
  recorder::RecordingSession& s = *job->session;
  try {
    const auto step = rules::finalize_step({.halt_failed = job->halt_failed,
                                            .exit_code = s.exit_code(),
                                            .capture_lost = s.capture_lost(),
                                            .captured = s.captured().size(),
                                            .tracks_on_disk = has_tracks(s.existing_dir())});
    const bool lost =
        step == rules::FinalizeStep::capture_lost || step == rules::FinalizeStep::keep_tracks;
    // On the first run a full disk sets `save_when_room` and parks the job. On the second run the
    // step is still a lost capture, but the flag makes both this branch and the next one false, so
    // control falls through to the mix.
    if (lost && s.disk_full() && has_tracks(s.existing_dir()) && !job->save_when_room) {
      // The disk filled up during the meeting: what was recorded is saved once there is room.
      job->save_when_room = true;
      if (!job->disk_full_told.exchange(true)) {
        tell(rules::TITLE_STOPPED_UNEXPECTEDLY, recorder::DISK_FULL_MESSAGE, notify::KIND_ERROR);
      }
      std::lock_guard lock(mu_);
      waiting_for_room_.push_back(job);
    } else if (lost && !job->save_when_room) {
      tell(rules::TITLE_STOPPED_UNEXPECTEDLY,
           std::string(recorder::CAPTURE_LOST_MESSAGE) + salvage_hint_for(job.get()),
           notify::KIND_ERROR);
      keep_for_recovery(*job);
    } else if (step == rules::FinalizeStep::nothing_saved) {
      // A missing permission found this late also corrects the setup row, although the start
      // itself had succeeded.
      auto reason = s.no_audio_reason();
      if (reason && reason->permission) {
        std::lock_guard lock(mu_);
        rec_.perm_state = false;
      }
      s.cleanup();
      auto banner = rules::nothing_saved_message(
          s.elapsed(), reason ? std::optional<std::string>(reason->message) : std::nullopt);
      tell(banner.title, banner.message, banner.error ? notify::KIND_ERROR : "");
    } else {
      // The live mix when the helper finished it, else the mixdown of the tracks.
      const fs::path mixed = s.mix();
      // Waits at most the grace for the smart name; a name already there costs no wait.
      job->naming_done.wait_for(ctx_.deps().timings.naming_grace_s);
      // A smart name that arrives after the grace is not used.
      std::optional<naming::RecordingName> name = job->ai_name();
      // A manual recording has no meeting title, so its fallback name is made from an empty one.
      if (!name) name = naming::fallback_name(job->auto_title.value_or(""));
      naming::log_saved(name->filename(job->started));
      save_job_recording(*job, mixed, *name);
    }
  } catch (const recorder::RecordingNoSpaceError& e) {
    // The tracks stay where they are, and are saved from the poll once the disk has room.
    if (!job->disk_full_told.exchange(true))
      tell(rules::TITLE_FAILED, e.what(), notify::KIND_ERROR);
    std::lock_guard lock(mu_);
    waiting_for_room_.push_back(job);
  } catch (const std::exception& e) {
    tell(rules::TITLE_FAILED,
         rules::cut(e.what(), rules::FAILURE_ERROR_CHARS) + salvage_hint_for(job.get()),
         notify::KIND_ERROR);
    keep_for_recovery(*job);
  }
  {
    // The job leaves the list before `finalize_done` is set, so a thread woken by the event no
    // longer finds it there.
    std::lock_guard lock(mu_);
    std::erase_if(finalizing_, [&](const JobPtr& j) { return j->serial == job->serial; });
  }
  job->finalize_done.set();
  ctx_.request_render();
}

std::size_t RecordingControl::waiting_for_room() const {
  std::lock_guard lock(mu_);
  return waiting_for_room_.size();
}

// Moves each job that now has room from the waiting list to `finalizing_` in one locked step, then
// starts a worker for it. Jobs are measured one by one, so two may pass on the same free space;
// one whose mix then throws for want of room goes back to the waiting list.
void RecordingControl::save_when_room() {
  std::vector<JobPtr> ready;
  {
    std::lock_guard lock(mu_);
    if (waiting_for_room_.empty() || ctx_.quitting()) return;
    std::erase_if(waiting_for_room_, [&](const JobPtr& job) {
      if (!recorder::mix_room(job->session->dir(), base_options_.mixdown).enough()) return false;
      ready.push_back(job);
      finalizing_.push_back(job);
      return true;
    });
  }
  // Runs outside the lock because the failure path below takes `mu_` itself. A job without a
  // thread goes back to waiting and is tried at the next poll.
  for (const JobPtr& job : ready) {
    try {
      ctx_.start_worker([this, job] { finalize_job(job); });
    } catch (const std::exception& e) {
      support::log_error("cannot start saving a kept recording: ", e.what());
      std::lock_guard lock(mu_);
      std::erase_if(finalizing_, [&](const JobPtr& j) { return j->serial == job->serial; });
      waiting_for_room_.push_back(job);
    }
  }
}

// A folder without tracks is not offered, as there would be nothing to recover.
void RecordingControl::keep_for_recovery(const RecordingJob& job) {
  auto dir = job.session->existing_dir();
  if (has_tracks(dir)) ctx_.keep_for_recovery(*dir);
}

// Accepts a null job and a job without a session; both give the hint for no kept audio.
std::string RecordingControl::salvage_hint_for(const RecordingJob* job, bool quitting) {
  return rules::salvage_hint(job && job->session && has_tracks(job->session->existing_dir()),
                             quitting);
}

fs::path RecordingControl::save_job_recording(RecordingJob& job, const fs::path& mixed,
                                              const naming::RecordingName& name) {
  const TrayDeps& deps = ctx_.deps();
  const fs::path folder = deps.recordings_dir();
  // If this throws, `cleanup()` below is not reached, so the tracks survive. History, banner and
  // transcription use the returned path rather than building their own.
  fs::path dest =
      recorder::save_recording_file(mixed, folder, name.filename(job.started), deps.save_options);
  recorder::RecordingSession& s = *job.session;
  s.cleanup();  // only now: the mixed file is safe in the recordings folder
  deps.record_history(dest.string());
  // Looks at the machine, not this job: if recording B began while A was being mixed, A's notice
  // is told that another is under way. Stopping does not count.
  const RecState state = snapshot().state;
  const bool another = state == RecState::starting || state == RecState::recording;
  const auto saved =
      rules::saved_notice(dest.filename().string(), !name.ai, another, s.one_sided());
  tell(saved.title, saved.message);
  if (auto warning =
          rules::one_sided_warning(s.captured(), s.no_microphone(), s.no_system_audio())) {
    tell(warning->title, warning->message);
  }
  ctx_.spawn_transcribe({dest.string()});
  return dest;
}

// ---- renders (main thread) ----

void RecordingControl::sync_rec_timer(RecState state) {
  if (state != RecState::idle && rec_timer_ == 0) {
    rec_timer_ = ctx_.shell().add_timer(REC_TICK_S, [this] { rec_tick(); });
  } else if (state == RecState::idle && rec_timer_ != 0) {
    ctx_.shell().cancel_timer(rec_timer_);
    rec_timer_ = 0;
  }
}

// Touches a menu item only when its text or enabled state differs from what was last set. The
// remembered values start out empty, so the first render sets them all.
void RecordingControl::render_recording() {
  const RecordingSnapshot snap = snapshot();
  sync_rec_timer(snap.state);
  if (ctx_.deps().rec_supported) {
    // While stopping, the job has already left `rec_`, so elapsed is 0 and the view has the state
    // and the time spent in it to go by.
    const double elapsed = snap.job ? snap.job->session->elapsed() : 0;
    const double in_state = ctx_.deps().clocks.wall() - snap.since;
    const auto view = rules::record_item_view(true, snap.state, elapsed, in_state);
    if (last_record_line_ != view.title) {
      record_item_->set_title(view.title);
      last_record_line_ = view.title;
    }
    if (last_record_enabled_ != view.enabled) {
      set_item_enabled(*record_item_, view.enabled);
      last_record_enabled_ = view.enabled;
    }
  }
  const std::string row = menu_text::setup_permission_row(snap.perm_state).title;
  if (last_permission_row_ != row) {
    permission_row_->set_title(row);
    last_permission_row_ = row;
  }
}

void RecordingControl::rec_tick() {
  try {
    // Comes before the render so that a dead helper shows as stopping in this same tick.
    end_dead_capture();
    ctx_.render_now();
    bool hint = false;
    {
      std::lock_guard lock(mu_);
      // The flag is set under the lock and the banner sent after it, so a slow notifier does not
      // hold up the workers.
      if (rec_.state == RecState::starting && !rec_.perm_hint_shown &&
          ctx_.deps().clocks.wall() - rec_.since >= menu_text::PERMISSION_WAIT_HINT_S) {
        rec_.perm_hint_shown = true;
        hint = true;
      }
    }
    if (hint) tell("Pelloran", texts::platform_texts().still_starting_hint);
  } catch (...) {
    support::log_exception("recording tick failed", std::current_exception());
  }
}

// A helper that exited by itself (both sides lost, the sound server gone, a full disk) records
// nothing more: the recording ends as a Stop would, and what it captured is offered at once,
// rather than the menu counting on over a dead capture.
void RecordingControl::end_dead_capture() {
  // Takes the same steps as a Stop click but leaves `last_stop_` alone, so a start click right
  // afterwards is not ignored as a double click.
  JobPtr dead;
  {
    std::lock_guard lock(mu_);
    // The state is tested first: while starting, the session still belongs to the start worker and
    // a helper not yet running is normal.
    if (rec_.state != RecState::recording || !rec_.job || !rec_.job->session ||
        rec_.job->session->is_running()) {
      return;
    }
    dead = std::exchange(rec_.job, nullptr);
    finalizing_.push_back(dead);
    set_state_locked(RecState::stopping);
  }
  support::log_error("the capture helper ended by itself; saving what it recorded");
  try {
    ctx_.start_worker([this, dead] { stop_recording_worker(dead); });
  } catch (const std::exception& e) {
    support::log_error("cannot start saving the recording: ", e.what());
    std::lock_guard lock(mu_);
    std::erase_if(finalizing_, [&](const JobPtr& j) { return j->serial == dead->serial; });
    set_state_locked(RecState::idle);
  }
}

void RecordingControl::walk_through_capture_permission() {
  try {
    ctx_.shell().activate();
  } catch (...) {
  }
  const auto& texts = texts::platform_texts();
  // Without a settings program the alert gets no buttons of its own, and answer 0 then does not
  // mean "open"; hence `can_open` is tested again below.
  const bool can_open = !sound_settings_command().empty();
  AlertSpec spec{
      rules::WALKTHROUGH_TITLE, texts::join_lines(texts.permission_walkthrough_lines), {}};
  if (can_open) spec.buttons = {texts.permission_walkthrough_button, "Later"};
  const std::size_t answer = ctx_.shell().alert(spec);
  if (can_open && answer == 0) open_sound_settings();
}

void RecordingControl::open_sound_settings() {
  const std::vector<std::string> command = sound_settings_command();
  if (command.empty()) {
    support::log_error("no sound settings program found to open");
    return;
  }
  try {
    support::ProcessSpec p;
    p.argv = command;
    p.new_session = true;
    p.capture_output = false;
    // A runner supplied by the dependencies takes precedence; the system one is used only when
    // there is none.
    support::ProcessRunner& runner =
        ctx_.deps().runner != nullptr ? *ctx_.deps().runner : support::system_runner();
    runner.spawn_detached(p);
  } catch (...) {
    support::log_exception("cannot open the sound settings", std::current_exception());
  }
}

}  // namespace pelloran::tray
