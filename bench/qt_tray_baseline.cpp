// The floor for the tray's idle figures: a bare Qt 6 tray icon with a one-item menu and
// nothing else (bench/tray_idle.sh runs it as it runs the real tray).
#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  QMenu menu;
  menu.addAction("Quit", &app, &QApplication::quit);
  QPixmap pixmap(22, 22);
  pixmap.fill(Qt::black);
  QSystemTrayIcon icon{QIcon(pixmap)};
  icon.setContextMenu(&menu);
  icon.show();
  return QApplication::exec();
}
