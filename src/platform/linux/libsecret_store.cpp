#include "platform/linux/libsecret_store.h"

#include <dlfcn.h>
#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <thread>
#include <utility>

#include "core/paths.h"

namespace pelloran::platform {

// Only the declarations of libsecret's header are used; every call goes through these
// pointers, resolved in the loaded library and the GLib libraries it brings in.
struct LibsecretStore::Api {
  decltype(&secret_password_lookup_sync) password_lookup_sync = nullptr;
  decltype(&secret_password_store_sync) password_store_sync = nullptr;
  decltype(&secret_password_clear_sync) password_clear_sync = nullptr;
  decltype(&secret_password_free) password_free = nullptr;
  decltype(&g_bus_get_sync) bus_get_sync = nullptr;
  decltype(&g_dbus_connection_set_exit_on_close) connection_set_exit_on_close = nullptr;
  decltype(&g_cancellable_new) cancellable_new = nullptr;
  decltype(&g_cancellable_cancel) cancellable_cancel = nullptr;
  decltype(&g_object_unref) object_unref = nullptr;
  decltype(&g_error_free) error_free = nullptr;
};

namespace {

// 15 -> "15", 0.5 -> "0.5".
std::string seconds_text(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", s);
  return buf;
}

using Api = LibsecretStore::Api;

template <typename F>
bool resolve(void* handle, const char* name, F* out, std::string* missing) {
  void* symbol = ::dlsym(handle, name);
  if (!symbol) {
    if (missing->empty()) *missing = name;
    return false;
  }
  *out = reinterpret_cast<F>(symbol);
  return true;
}

// Matches the item by service and account alone, so an item that another tool stored
// with the same two attributes (secret-tool, a password manager) is found too.
const SecretSchema* key_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "com.pelloran.app.ApiKey";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// Cancels one call's GCancellable when the call outlives its limit.
class Watchdog {
 public:
  Watchdog(const Api& api, GCancellable* cancellable, double timeout_s)
      : thread_([this, &api, cancellable, timeout_s] {
          std::unique_lock<std::mutex> lock(mutex_);
          const auto limit = std::chrono::duration<double>(timeout_s);
          if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
            fired_ = true;
            api.cancellable_cancel(cancellable);
          }
        }) {}
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() { stop(); }

  // Ends the watch; true when the limit had passed and the call was cancelled.
  bool stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    return fired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  bool fired_ = false;
  std::thread thread_;
};

// One call to the Secret Service: a cancellable under a watchdog, and the session bus held
// with exit-on-close turned off. GLib's shared session bus connection ends the whole
// process when the bus goes away; a key lookup must not take the tray down with it. That
// connection is made once per process and never replaced, so after the bus has gone every
// call is an error until the process restarts (as the rest of a desktop session does).
class Call {
 public:
  Call(const Api& api, double timeout_s)
      : api_(api), cancellable_(api.cancellable_new()), watchdog_(api, cancellable_, timeout_s) {
    bus_ = connect();
    if (bus_) api_.connection_set_exit_on_close(bus_, FALSE);
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  ~Call() {
    watchdog_.stop();
    if (bus_) api_.object_unref(bus_);
    api_.object_unref(cancellable_);
  }

  GCancellable* cancellable() const { return cancellable_; }
  bool connected() const { return bus_ != nullptr; }
  const std::string& connect_error() const { return connect_error_; }

  // The error of a finished call as a store error (and frees it).
  keystore::StoreError failure(const std::string& operation, GError* error, double timeout_s) {
    const bool timed_out = watchdog_.stop();
    std::string detail = error && error->message ? error->message : "";
    if (error) api_.error_free(error);
    if (timed_out) {
      return {"Secret Service " + operation + " timed out after " + seconds_text(timeout_s) + " s",
              ""};
    }
    return {"Secret Service " + operation + " failed: ", detail};
  }

 private:
  GDBusConnection* connect() {
    GError* error = nullptr;
    GDBusConnection* bus = api_.bus_get_sync(G_BUS_TYPE_SESSION, cancellable_, &error);
    if (error) {
      connect_error_ = error->message ? error->message : "";
      api_.error_free(error);
      if (bus) api_.object_unref(bus);
      return nullptr;
    }
    return bus;
  }

  const Api& api_;
  GCancellable* cancellable_;
  Watchdog watchdog_;
  GDBusConnection* bus_ = nullptr;
  std::string connect_error_;
};

keystore::StoreError no_bus(const Call& call) {
  return {"no session bus for the Secret Service: ", call.connect_error()};
}

}  // namespace

LibsecretStore::LibsecretStore(std::string library, double timeout_s)
    : library_(std::move(library)), timeout_s_(timeout_s) {}

// The library stays loaded: GLib cannot be unloaded from a process once it has started.
LibsecretStore::~LibsecretStore() = default;

const LibsecretStore::Api* LibsecretStore::api(keystore::StoreError* error) noexcept {
  try {
    std::call_once(load_once_, [this] {
      void* handle = ::dlopen(library_.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!handle) {
        const char* why = ::dlerror();
        load_error_ = why ? why : "cannot load " + library_;
        return;
      }
      auto api = std::make_unique<Api>();
      std::string missing;
      bool ok =
          resolve(handle, "secret_password_lookup_sync", &api->password_lookup_sync, &missing);
      ok &= resolve(handle, "secret_password_store_sync", &api->password_store_sync, &missing);
      ok &= resolve(handle, "secret_password_clear_sync", &api->password_clear_sync, &missing);
      ok &= resolve(handle, "secret_password_free", &api->password_free, &missing);
      ok &= resolve(handle, "g_bus_get_sync", &api->bus_get_sync, &missing);
      ok &= resolve(handle, "g_dbus_connection_set_exit_on_close",
                    &api->connection_set_exit_on_close, &missing);
      ok &= resolve(handle, "g_cancellable_new", &api->cancellable_new, &missing);
      ok &= resolve(handle, "g_cancellable_cancel", &api->cancellable_cancel, &missing);
      ok &= resolve(handle, "g_object_unref", &api->object_unref, &missing);
      ok &= resolve(handle, "g_error_free", &api->error_free, &missing);
      if (!ok) {
        load_error_ = library_ + " has no " + missing;
        return;
      }
      api_ = std::move(api);
    });
  } catch (const std::exception& e) {
    if (error) *error = {"Secret Service library could not be loaded: ", e.what()};
    return nullptr;
  }
  if (!api_ && error) *error = {"Secret Service library could not be loaded: ", load_error_};
  return api_.get();
}

keystore::LookupResult LibsecretStore::lookup() noexcept {
  keystore::LookupResult out;
  out.status = keystore::LookupResult::Status::error;
  try {
    const Api* a = api(&out.error);
    if (!a) return out;
    Call call(*a, timeout_s_);
    if (!call.connected()) {
      out.error = no_bus(call);
      return out;
    }
    GError* error = nullptr;
    gchar* password = a->password_lookup_sync(
        key_schema(), call.cancellable(), &error, "service", keystore::KEYCHAIN_SERVICE, "account",
        keystore::KEYCHAIN_ACCOUNT, static_cast<const char*>(nullptr));
    if (error) {
      if (password) a->password_free(password);
      out.error = call.failure("lookup", error, timeout_s_);
      return out;
    }
    if (!password) {
      out.status = keystore::LookupResult::Status::not_found;
      return out;
    }
    out.key = password;
    a->password_free(password);
    out.status = keystore::LookupResult::Status::found;
  } catch (...) {
    out.key.clear();
    out.error = {"Secret Service lookup failed", ""};
  }
  return out;
}

keystore::WriteResult LibsecretStore::store(const std::string& key) noexcept {
  keystore::WriteResult out;
  try {
    const Api* a = api(&out.error);
    if (!a) return out;
    Call call(*a, timeout_s_);
    if (!call.connected()) {
      out.error = no_bus(call);
      return out;
    }
    GError* error = nullptr;
    const gboolean stored = a->password_store_sync(
        key_schema(), SECRET_COLLECTION_DEFAULT, LIBSECRET_LABEL, key.c_str(), call.cancellable(),
        &error, "service", keystore::KEYCHAIN_SERVICE, "account", keystore::KEYCHAIN_ACCOUNT,
        static_cast<const char*>(nullptr));
    if (error || !stored) {
      out.error = call.failure("store", error, timeout_s_);
      return out;
    }
    out.ok = true;
  } catch (...) {
    out = {false, {"Secret Service store failed", ""}};
  }
  return out;
}

keystore::WriteResult LibsecretStore::remove() noexcept {
  keystore::WriteResult out;
  try {
    const Api* a = api(&out.error);
    if (!a) return out;
    Call call(*a, timeout_s_);
    if (!call.connected()) {
      out.error = no_bus(call);
      return out;
    }
    GError* error = nullptr;
    // FALSE without an error means there was nothing to delete: gone either way.
    (void)a->password_clear_sync(key_schema(), call.cancellable(), &error, "service",
                                 keystore::KEYCHAIN_SERVICE, "account", keystore::KEYCHAIN_ACCOUNT,
                                 static_cast<const char*>(nullptr));
    if (error) {
      out.error = call.failure("clear", error, timeout_s_);
      return out;
    }
    out.ok = true;
  } catch (...) {
    out = {false, {"Secret Service clear failed", ""}};
  }
  return out;
}

}  // namespace pelloran::platform
