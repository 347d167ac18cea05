#include "shell/headless_shell.h"

#include <functional>
#include <limits>
#include <utility>

namespace pelloran::shell {

void HeadlessShell::set_status_icon(const tray::StatusIcon& i) {
  icon = i;
}

void HeadlessShell::set_tooltip(const std::string& text) {
  tooltip = text;
}

void HeadlessShell::set_menu(const tray::MenuItemPtr& r) {
  root = r;
  root->set_observer(this);
}

tray::TimerId HeadlessShell::add_timer(double interval_s, tray::Action tick) {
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

void HeadlessShell::advance(double seconds) {
  const double end = now_ + seconds;
  for (;;) {
    tray::TimerId next = 0;
    double due = std::numeric_limits<double>::infinity();
    for (const auto& [id, t] : timers_) {
      if (t.due <= end && t.due < due) {
        due = t.due;
        next = id;
      }
    }
    if (next == 0) break;
    now_ = due;
    auto& t = timers_[next];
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
      if (!c->is_separator() && c->title().rfind(prefix, 0) == 0) return c;
      if (auto hit = walk(c)) return hit;
    }
    return nullptr;
  };
  return root ? walk(root) : nullptr;
}

}  // namespace pelloran::shell
