#include "shell/qt/qt_shell.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <xcb/xcb.h>

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusServiceWatcher>
#include <QKeySequence>
#include <QMenu>
#include <QPalette>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTimer>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>
#include <utility>

#include "shell/qt/qt_dialogs.h"
#include "shell/qt/qt_float_panel.h"
#include "shell/qt/qt_icons.h"
#include "shell/qt/sni_host.h"
#include "support/log.h"

namespace pelloran::shell {

namespace {

constexpr const char* GLYPH_FALLBACK = "\u2609";
constexpr const char* SNI_WATCHER = "org.kde.StatusNotifierWatcher";
constexpr int TERMINATE_SIGNALS[] = {SIGTERM, SIGINT};

// The write end of the self-pipe; the signal handler only writes one byte to it.
volatile sig_atomic_t g_signal_fd = -1;

void on_terminate_signal(int) {
  const int saved = errno;
  const int fd = g_signal_fd;
  if (fd >= 0) {
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

// Everything the tray hands the event loop runs here: an exception is reported and the loop
// carries on, as nothing may unwind through Qt.
void guarded(const char* what, const tray::Action& action) noexcept {
  if (action) support::guarded(what, action);
}

// A title as menu text. '&' marks a mnemonic in a QMenu, so it is doubled. Over dbusmenu an
// underscore marks one as well and Qt passes it on untouched, so there it is doubled too
// ("Q&A_notes" would otherwise read "Q&Anotes" in the panel).
QString menu_text(const std::string& title, bool dbus_menu) {
  QString text = QString::fromStdString(title).replace('&', "&&");
  if (dbus_menu) text.replace('_', "__");
  return text;
}

}  // namespace

QtShell::QtShell(int argc, char** argv) : argc_(argc) {
  QApplication::setApplicationName("Pelloran");
  app_ = std::make_unique<QApplication>(argc_, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  menu_ = std::make_unique<QMenu>();
  // Qt picks the icon's kind (a StatusNotifierItem exported over D-Bus, or an XEmbed icon) when
  // it first creates one, and never asks again: an icon made before any tray host is there is an
  // XEmbed icon for good. So no icon is made, and Qt's own tray check is not asked, until a host
  // answers; a StatusNotifierWatcher that comes later is watched for on the session bus.
  const SniHost host = status_notifier_host();
  // Qt's own bus connection waits long for a bus that does not answer: only a bus that did.
  if (host != SniHost::no_bus) watch_status_notifier();
  dbus_menu_ = host == SniHost::registered;
  if (dbus_menu_ || xembed_tray_present()) create_icon();
}

void QtShell::create_icon() {
  icon_.reset();
  icon_ = std::make_unique<QSystemTrayIcon>();
  icon_->setContextMenu(menu_.get());
  if (!current_icon_.isNull()) icon_->setIcon(current_icon_);
  icon_->setToolTip(tooltip_);
  // A left click opens the menu too, as on a menu bar. A StatusNotifierItem host shows the
  // exported menu itself; this QMenu's labels are written for that export then.
  if (!dbus_menu_) {
    QObject::connect(
        icon_.get(), &QSystemTrayIcon::activated, menu_.get(),
        [this](QSystemTrayIcon::ActivationReason reason) {
          if (reason != QSystemTrayIcon::Trigger) return;
          // Under the icon, as a menu bar item's menu opens (Qt moves it
          // above when the panel is at the bottom of the screen).
          const QRect icon = icon_->geometry();
          menu_->popup(icon.isValid() ? icon.bottomLeft() + QPoint(0, 1) : QCursor::pos());
        });
  }
  if (running_) {
    if (icon_->icon().isNull()) icon_->setIcon(glyph_icon(GLYPH_FALLBACK, bar_is_dark()));
    icon_->show();
  }
}

void QtShell::watch_status_notifier() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  sni_watcher_ = std::make_unique<QDBusServiceWatcher>(QString::fromLatin1(SNI_WATCHER), bus,
                                                       QDBusServiceWatcher::WatchForOwnerChange);
  QObject::connect(sni_watcher_.get(), &QDBusServiceWatcher::serviceOwnerChanged, app_.get(),
                   [this](const QString&, const QString&, const QString& owner) {
                     guarded("a tray host's arrival", [&] {
                       watcher_owned_ = !owner.isEmpty();
                       host_tries_left_ = HOST_TRIES;
                       if (watcher_owned_) status_notifier_host_appeared();
                     });
                   });
  watcher_owned_ = bus.interface() != nullptr &&
                   bus.interface()->isServiceRegistered(QString::fromLatin1(SNI_WATCHER)).value();
}

void QtShell::status_notifier_host_appeared() {
  // An XEmbed icon cannot become a StatusNotifierItem (Qt chose its kind for good); it keeps
  // living in the XEmbed tray. A StatusNotifierItem is registered again with a new watcher by
  // Qt itself, under its old name: making a new icon here would race that registration and
  // leave the watcher holding the name of an icon that is gone.
  if (!watcher_owned_ || icon_) return;
  if (status_notifier_host() != SniHost::registered) {
    // The watcher's host registers just after the watcher itself: look again a little later
    // (a few times, then the watcher is taken as hostless until it changes hands again).
    if (host_tries_left_-- > 0) {
      QTimer::singleShot(HOST_RETRY_MS, app_.get(), [this] {
        guarded("a tray host's arrival", [this] { status_notifier_host_appeared(); });
      });
    }
    return;
  }
  const bool relabel = !dbus_menu_;
  dbus_menu_ = true;
  if (relabel) relabel_all();
  create_icon();
}

bool QtShell::xembed_tray_present() const {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (x11 == nullptr || x11->connection() == nullptr) return false;
  xcb_connection_t* c = x11->connection();
  int screen = 0;
  if (const char* display = std::getenv("DISPLAY")) {
    if (const char* dot = std::strrchr(display, '.');
        dot != nullptr && dot > std::strrchr(display, ':')) {
      screen = std::atoi(dot + 1);
    }
  }
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
  const auto cookie = xcb_intern_atom(c, 1, static_cast<uint16_t>(name.size()), name.c_str());
  xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(c, cookie, nullptr);
  if (atom == nullptr) return false;
  const xcb_atom_t selection = atom->atom;
  std::free(atom);
  if (selection == XCB_ATOM_NONE) return false;  // nobody ever named it: no tray manager
  xcb_get_selection_owner_reply_t* owner =
      xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
  if (owner == nullptr) return false;
  const bool present = owner->owner != XCB_WINDOW_NONE;
  std::free(owner);
  return present;
}

void QtShell::relabel_all() {
  for (const auto& [item, node] : nodes_) apply(*item, node, tray::MenuField::Title);
}

QtShell::~QtShell() {
  {
    std::lock_guard lock(post_mu_);
    accepting_posts_ = false;
  }
  if (signal_notifier_) {
    for (int sig : TERMINATE_SIGNALS) ::signal(sig, SIG_DFL);
    const int write_fd = g_signal_fd;
    g_signal_fd = -1;
    const auto read_fd = static_cast<int>(signal_notifier_->socket());
    signal_notifier_.reset();
    ::close(write_fd);
    ::close(read_fd);
  }
  for (auto& [id, timer] : timers_) delete timer;
  timers_.clear();
  // The tray may keep the model after the shell is gone: it must stop telling us.
  if (root_) root_->set_observer(nullptr);
  icon_.reset();
  menu_.reset();
  app_.reset();
}

void QtShell::set_status_icon(const tray::StatusIcon& icon) {
  QIcon image;
  if (!icon.icon_path.empty()) {
    const bool dark = bar_is_dark();
    const std::string key = icon.icon_path + (icon.is_template ? "|t" : "|c") + (dark ? "d" : "l");
    auto hit = icon_cache_.find(key);
    if (hit == icon_cache_.end()) {
      image = file_icon(icon.icon_path, icon.is_template, dark);
      // A file that did not load is tried again next time.
      if (!image.isNull()) icon_cache_.emplace(key, image);
    } else {
      image = hit->second;
    }
  }
  if (image.isNull()) {
    image = glyph_icon(icon.title.empty() ? GLYPH_FALLBACK : icon.title, bar_is_dark());
  }
  current_icon_ = image;
  if (!icon_) return;
  icon_->setIcon(image);
  // Shown from run() on: once the item is on the panel, the terminate handler is in place.
  if (running_ && !icon_->isVisible()) icon_->show();
}

void QtShell::set_tooltip(const std::string& text) {
  tooltip_ = QString::fromStdString(text);
  if (icon_) icon_->setToolTip(tooltip_);
}

void QtShell::set_menu(const tray::MenuItemPtr& root) {
  if (root_) root_->set_observer(nullptr);
  for (const auto* kid : root_kids_) drop_item(kid);
  root_kids_.clear();
  root_ = root;
  if (!root_) return;
  root_->set_observer(this);
  sync_children(menu_.get(), root_kids_, root_->children());
}

void QtShell::sync_children(QMenu* container, std::vector<const tray::MenuItem*>& built,
                            const std::vector<tray::MenuItemPtr>& children) {
  // Rows are mostly appended one add() at a time: keep what is already built when it is
  // still the start of the list, rebuild everything otherwise.
  bool prefix = built.size() <= children.size();
  for (std::size_t i = 0; prefix && i < built.size(); ++i) prefix = built[i] == children[i].get();
  if (!prefix) {
    for (const auto* kid : built) drop_item(kid);
    built.clear();
  }
  for (std::size_t i = built.size(); i < children.size(); ++i) {
    append_item(container, built, children[i]);
  }
}

void QtShell::append_item(QMenu* container, std::vector<const tray::MenuItem*>& built,
                          const tray::MenuItemPtr& item) {
  if (nodes_.count(item.get())) drop_item(item.get());
  Node node;
  node.parent = container;
  if (item->is_submenu()) {
    node.menu = new QMenu(container);
    node.action = node.menu->menuAction();
  } else {
    node.action = new QAction(container);
    node.action->setSeparator(item->is_separator());
    if (!item->is_separator()) {
      QAction* action = node.action;
      QObject::connect(action, &QAction::triggered, action, [this, action] { clicked(action); });
    }
  }
  const std::string& key = item->key_equivalent();
  if (!key.empty() && !item->is_separator()) {
    node.action->setShortcut(QKeySequence("Ctrl+" + QString::fromStdString(key).toUpper()));
  }
  container->addAction(node.action);
  items_[node.action] = item;
  built.push_back(item.get());
  Node& stored = nodes_[item.get()] = node;
  for (auto field : {tray::MenuField::Title, tray::MenuField::Action, tray::MenuField::Hidden,
                     tray::MenuField::Checked}) {
    apply(*item, stored, field);
  }
  if (item->is_submenu()) sync_children(stored.menu, stored.kids, item->children());
}

void QtShell::drop_item(const tray::MenuItem* item) {
  auto it = nodes_.find(item);
  if (it == nodes_.end()) return;
  Node node = std::move(it->second);
  nodes_.erase(it);
  for (const auto* kid : node.kids) drop_item(kid);
  items_.erase(node.action);
  // Out of the menu now; deleted once control is back in the event loop, since the action
  // being dropped may be the one whose click is running.
  node.parent->removeAction(node.action);
  if (node.menu != nullptr) {
    node.menu->deleteLater();
  } else {
    node.action->deleteLater();
  }
}

void QtShell::apply(const tray::MenuItem& item, const Node& node, tray::MenuField field) {
  switch (field) {
    case tray::MenuField::Title:
      if (node.menu != nullptr) {
        node.menu->setTitle(menu_text(item.title(), dbus_menu_));
      } else {
        node.action->setText(menu_text(item.title(), dbus_menu_));
      }
      break;
    case tray::MenuField::Action:
      // A submenu opens whether or not it has an action; separators are never enabled.
      if (node.menu == nullptr && !item.is_separator()) node.action->setEnabled(item.has_action());
      break;
    case tray::MenuField::Hidden:
      node.action->setVisible(!item.hidden());
      break;
    case tray::MenuField::Checked:
      // A toggle stays checkable while off: tray hosts then draw its empty check box (and
      // dbusmenu exports toggle-type with toggle-state 0), so it reads as something to turn on.
      node.action->setCheckable(item.checkable());
      node.action->setChecked(item.checked());
      break;
    case tray::MenuField::Children:
      break;
  }
}

void QtShell::menu_changed(tray::MenuItem& item, tray::MenuField field) {
  if (&item == root_.get()) {
    if (field == tray::MenuField::Children) sync_children(menu_.get(), root_kids_, item.children());
    return;
  }
  auto it = nodes_.find(&item);
  if (it == nodes_.end()) return;  // not shown (yet)
  if (field == tray::MenuField::Children) {
    if (it->second.menu != nullptr)
      sync_children(it->second.menu, it->second.kids, item.children());
    return;
  }
  apply(item, it->second, field);
}

void QtShell::clicked(QAction* action) {
  auto it = items_.find(action);
  if (it == items_.end()) return;
  // Held for the click: the action may remove its own row from the model.
  tray::MenuItemPtr item = it->second.lock();
  if (!item) return;
  guarded("menu action", [&item] { item->trigger(); });
  // Qt flips a checkable action before it fires; the model decides what is shown.
  auto node = nodes_.find(item.get());
  if (node != nodes_.end()) apply(*item, node->second, tray::MenuField::Checked);
}

bool QtShell::serve_session(const tray::Action& pick_files) {
  tray_service_ = std::make_unique<TrayService>(pick_files);
  if (serve_tray(*tray_service_)) return true;
  support::log_error("another Pelloran serves this session's bus name; this one runs alone");
  return false;
}

bool QtShell::ask_session_tray_to_pick_files() {
  return ask_tray_to_pick_files();
}

tray::TimerId QtShell::add_timer(double interval_s, tray::Action tick) {
  const tray::TimerId id = next_timer_++;
  auto* timer = new QTimer(app_.get());
  const auto ms = std::max<long long>(1, std::llround(interval_s * 1000));
  timer->setInterval(std::chrono::milliseconds(ms));
  QObject::connect(timer, &QTimer::timeout, timer,
                   [tick = std::move(tick)] { guarded("timer", tick); });
  timer->start();
  timers_[id] = timer;
  return id;
}

void QtShell::cancel_timer(tray::TimerId id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  it->second->stop();
  // The tick that cancels its own timer is still running inside it.
  it->second->deleteLater();
  timers_.erase(it);
}

void QtShell::post_to_main(tray::Action task) noexcept {
  try {
    std::lock_guard lock(post_mu_);
    if (!accepting_posts_) return;
    QMetaObject::invokeMethod(
        app_.get(), [task = std::move(task)] { guarded("main-thread task", task); },
        Qt::QueuedConnection);
  } catch (...) {
    support::log_error("a task for the main thread was lost");
  }
}

void QtShell::on_terminate(tray::Action handler) {
  terminate_ = std::move(handler);
  if (signal_notifier_) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    support::log_error("cannot watch for SIGTERM: ", std::strerror(errno));
    return;
  }
  signal_notifier_ = std::make_unique<QSocketNotifier>(fds[0], QSocketNotifier::Read);
  QObject::connect(signal_notifier_.get(), &QSocketNotifier::activated, signal_notifier_.get(),
                   [this, fd = fds[0]] {
                     char buf[64];
                     while (::read(fd, buf, sizeof buf) > 0) {
                     }
                     guarded("terminate handler", terminate_);
                   });
  g_signal_fd = fds[1];
  struct sigaction sa {};
  sa.sa_handler = on_terminate_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : TERMINATE_SIGNALS) ::sigaction(sig, &sa, nullptr);
}

std::size_t QtShell::alert(const tray::AlertSpec& spec) {
  return run_alert(spec);
}

tray::TextInputResult QtShell::text_input(const tray::TextInputSpec& spec) {
  return run_text_input(spec);
}

std::vector<std::string> QtShell::open_panel(const tray::OpenPanelSpec& spec) {
  return run_open_panel(spec);
}

void QtShell::activate() {
  if (QWidget* modal = QApplication::activeModalWidget()) {
    modal->raise();
    modal->activateWindow();
  }
}

bool QtShell::bar_is_dark() {
  return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}

std::unique_ptr<tray::FloatingPanel> QtShell::floating_panel(double size) {
  return std::make_unique<QtFloatingPanel>(size, [this](const QPoint& at) { menu_->popup(at); });
}

std::optional<std::string> QtShell::render_png(const discicon::Drawing& picture,
                                               double px_per_unit) {
  return drawing_png(picture, px_per_unit);
}

bool QtShell::tray_available() {
  if (!icon_) {
    // An XEmbed tray that started after us; a StatusNotifierWatcher is watched for instead.
    if (!xembed_tray_present()) return false;
    create_icon();
  }
  return dbus_menu_ ? watcher_owned_ : QSystemTrayIcon::isSystemTrayAvailable();
}

bool QtShell::panels_stay_on_top() {
  return !QGuiApplication::platformName().startsWith(QStringLiteral("wayland"));
}

void QtShell::warn_without_tray() {
  if (tray_warned_ || tray_available()) return;
  tray_warned_ = true;
  // The tray says what stands in for the icon meanwhile.
  support::log_error(
      "no system tray was found; Pelloran keeps running and its icon "
      "appears as soon as a tray starts");
}

int QtShell::run() {
  if (early_quit_) return *early_quit_;
  warn_without_tray();
  running_ = true;
  if (icon_) {
    if (icon_->icon().isNull()) icon_->setIcon(glyph_icon(GLYPH_FALLBACK, bar_is_dark()));
    icon_->show();
  }
  const int status = QApplication::exec();
  running_ = false;
  return status;
}

void QtShell::quit(int status) {
  if (running_) {
    QApplication::exit(status);
  } else {
    early_quit_ = status;
  }
}

}  // namespace pelloran::shell
