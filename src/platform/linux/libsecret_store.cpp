/*
 * Looks up, stores and deletes one secret through libsecret, calling it by function pointer. Each
 * of the three operations follows the same path: api() hands over the pointers, loading the
 * library on the first use of the store object; a Call connects to the session bus under a time
 * limit; then one blocking libsecret function runs. All three pass the same schema and the same
 * service and account values, so lookup() finds what store() wrote. Failures, exceptions included,
 * come back in the result value.
 */
#include "platform/linux/libsecret_store.h"

#include <libsecret/secret.h>

#include <cstdio>
#include <utility>

#include "core/paths.h"
#include "platform/linux/glib_api.h"
#include "support/clock.h"
#include "support/dynamic_library.h"

namespace pelloran::platform {

// Only the declarations of libsecret's header are used; every call goes through these
// pointers, resolved in the loaded library and the GLib libraries it brings in.
struct LibsecretStore::Api {
  decltype(&secret_password_lookup_sync) password_lookup_sync = nullptr;
  decltype(&secret_password_store_sync) password_store_sync = nullptr;
  decltype(&secret_password_clear_sync) password_clear_sync = nullptr;
  decltype(&secret_password_free) password_free = nullptr;
  glib::GlibApi glib;
};

namespace {

// 15 -> "15", 0.5 -> "0.5".
std::string seconds_text(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", s);
  return buf;
}

using Api = LibsecretStore::Api;

// Matches the item by service and account alone, so an item that another tool stored
// with the same two attributes (secret-tool, a password manager) is found too.
const SecretSchema* key_schema() {
  // Built once, on the first call, and kept until the process ends, so the returned pointer never
  // dangles.
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "com.pelloran.app.ApiKey";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    // The null name ends the attribute list for libsecret.
    s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// One call to the Secret Service: a cancellable under a watchdog, and the session bus.
class Call {
 public:
  // The deadline is taken before the bus is asked for, so connecting and the secret call share one
  // limit: with 15 s, a connection that takes 4 s leaves 11 s.
  Call(const Api& api, double timeout_s)
      : api_(api),
        cancellable_(api.glib.cancellable_new()),
        watchdog_(api.glib, cancellable_, support::monotonic_now() + timeout_s) {
    bus_ = glib::session_bus(api_.glib, cancellable_, connect_error_);
  }
  // A copy would release the same bus and cancellable twice.
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  ~Call() {
    // The watchdog was given the cancellable, so it is stopped before the last reference here is
    // dropped. After failure() this is a second stop.
    watchdog_.stop();
    if (bus_) api_.glib.object_unref(bus_);
    api_.glib.object_unref(cancellable_);
  }

  GCancellable* cancellable() const { return cancellable_; }
  bool connected() const { return bus_ != nullptr; }
  const std::string& connect_error() const { return connect_error_; }

  // The error of a finished call as a store error (and frees it).
  keystore::StoreError failure(const std::string& operation, GError* error, double timeout_s) {
    // A time-out outranks the library's message, which would only speak of a cancelled call.
    // `error` may be null, as when a store returns FALSE without one; the detail is then empty.
    const bool timed_out = watchdog_.stop();
    std::string detail = error && error->message ? error->message : "";
    if (error) api_.glib.error_free(error);
    if (timed_out) {
      return {operation + " timed out after " + seconds_text(timeout_s) + " s", ""};
    }
    return {operation + " failed: ", detail};
  }

 private:
  // Borrowed from the store, so a Call must not outlive it.
  const Api& api_;
  // Declared before watchdog_ because members are initialised in this order and the watchdog takes
  // it.
  GCancellable* cancellable_;
  glib::CancelWatchdog watchdog_;
  GDBusConnection* bus_ = nullptr;
  std::string connect_error_;
};

// A failed connection is told here and not through failure(), so the cause is in the detail text.
keystore::StoreError no_bus(const Call& call) {
  return {"no session bus: ", call.connect_error()};
}

}  // namespace

// Nothing is loaded yet; a wrong library name shows up in the first operation.
LibsecretStore::LibsecretStore(std::string library, double timeout_s)
    : library_(std::move(library)), timeout_s_(timeout_s) {}

// The library stays loaded: GLib cannot be unloaded from a process once it has started.
LibsecretStore::~LibsecretStore() = default;

// A missing library or function ends the once-block normally, so it is remembered and later calls
// return the same load_error_. An exception leaves the flag unset, and the next call tries again.
const LibsecretStore::Api* LibsecretStore::api(keystore::StoreError* error) noexcept {
  try {
    std::call_once(load_once_, [this] {
      support::DynamicLibrary lib(library_);
      auto api = std::make_unique<Api>();
      const bool ok = lib.resolve("secret_password_lookup_sync", api->password_lookup_sync) &&
                      lib.resolve("secret_password_store_sync", api->password_store_sync) &&
                      lib.resolve("secret_password_clear_sync", api->password_clear_sync) &&
                      lib.resolve("secret_password_free", api->password_free) &&
                      glib::resolve(lib, api->glib);
      if (!ok) {
        load_error_ = lib.error();
        return;
      }
      // Handed over only when complete: a non-null api_ has each of its pointers resolved.
      api_ = std::move(api);
    });
  } catch (const std::exception& e) {
    if (error) *error = {"libsecret could not be loaded: ", e.what()};
    return nullptr;
  }
  if (!api_ && error) *error = {"libsecret could not be loaded: ", load_error_};
  return api_.get();
}

keystore::LookupResult LibsecretStore::lookup() noexcept {
  keystore::LookupResult out;
  // Set first, so that an early return reads as an error; only the two clear outcomes below change
  // it.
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
    // The attribute pairs are variadic and end at a null pointer, which the cast gives the pointer
    // type that libsecret reads.
    gchar* password = a->password_lookup_sync(
        key_schema(), call.cancellable(), &error, "service", keystore::KEYCHAIN_SERVICE, "account",
        keystore::KEYCHAIN_ACCOUNT, static_cast<const char*>(nullptr));
    // Tested before the password, because a null password alone means that no such item exists.
    if (error) {
      if (password) a->password_free(password);
      out.error = call.failure("lookup", error, timeout_s_);
      return out;
    }
    if (!password) {
      out.status = keystore::LookupResult::Status::not_found;
      return out;
    }
    // Copied first, since password_free wipes and releases the library's buffer.
    out.key = password;
    a->password_free(password);
    out.status = keystore::LookupResult::Status::found;
  } catch (...) {
    // An error result must not carry a key; the status is still `error`, as `found` is set last.
    out.key.clear();
    out.error = {"lookup failed", ""};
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
    // An item with the same attributes in that collection is updated, not doubled. The key goes
    // over as a C string, so it would end at a zero byte.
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
    out = {false, {"store failed", ""}};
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
    // Unlike in store(), the error alone decides, so removing twice succeeds twice.
    if (error) {
      out.error = call.failure("clear", error, timeout_s_);
      return out;
    }
    out.ok = true;
  } catch (...) {
    out = {false, {"clear failed", ""}};
  }
  return out;
}

}  // namespace pelloran::platform
