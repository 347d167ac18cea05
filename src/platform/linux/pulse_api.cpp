/*
 * Turns a library name into a table of libpulse function pointers and keeps the outcome in a map
 * for the whole process. load_pulse() looks the name up under a mutex; on a first request it opens
 * the library, has resolve_all() fill a table and stores that, or an empty optional on failure.
 * Callers receive a pointer into the map, so an entry must never be erased or replaced.
 */
#include "platform/linux/pulse_api.h"

#include <map>
#include <mutex>
#include <optional>

#include "support/dynamic_library.h"

namespace pelloran::platform {

namespace {

// Stops at the first missing function, leaving the table partly filled. A pointer added to
// PulseApi needs a line here too, or it stays null although loading succeeds.
bool resolve_all(support::DynamicLibrary& lib, PulseApi& a) {
  return lib.resolve("pa_threaded_mainloop_new", a.mainloop_new) &&
         lib.resolve("pa_threaded_mainloop_free", a.mainloop_free) &&
         lib.resolve("pa_threaded_mainloop_start", a.mainloop_start) &&
         lib.resolve("pa_threaded_mainloop_stop", a.mainloop_stop) &&
         lib.resolve("pa_threaded_mainloop_lock", a.mainloop_lock) &&
         lib.resolve("pa_threaded_mainloop_unlock", a.mainloop_unlock) &&
         lib.resolve("pa_threaded_mainloop_get_api", a.mainloop_get_api) &&
         lib.resolve("pa_mainloop_new", a.plain_mainloop_new) &&
         lib.resolve("pa_mainloop_free", a.plain_mainloop_free) &&
         lib.resolve("pa_mainloop_get_api", a.plain_mainloop_get_api) &&
         lib.resolve("pa_mainloop_prepare", a.plain_mainloop_prepare) &&
         lib.resolve("pa_mainloop_poll", a.plain_mainloop_poll) &&
         lib.resolve("pa_mainloop_dispatch", a.plain_mainloop_dispatch) &&
         lib.resolve("pa_proplist_new", a.proplist_new) &&
         lib.resolve("pa_proplist_free", a.proplist_free) &&
         lib.resolve("pa_proplist_sets", a.proplist_sets) &&
         lib.resolve("pa_proplist_gets", a.proplist_gets) &&
         lib.resolve("pa_context_new_with_proplist", a.context_new_with_proplist) &&
         lib.resolve("pa_context_unref", a.context_unref) &&
         lib.resolve("pa_context_connect", a.context_connect) &&
         lib.resolve("pa_context_disconnect", a.context_disconnect) &&
         lib.resolve("pa_context_get_state", a.context_get_state) &&
         lib.resolve("pa_context_errno", a.context_errno) &&
         lib.resolve("pa_strerror", a.strerror) &&
         lib.resolve("pa_context_set_state_callback", a.context_set_state_callback) &&
         lib.resolve("pa_context_set_subscribe_callback", a.context_set_subscribe_callback) &&
         lib.resolve("pa_context_subscribe", a.context_subscribe) &&
         lib.resolve("pa_context_get_server_info", a.get_server_info) &&
         lib.resolve("pa_context_get_source_output_info_list", a.get_source_output_info_list) &&
         lib.resolve("pa_context_get_source_output_info", a.get_source_output_info) &&
         lib.resolve("pa_context_get_client_info_list", a.get_client_info_list) &&
         lib.resolve("pa_context_get_client_info", a.get_client_info) &&
         lib.resolve("pa_context_get_source_info_list", a.get_source_info_list) &&
         lib.resolve("pa_context_get_source_info_by_index", a.get_source_info_by_index) &&
         lib.resolve("pa_operation_unref", a.operation_unref);
}

}  // namespace

const PulseApi* load_pulse(const std::string& library) {
  // Held during the load as well, so a second thread asking for the same name waits for the result
  // and does not load it again.
  static std::mutex mutex;
  // Map nodes do not move, so pointers handed out earlier survive the insertion of another name.
  static std::map<std::string, std::optional<PulseApi>> loaded;
  std::lock_guard<std::mutex> lock(mutex);
  if (auto it = loaded.find(library); it != loaded.end()) {
    return it->second ? &*it->second : nullptr;
  }
  std::optional<PulseApi> api;
  support::DynamicLibrary lib(library);
  // Copied only when complete; a partly filled table is dropped here.
  if (PulseApi a; resolve_all(lib, a)) api = a;
  auto [it, inserted] = loaded.emplace(library, api);
  return it->second ? &*it->second : nullptr;
}

}  // namespace pelloran::platform
