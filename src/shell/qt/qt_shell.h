#pragma once
// The Shell on Qt 6 Widgets: a QSystemTrayIcon whose QMenu mirrors the tray's MenuItem tree,
// QTimers, a queued main-thread task queue, SIGTERM/SIGINT through a self-pipe, and the modal
// dialogs (QMessageBox, a small text-input dialog, QFileDialog).
//
// Check marks: an item shows a check mark exactly while it is checked (a checked item is
// checkable, an unchecked one is a plain item), as a macOS menu item whose state is off shows
// nothing. After a click the mark is set back from the model, whatever Qt toggled on its own.

#include <QIcon>
#include <QString>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "shell/qt/tray_service.h"
#include "tray/shell.h"

class QAction;
class QApplication;
class QDBusServiceWatcher;
class QMenu;
class QSocketNotifier;
class QSystemTrayIcon;
class QTimer;

namespace pelloran::shell {

class QtShell final : public tray::Shell, public tray::MenuObserver {
 public:
  // Owns the QApplication (application name "Pelloran"; closing the last window never quits).
  QtShell(int argc, char** argv);
  ~QtShell() override;
  QtShell(const QtShell&) = delete;
  QtShell& operator=(const QtShell&) = delete;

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
  void activate() override;
  bool bar_is_dark() override;
  std::unique_ptr<tray::FloatingPanel> floating_panel(double size) override;
  std::optional<std::string> render_png(const discicon::Drawing& picture,
                                        double px_per_unit) override;
  // The icon's tray host answers: the StatusNotifierWatcher it is registered with owns its
  // name, or an XEmbed tray holds the icon. Without an icon yet, an XEmbed tray that has
  // appeared gets it now.
  bool tray_available() override;
  // Not on Wayland: a client cannot keep its window above the others there.
  bool panels_stay_on_top() override;
  // The session bus name com.pelloran.Tray (see tray_service.h).
  bool serve_session(const tray::Action& pick_files) override;
  bool ask_session_tray_to_pick_files() override;
  int run() override;
  void quit(int status) override;

  // tray::MenuObserver
  void menu_changed(tray::MenuItem& item, tray::MenuField field) override;

 private:
  // What shows one model item: its QAction, its QMenu when it is a submenu, and the items
  // built into that submenu (kept here because the model forgets them on clear()).
  struct Node {
    QAction* action = nullptr;
    QMenu* menu = nullptr;
    QMenu* parent = nullptr;  // the menu that holds `action`
    std::vector<const tray::MenuItem*> kids;
  };

  // Brings the QActions of `container` (the root menu or a submenu) in line with `children`.
  void sync_children(QMenu* container, std::vector<const tray::MenuItem*>& built,
                     const std::vector<tray::MenuItemPtr>& children);
  void append_item(QMenu* container, std::vector<const tray::MenuItem*>& built,
                   const tray::MenuItemPtr& item);
  void drop_item(const tray::MenuItem* item);
  void apply(const tray::MenuItem& item, const Node& node, tray::MenuField field);
  void clicked(QAction* action);
  void warn_without_tray();
  // Makes the tray icon (again), with the current picture, tooltip and menu.
  void create_icon();
  // Follows org.kde.StatusNotifierWatcher on the session bus: a tray host that starts after
  // us gets the icon, one that restarts gets it again.
  void watch_status_notifier();
  void status_notifier_host_appeared();
  // Whether an XEmbed tray manager owns this screen's _NET_SYSTEM_TRAY selection (X11 only).
  bool xembed_tray_present() const;
  // Every menu label written again (a StatusNotifierItem's menu escapes underscores).
  void relabel_all();

  int argc_;
  std::unique_ptr<QApplication> app_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> icon_;
  tray::MenuItemPtr root_;
  std::vector<const tray::MenuItem*> root_kids_;
  std::unordered_map<const tray::MenuItem*, Node> nodes_;
  std::unordered_map<QAction*, std::weak_ptr<tray::MenuItem>> items_;

  tray::TimerId next_timer_ = 1;
  std::map<tray::TimerId, QTimer*> timers_;

  // post_to_main may run on any thread, also while the shell goes away.
  std::mutex post_mu_;
  bool accepting_posts_ = true;

  tray::Action terminate_;
  std::unique_ptr<QSocketNotifier> signal_notifier_;

  // Whether Qt exports the menu over D-Bus (a StatusNotifierItem host) or shows the QMenu.
  bool dbus_menu_ = false;
  std::unique_ptr<QDBusServiceWatcher> sni_watcher_;
  std::unique_ptr<TrayService> tray_service_;
  bool watcher_owned_ = false;  // someone owns org.kde.StatusNotifierWatcher
  static constexpr int HOST_TRIES = 10;
  static constexpr int HOST_RETRY_MS = 500;
  int host_tries_left_ = HOST_TRIES;
  QIcon current_icon_;  // what the icon shows, kept for an icon made later
  QString tooltip_;
  bool running_ = false;
  std::optional<int> early_quit_;
  bool tray_warned_ = false;
  // Status icons by file, template flag and bar: the animation shows each frame many times.
  std::map<std::string, QIcon> icon_cache_;
};

}  // namespace pelloran::shell
