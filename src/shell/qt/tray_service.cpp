/*
 * Holds both ends of a one-method D-Bus exchange. The serving process claims the bus name, then
 * attaches a virtual object whose handler replies before queuing the stored callback. A later
 * process checks that the name has an owner, then blocks until a reply or the timeout.
 */
#include "shell/qt/tray_service.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QTimer>

#include "support/log.h"

namespace pelloran::shell {

namespace {

constexpr int ASK_TIMEOUT_MS = 5000;

}  // namespace

QString TrayService::introspect(const QString& /*path*/) const {
  return QStringLiteral(
      "<interface name=\"com.pelloran.Tray\"><method name=\"PickFiles\"/>"
      "</interface>");
}

bool TrayService::handleMessage(const QDBusMessage& message, const QDBusConnection& connection) {
  if (message.interface() != QLatin1String(TRAY_INTERFACE) ||
      message.member() != QLatin1String("PickFiles")) {
    return false;
  }
  connection.send(message.createReply());
  // The lambda owns a copy of the callback, so it never touches the service object, and it catches
  // everything because exceptions must not pass through Qt's event loop.
  QTimer::singleShot(0, [pick = pick_files_] {
    try {
      if (pick) pick();
    } catch (...) {
      support::log_exception("opening the file picker for another start", std::current_exception());
    }
  });
  return true;
}

bool serve_tray(TrayService& service) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  if (!bus.registerService(QLatin1String(TRAY_SERVICE))) return false;
  return bus.registerVirtualObject(QLatin1String(TRAY_PATH), &service);
}

bool ask_tray_to_pick_files() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  // The connection is tested first because interface() is null without one.
  if (!bus.isConnected() || !bus.interface()->isServiceRegistered(QLatin1String(TRAY_SERVICE))) {
    return false;
  }
  const QDBusMessage call =
      QDBusMessage::createMethodCall(QLatin1String(TRAY_SERVICE), QLatin1String(TRAY_PATH),
                                     QLatin1String(TRAY_INTERFACE), QStringLiteral("PickFiles"));
  // A timeout or refusal arrives as an error message, hence false.
  return bus.call(call, QDBus::Block, ASK_TIMEOUT_MS).type() == QDBusMessage::ReplyMessage;
}

}  // namespace pelloran::shell
