/*
 * Answers the diagnose questions about a Linux desktop by asking the running services and turning
 * each outcome, failures included, into a plain answer value. The sound and session bus probes
 * follow one pattern: a query struct on the probe's own stack goes to C callbacks as userdata, and
 * the probe pumps the connection on the calling thread until the callbacks have filled the answer
 * or a deadline passes. The callbacks must therefore be detached before the struct goes away. The
 * tray probe makes blocking X requests instead, and the autostart probe only reads a file. The
 * last function plugs the four into the portable set.
 */
#include "platform/linux/diagnose_probes.h"

#include <systemd/sd-bus.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string_view>
#include <vector>

#include "core/keystore.h"
#include "core/paths.h"
#include "platform/linux/pulse_api.h"
#include "platform/linux/session_bus.h"
#include "platform/linux/xdg_autostart.h"
#include "support/clock.h"
#include "support/dynamic_library.h"
#include "support/fs.h"

namespace pelloran::platform {

namespace {

using diagnose::BusAnswer;
using diagnose::ServiceAnswer;
using diagnose::ServiceState;
using diagnose::SoundAnswer;
using diagnose::StoredKey;
using sdbus::BusPtr;
using sdbus::ErrorGuard;
using sdbus::MessagePtr;
using sdbus::usec_left;

// ---- sound server ----

struct SoundQuery {
  const PulseApi* api = nullptr;
  // Ends the pump loop in probe_sound_server. It also marks the answer as final, so a context that
  // fails afterwards does not overwrite it.
  bool done = false;
  SoundAnswer answer;
};

// The server may leave a name unset, and building a std::string from a null pointer is undefined,
// so null becomes an empty string. The copy is needed because the server info is valid only during
// the callback.
std::string text_of(const char* s) {
  return s ? std::string(s) : std::string();
}

// Runs inside the main loop's dispatch on the probe's own thread, so the query needs no lock. A
// null info is how libpulse reports that the request failed.
void on_server_info(pa_context*, const pa_server_info* info, void* userdata) {
  auto* q = static_cast<SoundQuery*>(userdata);
  if (info) {
    q->answer.state = SoundAnswer::State::answering;
    q->answer.server_name = text_of(info->server_name);
    q->answer.server_version = text_of(info->server_version);
    q->answer.default_sink = text_of(info->default_sink_name);
    q->answer.default_source = text_of(info->default_source_name);
  } else {
    q->answer.state = SoundAnswer::State::silent;
    q->answer.detail = "it did not describe itself";
  }
  q->done = true;
}

// Drives the sound query: libpulse calls it on each state change, and only ready, failed and
// terminated matter here. Ready sends the one request, whose reply lands in on_server_info; the
// other two end the query without an answer.
void on_context_state(pa_context* context, void* userdata) {
  auto* q = static_cast<SoundQuery*>(userdata);
  switch (q->api->context_get_state(context)) {
    case PA_CONTEXT_READY:
      if (pa_operation* op = q->api->get_server_info(context, on_server_info, q)) {
        // Dropping our reference does not cancel the request. The context keeps its own until the
        // reply has been delivered.
        q->api->operation_unref(op);
      } else {
        q->answer.state = SoundAnswer::State::silent;
        q->answer.detail = q->api->strerror(q->api->context_errno(context));
        q->done = true;
      }
      break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
      // Once the server has described itself, losing the connection no longer changes the answer.
      if (!q->done) {
        q->answer.state = SoundAnswer::State::not_running;
        q->answer.detail = q->api->strerror(q->api->context_errno(context));
        q->done = true;
      }
      break;
    default:
      break;
  }
}

// ---- session bus ----

// The names a bus call of the daemon lists ("as"); empty on any failure.
std::set<std::string> list_names(sd_bus* bus, const char* method, double deadline) noexcept {
  std::set<std::string> names;
  const std::uint64_t left = usec_left(deadline);
  // Zero must not reach sd_bus_call, which reads it as "use the default timeout" and would then
  // wait well past the deadline.
  if (left == 0) return names;
  sd_bus_message* raw = nullptr;
  if (sd_bus_message_new_method_call(bus, &raw, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", method) < 0) {
    return names;
  }
  MessagePtr call(raw);
  ErrorGuard error;
  sd_bus_message* reply_raw = nullptr;
  if (sd_bus_call(bus, call.get(), left, &error.error, &reply_raw) < 0) return names;
  MessagePtr reply(reply_raw);
  // Zero means there is no array to enter and a negative value that the type does not match; both
  // count as no names.
  if (sd_bus_message_enter_container(reply.get(), 'a', "s") <= 0) return names;
  const char* name = nullptr;
  while (sd_bus_message_read(reply.get(), "s", &name) > 0) names.emplace(name);
  return names;
}

// Errors that come from the bus or from sd-bus itself, not from the service: no answer.
bool is_transport_error(std::string_view name) {
  // With one of these names the probe reports the service as silent. Other error names count as
  // proof that the service is there, because it had to handle the call to refuse it.
  return name == "org.freedesktop.DBus.Error.NoReply" ||
         name == "org.freedesktop.DBus.Error.Timeout" ||
         name == "org.freedesktop.DBus.Error.TimedOut" ||
         name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
         name == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
         name == "org.freedesktop.DBus.Error.Disconnected";
}

// One question to a service, answered into `answer` by its reply handler.
struct Question {
  ServiceAnswer* answer = nullptr;
  // Reads a successful reply: fills in the detail (and more); false when it is malformed.
  bool (*read)(sd_bus_message* reply, Question& q) = nullptr;
  // The whole bus answer, for a reader whose result does not fit into one service's state and
  // detail. Only read_search_items uses it, to set stored_key.
  BusAnswer* bus = nullptr;
  // True from a successful send until on_reply has run. A question that was not sent stays false,
  // so the wait loop does not wait for it.
  bool pending = false;
  // Handle on the outstanding call; releasing it cancels a reply that has not arrived yet.
  sd_bus_slot* slot = nullptr;
};

// Called from sd_bus_process for a real reply and also when the call times out, which sd-bus
// delivers as an error message. Pending is cleared first, so every outcome lets the wait loop
// finish.
int on_reply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
  auto* q = static_cast<Question*>(userdata);
  q->pending = false;
  if (const sd_bus_error* error = sd_bus_message_get_error(reply)) {
    const std::string name = error->name ? error->name : "an error";
    if (is_transport_error(name)) {
      const bool late = name == "org.freedesktop.DBus.Error.NoReply" ||
                        name == "org.freedesktop.DBus.Error.Timeout" ||
                        name == "org.freedesktop.DBus.Error.TimedOut";
      *q->answer = {ServiceState::silent, late ? "no answer in time" : name};
    } else {
      *q->answer = {ServiceState::answering, "answered " + name};
    }
    return 0;
  }
  *q->answer = {ServiceState::answering, ""};
  // The answer was just reset to answering with no detail, and the reader adds to it. A malformed
  // reply changes only the detail, since the service did answer.
  if (q->read && !q->read(reply, *q)) q->answer->detail = "an unexpected reply";
  return 0;
}

bool read_host_registered(sd_bus_message* reply, Question& q) {
  // sd-bus stores a D-Bus boolean in an int, so a C++ bool here would be overrun.
  int registered = 0;
  if (sd_bus_message_read(reply, "v", "b", &registered) < 0) return false;
  q.answer->detail = registered ? "a host is registered" : "no host registered";
  return true;
}

// Builds the detail from name and version: "Example" and "1.2" give "Example 1.2", and an empty
// version gives just "Example". The strings belong to the reply, so they are copied into the
// answer.
bool read_server_information(sd_bus_message* reply, Question& q) {
  const char* name = nullptr;
  const char* vendor = nullptr;
  const char* version = nullptr;
  const char* spec = nullptr;
  if (sd_bus_message_read(reply, "ssss", &name, &vendor, &version, &spec) < 0) return false;
  q.answer->detail = std::string(name) + (*version ? " " + std::string(version) : "");
  return true;
}

// Counts the object paths of one "ao" in the reply.
int count_paths(sd_bus_message* reply) {
  // Returns -1 when there is no such array, which keeps a malformed reply apart from an empty
  // array, counted as 0.
  if (sd_bus_message_enter_container(reply, 'a', "o") <= 0) return -1;
  int n = 0;
  const char* path = nullptr;
  while (sd_bus_message_read(reply, "o", &path) > 0) ++n;
  // Leaving the array moves the read position past it, so a second call counts the next array of
  // the same reply.
  sd_bus_message_exit_container(reply);
  return n;
}

bool read_search_items(sd_bus_message* reply, Question& q) {
  // SearchItems returns the unlocked items first and the locked ones second, so these two calls
  // must stay in this order. With no unlocked and one locked path the result is found_locked; an
  // unlocked match wins if both exist.
  const int unlocked = count_paths(reply);
  const int locked = count_paths(reply);
  if (unlocked < 0 || locked < 0) return false;
  q.bus->stored_key = unlocked > 0 ? StoredKey::found
                      : locked > 0 ? StoredKey::found_locked
                                   : StoredKey::absent;
  return true;
}

// Sends `call` without letting the bus start the service; false when it could not be sent.
bool ask(sd_bus* bus, sd_bus_message* call, Question& q, double deadline) {
  sd_bus_message_set_auto_start(call, 0);
  // The time left is worked out per question, so all of them end at the same deadline. Zero is
  // refused here because sd-bus would take it as its default timeout.
  const std::uint64_t left = usec_left(deadline);
  if (left == 0) return false;
  // `q` is handed over as userdata and must stay at this address until the reply has come or its
  // slot is released. The callback runs only from sd_bus_process, so setting pending after the
  // send is soon enough.
  if (sd_bus_call_async(bus, &q.slot, call, on_reply, &q, left) < 0) return false;
  q.pending = true;
  return true;
}

MessagePtr new_call(sd_bus* bus, const char* destination, const char* path, const char* interface,
                    const char* member) {
  sd_bus_message* raw = nullptr;
  if (sd_bus_message_new_method_call(bus, &raw, destination, path, interface, member) < 0) {
    return nullptr;
  }
  return MessagePtr(raw);
}

// ---- XEmbed tray ----

struct XcbApi {
  decltype(&xcb_connect) connect = nullptr;
  decltype(&xcb_connection_has_error) has_error = nullptr;
  decltype(&xcb_disconnect) disconnect = nullptr;
  decltype(&xcb_intern_atom) intern_atom = nullptr;
  decltype(&xcb_intern_atom_reply) intern_atom_reply = nullptr;
  decltype(&xcb_get_selection_owner) get_selection_owner = nullptr;
  decltype(&xcb_get_selection_owner_reply) get_selection_owner_reply = nullptr;
};

// libxcb, loaded for this one question: `pelloran` itself links no X library.
const XcbApi* load_xcb() {
  // Loaded and resolved once per process; later calls return the same result, a failure included.
  // The table is static so that the returned pointer stays valid after the lambda ends.
  static const XcbApi* const api = []() -> const XcbApi* {
    support::DynamicLibrary lib("libxcb.so.1");
    static XcbApi a;
    const bool ok = lib.resolve("xcb_connect", a.connect) &&
                    lib.resolve("xcb_connection_has_error", a.has_error) &&
                    lib.resolve("xcb_disconnect", a.disconnect) &&
                    lib.resolve("xcb_intern_atom", a.intern_atom) &&
                    lib.resolve("xcb_intern_atom_reply", a.intern_atom_reply) &&
                    lib.resolve("xcb_get_selection_owner", a.get_selection_owner) &&
                    lib.resolve("xcb_get_selection_owner_reply", a.get_selection_owner_reply);
    // All or nothing: a single missing symbol gives null, so callers need not check the pointers
    // one by one.
    return ok ? &a : nullptr;
  }();
  return api;
}

}  // namespace

diagnose::SoundAnswer probe_sound_server(double timeout_s, const std::string& library) noexcept {
  SoundQuery q;
  try {
    q.api = load_pulse(library);
    if (!q.api) {
      q.answer.state = SoundAnswer::State::no_library;
      return q.answer;
    }
    const PulseApi& api = *q.api;
    const double deadline = support::monotonic_now() + timeout_s;
    // A plain main loop runs no thread of its own. Callbacks fire only while this function
    // dispatches, which is why the query can live on the stack.
    pa_mainloop* loop = api.plain_mainloop_new();
    if (!loop) {
      q.answer.state = SoundAnswer::State::silent;
      q.answer.detail = "no main loop";
      return q.answer;
    }
    pa_proplist* props = api.proplist_new();
    api.proplist_sets(props, PA_PROP_APPLICATION_NAME, "Pelloran diagnostics");
    api.proplist_sets(props, PA_PROP_APPLICATION_ID, BUNDLE_ID);
    pa_context* context = api.context_new_with_proplist(api.plain_mainloop_get_api(loop),
                                                        "Pelloran diagnostics", props);
    // The context keeps its own copy of the properties.
    api.proplist_free(props);
    if (context) {
      api.context_set_state_callback(context, on_context_state, &q);
      // Never start a sound server to answer a question about it.
      if (api.context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        q.answer.state = SoundAnswer::State::not_running;
        q.answer.detail = api.strerror(api.context_errno(context));
        q.done = true;
      }
      while (!q.done) {
        const std::uint64_t left = usec_left(deadline);
        if (left == 0) {
          q.answer.state = SoundAnswer::State::silent;
          q.answer.detail = "no answer in time";
          break;
        }
        // The loop step is split into prepare, poll and dispatch because prepare accepts a timeout
        // in microseconds, which caps the wait at the deadline. The value is clamped since it is
        // an int: INT_MAX is about 2147 seconds.
        if (api.plain_mainloop_prepare(
                loop, static_cast<int>(std::min<std::uint64_t>(left, INT_MAX))) < 0 ||
            api.plain_mainloop_poll(loop) < 0 || api.plain_mainloop_dispatch(loop) < 0) {
          q.answer.state = SoundAnswer::State::silent;
          q.answer.detail = "its connection failed";
          break;
        }
      }
      // Detach before disconnecting: the disconnect moves the context to terminated, and after a
      // timeout, with `done` still false, on_context_state would turn "no answer in time" into
      // not_running.
      api.context_set_state_callback(context, nullptr, nullptr);
      api.context_disconnect(context);
      api.context_unref(context);
    }
    // The context works through this loop's API, so the loop is freed after it.
    api.plain_mainloop_free(loop);
  } catch (...) {
    q.answer.state = SoundAnswer::State::silent;
  }
  return q.answer;
}

// Connecting, listing the names and waiting for the replies all share one deadline. The two name
// lists decide which services are worth a question: an owned name is asked, a merely startable one
// is reported as on demand, and the rest stay not running.
diagnose::BusAnswer probe_session_bus(double timeout_s) noexcept {
  BusAnswer out;
  auto all = [&out](const ServiceAnswer& answer) {
    out.status_notifier_watcher = out.notifications = out.secrets = out.calendar_registry = answer;
  };
  try {
    const double deadline = support::monotonic_now() + timeout_s;
    BusPtr bus = sdbus::connect_session_bus(deadline, &out.why);
    if (!bus) {
      all({ServiceState::no_bus, ""});
      return out;
    }
    out.connected = true;
    const std::set<std::string> owned = list_names(bus.get(), "ListNames", deadline);
    const std::set<std::string> startable = list_names(bus.get(), "ListActivatableNames", deadline);
    all({ServiceState::not_running, ""});

    // The set is sorted, so with names ending in "Sources5" and "Sources6" the first one is
    // returned. The result is empty when nothing matches.
    auto first_with_prefix = [](const std::set<std::string>& names, std::string_view prefix) {
      auto it = std::find_if(names.begin(), names.end(), [&](const std::string& n) {
        return n.compare(0, prefix.size(), prefix) == 0;
      });
      return it == names.end() ? std::string() : *it;
    };
    // The registry's versioned name: a running one, else one the bus could start.
    std::string registry = first_with_prefix(owned, EDS_REGISTRY_PREFIX);
    if (registry.empty()) registry = first_with_prefix(startable, EDS_REGISTRY_PREFIX);
    std::string watcher = SNI_WATCHER_NAME;
    // The second name is used only when it is owned and the first is not. With neither running,
    // the first stays, so the lookup below can still find it startable.
    if (!owned.count(watcher) && owned.count("org.freedesktop.StatusNotifierWatcher")) {
      watcher = "org.freedesktop.StatusNotifierWatcher";
    }

    // Sized once and not resized afterwards, because sd-bus holds pointers to the elements while
    // calls are outstanding.
    std::vector<Question> questions(4);
    const struct {
      std::string name;
      ServiceAnswer* answer;
    } services[] = {{watcher, &out.status_notifier_watcher},
                    {NOTIFICATIONS_NAME, &out.notifications},
                    {SECRETS_NAME, &out.secrets},
                    {registry, &out.calendar_registry}};
    // The branches below pick the question by index, so they must follow the order of services[].
    for (std::size_t i = 0; i < std::size(services); ++i) {
      const auto& s = services[i];
      Question& q = questions[i];
      q.answer = s.answer;
      q.bus = &out;
      // No registry name was found, neither running nor startable; its answer stays not running.
      if (s.name.empty()) continue;
      if (!owned.count(s.name)) {
        if (startable.count(s.name)) *s.answer = {ServiceState::on_demand, ""};
        continue;
      }
      MessagePtr call;
      if (i == 0) {
        call = new_call(bus.get(), s.name.c_str(), "/StatusNotifierWatcher",
                        "org.freedesktop.DBus.Properties", "Get");
        // The watcher's bus name doubles as the interface that holds the property, so the question
        // follows whichever name was chosen. A failed append drops the call, which is then
        // reported as not sent.
        if (call && sd_bus_message_append(call.get(), "ss", s.name.c_str(),
                                          "IsStatusNotifierHostRegistered") < 0) {
          call.reset();
        }
        q.read = read_host_registered;
      } else if (i == 1) {
        call = new_call(bus.get(), s.name.c_str(), "/org/freedesktop/Notifications",
                        NOTIFICATIONS_NAME, "GetServerInformation");
        q.read = read_server_information;
      } else if (i == 2) {
        call = new_call(bus.get(), s.name.c_str(), "/org/freedesktop/secrets",
                        "org.freedesktop.Secret.Service", "SearchItems");
        // Looks the key item up by its two attributes. The reply lists only object paths, so no
        // secret is transferred.
        if (call &&
            sd_bus_message_append(call.get(), "a{ss}", 2, "service", keystore::KEYCHAIN_SERVICE,
                                  "account", keystore::KEYCHAIN_ACCOUNT) < 0) {
          call.reset();
        }
        q.read = read_search_items;
      } else {
        // No reader is set: a reply alone shows that the registry is alive.
        call = new_call(bus.get(), s.name.c_str(), "/", "org.freedesktop.DBus.Peer", "Ping");
      }
      *s.answer = {ServiceState::silent, "no answer in time"};
      // The "no answer in time" set just before is what remains if the wait ends early; on_reply
      // replaces it when a reply comes.
      if (!call || !ask(bus.get(), call.get(), q, deadline)) {
        *s.answer = {ServiceState::silent, "the question could not be sent"};
      }
    }
    // The four questions are out at once; their answers come back under one deadline.
    auto pending = [&questions] {
      return std::any_of(questions.begin(), questions.end(),
                         [](const Question& q) { return q.pending; });
    };
    while (pending()) {
      const int r = sd_bus_process(bus.get(), nullptr);
      if (r < 0) break;
      // A positive result means something was processed and more may be queued, so the loop waits
      // on the socket only after a zero.
      if (r > 0) continue;
      const std::uint64_t left = usec_left(deadline);
      if (left == 0 || sd_bus_wait(bus.get(), left) < 0) break;
    }
    // Cancels whatever is still unanswered before the questions are destroyed, so no callback can
    // reach them. Releasing a null slot does nothing.
    for (Question& q : questions) sd_bus_slot_unref(q.slot);
    // The versioned name goes into the detail unless the registry is silent, where the detail
    // already says why.
    if (!registry.empty() && out.calendar_registry.state != ServiceState::silent) {
      out.calendar_registry.detail = registry;
    }
    if (watcher != SNI_WATCHER_NAME) {
      // Appended rather than assigned, which keeps the host result: "a host is registered;
      // org.freedesktop.StatusNotifierWatcher".
      out.status_notifier_watcher.detail +=
          (out.status_notifier_watcher.detail.empty() ? "" : "; ") + watcher;
    }
  } catch (...) {
    all({ServiceState::silent, "the probe failed"});
  }
  return out;
}

diagnose::ServiceAnswer probe_xembed_tray() noexcept {
  try {
    const std::optional<std::string> display = getenv_str("DISPLAY");
    if (!display || display->empty()) return {ServiceState::not_checked, "no X display"};
    const XcbApi* x = load_xcb();
    if (!x) return {ServiceState::not_checked, "libxcb could not be loaded"};
    int screen = 0;
    xcb_connection_t* c = x->connect(display->c_str(), &screen);
    if (!c || x->has_error(c)) {
      // libxcb returns a connection object even when connecting failed, and that object still has
      // to be released.
      if (c) x->disconnect(c);
      return {ServiceState::not_checked, "cannot open the X display " + *display};
    }
    // The tray selection is per screen, and xcb_connect fills in the number from the display
    // string: ":0.1" gives screen 1 and "_NET_SYSTEM_TRAY_S1".
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
    ServiceAnswer answer{ServiceState::not_running, "on " + *display};
    // Only an existing atom: asking must not create one on the server.
    xcb_intern_atom_reply_t* atom = x->intern_atom_reply(
        c, x->intern_atom(c, 1, static_cast<uint16_t>(selection.size()), selection.c_str()),
        nullptr);
    // No atom means that no client has used this selection name on the server, so there can be no
    // owner to ask for.
    if (atom && atom->atom != XCB_ATOM_NONE) {
      xcb_get_selection_owner_reply_t* owner =
          x->get_selection_owner_reply(c, x->get_selection_owner(c, atom->atom), nullptr);
      if (owner && owner->owner != XCB_WINDOW_NONE) answer.state = ServiceState::answering;
      // libxcb allocates replies with malloc and leaves them to the caller; a null reply is fine
      // to free.
      std::free(owner);
    }
    std::free(atom);
    x->disconnect(c);
    return answer;
  } catch (...) {
    return {ServiceState::not_checked, "the probe failed"};
  }
}

std::string launch_at_login_state() noexcept {
  try {
    const auto file = default_autostart_dir() / AUTOSTART_FILE_NAME;
    const std::optional<std::string> text = support::read_file(file);
    // A file that cannot be read counts as off, while an exception gives an empty string, so the
    // two stay distinguishable.
    if (!text) return "off";
    const AutostartEntry entry = parse_autostart_entry(*text);
    if (entry.hidden) return "off (" + file.string() + " says Hidden=true)";
    if (entry.gnome_disabled) {
      return "off (" + file.string() + " says X-GNOME-Autostart-enabled=false)";
    }
    return "on (starts " + entry.program.value_or("nothing") + ")";
  } catch (...) {
    return "";
  }
}

diagnose::Probes linux_diagnose_probes() {
  diagnose::Probes probes = diagnose::portable_probes();
  // The lambdas supply the default timeout and library name, which a plain function pointer would
  // not carry.
  probes.sound = [] { return probe_sound_server(); };
  probes.session_bus = [] { return probe_session_bus(); };
  probes.xembed_tray = [] { return probe_xembed_tray(); };
  probes.launch_at_login = [] { return launch_at_login_state(); };
  return probes;
}

}  // namespace pelloran::platform
