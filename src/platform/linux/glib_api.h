#pragma once
// GLib and GIO as the ports that load a GLib-based library at run time (libsecret, libecal)
// reach them: the functions those ports call, resolved through the loaded library (GLib comes
// in as its dependency, so nothing of GLib is linked), the session bus held so that its loss
// cannot end the process, and a watchdog that cancels a blocking call at its deadline.

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "support/dynamic_library.h"

namespace pelloran::platform::glib {

struct GlibApi {
  decltype(&g_bus_get_sync) bus_get_sync = nullptr;
  decltype(&g_dbus_connection_set_exit_on_close) connection_set_exit_on_close = nullptr;
  decltype(&g_cancellable_new) cancellable_new = nullptr;
  decltype(&g_cancellable_cancel) cancellable_cancel = nullptr;
  decltype(&g_cancellable_is_cancelled) cancellable_is_cancelled = nullptr;
  decltype(&g_main_context_new) main_context_new = nullptr;
  decltype(&g_main_context_push_thread_default) main_context_push_thread_default = nullptr;
  decltype(&g_main_context_pop_thread_default) main_context_pop_thread_default = nullptr;
  decltype(&g_main_context_unref) main_context_unref = nullptr;
  decltype(&g_list_free) list_free = nullptr;
  decltype(&g_object_unref) object_unref = nullptr;
  decltype(&g_error_free) error_free = nullptr;
};

// Resolves every function of GlibApi in `lib` (a library that depends on GLib); false when
// one is missing, and then lib.error() names it. Never throws.
bool resolve(support::DynamicLibrary& lib, GlibApi& api) noexcept;

// GLib's shared session-bus connection with exit-on-close turned off: that connection ends the
// whole process when the bus goes away, and a key or calendar lookup must not take the tray
// down with it. The connection is made once per process and never replaced, so after the bus
// has gone every call fails until the process restarts (as the rest of a desktop session does).
// Null, with the reason in `error`, when there is no bus; the caller unrefs what it gets.
GDBusConnection* session_bus(const GlibApi& api, GCancellable* cancellable, std::string& error);

// Cancels a call's GCancellable when the call outlives `deadline` (monotonic seconds).
class CancelWatchdog {
 public:
  CancelWatchdog(const GlibApi& api, GCancellable* cancellable, double deadline);
  CancelWatchdog(const CancelWatchdog&) = delete;
  CancelWatchdog& operator=(const CancelWatchdog&) = delete;
  ~CancelWatchdog() { stop(); }

  // Ends the watch; true when the deadline had passed and the call was cancelled.
  bool stop();

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  bool fired_ = false;
  std::thread thread_;
};

}  // namespace pelloran::platform::glib
