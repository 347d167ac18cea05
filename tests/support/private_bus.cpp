#include "private_bus.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>

#include <cerrno>

#include "support/clock.h"

extern char** environ;

namespace pelloran::testing {

namespace fs = std::filesystem;

namespace {
constexpr double START_DEADLINE_S = 15.0;
}

bool wait_until(const std::function<bool()>& ready, double seconds) {
  const double deadline = support::monotonic_now() + seconds;
  while (!ready()) {
    if (support::monotonic_now() > deadline) return false;
    support::sleep_for_s(0.02);
  }
  return true;
}

Child::Child(const std::vector<std::string>& argv, const fs::path& output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
}

Child::~Child() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

PrivateBus::PrivateBus(TestEnv& env) : env_(env) {
  const fs::path config = env.write_file(
      "bus.conf",
      "<busconfig><type>session</type><listen>unix:path=" + (env.root() / "bus").string() +
          "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
          "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
          "<allow own=\"*\"/></policy></busconfig>\n");
  const fs::path printed = env.root() / "bus-address";
  // The daemon prints its address only once it listens.
  daemon_ = std::make_unique<Child>(
      std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=" + config.string(),
                               "--print-address=1", "--nofork", "--nopidfile"},
      printed);
  if (!daemon_->started() ||
      !wait_until([&] { return slurp(printed).find('\n') != std::string::npos; },
                  START_DEADLINE_S)) {
    why_ = "dbus-daemon did not start: " + slurp(printed);
    return;
  }
  const std::string text = slurp(printed);
  address_ = text.substr(0, text.find('\n'));
  env.set("DBUS_SESSION_BUS_ADDRESS", address_);
}

bool PrivateBus::name_has_owner(const std::string& name) const {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return false;
  bool owned = false;
  if (sd_bus_set_address(bus, address_.c_str()) >= 0 && sd_bus_set_bus_client(bus, 1) >= 0 &&
      sd_bus_start(bus) >= 0) {
    sd_bus_error error{};  // all null: SD_BUS_ERROR_NULL without its C compound literal
    sd_bus_message* reply = nullptr;
    int has = 0;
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

std::unique_ptr<Child> PrivateBus::start_service(const std::vector<std::string>& argv,
                                                 const std::string& name,
                                                 const std::string& log_name) {
  const fs::path log = env_.root() / log_name;
  auto child = std::make_unique<Child>(argv, log);
  if (!child->started() ||
      !wait_until([&] { return name_has_owner(name); }, START_DEADLINE_S)) {
    why_ = name + " did not appear on the bus: " + slurp(log);
    return nullptr;
  }
  return child;
}

}  // namespace pelloran::testing
