#pragma once
// A private D-Bus session bus for a test, without service activation unless the test hands it
// a folder of service files (so "no service" means exactly that), and the fake services the
// tests start on it.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "child.h"
#include "test_env.h"

namespace pelloran::testing {

// True when `name` has an owner on the bus at `address` (empty: DBUS_SESSION_BUS_ADDRESS).
bool name_has_owner(const std::string& name, const std::string& address = "");

class PrivateBus {
 public:
  // Starts dbus-daemon under `env`'s root and points DBUS_SESSION_BUS_ADDRESS at it; with
  // `service_dir`, the bus starts the services described there on demand. started() is
  // false (and why() says why) when it could not.
  explicit PrivateBus(TestEnv& env, const std::filesystem::path& service_dir = {});
  bool started() const { return !address_.empty(); }
  const std::string& address() const { return address_; }
  const std::string& why() const { return why_; }
  bool name_has_owner(const std::string& name) const;
  // Starts a service (a fake, usually a python3 script) and waits until it owns `name`;
  // nullptr (and why()) when it does not within the deadline.
  std::unique_ptr<Child> start_service(const std::vector<std::string>& argv,
                                       const std::string& name, const std::string& log_name);

 private:
  TestEnv& env_;
  std::unique_ptr<Child> daemon_;
  std::string address_;
  std::string why_;
};

}  // namespace pelloran::testing
