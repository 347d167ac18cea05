#pragma once
// The tray's own name on the session bus: one tray serves a desktop session, and a later start
// that only wants something of it (the launcher's "Transcribe with Pelloran" without files)
// asks that tray instead of starting a second one.

#include <QDBusVirtualObject>
#include <functional>

namespace pelloran::shell {

inline constexpr const char* TRAY_SERVICE = "com.pelloran.Tray";
inline constexpr const char* TRAY_PATH = "/com/pelloran/Tray";
inline constexpr const char* TRAY_INTERFACE = "com.pelloran.Tray";

// Answers PickFiles() at once and then runs `pick_files` from the event loop (the picker is
// modal: the caller must not wait for the user).
class TrayService final : public QDBusVirtualObject {
 public:
  explicit TrayService(std::function<void()> pick_files) : pick_files_(std::move(pick_files)) {}
  QString introspect(const QString& path) const override;
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

 private:
  std::function<void()> pick_files_;
};

// Claims the name and serves the object; false when another process owns the name (or there
// is no session bus).
bool serve_tray(TrayService& service);
// Asks the tray that owns the name to open its file picker; false when none answers within a
// few seconds.
bool ask_tray_to_pick_files();

}  // namespace pelloran::shell
