#include "platform/linux/pulse_api.h"

#include <dlfcn.h>

#include <map>
#include <mutex>
#include <optional>

namespace pelloran::platform {

namespace {

template <typename F>
bool resolve(void* handle, const char* name, F* out) {
  void* symbol = ::dlsym(handle, name);
  if (!symbol) return false;
  *out = reinterpret_cast<F>(symbol);
  return true;
}

bool resolve_all(void* handle, PulseApi& a) {
  return resolve(handle, "pa_threaded_mainloop_new", &a.mainloop_new) &&
         resolve(handle, "pa_threaded_mainloop_free", &a.mainloop_free) &&
         resolve(handle, "pa_threaded_mainloop_start", &a.mainloop_start) &&
         resolve(handle, "pa_threaded_mainloop_stop", &a.mainloop_stop) &&
         resolve(handle, "pa_threaded_mainloop_lock", &a.mainloop_lock) &&
         resolve(handle, "pa_threaded_mainloop_unlock", &a.mainloop_unlock) &&
         resolve(handle, "pa_threaded_mainloop_get_api", &a.mainloop_get_api) &&
         resolve(handle, "pa_mainloop_new", &a.plain_mainloop_new) &&
         resolve(handle, "pa_mainloop_free", &a.plain_mainloop_free) &&
         resolve(handle, "pa_mainloop_get_api", &a.plain_mainloop_get_api) &&
         resolve(handle, "pa_mainloop_prepare", &a.plain_mainloop_prepare) &&
         resolve(handle, "pa_mainloop_poll", &a.plain_mainloop_poll) &&
         resolve(handle, "pa_mainloop_dispatch", &a.plain_mainloop_dispatch) &&
         resolve(handle, "pa_proplist_new", &a.proplist_new) &&
         resolve(handle, "pa_proplist_free", &a.proplist_free) &&
         resolve(handle, "pa_proplist_sets", &a.proplist_sets) &&
         resolve(handle, "pa_proplist_gets", &a.proplist_gets) &&
         resolve(handle, "pa_context_new_with_proplist", &a.context_new_with_proplist) &&
         resolve(handle, "pa_context_unref", &a.context_unref) &&
         resolve(handle, "pa_context_connect", &a.context_connect) &&
         resolve(handle, "pa_context_disconnect", &a.context_disconnect) &&
         resolve(handle, "pa_context_get_state", &a.context_get_state) &&
         resolve(handle, "pa_context_errno", &a.context_errno) &&
         resolve(handle, "pa_strerror", &a.strerror) &&
         resolve(handle, "pa_context_set_state_callback", &a.context_set_state_callback) &&
         resolve(handle, "pa_context_set_subscribe_callback", &a.context_set_subscribe_callback) &&
         resolve(handle, "pa_context_subscribe", &a.context_subscribe) &&
         resolve(handle, "pa_context_get_server_info", &a.get_server_info) &&
         resolve(handle, "pa_context_get_source_output_info_list",
                 &a.get_source_output_info_list) &&
         resolve(handle, "pa_context_get_source_output_info", &a.get_source_output_info) &&
         resolve(handle, "pa_context_get_client_info_list", &a.get_client_info_list) &&
         resolve(handle, "pa_context_get_client_info", &a.get_client_info) &&
         resolve(handle, "pa_context_get_source_info_list", &a.get_source_info_list) &&
         resolve(handle, "pa_context_get_source_info_by_index", &a.get_source_info_by_index) &&
         resolve(handle, "pa_operation_unref", &a.operation_unref);
}

}  // namespace

const PulseApi* load_pulse(const std::string& library) {
  static std::mutex mutex;
  static std::map<std::string, std::optional<PulseApi>> loaded;
  std::lock_guard<std::mutex> lock(mutex);
  if (auto it = loaded.find(library); it != loaded.end()) {
    return it->second ? &*it->second : nullptr;
  }
  std::optional<PulseApi> api;
  if (void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    PulseApi a;
    if (resolve_all(handle, a)) api = a;
  }
  auto [it, inserted] = loaded.emplace(library, api);
  return it->second ? &*it->second : nullptr;
}

}  // namespace pelloran::platform
