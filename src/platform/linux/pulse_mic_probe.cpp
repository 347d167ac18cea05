/*
 * Reports which applications hold a microphone by following the sound server's recording streams.
 * The first question starts a libpulse main loop on its own thread; once connected, it subscribes
 * to changes, lists sources, clients and streams, and then refreshes single entries as events
 * arrive. publish() rebuilds the answer from these maps, and callers read the latest one. The main
 * loop's lock guards the maps and the context, while `mutex` guards the phase and the answer. A
 * lost connection empties the maps and is retried with growing delays.
 */
#include "platform/linux/pulse_mic_probe.h"

#include <pulse/pulseaudio.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>

#include "core/paths.h"
#include "platform/linux/pulse_api.h"

namespace pelloran::platform {

namespace {

using mic_activity::Bundles;
using mic_activity::IDENTITY_KEYS;

// The identity properties of a stream or a client, in IDENTITY_KEYS order, and its
// process id.
struct Identity {
  // An empty slot means the property is absent, which differs from an empty text.
  std::array<std::optional<std::string>, std::size(IDENTITY_KEYS)> values;
  std::optional<long> pid;
  std::optional<std::string> app_name;
};

// Copies the texts, because libpulse's property list is valid only during the callback that
// delivers it. A null list gives an empty identity.
Identity read_identity(const PulseApi& api, const pa_proplist* props) {
  Identity out;
  if (!props) return out;
  for (std::size_t i = 0; i < std::size(IDENTITY_KEYS); ++i) {
    if (const char* v = api.proplist_gets(props, std::string(IDENTITY_KEYS[i]).c_str())) {
      out.values[i] = v;
    }
  }
  if (const char* pid = api.proplist_gets(props, PA_PROP_APPLICATION_PROCESS_ID)) {
    char* end = nullptr;
    const long value = std::strtol(pid, &end, 10);
    // The whole text must be a positive number: "1234" is taken, while "", "12a", "0" and "-5"
    // leave the pid unset.
    if (end != pid && *end == '\0' && value > 0) out.pid = value;
  }
  if (const char* name = api.proplist_gets(props, PA_PROP_APPLICATION_NAME)) out.app_name = name;
  return out;
}

// The returned function keeps the pointer, not a copy, so it must not outlive the identity.
// Without an identity the function is empty and cannot be called.
mic_activity::PropertyLookup lookup_of(const Identity* identity) {
  if (!identity) return {};
  return [identity](std::string_view key) -> std::optional<std::string> {
    for (std::size_t i = 0; i < std::size(IDENTITY_KEYS); ++i) {
      if (IDENTITY_KEYS[i] == key) return identity->values[i];
    }
    return std::nullopt;
  };
}

// One recording stream as the server last described it. The indexes are keys into `sources` and
// `clients`, whose entries may be missing.
struct CaptureOutput {
  uint32_t source = PA_INVALID_INDEX;
  uint32_t client = PA_INVALID_INDEX;
  bool corked = false;
  bool own_capture = false;
  Identity identity;
};

// Its pid also serves a stream that gives none of its own; see store_output().
struct ClientEntry {
  Identity identity;
};

}  // namespace

struct PulseMicProbe::Impl {
  // A start goes from idle to connecting, then to ready or down; a retry goes from down back to
  // connecting. `unavailable` is final, since start() runs only from idle.
  enum class Phase { idle, connecting, ready, down, unavailable };

  // retry_s reads the member `options`, which is declared earlier and so already filled; `o` has
  // been moved from.
  explicit Impl(Options o) : options(std::move(o)), retry_s(options.retry_min_s) {}

  Options options;
  const PulseApi* api = nullptr;
  pa_threaded_mainloop* loop = nullptr;
  pa_mainloop_api* loop_api = nullptr;
  pa_context* context = nullptr;
  pa_time_event* retry_timer = nullptr;
  double retry_s;
  int listing = 0;  // initial list queries not yet answered

  // Sound-thread state (changed under the main loop's lock).
  std::map<uint32_t, CaptureOutput> outputs;
  std::map<uint32_t, ClientEntry> clients;
  std::map<uint32_t, bool> sources;  // index -> is a monitor

  // Orders a first answer's start against close().
  std::mutex start_mutex;
  // What answers see.
  std::mutex mutex;
  std::condition_variable settled;
  Phase phase = Phase::idle;
  Bundles answer;

  // ---- lifecycle (caller's thread) ----

  bool start() {
    api = load_pulse(options.library);
    if (!api) {
      set_phase(Phase::unavailable);
      return false;
    }
    loop = api->mainloop_new();
    // The phase is still idle here, so the next question tries again.
    if (!loop) return false;
    loop_api = api->mainloop_get_api(loop);
    set_phase(Phase::connecting);
    api->mainloop_lock(loop);
    connect();
    api->mainloop_unlock(loop);
    if (api->mainloop_start(loop) < 0) {
      // Releases the loop and returns the phase to idle, which also allows another try.
      stop();
      return false;
    }
    return true;
  }

  // The timer and context are released under the lock, so no callback runs in between. The lock
  // must be given up before mainloop_stop, which waits for the loop's thread, and that thread
  // needs the lock to finish. A second call finds no loop and returns.
  void stop() noexcept {
    if (!loop) return;
    api->mainloop_lock(loop);
    if (retry_timer) loop_api->time_free(retry_timer);
    retry_timer = nullptr;
    drop_context();
    api->mainloop_unlock(loop);
    api->mainloop_stop(loop);
    api->mainloop_free(loop);
    loop = nullptr;
    // Wakes a waiting caller, who gets no answer; a later question starts a new loop.
    set_phase(Phase::idle);
  }

  // Phase and answer change under one lock, so a reader never sees `ready` with an outdated
  // answer. Without `bundles` the old answer stays, but it is not handed out while the phase is
  // not ready.
  void set_phase(Phase p, const Bundles* bundles = nullptr) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      phase = p;
      if (bundles) answer = *bundles;
    }
    settled.notify_all();
  }

  // ---- sound thread (main loop lock held) ----

  void connect() {
    pa_proplist* props = api->proplist_new();
    api->proplist_sets(props, PA_PROP_APPLICATION_NAME, APP_NAME);
    api->proplist_sets(props, PA_PROP_APPLICATION_ID, BUNDLE_ID);
    context = api->context_new_with_proplist(loop_api, APP_NAME, props);
    // The context keeps its own copy of the properties.
    api->proplist_free(props);
    if (!context) {
      lost();
      return;
    }
    api->context_set_state_callback(context, &Impl::on_state, this);
    set_phase(Phase::connecting);
    // Never starts a server: a missing one reads as "unavailable" until it appears.
    if (api->context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) lost();
  }

  void drop_context() {
    if (!context) return;
    // The callbacks go first: disconnecting changes the state, and on_state() would take that for
    // a lost server and set a new retry timer.
    api->context_set_state_callback(context, nullptr, nullptr);
    api->context_set_subscribe_callback(context, nullptr, nullptr);
    api->context_disconnect(context);
    api->context_unref(context);
    context = nullptr;
  }

  // The server went away or refused us: unavailable until a reconnect succeeds. The
  // context is dropped from the timer, not from inside its own callbacks.
  void lost() {
    // The indexes belong to the connection that ended and mean nothing on the next one.
    outputs.clear();
    clients.clear();
    sources.clear();
    listing = 0;
    set_phase(Phase::down);
    // One failure can be reported twice, by the state callback and by context_connect's result.
    // The second report must not set another timer or double the delay again.
    if (retry_timer) return;
    timeval when{};
    ::gettimeofday(&when, nullptr);
    const auto usec = static_cast<long long>(retry_s * 1e6);
    when.tv_sec += static_cast<time_t>(usec / 1000000);
    when.tv_usec += static_cast<suseconds_t>(usec % 1000000);
    // Both parts are below one second, so one carry is enough: at 10.7 s with a delay of 1.5 s, 11
    // s and 1200000 us become 12 s and 200000 us.
    if (when.tv_usec >= 1000000) {
      when.tv_sec += 1;
      when.tv_usec -= 1000000;
    }
    // Applies to the next failure. With limits of 1 and 5 s the delays are 1, 2, 4, 5, 5.
    retry_s = std::min(retry_s * 2, options.retry_max_s);
    retry_timer = loop_api->time_new(loop_api, &when, &Impl::on_retry, this);
  }

  static void on_retry(pa_mainloop_api* a, pa_time_event* e, const timeval*, void* self) {
    auto* impl = static_cast<Impl*>(self);
    a->time_free(e);
    // Cleared before connect(), whose failure calls lost(), which sets a timer only when none is
    // pending.
    impl->retry_timer = nullptr;
    impl->drop_context();
    impl->connect();
  }

  static void on_state(pa_context* c, void* self) {
    auto* impl = static_cast<Impl*>(self);
    // Ignores a context that has already been replaced or dropped.
    if (c != impl->context) return;
    switch (impl->api->context_get_state(c)) {
      case PA_CONTEXT_READY:
        // A working connection starts the delays afresh.
        impl->retry_s = impl->options.retry_min_s;
        impl->on_ready();
        break;
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED:
        impl->lost();
        break;
      default:
        break;
    }
  }

  void on_ready() {
    // Subscribed before the lists are requested, so a change made while they are being read is not
    // missed.
    api->context_set_subscribe_callback(context, &Impl::on_event, this);
    run(api->context_subscribe(context,
                               static_cast<pa_subscription_mask_t>(
                                   PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT |
                                   PA_SUBSCRIPTION_MASK_CLIENT | PA_SUBSCRIPTION_MASK_SOURCE),
                               nullptr, nullptr));
    // Sources first, so every stream listed afterwards finds its source known. The server
    // answers in order, and events that arrive meanwhile only refresh single entries.
    listing = 3;
    run_list(api->get_source_info_list(context, &Impl::on_source_list, this));
    run_list(api->get_client_info_list(context, &Impl::on_client_list, this));
    run_list(api->get_source_output_info_list(context, &Impl::on_output_list, this));
  }

  void run(pa_operation* op) {
    // Gives up only our reference; the operation goes on and its callback still comes.
    if (op) api->operation_unref(op);
  }

  // A list the server would not even start counts as answered, so the answer is never
  // held back waiting for it (a failing connection ends in lost() anyway).
  void run_list(pa_operation* op) {
    if (op) {
      api->operation_unref(op);
    } else {
      list_done();
    }
  }

  void list_done() {
    // Only the last of the three lists publishes. The test for a positive count keeps a list that
    // ends after lost() from pushing it below zero.
    if (listing > 0 && --listing == 0) publish();
  }

  void publish() {
    // Events can call this while lists are still open; an answer now would lack streams, so the
    // caller keeps waiting.
    if (listing > 0) return;
    Bundles bundles;
    for (const auto& [index, out] : outputs) {
      mic_activity::CaptureStream facts;
      facts.corked = out.corked;
      facts.has_client = out.client != PA_INVALID_INDEX;
      auto source = sources.find(out.source);
      facts.source_known = source != sources.end();
      // A monitor source records what a sink plays, not a microphone. For an unlisted source both
      // facts are false.
      facts.source_is_monitor = facts.source_known && source->second;
      facts.own_capture = out.own_capture;
      if (!mic_activity::holds_microphone(facts)) continue;
      auto client = clients.find(out.client);
      // A stream may outlive its client's entry; its own properties must then do.
      const Identity* client_identity =
          client == clients.end() ? nullptr : &client->second.identity;
      bundles.insert(mic_activity::bundle_for_identity(
          mic_activity::identity_of(lookup_of(&out.identity), lookup_of(client_identity))));
    }
    set_phase(Phase::ready, &bundles);
  }

  void store_source(const pa_source_info* info) {
    // The server gives a source that monitors no sink the invalid index here.
    sources[info->index] = info->monitor_of_sink != PA_INVALID_INDEX;
  }

  void store_client(const pa_client_info* info) {
    clients[info->index] = ClientEntry{read_identity(*api, info->proplist)};
  }

  void store_output(const pa_source_output_info* info) {
    CaptureOutput out;
    out.source = info->source;
    out.client = info->client;
    out.corked = info->corked != 0;
    out.identity = read_identity(*api, info->proplist);
    std::optional<long> pid = out.identity.pid;
    // The stream's own pid comes first, then its client's. Clients are listed before streams, so
    // the entry is normally there already.
    if (!pid) {
      if (auto client = clients.find(info->client); client != clients.end()) {
        pid = client->second.identity.pid;
      }
    }
    // A string_view cannot be built from a null pointer.
    const std::string_view name = info->name ? info->name : "";
    const std::string_view app_name =
        out.identity.app_name ? std::string_view(*out.identity.app_name) : std::string_view();
    // Either the stream's name or its application name may mark the capture as ours.
    out.own_capture =
        mic_activity::is_own_capture(name, pid) || mic_activity::is_own_capture(app_name, pid);
    outputs[info->index] = std::move(out);
  }

  static void on_source_list(pa_context*, const pa_source_info* info, int eol, void* self) {
    auto* impl = static_cast<Impl*>(self);
    // libpulse calls once per entry with eol 0, then once more with a positive value at the end or
    // a negative one on failure. Both of these close the list, so a failed one does not hold back
    // the answer.
    if (eol == 0 && info) {
      impl->store_source(info);
    } else {
      impl->list_done();
    }
  }
  static void on_client_list(pa_context*, const pa_client_info* info, int eol, void* self) {
    auto* impl = static_cast<Impl*>(self);
    if (eol == 0 && info) {
      impl->store_client(info);
    } else {
      impl->list_done();
    }
  }
  static void on_output_list(pa_context*, const pa_source_output_info* info, int eol, void* self) {
    auto* impl = static_cast<Impl*>(self);
    if (eol == 0 && info) {
      impl->store_output(info);
    } else {
      impl->list_done();
    }
  }

  static void on_source(pa_context*, const pa_source_info* info, int eol, void* self) {
    auto* impl = static_cast<Impl*>(self);
    // The closing call is ignored, since single queries are not counted in `listing`. A source
    // that vanished before the reply brings only a failure and changes nothing.
    if (eol == 0 && info) {
      impl->store_source(info);
      impl->publish();
    }
  }
  static void on_client(pa_context*, const pa_client_info* info, int eol, void* self) {
    auto* impl = static_cast<Impl*>(self);
    if (eol == 0 && info) {
      impl->store_client(info);
      impl->publish();
    }
  }
  static void on_output(pa_context*, const pa_source_output_info* info, int eol, void* self) {
    auto* impl = static_cast<Impl*>(self);
    if (eol == 0 && info) {
      impl->store_output(info);
      impl->publish();
    }
  }

  static void on_event(pa_context* c, pa_subscription_event_type_t type, uint32_t index,
                       void* self) {
    auto* impl = static_cast<Impl*>(self);
    if (c != impl->context) return;
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    // The event packs the object's kind and what happened into separate bits: 0x23 is facility 3,
    // a source output, with 0x20, removed.
    const bool removed = (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE;
    const PulseApi& api = *impl->api;
    switch (facility) {
      case PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT:
        if (removed) {
          impl->outputs.erase(index);
          impl->publish();
        } else {
          // An event carries only the index, so a new or changed entry has to be asked for; its
          // callback stores it and publishes.
          impl->run(api.get_source_output_info(c, index, &Impl::on_output, impl));
        }
        break;
      case PA_SUBSCRIPTION_EVENT_CLIENT:
        if (removed) {
          impl->clients.erase(index);
          impl->publish();
        } else {
          impl->run(api.get_client_info(c, index, &Impl::on_client, impl));
        }
        break;
      case PA_SUBSCRIPTION_EVENT_SOURCE:
        if (removed) {
          impl->sources.erase(index);
          impl->publish();
        } else {
          impl->run(api.get_source_info_by_index(c, index, &Impl::on_source, impl));
        }
        break;
      default:
        break;
    }
  }
};

PulseMicProbe::PulseMicProbe() : PulseMicProbe(Options{}) {}

PulseMicProbe::PulseMicProbe(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

PulseMicProbe::~PulseMicProbe() {
  // The loop's thread holds a plain pointer to Impl, so it must have ended before impl_ is freed.
  close();
}

void PulseMicProbe::close() noexcept {
  // Waits for a start in progress, so a half-built loop is never torn down.
  std::lock_guard<std::mutex> starting(impl_->start_mutex);
  impl_->stop();
}

// No value means the answer is unknown, while an empty set means that nobody is recording.
std::optional<mic_activity::Bundles> PulseMicProbe::active_input_bundles() noexcept {
  try {
    Impl& impl = *impl_;
    {
      // Held for the start only, not for the wait below, so close() need not sit out the settle
      // time.
      std::lock_guard<std::mutex> starting(impl.start_mutex);
      bool idle = false;
      {
        // Released before start(), whose set_phase() locks the same mutex and would otherwise
        // deadlock.
        std::lock_guard<std::mutex> lock(impl.mutex);
        idle = impl.phase == Impl::Phase::idle;
      }
      if (idle && !impl.start()) return std::nullopt;
    }
    std::unique_lock<std::mutex> lock(impl.mutex);
    // Returns at once unless a connection is under way; a refused one ends the wait early through
    // lost().
    impl.settled.wait_for(lock, std::chrono::duration<double>(impl.options.settle_timeout_s),
                          [&] { return impl.phase != Impl::Phase::connecting; });
    if (impl.phase != Impl::Phase::ready) return std::nullopt;
    return impl.answer;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace pelloran::platform
