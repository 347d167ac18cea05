#include "tray/quit_salvage.h"

#include <signal.h>

#include <algorithm>
#include <exception>
#include <iostream>

#include "core/config.h"
#include "core/menu/menu_text.h"
#include "core/notify.h"
#include "core/record/recording_rules.h"
#include "core/record/save_recording.h"
#include "support/log.h"
#include "support/process.h"
#include "tray/context.h"

namespace pelloran::tray {

namespace rules = recording_rules;

namespace {

// How often a folder that stays too recent (something keeps touching it) is looked at again,
// and the slack added to the wait so its age is past the limit when it is.
constexpr int SWEEP_YOUNG_PASSES = 3;
constexpr double SWEEP_YOUNG_MARGIN_S = 5;

std::vector<std::string> track_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& t : recorder::present_tracks(dir)) names.push_back(t.filename().string());
  return names;
}

}  // namespace

QuitSalvage::QuitSalvage(TrayContext& ctx, RecordingControl& recording)
    : ctx_(ctx), recording_(recording) {}

void QuitSalvage::tell(const std::string& title, const std::string& message,
                       const std::string& kind) {
  ctx_.notify(title, message, kind);
}

std::size_t QuitSalvage::recovering_count() const {
  std::lock_guard lock(mu_);
  return recovering_.size();
}

// ---- quitting ----

void QuitSalvage::run_salvage() {
  const RecordingSnapshot snap = recording_.snapshot();
  const auto action = rules::quit_salvage_action(snap.state, snap.job != nullptr);
  const TrayDeps& deps = ctx_.deps();
  if (action == rules::QuitAction::salvage || action == rules::QuitAction::wait_stop ||
      snap.finalizing > 0 || recovering_count() > 0) {
    tell("Pelloran", rules::QUIT_SAVING_MESSAGE);
  }

  if (action == rules::QuitAction::kill_helper) {
    if (JobPtr job = recording_.take_current_job()) {
      recording_.set_rec_state(RecState::idle);
      // The start worker owns the session until READY; the helper is reached by its pid, and
      // the worker, seeing it end, drops the start quietly.
      // The helper may be running before its spawner has stored its pid: wait for one or the
      // other, in short steps (the clocks here may be a test's, standing still).
      pid_t pid = job->helper_pid.load();
      const auto steps = static_cast<int>(deps.timings.kill_wait_s / 0.01);
      for (int i = 0; pid == 0 && i < steps && !job->start_done.wait_for(0.01); ++i) {
        pid = job->helper_pid.load();
      }
      if (support::process_alive(pid)) ::kill(pid, SIGINT);
      job->start_done.wait_for(deps.timings.kill_wait_s);
    }
  } else if (action == rules::QuitAction::salvage) {
    if (JobPtr job = recording_.take_current_job()) {
      recording_.set_rec_state(RecState::stopping);
      ctx_.render_all();
      try {
        // Mixed and saved even when the capture was marked lost: at quit there is no later.
        const fs::path mixed = job->session->stop();
        naming::RecordingName name = job->ai_name().value_or(naming::fallback_name());
        recording_.save_job_recording(*job, mixed, name);
      } catch (const recorder::RecordingNoSpaceError&) {
        tell(rules::TITLE_FAILED, rules::QUIT_DISK_FULL_MESSAGE);
      } catch (const std::exception& e) {
        tell(rules::TITLE_FAILED, rules::cut(e.what(), rules::FAILURE_ERROR_CHARS) +
                                      RecordingControl::salvage_hint_for(job.get(), true));
      }
      recording_.set_rec_state(RecState::idle);
    }
  }

  for (const JobPtr& job : recording_.finalizing()) {
    job->naming_done.set();  // a finaliser in its naming grace goes on with what it has
    job->finalize_done.wait_for(deps.timings.salvage_wait_s);
  }
  // What waits for disk space cannot be saved before the exit; its folder stays for the next
  // start's offer, and the promise to save it this session is taken back.
  if (recording_.waiting_for_room() > 0) tell(rules::TITLE_FAILED, rules::QUIT_DISK_FULL_MESSAGE);
  std::vector<std::shared_ptr<Event>> recovering;
  {
    std::lock_guard lock(mu_);
    recovering = recovering_;
  }
  for (const auto& done : recovering) done->wait_for(deps.timings.salvage_wait_s);
}

void QuitSalvage::abandon_recording() noexcept {
  try {
    const RecordingSnapshot snap = recording_.snapshot();
    if (!snap.job) return;
    const pid_t pid = snap.job->helper_pid.load();
    if (support::process_alive(pid)) ::kill(pid, SIGINT);
  } catch (...) {
  }
}

// ---- recovery ----

void QuitSalvage::start_sweep() {
  if (!ctx_.deps().scratch_roots) return;
  try {
    ctx_.start_worker([this] { startup_sweep_worker(); });
  } catch (const std::exception& e) {
    support::log_error("cannot start the start-up sweep: ", e.what());
  }
}

void QuitSalvage::startup_sweep_worker() {
  try {
    auto scan = recorder::scan_scratch_dirs(ctx_.deps().scratch_roots());
    // The scan only lists this user's own real folders; the delete never follows a link.
    for (const auto& dir : scan.junk) recorder::delete_scratch_dir(dir);
    if (!scan.recoverable.empty()) {
      ctx_.post_main([this, found = scan.recoverable] { add_candidates(found); });
    }
    // A folder left by a crash moments before this launch is too recent to judge now. Judge
    // it once it is old enough, in this session: left for the next launch, a tray that runs
    // for a week would find it past the purge age and delete it unseen. Only folders that
    // existed at start-up are judged, so this session's own recordings are never taken.
    for (int pass = 0; pass < SWEEP_YOUNG_PASSES && !scan.young.empty(); ++pass) {
      const std::vector<fs::path> young = scan.young;
      ctx_.deps().clocks.sleep(scan.young_wait_s + SWEEP_YOUNG_MARGIN_S);
      if (ctx_.quitting()) return;
      scan = recorder::scan_scratch_dirs(ctx_.deps().scratch_roots());
      const auto was_young = [&](const fs::path& dir) {
        return std::find(young.begin(), young.end(), dir) != young.end();
      };
      std::erase_if(scan.recoverable, [&](const fs::path& d) { return !was_young(d); });
      std::erase_if(scan.junk, [&](const fs::path& d) { return !was_young(d); });
      std::erase_if(scan.young, [&](const fs::path& d) { return !was_young(d); });
      for (const auto& dir : scan.junk) recorder::delete_scratch_dir(dir);
      if (!scan.recoverable.empty()) {
        ctx_.post_main([this, found = scan.recoverable] { add_candidates(found); });
      }
    }
  } catch (const std::exception& e) {
    support::log_error("start-up sweep failed: ", e.what());
  } catch (...) {
    support::log_error("start-up sweep failed");
  }
}

void QuitSalvage::keep_for_recovery(const fs::path& dir) {
  ctx_.post_main([this, dir] { add_candidates({dir}); });
}

void QuitSalvage::add_candidates(const std::vector<fs::path>& dirs) {
  for (const auto& dir : dirs) {
    if (std::find(candidates_.begin(), candidates_.end(), dir) == candidates_.end()) {
      candidates_.push_back(dir);
    }
  }
  pending_ = !candidates_.empty();
}

bool QuitSalvage::take_pending() {
  return std::exchange(pending_, false);
}

void QuitSalvage::offer_recovery() {
  while (!candidates_.empty() && !ctx_.quitting()) {
    const fs::path dir = candidates_.front();
    candidates_.erase(candidates_.begin());
    recorder::RecoveryInfo info;
    try {
      info = recorder::recovery_info(dir);
    } catch (...) {
      continue;
    }
    const auto prompt = rules::recovery_prompt(info.start, info.minutes);
    const std::size_t answer = ctx_.shell().alert(
        {prompt.title,
         prompt.message,
         {rules::RECOVERY_BUTTONS[0], rules::RECOVERY_BUTTONS[1], rules::RECOVERY_BUTTONS[2]}});
    if (answer == 0) {
      auto done = std::make_shared<Event>();
      {
        std::lock_guard lock(mu_);
        recovering_.push_back(done);
      }
      try {
        ctx_.start_worker([this, dir, info, done] { recover_worker(dir, info, done); });
      } catch (const std::exception& e) {
        support::log_error("cannot start the recovery: ", e.what());
        std::lock_guard lock(mu_);
        std::erase(recovering_, done);
        done->set();
      }
    } else if (answer == 2) {
      recorder::delete_scratch_dir(dir);
    } else {
      candidates_.clear();  // offered again at the next launch
    }
  }
}

void QuitSalvage::recover_worker(const fs::path& dir, const recorder::RecoveryInfo& info,
                                 const std::shared_ptr<Event>& done) {
  const TrayDeps& deps = ctx_.deps();
  try {
    const std::vector<std::string> tracks = track_names(dir);
    const fs::path mixed = recorder::recovered_mix(dir, recording_.mixdown_options());
    const fs::path folder = deps.recordings_dir();
    const fs::path dest = recorder::save_recording_file(
        mixed, folder, recorder::recovered_name(info.start), deps.save_options);
    recorder::delete_scratch_dir(dir);
    tell(rules::TITLE_SAVED, dest.filename().string() + " \u2014 transcribing now\u2026");
    // The helper's evidence is gone with its process: only the generic warning can come.
    if (auto warning = rules::one_sided_warning(tracks)) tell(warning->title, warning->message);
    ctx_.spawn_transcribe({dest.string()});
  } catch (const std::exception& e) {
    tell(rules::TITLE_RECOVER_FAILED, rules::cut(e.what(), rules::FAILURE_ERROR_CHARS) +
                                          " The raw audio is still in " + dir.string() + ".");
  }
  {
    std::lock_guard lock(mu_);
    std::erase(recovering_, done);
  }
  done->set();
}

}  // namespace pelloran::tray
