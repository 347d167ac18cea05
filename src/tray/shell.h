#pragma once
// The seam between the tray's logic and a desktop toolkit. The tray builds a plain menu model
// (MenuItem) and talks to a Shell for everything else: the status icon, timers, the main
// queue, modal dialogs and panels. HeadlessShell implements it in memory for tests; QtShell
// with Qt Widgets.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/menu/discicon.h"
#include "core/menu/float_button.h"

namespace pelloran::tray {

using Action = std::function<void()>;

class MenuItem;
using MenuItemPtr = std::shared_ptr<MenuItem>;

// What changed on an item, as told to the shell that shows it.
enum class MenuField { Title, Action, Hidden, Checked, Children };

// The shell's side of a menu: told about every write to an item it shows.
class MenuObserver {
 public:
  virtual ~MenuObserver() = default;
  virtual void menu_changed(MenuItem& item, MenuField field) = 0;
};

// One menu row: a titled item, a separator, or a submenu. An item without an action is shown
// greyed. Every setter writes (and tells the observer) even when the value is unchanged:
// callers keep their own caches and write only on change.
class MenuItem {
 public:
  static MenuItemPtr item(std::string title, Action action = {});
  static MenuItemPtr separator();
  static MenuItemPtr submenu(std::string title);

  const std::string& title() const { return title_; }
  void set_title(std::string title);

  bool has_action() const { return static_cast<bool>(action_); }
  const Action& action() const { return action_; }
  void set_action(Action action);
  // Runs the action when there is one (a greyed item does nothing).
  void trigger();

  // Where set_item_enabled keeps the action of a disabled item.
  Action& stash() { return stash_; }
  bool has_stash() const { return static_cast<bool>(stash_); }

  bool hidden() const { return hidden_; }
  void set_hidden(bool hidden);
  bool checked() const { return checked_; }
  // Makes the item a toggle for good: shown with a check box, ticked or not.
  void set_checked(bool checked);
  // Whether set_checked was ever called: a toggle, even while off.
  bool checkable() const { return checkable_; }

  bool is_separator() const { return separator_; }
  bool is_submenu() const { return submenu_; }
  // Shortcut letter shown with the platform's modifier ("q" for Ctrl+Q / Command-Q).
  const std::string& key_equivalent() const { return key_; }
  void set_key_equivalent(std::string key) { key_ = std::move(key); }

  // Submenu children (also the root menu's rows).
  const std::vector<MenuItemPtr>& children() const { return children_; }
  void add(MenuItemPtr child);
  void clear();

  // The shell that shows this item (and its children); nullptr when none.
  void set_observer(MenuObserver* observer);
  MenuObserver* observer() const { return observer_; }

 private:
  void changed(MenuField field);

  std::string title_;
  Action action_;
  Action stash_;
  bool hidden_ = false;
  bool checked_ = false;
  bool checkable_ = false;
  bool separator_ = false;
  bool submenu_ = false;
  std::string key_;
  std::vector<MenuItemPtr> children_;
  MenuObserver* observer_ = nullptr;
};

// Disables an item by moving its action into the stash (the shell greys an item without an
// action); enables it by putting a stashed action back, but only when the item has a stash and
// no action. Anything else changes nothing.
void set_item_enabled(MenuItem& item, bool enabled);
// Sets the item's hidden flag; a missing item is a no-op.
void set_item_hidden(MenuItem* item, bool hidden);

// The status item in the panel: an icon image (a template image follows the bar's colours) or,
// without one, a short title drawn as text; and a tooltip.
struct StatusIcon {
  std::string icon_path;  // empty: no image, show `title`
  bool is_template = true;
  std::string title;  // e.g. the "☉" glyph when no image exists
  bool operator==(const StatusIcon&) const = default;
};

// A modal alert: up to three buttons; the first is the default, the second cancels.
struct AlertSpec {
  std::string title;
  std::string message;
  std::vector<std::string> buttons;  // empty: one "OK"
};

// A modal text-input window.
struct TextInputSpec {
  std::string title;
  std::string message;
  std::string default_text;
  bool secure = false;               // masked input
  std::vector<std::string> buttons;  // first default, second cancel, optional third
};

struct TextInputResult {
  std::size_t button = 0;  // index into the buttons
  std::string text;
};

// A modal open panel.
struct OpenPanelSpec {
  std::string message;
  bool choose_files = true;
  bool choose_directories = false;
  bool multiple = false;
  bool can_create_directories = false;
  // Name filters by media kind ("audio", "video"); empty: any file.
  std::vector<std::string> media_kinds;
  std::string start_dir;  // empty: the toolkit's default
};

using TimerId = std::size_t;

// Mouse events on a floating panel, in the panel's screen points (origin at the lower left of
// the main screen, y up).
class FloatingPanelEvents {
 public:
  virtual ~FloatingPanelEvents() = default;
  virtual void panel_mouse_down(float_button::Point at) = 0;
  virtual void panel_mouse_dragged(float_button::Point at) = 0;
  virtual void panel_mouse_up(float_button::Point at) = 0;
};

// A small square panel above every other window that never takes the focus from the
// application the user is in (the floating record button). Positions are its lower-left
// corner in screen points, origin at the lower left of the main screen, y up; a toolkit whose
// origin is the top left converts at its side.
class FloatingPanel {
 public:
  virtual ~FloatingPanel() = default;
  // Orders the panel to the front without activating the application.
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual bool visible() const = 0;
  virtual float_button::Point origin() const = 0;
  virtual void move_to(float_button::Point origin) = 0;
  // The visible frames of the screens attached now, the main screen first.
  virtual std::vector<float_button::Rect> screens() const = 0;
  // Shows `picture`, whose units are the panel's points.
  virtual void draw(const discicon::Drawing& picture) = 0;
  // Where mouse events go; nullptr: nowhere.
  virtual void set_events(FloatingPanelEvents* events) = 0;
  // While on, a right click opens the status item's menu (the one given to set_menu).
  virtual void set_status_menu_on_right_click(bool on) = 0;
};

class Shell {
 public:
  virtual ~Shell() = default;

  virtual void set_status_icon(const StatusIcon& icon) = 0;
  virtual void set_tooltip(const std::string& text) = 0;
  // Shows `root`'s children as the status item's menu (the shell observes the whole tree).
  virtual void set_menu(const MenuItemPtr& root) = 0;

  // A repeating timer on the main thread; the first call comes one interval from now.
  virtual TimerId add_timer(double interval_s, Action tick) = 0;
  virtual void cancel_timer(TimerId id) = 0;
  // Runs `task` on the main thread soon. Callable from any thread; never throws.
  virtual void post_to_main(Action task) noexcept = 0;
  // Delivers SIGTERM (and SIGINT) to `handler` on the main thread.
  virtual void on_terminate(Action handler) = 0;

  // Modal alert; the index of the button pressed (the cancel button when closed).
  virtual std::size_t alert(const AlertSpec& spec) = 0;
  virtual TextInputResult text_input(const TextInputSpec& spec) = 0;
  // Chosen paths in the panel's order; empty when cancelled.
  virtual std::vector<std::string> open_panel(const OpenPanelSpec& spec) = 0;
  // Brings the application's windows to the front, ignoring other applications.
  virtual void activate() = 0;
  // True when the panel that holds the status item is dark.
  virtual bool bar_is_dark() = 0;
  // A new, hidden floating panel `size` points square; nullptr when the toolkit has none.
  virtual std::unique_ptr<FloatingPanel> floating_panel(double /*size*/) { return nullptr; }
  // `picture` as PNG bytes at `px_per_unit` pixels per unit; nullopt when this shell cannot
  // draw. Main thread.
  virtual std::optional<std::string> render_png(const discicon::Drawing& /*picture*/,
                                                double /*px_per_unit*/) {
    return std::nullopt;
  }
  // Whether the desktop can show the status item now (a system tray or a StatusNotifierItem
  // host). Main thread; may ask the desktop, so callers ask on the poll's cadence.
  virtual bool tray_available() { return true; }
  // Whether a floating panel stays above other windows (not on a Wayland desktop, where only
  // the user can pin a window on top).
  virtual bool panels_stay_on_top() { return true; }

  // Serves this desktop session as its tray: a later start that asks this tray to open its file
  // picker gets `pick_files` run on the main thread. Best effort (false: another tray owns the
  // session, or there is no session bus; this one runs all the same).
  virtual bool serve_session(const Action& /*pick_files*/) { return false; }
  // Asks the tray that serves this session to open its file picker; false when none answers.
  virtual bool ask_session_tray_to_pick_files() { return false; }

  // Runs the event loop until quit(); returns its status.
  virtual int run() = 0;
  virtual void quit(int status) = 0;
};

}  // namespace pelloran::tray
