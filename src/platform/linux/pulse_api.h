#pragma once
// libpulse, loaded with dlopen on first use and shared by every sound-server client of the
// product (the microphone probe, the diagnostic report). Only the declarations of libpulse's
// headers are used; every call goes through these pointers.

#include <pulse/pulseaudio.h>

#include <string>

namespace pelloran::platform {

inline constexpr const char* PULSE_LIBRARY = "libpulse.so.0";

struct PulseApi {
  decltype(&pa_threaded_mainloop_new) mainloop_new = nullptr;
  decltype(&pa_threaded_mainloop_free) mainloop_free = nullptr;
  decltype(&pa_threaded_mainloop_start) mainloop_start = nullptr;
  decltype(&pa_threaded_mainloop_stop) mainloop_stop = nullptr;
  decltype(&pa_threaded_mainloop_lock) mainloop_lock = nullptr;
  decltype(&pa_threaded_mainloop_unlock) mainloop_unlock = nullptr;
  decltype(&pa_threaded_mainloop_get_api) mainloop_get_api = nullptr;
  // The single-threaded main loop, for a short client that drives it against its own deadline.
  decltype(&pa_mainloop_new) plain_mainloop_new = nullptr;
  decltype(&pa_mainloop_free) plain_mainloop_free = nullptr;
  decltype(&pa_mainloop_get_api) plain_mainloop_get_api = nullptr;
  decltype(&pa_mainloop_prepare) plain_mainloop_prepare = nullptr;
  decltype(&pa_mainloop_poll) plain_mainloop_poll = nullptr;
  decltype(&pa_mainloop_dispatch) plain_mainloop_dispatch = nullptr;
  decltype(&pa_proplist_new) proplist_new = nullptr;
  decltype(&pa_proplist_free) proplist_free = nullptr;
  decltype(&pa_proplist_sets) proplist_sets = nullptr;
  decltype(&pa_proplist_gets) proplist_gets = nullptr;
  decltype(&pa_context_new_with_proplist) context_new_with_proplist = nullptr;
  decltype(&pa_context_unref) context_unref = nullptr;
  decltype(&pa_context_connect) context_connect = nullptr;
  decltype(&pa_context_disconnect) context_disconnect = nullptr;
  decltype(&pa_context_get_state) context_get_state = nullptr;
  decltype(&pa_context_errno) context_errno = nullptr;
  decltype(&pa_strerror) strerror = nullptr;
  decltype(&pa_context_set_state_callback) context_set_state_callback = nullptr;
  decltype(&pa_context_set_subscribe_callback) context_set_subscribe_callback = nullptr;
  decltype(&pa_context_subscribe) context_subscribe = nullptr;
  decltype(&pa_context_get_server_info) get_server_info = nullptr;
  decltype(&pa_context_get_source_output_info_list) get_source_output_info_list = nullptr;
  decltype(&pa_context_get_source_output_info) get_source_output_info = nullptr;
  decltype(&pa_context_get_client_info_list) get_client_info_list = nullptr;
  decltype(&pa_context_get_client_info) get_client_info = nullptr;
  decltype(&pa_context_get_source_info_list) get_source_info_list = nullptr;
  decltype(&pa_context_get_source_info_by_index) get_source_info_by_index = nullptr;
  decltype(&pa_operation_unref) operation_unref = nullptr;
};

// The library `library` with every function above resolved; nullptr when it cannot be loaded
// or lacks one. Loaded once per process and per name (a failure is remembered too) and never
// unloaded: its threads may outlive any one client. Safe from any thread.
const PulseApi* load_pulse(const std::string& library = PULSE_LIBRARY);

}  // namespace pelloran::platform
