#include "tray/float_button_items.h"

#include <exception>
#include <iostream>
#include <stdexcept>

#include "core/config.h"
#include "core/menu/menu_text.h"
#include "support/log.h"
#include "texts/texts.h"
#include "tray/context.h"

namespace pelloran::tray {

namespace fb = float_button;

namespace {

// The place saved after the last drag; nullopt when never moved (or the setting is malformed).
std::optional<fb::Point> saved_position() {
  const auto saved = config::float_button_pos();
  if (!saved) return std::nullopt;
  return fb::Point{saved->first, saved->second};
}

}  // namespace

// ---- the button ----

FloatingButton::FloatingButton(Shell& shell, Action on_click,
                               std::function<void(fb::Point)> on_moved)
    : shell_(shell), on_click_(std::move(on_click)), on_moved_(std::move(on_moved)) {
  panel_ = shell_.floating_panel(fb::BUTTON_SIZE);
  if (!panel_) throw std::runtime_error("this desktop shell has no floating panel");
  panel_->move_to(fb::clamp_position(saved_position(), panel_->screens()));
  panel_->set_events(this);
  redraw();
}

// The timer's callback and the panel's event pointer both refer to this object, so both are
// detached before the members go.
FloatingButton::~FloatingButton() {
  if (nudge_timer_ != 0) shell_.cancel_timer(nudge_timer_);
  panel_->set_events(nullptr);
}

void FloatingButton::show() {
  panel_->move_to(fb::clamp_position(saved_position(), panel_->screens()));
  panel_->show();
}

void FloatingButton::hide() {
  panel_->hide();
}

bool FloatingButton::visible() const {
  return panel_->visible();
}

void FloatingButton::redraw() {
  // The pressed look is copied from the drag tracker on each redraw, so mouse handlers update
  // drag_ first and redraw afterwards.
  look_.pressed = drag_.pressed();
  panel_->draw(fb::button_drawing(look_));
}

void FloatingButton::set_visual_state(const std::string& state, bool spinning) {
  if (look_.state == state && look_.spinning == spinning) return;
  look_.state = state;
  look_.spinning = spinning;
  // Starts the new state at full pulse, so a value left by the previous state's animation is not
  // drawn; theta is kept.
  look_.pulse = 1.0;
  redraw();
}

void FloatingButton::set_anim(double theta, double pulse) {
  if (!look_.spinning && look_.state != fb::STATE_ON) return;
  if (look_.theta == theta && look_.pulse == pulse) return;
  look_.theta = theta;
  look_.pulse = pulse;
  redraw();
}

void FloatingButton::set_status_menu_on_right_click(bool on) {
  panel_->set_status_menu_on_right_click(on);
}

void FloatingButton::nudge() {
  // A second shake started midway would record a displaced origin as the resting place and leave
  // the button there.
  if (nudge_timer_ != 0 || drag_.held()) return;
  nudge_rest_ = panel_->origin();
  nudge_index_ = 0;
  nudge_timer_ = shell_.add_timer(fb::NUDGE_TICK_S, [this] { nudge_tick(); });
}

void FloatingButton::nudge_tick() {
  // Offsets are added to the resting place, not to the last position, so they never accumulate: at
  // rest x 100, offsets 4 and -4 give 104 and 96. One extra tick after the last offset restores
  // the origin and clears the timer id, which allows the next shake.
  if (nudge_index_ < std::size(fb::NUDGE_OFFSETS)) {
    panel_->move_to({nudge_rest_.x + fb::NUDGE_OFFSETS[nudge_index_++], nudge_rest_.y});
    return;
  }
  panel_->move_to(nudge_rest_);
  shell_.cancel_timer(nudge_timer_);
  nudge_timer_ = 0;
}

void FloatingButton::panel_mouse_down(fb::Point at) {
  drag_.down(at, panel_->origin());
  redraw();
}

void FloatingButton::panel_mouse_dragged(fb::Point at) {
  const bool was_pressed = drag_.pressed();
  if (const auto to = drag_.dragged(at)) panel_->move_to(*to);
  if (drag_.pressed() != was_pressed) redraw();
}

void FloatingButton::panel_mouse_up(fb::Point) {
  const bool was_pressed = drag_.pressed();
  const auto release = drag_.up();
  // Redraws the released look before the callbacks run, since a click may go on to change the
  // recording state.
  if (was_pressed) redraw();
  if (release == fb::DragTracker::Release::moved) {
    if (on_moved_) on_moved_(panel_->origin());
  } else if (release == fb::DragTracker::Release::click) {
    if (on_click_) on_click_();
  }
}

// ---- the tray's side ----

FloatButtonItems::FloatButtonItems(TrayContext& ctx, std::function<RecState()> rec_state,
                                   Action toggle_recording)
    : ctx_(ctx), rec_state_(std::move(rec_state)), toggle_recording_(std::move(toggle_recording)) {
  const bool on = config::float_button_enabled();
  item_ = MenuItem::item(menu_text::float_button_line(on), [this] { toggle_float_button(); });
  item_->set_checked(on);
}

FloatButtonItems::~FloatButtonItems() = default;

bool FloatButtonItems::wanted() const {
  // Standing in overrides an unchecked item, while a failed creation overrides both.
  return !failed_ && (item_->checked() || standing_in_);
}

void FloatButtonItems::check_tray_at_start() {
  if (ctx_.shell().tray_available()) return;
  // Set before rendering, because wanted() and the right-click menu of a newly created button both
  // read it.
  standing_in_ = true;
  support::log_error(
      "no system tray was found; the floating button stands in for the tray "
      "icon until one appears");
  ctx_.notify(NO_TRAY_TITLE, texts::platform_texts().no_tray_message);
  render_float_button(rec_state_(), false);
}

void FloatButtonItems::poll_tray() {
  const bool available = ctx_.shell().tray_available();
  if (standing_in_ && available) {
    standing_in_ = false;
    support::log_error("a system tray appeared; the floating button follows its setting again");
    // Without a button, after a failed creation for instance, there is nothing to hand back to the
    // setting.
    if (!button_) return;
    button_->set_status_menu_on_right_click(false);
    if (!item_->checked()) button_->hide();
  } else if (!standing_in_ && !available) {
    // The tray host went away (a panel that restarts, a desktop that changes): the button
    // stands in again, with the menu on its right click, until a tray is back.
    standing_in_ = true;
    support::log_error("the system tray went away; the floating button stands in until it returns");
    // Rendering sets the right-click menu only when it creates the button, so an existing one is
    // switched here.
    if (button_) button_->set_status_menu_on_right_click(true);
    render_float_button(rec_state_(), false);
  }
}

void FloatButtonItems::render_float_button(RecState rec_state, bool busy) {
  if (!wanted()) return;
  if (!button_) {
    try {
      button_ = std::make_unique<FloatingButton>(
          ctx_.shell(), [this] { float_button_clicked(); },
          [this](fb::Point origin) { on_moved(origin); });
      button_->set_status_menu_on_right_click(standing_in_);
      button_->show();
      // Where the desktop will not keep it above the meeting, the user can: said once a run.
      if (!pin_hint_said_ && !ctx_.shell().panels_stay_on_top()) {
        pin_hint_said_ = true;
        const texts::PlatformTexts& texts = texts::platform_texts();
        ctx_.notify(texts.float_button_pin_title, texts.float_button_pin_message);
      }
    } catch (const std::exception& e) {
      support::log_error("the floating button cannot be shown: ", e.what());
      button_.reset();
      // Stops every later render from trying again. The item is unchecked in the menu without
      // saving the setting, so the next click on it counts as switching on, which clears the flag
      // and retries.
      failed_ = true;
      item_->set_checked(false);
      item_->set_title(menu_text::float_button_line(false));
      return;
    }
  } else if (!button_->visible()) {
    button_->show();
  }
  std::pair<std::string, bool> pair{fb::visual_state(rec_state), busy};
  // An empty optional differs from any pair, so the first render after creation or a reset always
  // pushes the state.
  if (last_float_state_ != pair) {
    button_->set_visual_state(pair.first, pair.second);
    last_float_state_ = std::move(pair);
  }
}

void FloatButtonItems::float_button_clicked() {
  if (!ctx_.deps().rec_supported) {
    const double now = ctx_.deps().clocks.monotonic();
    // The first click always gets the banner. With an interval of 30 s and a banner at 100, a
    // click at 115 stays silent and one at 130 notifies again.
    if (!unsupported_notified_at_ ||
        now - *unsupported_notified_at_ >= fb::UNSUPPORTED_NOTICE_EVERY_S) {
      unsupported_notified_at_ = now;
      ctx_.notify("Pelloran", texts::platform_texts().recording_unsupported_line);
    }
    return;
  }
  const RecState state = rec_state_();
  if (state == RecState::starting || state == RecState::stopping) {
    if (button_) button_->nudge();
    return;
  }
  if (toggle_recording_) toggle_recording_();
}

void FloatButtonItems::toggle_float_button() {
  const bool on = !item_->checked();
  // The item changes before the save, so a failed save is only logged and the choice still holds
  // for this run.
  item_->set_checked(on);
  item_->set_title(menu_text::float_button_line(on));
  try {
    config::save(config::FLOAT_BUTTON_KEY, on);
  } catch (const std::exception& e) {
    support::log_error("the floating button setting was not saved: ", e.what());
  }
  if (on) {
    // Cleared before render_now(), because wanted() would otherwise still refuse the button; that
    // render also creates it if none exists.
    failed_ = false;
    last_float_state_.reset();
    if (button_) button_->show();
    ctx_.render_now();
  } else if (button_ && !standing_in_) {
    button_->hide();
  }
}

void FloatButtonItems::set_anim(double theta, double pulse) {
  if (button_ && button_->visible()) button_->set_anim(theta, pulse);
}

void FloatButtonItems::on_moved(fb::Point origin) {
  try {
    // Stored as [x, y], which show() reads back through saved_position() and clamps again.
    config::save(config::FLOAT_BUTTON_POS_KEY, support::ordered_json::array({origin.x, origin.y}));
  } catch (const std::exception& e) {
    support::log_error("the floating button's place was not saved: ", e.what());
  }
}

}  // namespace pelloran::tray
