#include "platform/linux/eds_calendar.h"

#include <gio/gio.h>
#include <libical/ical.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <utility>

#include "platform/linux/glib_api.h"
#include "platform/linux/ics_calendar.h"
#include "platform/linux/session_bus.h"
#include "support/clock.h"
#include "support/dynamic_library.h"
#include "support/unicode.h"

// libecal's own headers are not used: they come with the GTK 4 development stack, and these
// few declarations are all this port needs. The types are opaque here; every call goes
// through the pointers below, resolved in the loaded library and the libraries it brings in.
// The struct tags are the C libraries' own names, reserved for them and spelled as they do.
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" {
typedef struct _ESourceRegistry ESourceRegistry;
typedef struct _ESource ESource;
typedef struct _EClient EClient;
typedef struct _ECalClient ECalClient;
typedef struct _ICalComponent ICalComponent;
typedef struct _ICalTime ICalTime;
typedef struct _ICalTimezone ICalTimezone;
typedef struct _ICalObject ICalObject;
typedef gboolean (*ECalRecurInstanceCb)(ICalComponent* icomp, ICalTime* instance_start,
                                        ICalTime* instance_end, gpointer user_data,
                                        GCancellable* cancellable, GError** error);
}
// NOLINTEND(bugprone-reserved-identifier)

namespace pelloran::platform {

namespace ce = calendar_events;
using ce::CalendarEvent;

namespace {
// E_SOURCE_EXTENSION_CALENDAR and E_CAL_CLIENT_SOURCE_TYPE_EVENTS.
constexpr const char* CALENDAR_EXTENSION = "Calendar";
constexpr int SOURCE_TYPE_EVENTS = 0;
// libecal's "do not wait for the backend to come online" (0 would wait without end).
constexpr guint32 NO_CONNECT_WAIT = static_cast<guint32>(-1);
constexpr double QUERY_MARGIN_S = 86400;
// An object the source registry serves; any object answers the bus's own Ping.
constexpr const char* REGISTRY_PATH = "/org/gnome/evolution/dataserver/SourceManager";
constexpr int LOADED = 1;
constexpr int FAILED = 2;
}  // namespace

struct EdsCalendarStore::Api {
  ESourceRegistry* (*source_registry_new_sync)(GCancellable*, GError**) = nullptr;
  GList* (*source_registry_list_sources)(ESourceRegistry*, const gchar*) = nullptr;
  GList* (*source_registry_list_enabled)(ESourceRegistry*, const gchar*) = nullptr;
  EClient* (*cal_client_connect_sync)(ESource*, int, guint32, GCancellable*, GError**) = nullptr;
  void (*cal_client_generate_instances_sync)(ECalClient*, time_t, time_t, GCancellable*,
                                             ECalRecurInstanceCb, gpointer) = nullptr;
  void (*cal_client_set_default_timezone)(ECalClient*, ICalTimezone*) = nullptr;
  gpointer (*ical_object_get_native)(ICalObject*) = nullptr;
  ICalTimezone* (*ical_timezone_get_builtin_timezone)(const gchar*) = nullptr;
  glib::GlibApi glib;
};

namespace {

using Api = EdsCalendarStore::Api;

// Releases a list of sources the registry handed out.
void free_sources(const Api& api, GList* sources) {
  for (GList* item = sources; item != nullptr; item = item->next) api.glib.object_unref(item->data);
  api.glib.list_free(sources);
}

// One exchange with EDS on the calling thread, ended by its deadline.
//
// Objects made here deliver their D-Bus signals through the thread's default main context,
// which nothing iterates on a worker; a private context pushed for the exchange and dropped
// after it takes those deliveries along instead of letting them pile up in the process's
// global context.
class Session {
 public:
  Session(const Api& api, double deadline)
      : api_(api),
        context_(api.glib.main_context_new()),
        cancellable_(api.glib.cancellable_new()),
        watchdog_(api.glib, cancellable_, deadline) {
    api_.glib.main_context_push_thread_default(context_);
    std::string bus_error;
    bus_ = glib::session_bus(api_.glib, cancellable_, bus_error);
    if (!bus_) return;
    GError* error = nullptr;
    registry_ = api_.source_registry_new_sync(cancellable_, &error);
    if (error) {
      api_.glib.error_free(error);
      if (registry_) api_.glib.object_unref(registry_);
      registry_ = nullptr;
      return;
    }
    // A registry object is made even when no service owns the registry's name; only one
    // that has answered lists sources (a running registry always has its built-in ones).
    GList* sources = registry_ ? api_.source_registry_list_sources(registry_, nullptr) : nullptr;
    if (sources == nullptr) {
      if (registry_) api_.glib.object_unref(registry_);
      registry_ = nullptr;
    }
    free_sources(api_, sources);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    if (registry_) api_.glib.object_unref(registry_);
    if (bus_) api_.glib.object_unref(bus_);
    api_.glib.main_context_pop_thread_default(context_);
    api_.glib.main_context_unref(context_);
    // The watchdog is stopped by its own destructor, before the cancellable goes.
  }

  ESourceRegistry* registry() const { return registry_; }
  GCancellable* cancellable() const { return cancellable_; }
  bool cancelled() const { return api_.glib.cancellable_is_cancelled(cancellable_) != FALSE; }

  // Releases the cancellable once the watchdog has let go of it.
  struct CancellableRelease {
    const Api* api;
    GCancellable* cancellable;
    ~CancellableRelease() { api->glib.object_unref(cancellable); }
  };

 private:
  const Api& api_;
  GMainContext* context_;
  GCancellable* cancellable_;
  // Declared before the watchdog, destroyed after it.
  CancellableRelease release_{&api_, cancellable_};
  glib::CancelWatchdog watchdog_;
  GDBusConnection* bus_ = nullptr;
  ESourceRegistry* registry_ = nullptr;
};

// The local zone's name (Europe/Berlin) from TZ, /etc/timezone or the /etc/localtime link.
std::string local_zone_name() {
  if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
    std::string name = tz[0] == ':' ? tz + 1 : tz;
    if (!name.empty() && name.front() != '/') return name;
  }
  std::ifstream in("/etc/timezone");
  std::string line;
  if (std::getline(in, line) && !support::trim(line).empty()) return support::trim(line);
  char target[PATH_MAX];
  const ssize_t n = ::readlink("/etc/localtime", target, sizeof target - 1);
  if (n > 0) {
    const std::string path(target, static_cast<std::size_t>(n));
    const auto at = path.find("zoneinfo/");
    if (at != std::string::npos) return path.substr(at + 9);
  }
  return {};
}

// Whether the session bus starts `name` on demand (a D-Bus service file names it).
bool activatable(sd_bus* bus, const char* name, double deadline) noexcept {
  const std::uint64_t left = sdbus::usec_left(deadline);
  if (left == 0) return false;
  sd_bus_message* raw = nullptr;
  if (sd_bus_message_new_method_call(bus, &raw, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", "ListActivatableNames") < 0) {
    return false;
  }
  sdbus::MessagePtr call(raw);
  sdbus::ErrorGuard error;
  raw = nullptr;
  if (sd_bus_call(bus, call.get(), left, &error.error, &raw) < 0) return false;
  sdbus::MessagePtr reply(raw);
  if (sd_bus_message_enter_container(reply.get(), 'a', "s") < 0) return false;
  const char* listed = nullptr;
  while (sd_bus_message_read(reply.get(), "s", &listed) > 0) {
    if (std::strcmp(listed, name) == 0) return true;
  }
  return false;
}

// Whether the source registry can be asked: it answers a Ping by the deadline, or it is not
// running and the bus would start it for the first real call. The Ping itself starts
// nothing: a tray that only shows the calendar status must not launch EDS.
bool registry_reachable(double deadline) noexcept {
  sdbus::BusPtr bus = sdbus::connect_session_bus(deadline);
  if (!bus) return false;
  sd_bus_message* raw = nullptr;
  if (sd_bus_message_new_method_call(bus.get(), &raw, EDS_REGISTRY_NAME, REGISTRY_PATH,
                                     "org.freedesktop.DBus.Peer", "Ping") < 0) {
    return false;
  }
  sdbus::MessagePtr call(raw);
  if (sd_bus_message_set_auto_start(call.get(), 0) < 0) return false;
  const std::uint64_t left = sdbus::usec_left(deadline);
  if (left == 0) return false;
  sdbus::ErrorGuard error;
  raw = nullptr;
  const int r = sd_bus_call(bus.get(), call.get(), left, &error.error, &raw);
  sd_bus_message_unref(raw);
  if (r >= 0) return true;
  // Only a name without an owner may still be started; a registry that is there and does
  // not answer (or a bus that refused the call) is not reachable.
  if (!sd_bus_error_has_name(&error.error, "org.freedesktop.DBus.Error.NameHasNoOwner") &&
      !sd_bus_error_has_name(&error.error, "org.freedesktop.DBus.Error.ServiceUnknown")) {
    return false;
  }
  return activatable(bus.get(), EDS_REGISTRY_NAME, deadline);
}

struct Collector {
  const Api* api;
  double from;
  double to;
  std::vector<CalendarEvent>* out;
};

gboolean collect_instance(ICalComponent* icomp, ICalTime* instance_start, ICalTime* instance_end,
                          gpointer user_data, GCancellable* /*cancellable*/, GError** /*error*/) {
  auto* c = static_cast<Collector*>(user_data);
  try {
    auto* component = static_cast<icalcomponent*>(
        c->api->ical_object_get_native(reinterpret_cast<ICalObject*>(icomp)));
    auto* start = static_cast<icaltimetype*>(
        c->api->ical_object_get_native(reinterpret_cast<ICalObject*>(instance_start)));
    auto* end = instance_end ? static_cast<icaltimetype*>(c->api->ical_object_get_native(
                                   reinterpret_cast<ICalObject*>(instance_end)))
                             : nullptr;
    if (component == nullptr || start == nullptr) return TRUE;
    const auto start_s = ical_time_to_epoch(*start);
    if (!start_s) return TRUE;
    std::optional<double> end_s = end ? ical_time_to_epoch(*end) : std::nullopt;
    const double until = end_s && *end_s >= *start_s ? *end_s : *start_s;
    if (ce::overlaps(*start_s, until, c->from, c->to)) {
      c->out->push_back(event_of_component(component, *start_s, until));
    }
  } catch (...) {
    // An instance that cannot be read is left out.
  }
  return TRUE;
}

}  // namespace

EdsCalendarStore::EdsCalendarStore(std::string library) : library_(std::move(library)) {}

// The library stays loaded: GLib cannot be unloaded from a process once it has started.
EdsCalendarStore::~EdsCalendarStore() = default;

const EdsCalendarStore::Api* EdsCalendarStore::api() noexcept {
  try {
    std::call_once(load_once_, [this] {
      load();
      // Set once the outcome is known: a status asked meanwhile still looks on disk.
      load_state_ = api_ ? LOADED : FAILED;
    });
  } catch (...) {
    return nullptr;
  }
  return api_.get();
}

void EdsCalendarStore::load() {
  support::DynamicLibrary lib(library_);
  auto api = std::make_unique<Api>();
  const bool ok =
      lib.resolve("e_source_registry_new_sync", api->source_registry_new_sync) &&
      lib.resolve("e_source_registry_list_sources", api->source_registry_list_sources) &&
      lib.resolve("e_source_registry_list_enabled", api->source_registry_list_enabled) &&
      lib.resolve("e_cal_client_connect_sync", api->cal_client_connect_sync) &&
      lib.resolve("e_cal_client_generate_instances_sync",
                  api->cal_client_generate_instances_sync) &&
      lib.resolve("e_cal_client_set_default_timezone", api->cal_client_set_default_timezone) &&
      lib.resolve("i_cal_object_get_native", api->ical_object_get_native) &&
      lib.resolve("i_cal_timezone_get_builtin_timezone", api->ical_timezone_get_builtin_timezone) &&
      glib::resolve(lib, api->glib);
  if (!ok) {
    load_error_ = lib.error();
    return;
  }
  api_ = std::move(api);
}

std::string EdsCalendarStore::load_error() {
  api();
  return load_error_;
}

bool EdsCalendarStore::library_available() noexcept {
  switch (load_state_.load()) {
    case LOADED:
      return true;
    case FAILED:
      return false;
    default:
      return support::library_can_be_found(library_);
  }
}

std::string EdsCalendarStore::query_authorization(double deadline) noexcept {
  try {
    if (!library_available() || !registry_reachable(deadline)) return ce::AUTH_UNAVAILABLE;
    return ce::AUTH_AUTHORIZED;
  } catch (...) {
    return ce::AUTH_UNAVAILABLE;
  }
}

std::vector<CalendarEvent> EdsCalendarStore::events_between(double from, double to,
                                                            double deadline) noexcept {
  std::vector<CalendarEvent> events;
  try {
    // Without a registry to ask there is nothing to load libecal for.
    if (!library_available() || !registry_reachable(deadline)) return events;
    const Api* a = api();
    if (a == nullptr) return events;
    const Session session(*a, deadline);
    if (!session.registry()) return events;

    // Floating times are read in the local zone, as the ICS port and the desktop read them.
    // The zone is libical-glib's shared object for that name, never released.
    ICalTimezone* local_zone = nullptr;
    if (const std::string zone = local_zone_name(); !zone.empty()) {
      local_zone = a->ical_timezone_get_builtin_timezone(zone.c_str());
    }

    GList* sources = a->source_registry_list_enabled(session.registry(), CALENDAR_EXTENSION);
    Collector collector{a, from, to, &events};
    for (GList* item = sources; item != nullptr && !session.cancelled(); item = item->next) {
      auto* source = static_cast<ESource*>(item->data);
      GError* error = nullptr;
      // Not waiting for a remote calendar to come online: its backend answers from its
      // own copy, which it keeps in step on its own.
      EClient* client = a->cal_client_connect_sync(source, SOURCE_TYPE_EVENTS, NO_CONNECT_WAIT,
                                                   session.cancellable(), &error);
      if (error) {
        a->glib.error_free(error);
        if (client) a->glib.object_unref(client);
        continue;
      }
      if (client == nullptr) continue;
      auto* cal = reinterpret_cast<ECalClient*>(client);
      if (local_zone) a->cal_client_set_default_timezone(cal, local_zone);
      // The backends pick the events to expand by comparing times in a zone of their own,
      // off by up to a zone's offset; asked a day wider on each side, they miss none, and
      // the collector keeps only what meets the real window.
      a->cal_client_generate_instances_sync(cal,
                                            static_cast<time_t>(std::floor(from - QUERY_MARGIN_S)),
                                            static_cast<time_t>(std::ceil(to + QUERY_MARGIN_S)),
                                            session.cancellable(), collect_instance, &collector);
      a->glib.object_unref(client);
    }
    free_sources(*a, sources);
  } catch (...) {
    // What the sources gave so far stands.
  }
  return events;
}

}  // namespace pelloran::platform
