/*
 * Keeps the auto-record loop in step with its menu item. The check mark is the user's wish,
 * wanted() adds the conditions for acting on it, and loop() builds the loop on first use with
 * callbacks that post its starts, stops and end to the main thread. When the loop ends because its
 * probe is unavailable, loop_ended() sets a repeating timer whose ticks ask the probe on a worker
 * and call start_sense() once it answers.
 */
#include "tray/sense_items.h"

#include <exception>
#include <iostream>
#include <optional>
#include <utility>

#include "core/config.h"
#include "core/menu/menu_text.h"
#include "support/log.h"
#include "tray/context.h"
#include "tray/recording_control.h"

namespace pelloran::tray {

using sense_loop::LoopEnd;

SenseItems::SenseItems(TrayContext& ctx, RecordingControl& recording)
    : ctx_(ctx), recording_(recording) {
  item_ = MenuItem::item(AUTO_RECORD_LINE, [this] { toggle_auto_record(); });
  item_->set_checked(config::auto_record_enabled());
  // Greyed by taking its action away. The check mark still shows the saved setting, so wanted()
  // has to test rec_supported as well.
  if (!ctx_.deps().rec_supported) set_item_enabled(*item_, false);
}

SenseItems::~SenseItems() {
  // Cancelled first, so that no tick uses this object while the loop is torn down.
  if (revive_timer_ != 0) ctx_.shell().cancel_timer(revive_timer_);
  loop_.reset();
}

sense_loop::SenseLoop& SenseItems::loop() {
  if (loop_) return *loop_;
  const TrayDeps& deps = ctx_.deps();
  if (deps.mic_probe) probe_ = deps.mic_probe();

  sense_loop::SenseLoopDeps d;
  // The lambda holds its own share of the probe. Without a probe it reports nullopt, which
  // revive_tick() also treats as not answering.
  d.probe = [probe = probe_]() -> std::optional<sense_loop::BundleSet> {
    if (!probe) return std::nullopt;
    return probe->active_input_bundles();
  };
  d.calendar = deps.sense_calendar;
  // The worker reads the recording state through the control's lock; starts and stops go to
  // the main thread, where they are checked again. Posted tasks run only while the tray lives.
  RecordingControl& rec = recording_;
  d.recording.state = [&rec] { return rec.snapshot().state; };
  d.recording.recording_is_ours = [&rec] {
    // One snapshot, so the state and the job belong to the same moment.
    const RecordingSnapshot s = rec.snapshot();
    return s.state == RecState::recording && rec.is_auto_job(s.job);
  };
  auto post = ctx_.main_poster();
  d.recording.start = [this, post](const std::string& title, const std::string& trigger) {
    post([this, title, trigger] { auto_start(title, trigger); });
  };
  d.recording.stop_if_ours = [this, post] { post([this] { auto_stop(); }); };
  d.clocks = deps.clocks;
  d.interrupt_flag = &recording_.sense_interrupt;
  d.mode = deps.sense_mode;
  d.on_end = [this, post](LoopEnd end) { post([this, end] { loop_ended(end); }); };
  loop_ = std::make_unique<sense_loop::SenseLoop>(std::move(d));
  return *loop_;
}

bool SenseItems::running() const {
  return loop_ && loop_->running();
}

bool SenseItems::wanted() const {
  return item_->checked() && ctx_.deps().rec_supported && !stopped_for_quit_ && !ctx_.quitting();
}

void SenseItems::start_at_launch() {
  if (wanted()) start_sense();
}

void SenseItems::toggle_auto_record() {
  const bool on = !item_->checked();
  item_->set_checked(on);
  try {
    config::save(config::AUTO_RECORD_KEY, on);
  } catch (...) {
    support::log_exception("cannot save the auto-record setting");
  }
  if (on) {
    if (ctx_.deps().rec_supported) start_sense();
  } else {
    stop_reviving();
    if (loop_) loop_->request_stop();
  }
}

void SenseItems::start_sense() {
  if (stopped_for_quit_ || ctx_.quitting()) return;
  stop_reviving();
  try {
    loop().start();
  } catch (...) {
    support::log_exception("cannot start meeting sense");
  }
}

void SenseItems::stop() {
  stopped_for_quit_ = true;
  stop_reviving();
  if (loop_) loop_->request_stop();
}

void SenseItems::auto_start(const std::string& title, const std::string& trigger) {
  if (ctx_.quitting() || !item_->checked()) return;
  recording_.start_auto(title, trigger);
}

void SenseItems::auto_stop() {
  if (ctx_.quitting()) return;
  const RecordingSnapshot s = recording_.snapshot();
  // The request may arrive late: a recording started by hand, or one already over, must not reach
  // the toggle below.
  if (s.state != RecState::recording || !s.job || !recording_.is_auto_job(s.job)) return;
  recording_.toggle_recording();
  ctx_.notify("Pelloran", MEETING_ENDED_MESSAGE);
}

void SenseItems::loop_ended(LoopEnd end) {
  // Only a lost probe is worth watching; a loop that ended for another reason stays down. A timer
  // already set is kept, because a second id would overwrite the first and leave it impossible to
  // cancel.
  if (end != LoopEnd::unavailable || !probe_ || revive_timer_ != 0 || !wanted() || running()) {
    return;
  }
  const double every = ctx_.deps().sense_revive_s;
  if (every <= 0) return;
  revive_timer_ = ctx_.shell().add_timer(every, [this] { revive_tick(); });
}

void SenseItems::stop_reviving() {
  if (revive_timer_ == 0) return;
  ctx_.shell().cancel_timer(revive_timer_);
  revive_timer_ = 0;
}

void SenseItems::revive_tick() {
  if (!wanted() || running()) {
    stop_reviving();
    return;
  }
  // One check at a time: with a 5 s interval and a probe that takes 12 s, the two ticks that fall
  // in between return here.
  if (revive_checking_) return;
  revive_checking_ = true;
  // The probe may wait for a reconnect in flight, so it is asked on a worker.
  auto work = [this, probe = probe_, post = ctx_.main_poster()] {
    const bool answers = probe && probe->active_input_bundles().has_value();
    post([this, answers] {
      revive_checking_ = false;
      // A toggle meanwhile has already started the loop or turned auto-record off.
      if (answers && revive_timer_ != 0 && wanted() && !running()) start_sense();
    });
  };
  try {
    ctx_.start_worker(std::move(work));
  } catch (...) {
    // No worker will post the reset, so it is done here; otherwise every later tick would return
    // early.
    revive_checking_ = false;
    support::log_exception("cannot check the microphone probe");
  }
}

}  // namespace pelloran::tray
