/*
 * Drives the tray's status icon from the current mode. sync_anim_timer starts or stops the timer,
 * each tick picks a frame file by mode and wall clock, and stopping brings the resting icon back.
 * last_icon_frame_ decides which kind of icon may be written: while it holds a frame, the resting
 * icon stays off the bar. Both kinds of write end in write_icon.
 */
#include "tray/icon_animation.h"

#include <exception>
#include <iostream>
#include <system_error>
#include <utility>

#include "core/menu/discicon.h"
#include "support/log.h"
#include "tray/tray.h"

namespace pelloran::tray {

namespace fs = std::filesystem;

IconAnimation::IconAnimation(Shell& shell, support::WallClock wall, std::string asset,
                             fs::path frames_dir, std::function<std::string()> mode_now)
    : shell_(shell),
      wall_(std::move(wall)),
      asset_(std::move(asset)),
      frames_dir_(std::move(frames_dir)),
      mode_now_(std::move(mode_now)) {}

IconAnimation::~IconAnimation() {
  if (timer_ != 0) shell_.cancel_timer(timer_);
}

void IconAnimation::set_anim_listener(std::function<void(double, double)> listener) {
  listener_ = std::move(listener);
}

void IconAnimation::write_icon(const StatusIcon& icon) {
  if (last_written_ == icon) return;
  shell_.set_status_icon(icon);
  // Remembered only after the shell call returns, so a write that throws is tried again next time.
  last_written_ = icon;
}

std::string IconAnimation::idle_icon() const {
  if (anim_frames_) {
    const fs::path idle = *anim_frames_ / discicon::frame_name(discicon::MODE_IDLE, 0);
    std::error_code ec;
    // The error_code overload reports a missing file as false, so the asset takes over and no
    // exception leaves here.
    if (fs::is_regular_file(idle, ec)) return idle.string();
  }
  return asset_;
}

StatusIcon IconAnimation::resting_icon() const {
  const std::string idle = idle_icon();
  if (idle.empty()) return {"", true, GLYPH_IDLE};
  return {idle, true, ""};
}

void IconAnimation::render_status_icon() {
  if (!last_icon_frame_) write_icon(resting_icon());
}

bool IconAnimation::ensure_frames_once() {
  if (anim_frames_) return true;
  if (anim_frames_failed_) return false;
  anim_frames_ = discicon::ensure_frames(frames_dir_, [this](const discicon::Drawing& d) {
    return shell_.render_png(d, discicon::PX_PER_UNIT);
  });
  if (!anim_frames_) {
    // One failure is final for this object; otherwise each tick of a running animation would draw
    // and log again.
    anim_frames_failed_ = true;
    support::log_error("the icon frames could not be drawn in ", frames_dir_.string(),
                       "; the icon stays still");
  }
  return anim_frames_.has_value();
}

void IconAnimation::prewarm_disc_frames() {
  ensure_frames_once();
  if (anim_frames_ && !last_icon_frame_) write_icon(resting_icon());
}

void IconAnimation::sync_anim_timer() {
  const bool wanted = mode_now_() != discicon::MODE_IDLE;
  if (wanted && timer_ == 0) {
    timer_ = shell_.add_timer(discicon::ANIM_TICK_S, [this] { anim_tick(); });
    anim_tick();
  } else if (!wanted && timer_ != 0) {
    shell_.cancel_timer(timer_);
    timer_ = 0;
    if (last_icon_frame_) {
      last_icon_frame_.reset();
      write_icon(resting_icon());
    }
  }
}

void IconAnimation::anim_tick() {
  try {
    const std::string mode = mode_now_();
    if (mode == discicon::MODE_IDLE) return;
    if (!ensure_frames_once()) return;
    // Recording always takes step 0, so its frame name changes only with the bar's darkness and
    // the icon is not rewritten on every tick. Other modes take their step from the clock and not
    // from a tick counter, so a late tick does not slow the rotation.
    const int step = mode == discicon::MODE_RECORD ? 0 : discicon::rotation_step(wall_());
    const std::string frame = discicon::frame_name(mode, step, shell_.bar_is_dark());
    if (last_icon_frame_ != frame) {
      // Only the turning arc of "spin" is a template image; the red dot must keep its colour.
      write_icon({(*anim_frames_ / frame).string(), mode == discicon::MODE_SPIN, ""});
      last_icon_frame_ = frame;
    }
    // Runs even when the frame is unchanged, so the listener hears from every tick that gets this
    // far.
    if (listener_) listener_(discicon::step_angle(step), discicon::pulse_alpha(step));
  } catch (const std::exception& e) {
    support::log_error("animation tick failed: ", e.what());
  } catch (...) {
    support::log_error("animation tick failed");
  }
}

}  // namespace pelloran::tray
