/*
 * Runs a dbus-daemon of the test's own and asks a bus whether a name is owned. The PrivateBus
 * constructor writes a config under the env's root, starts the daemon with its output going to a
 * file, and reads the address from there. It then exports that address through TestEnv::set, so
 * processes started later inherit it. address_ stays empty on failure, which is what started()
 * tests.
 */
#include "private_bus.h"

#include <systemd/sd-bus.h>

#include <cstdlib>
#include <exception>

namespace pelloran::testing {

namespace fs = std::filesystem;

namespace {
constexpr double START_DEADLINE_S = 20.0;
}

// Makes a new connection for each call. A failure at any step reads as "not owned", so callers can
// poll this while a bus or service is still coming up.
bool name_has_owner(const std::string& name, const std::string& address) {
  std::string where = address;
  if (where.empty()) {
    const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (env == nullptr || *env == '\0') return false;
    where = env;
  }
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return false;
  bool owned = false;
  // set_bus_client makes sd_bus_start send the Hello call that a bus daemon requires before it
  // answers others.
  if (sd_bus_set_address(bus, where.c_str()) >= 0 && sd_bus_set_bus_client(bus, 1) >= 0 &&
      sd_bus_start(bus) >= 0) {
    sd_bus_error error{};  // all null: SD_BUS_ERROR_NULL without its C compound literal
    sd_bus_message* reply = nullptr;
    int has = 0;
    // The daemon answers this itself, so asking does not activate a service of that name.
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "NameHasOwner", &error, &reply, "s",
                           name.c_str()) >= 0 &&
        sd_bus_message_read(reply, "b", &has) >= 0) {
      owned = has != 0;
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
  }
  sd_bus_close_unref(bus);
  return owned;
}

PrivateBus::PrivateBus(TestEnv& env, const fs::path& service_dir) : env_(env) {
  const std::string services =
      service_dir.empty() ? "" : "<servicedir>" + service_dir.string() + "</servicedir>";
  const fs::path config = env.write_file(
      "bus.conf",
      "<busconfig><type>session</type><listen>unix:path=" + (env.root() / "bus").string() +
          "</listen>" + services +
          "<auth>EXTERNAL</auth><policy context=\"default\">"
          "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
          "<allow own=\"*\"/></policy></busconfig>\n");
  const fs::path printed = env.root() / "bus-address";
  try {
    // The daemon prints its address only once it listens.
    daemon_ = std::make_unique<Child>(
        std::vector<std::string>{"dbus-daemon", "--config-file=" + config.string(),
                                 "--print-address=1", "--nofork", "--nopidfile"},
        printed);
  } catch (const std::exception& e) {
    why_ = e.what();
    return;
  }
  // Waits for the line feed rather than for some text, so a half-written address is not taken as
  // complete.
  if (!wait_until([&] { return slurp(printed).find('\n') != std::string::npos; },
                  START_DEADLINE_S)) {
    why_ = "dbus-daemon did not start: " + slurp(printed);
    return;
  }
  const std::string text = slurp(printed);
  address_ = text.substr(0, text.find('\n'));
  env.set("DBUS_SESSION_BUS_ADDRESS", address_);
}

bool PrivateBus::name_has_owner(const std::string& name) const {
  return testing::name_has_owner(name, address_);
}

std::unique_ptr<Child> PrivateBus::start_service(const std::vector<std::string>& argv,
                                                 const std::string& name,
                                                 const std::string& log_name) {
  std::unique_ptr<Child> child;
  try {
    child = std::make_unique<Child>(argv, env_.root() / log_name);
  } catch (const std::exception& e) {
    why_ = e.what();
    return nullptr;
  }
  if (!wait_until([&] { return name_has_owner(name); }, START_DEADLINE_S)) {
    // The output is copied into why_ before the return destroys the child.
    why_ = name + " did not appear on the bus: " + child->output();
    return nullptr;
  }
  return child;
}

}  // namespace pelloran::testing
