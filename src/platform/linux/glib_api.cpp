/*
 * Fills a table of GLib functions from a loaded library and builds two helpers on it: one opens
 * the session bus, the other cancels a blocking call from a second thread once a deadline passes.
 * Both call through the table unchecked, so resolve must have succeeded first.
 */
#include "platform/linux/glib_api.h"

#include <algorithm>
#include <chrono>

#include "support/clock.h"

namespace pelloran::platform::glib {

// Stops at the first missing symbol and leaves the later pointers as they were, so the table is
// usable only after true.
bool resolve(support::DynamicLibrary& lib, GlibApi& api) noexcept {
  return lib.resolve("g_bus_get_sync", api.bus_get_sync) &&
         lib.resolve("g_dbus_connection_set_exit_on_close", api.connection_set_exit_on_close) &&
         lib.resolve("g_cancellable_new", api.cancellable_new) &&
         lib.resolve("g_cancellable_cancel", api.cancellable_cancel) &&
         lib.resolve("g_cancellable_is_cancelled", api.cancellable_is_cancelled) &&
         lib.resolve("g_main_context_new", api.main_context_new) &&
         lib.resolve("g_main_context_push_thread_default", api.main_context_push_thread_default) &&
         lib.resolve("g_main_context_pop_thread_default", api.main_context_pop_thread_default) &&
         lib.resolve("g_main_context_unref", api.main_context_unref) &&
         lib.resolve("g_list_free", api.list_free) &&
         lib.resolve("g_object_unref", api.object_unref) &&
         lib.resolve("g_error_free", api.error_free);
}

GDBusConnection* session_bus(const GlibApi& api, GCancellable* cancellable, std::string& error) {
  GError* failure = nullptr;
  GDBusConnection* bus = api.bus_get_sync(G_BUS_TYPE_SESSION, cancellable, &failure);
  if (failure) {
    error = failure->message ? failure->message : "";
    api.error_free(failure);
    if (bus) api.object_unref(bus);
    return nullptr;
  }
  // GLib's shared bus connection ends the process by default when the bus goes away.
  if (bus) api.connection_set_exit_on_close(bus, FALSE);
  return bus;
}

// The api table and the cancellable must live until stop has returned. With a deadline of 12.5 at
// time 10.0 the thread waits 2.5 seconds; a past deadline cancels at once unless stop came first.
CancelWatchdog::CancelWatchdog(const GlibApi& api, GCancellable* cancellable, double deadline)
    : thread_([this, &api, cancellable, deadline] {
        std::unique_lock<std::mutex> lock(mutex_);
        const double left = std::max(0.0, deadline - support::monotonic_now());
        if (!done_cv_.wait_for(lock, std::chrono::duration<double>(left),
                               [this] { return done_; })) {
          fired_ = true;
          api.cancellable_cancel(cancellable);
        }
      }) {}

bool CancelWatchdog::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
  }
  done_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  // Read without the lock, which the join above makes sound: the thread has finished writing it.
  return fired_;
}

}  // namespace pelloran::platform::glib
