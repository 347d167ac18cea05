#pragma once
// A Shell in memory, for the tray's scenario tests: timers advance only when the test says so,
// tasks posted to the main queue run when the test drains it, dialogs take scripted answers,
// and every write to the menu is recorded so a test can assert that a render wrote nothing.

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tray/shell.h"

namespace pelloran::shell {

class HeadlessShell;

// The floating panel in memory: where it is, whether it shows, what it was last asked to draw;
// a test presses, drags and releases on it as a mouse would.
class HeadlessPanel final : public tray::FloatingPanel {
 public:
  HeadlessPanel(HeadlessShell& shell, double size);
  ~HeadlessPanel() override;

  void show() override { shown = true; }
  void hide() override { shown = false; }
  bool visible() const override { return shown; }
  float_button::Point origin() const override { return at; }
  void move_to(float_button::Point origin) override;
  std::vector<float_button::Rect> screens() const override;
  void draw(const discicon::Drawing& picture) override;
  void set_events(tray::FloatingPanelEvents* sink) override { events = sink; }
  void set_status_menu_on_right_click(bool on) override { status_menu = on; }

  // Test controls: a mouse on the panel, in screen points.
  void press(float_button::Point p);
  void drag_to(float_button::Point p);
  void release(float_button::Point p);
  // A press and release at the panel's middle.
  void click();
  // The menu a right click opens: the status item's menu while that is on, else nullptr.
  tray::MenuItemPtr right_click() const;

  double size;
  bool shown = false;
  float_button::Point at;
  std::vector<float_button::Point> moves;  // every move_to, in order
  std::optional<discicon::Drawing> picture;
  int draws = 0;
  bool status_menu = false;
  tray::FloatingPanelEvents* events = nullptr;

 private:
  HeadlessShell& shell_;
};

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
  std::unique_ptr<tray::FloatingPanel> floating_panel(double size) override;
  // A stand-in for a PNG: the signature, the picture's shapes as text, the end chunk; nullopt
  // while `can_draw` is off.
  std::optional<std::string> render_png(const discicon::Drawing& picture,
                                        double px_per_unit) override;
  bool tray_available() override {
    ++tray_queries;
    return tray;
  }
  bool panels_stay_on_top() override { return panels_on_top; }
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
  // The intervals of the timers that exist now.
  std::vector<double> timer_intervals() const;

  // What the tray wrote.
  tray::StatusIcon icon;
  std::vector<tray::StatusIcon> icon_writes;
  std::string tooltip;
  tray::MenuItemPtr root;
  std::vector<Write> writes;
  int activations = 0;
  bool dark_bar = false;
  std::optional<int> quit_status;
  // The desktop: whether a tray shows the status item, the screens' visible frames (main
  // first, in the panel's terms), whether panels can be made and pictures drawn.
  bool tray = true;
  int tray_queries = 0;
  bool panels_on_top = true;
  std::vector<float_button::Rect> screens{{0, 0, 1440, 875}};
  bool has_panels = true;
  bool can_draw = true;
  int png_renders = 0;  // pictures asked for, drawn or not
  // The floating panel the tray made last; nullptr when it has none (or it went).
  HeadlessPanel* panel = nullptr;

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
