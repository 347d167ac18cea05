/*
 * Plays the part of a desktop in memory: the tray code calls the shell's interface, which keeps
 * what it was asked, and a test reads that back and drives the rest by hand. Time is a number that
 * moves only in advance(), posted tasks wait for drain() or run(), and dialogs pop their answers
 * from scripted queues. A panel registers itself with its shell and unregisters when destroyed, so
 * the shell must outlive it. The mutex covers the task queue alone.
 */
#include "shell/headless_shell.h"

#include <functional>
#include <limits>
#include <utility>

namespace pelloran::shell {

HeadlessPanel::HeadlessPanel(HeadlessShell& shell, double size) : size(size), shell_(shell) {
  shell_.panel = this;
}

HeadlessPanel::~HeadlessPanel() {
  // A newer panel may have registered since. Clearing the pointer only when it still names this
  // panel keeps the newer one reachable.
  if (shell_.panel == this) shell_.panel = nullptr;
}

void HeadlessPanel::move_to(float_button::Point origin) {
  at = origin;
  moves.push_back(origin);
}

std::vector<float_button::Rect> HeadlessPanel::screens() const {
  return shell_.screens;
}

void HeadlessPanel::draw(const discicon::Drawing& p) {
  picture = p;
  ++draws;
}

void HeadlessPanel::press(float_button::Point p) {
  if (events) events->panel_mouse_down(p);
}

void HeadlessPanel::drag_to(float_button::Point p) {
  if (events) events->panel_mouse_dragged(p);
}

void HeadlessPanel::release(float_button::Point p) {
  if (events) events->panel_mouse_up(p);
}

void HeadlessPanel::click() {
  // With size 40 at (100, 200), press and release both land on (120, 220), with no drag between
  // them.
  const float_button::Point middle{at.x + size / 2, at.y + size / 2};
  press(middle);
  release(middle);
}

tray::MenuItemPtr HeadlessPanel::right_click() const {
  return status_menu ? shell_.root : nullptr;
}

std::unique_ptr<tray::FloatingPanel> HeadlessShell::floating_panel(double size) {
  if (!has_panels) return nullptr;
  return std::make_unique<HeadlessPanel>(*this, size);
}

std::optional<std::string> HeadlessShell::render_png(const discicon::Drawing& picture,
                                                     double px_per_unit) {
  ++png_renders;
  if (!can_draw) return std::nullopt;
  std::string out = "\x89PNG\r\n\x1a\n" + std::to_string(px_per_unit);
  for (const auto& s : picture.shapes) {
    out += ";" + std::to_string(static_cast<int>(s.kind)) + " " + std::to_string(s.x) + " " +
           std::to_string(s.start_deg) + " " + std::to_string(s.colour.r);
  }
  // The length is explicit because the text starts with zero bytes, which would otherwise end the
  // string at once.
  return out + std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12);
}

std::vector<double> HeadlessShell::timer_intervals() const {
  std::vector<double> out;
  for (const auto& [id, t] : timers_) out.push_back(t.interval);
  return out;
}

void HeadlessShell::set_status_icon(const tray::StatusIcon& i) {
  icon = i;
  icon_writes.push_back(i);
}

void HeadlessShell::set_tooltip(const std::string& text) {
  tooltip = text;
}

void HeadlessShell::set_menu(const tray::MenuItemPtr& r) {
  root = r;
  // From here on the menu reports its changes to menu_changed(), which fills the list of writes.
  // The root must not be null.
  root->set_observer(this);
}

tray::TimerId HeadlessShell::add_timer(double interval_s, tray::Action tick) {
  // Ids start at 1, which leaves 0 free for advance() to mean that no timer is due.
  const tray::TimerId id = next_id_++;
  timers_[id] = Timer{interval_s, now_ + interval_s, std::move(tick)};
  return id;
}

void HeadlessShell::cancel_timer(tray::TimerId id) {
  timers_.erase(id);
}

void HeadlessShell::post_to_main(tray::Action task) noexcept {
  try {
    std::lock_guard lock(queue_mu_);
    queue_.push_back(std::move(task));
  } catch (...) {
  }
}

void HeadlessShell::on_terminate(tray::Action handler) {
  terminate_ = std::move(handler);
}

std::size_t HeadlessShell::alert(const tray::AlertSpec& spec) {
  alerts.push_back(spec);
  // Without a script, two or more buttons answer index 1 and a single button answers 0.
  if (alert_answers.empty()) return spec.buttons.size() > 1 ? 1 : 0;
  const std::size_t a = alert_answers.front();
  alert_answers.pop_front();
  return a;
}

tray::TextInputResult HeadlessShell::text_input(const tray::TextInputSpec& spec) {
  text_inputs.push_back(spec);
  if (text_answers.empty()) return {1, ""};
  auto a = text_answers.front();
  text_answers.pop_front();
  return a;
}

std::vector<std::string> HeadlessShell::open_panel(const tray::OpenPanelSpec& spec) {
  panels.push_back(spec);
  if (panel_answers.empty()) return {};
  auto a = panel_answers.front();
  panel_answers.pop_front();
  return a;
}

// Does not wait for quit(): it empties the queue once and returns the stored status, or 0 when
// none was set.
int HeadlessShell::run() {
  drain();
  return quit_status.value_or(0);
}

void HeadlessShell::quit(int status) {
  quit_status = status;
}

void HeadlessShell::menu_changed(tray::MenuItem& item, tray::MenuField field) {
  writes.push_back({item.title(), field});
}

// A 2 second timer added at time 0 ticks at 2 and 4 during advance(5), which leaves the time at 5
// and the timer due at 6. Intervals must be positive, or the loop would not get past the end.
void HeadlessShell::advance(double seconds) {
  const double end = now_ + seconds;
  for (;;) {
    tray::TimerId next = 0;
    double due = std::numeric_limits<double>::infinity();
    for (const auto& [id, t] : timers_) {
      // The strict comparison lets the lower id go first when two timers fall due together.
      if (t.due <= end && t.due < due) {
        due = t.due;
        next = id;
      }
    }
    if (next == 0) break;
    now_ = due;
    auto& t = timers_[next];
    // The next due time is set before the tick runs, since a tick that cancels its timer leaves
    // this reference dangling.
    t.due += t.interval;
    tray::Action tick = t.tick;  // the tick may cancel its own timer
    tick();
  }
  now_ = end;
}

std::size_t HeadlessShell::drain() {
  std::size_t ran = 0;
  for (;;) {
    tray::Action task;
    {
      // The lock covers only the removal. Tasks run without it, so a task can post another, which
      // this same loop then runs.
      std::lock_guard lock(queue_mu_);
      if (queue_.empty()) break;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
    ++ran;
  }
  return ran;
}

void HeadlessShell::terminate() {
  if (terminate_) terminate_();
}

tray::MenuItemPtr HeadlessShell::find(const std::string& prefix) const {
  std::function<tray::MenuItemPtr(const tray::MenuItemPtr&)> walk =
      [&](const tray::MenuItemPtr& node) -> tray::MenuItemPtr {
    for (const auto& c : node->children()) {
      // A node is tested before its children, so the first match in menu order wins. The root's
      // own title is not tested.
      if (!c->is_separator() && c->title().rfind(prefix, 0) == 0) return c;
      if (auto hit = walk(c)) return hit;
    }
    return nullptr;
  };
  return root ? walk(root) : nullptr;
}

}  // namespace pelloran::shell
