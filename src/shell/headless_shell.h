#pragma once
// A Shell in memory, for the tray's scenario tests: timers advance only when the test says so,
// tasks posted to the main queue run when the test drains it, dialogs take scripted answers,
// and every write to the menu is recorded so a test can assert that a render wrote nothing.

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tray/shell.h"

namespace pelloran::shell {

class HeadlessShell final : public tray::Shell, public tray::MenuObserver {
 public:
  struct Write {
    std::string item_title;  // the item's title after the write
    tray::MenuField field;
  };

  // tray::Shell
  void set_status_icon(const tray::StatusIcon& icon) override;
  void set_tooltip(const std::string& text) override;
  void set_menu(const tray::MenuItemPtr& root) override;
  tray::TimerId add_timer(double interval_s, tray::Action tick) override;
  void cancel_timer(tray::TimerId id) override;
  void post_to_main(tray::Action task) noexcept override;
  void on_terminate(tray::Action handler) override;
  std::size_t alert(const tray::AlertSpec& spec) override;
  tray::TextInputResult text_input(const tray::TextInputSpec& spec) override;
  std::vector<std::string> open_panel(const tray::OpenPanelSpec& spec) override;
  void activate() override { ++activations; }
  bool bar_is_dark() override { return dark_bar; }
  int run() override;
  void quit(int status) override;

  // tray::MenuObserver
  void menu_changed(tray::MenuItem& item, tray::MenuField field) override;

  // Test controls.
  // Moves the shell's time on by `seconds`, firing every timer that falls due (in order).
  void advance(double seconds);
  // Runs posted tasks until the queue is empty; returns how many ran.
  std::size_t drain();
  // Fires the terminate handler as a signal would (on the main thread).
  void terminate();
  // Finds a menu item by title prefix anywhere in the tree; nullptr when none.
  tray::MenuItemPtr find(const std::string& title_prefix) const;
  std::size_t timer_count() const { return timers_.size(); }

  // What the tray wrote.
  tray::StatusIcon icon;
  std::string tooltip;
  tray::MenuItemPtr root;
  std::vector<Write> writes;
  int activations = 0;
  bool dark_bar = false;
  std::optional<int> quit_status;

  // Scripted answers, taken front first; when empty: the cancel answer.
  std::deque<std::size_t> alert_answers;
  std::deque<tray::TextInputResult> text_answers;
  std::deque<std::vector<std::string>> panel_answers;
  // What was asked.
  std::vector<tray::AlertSpec> alerts;
  std::vector<tray::TextInputSpec> text_inputs;
  std::vector<tray::OpenPanelSpec> panels;

 private:
  struct Timer {
    double interval = 0;
    double due = 0;
    tray::Action tick;
  };
  double now_ = 0;
  tray::TimerId next_id_ = 1;
  std::map<tray::TimerId, Timer> timers_;
  std::mutex queue_mu_;
  std::deque<tray::Action> queue_;
  tray::Action terminate_;
};

}  // namespace pelloran::shell
