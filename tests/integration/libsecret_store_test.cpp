// The Secret Service port against a real gnome-keyring on a private session bus: items
// stored, found, replaced and cleared; a missing bus, a bus without the service, a service
// that never answers and a bus that goes away are errors (not "no key"), and the process
// survives them.

#include "platform/linux/libsecret_store.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/keystore.h"
#include "core/paths.h"
#include "test_env.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace keystore = pelloran::keystore;
using pelloran::platform::LibsecretStore;
using pelloran::testing::slurp;
using pelloran::testing::TestEnv;
using Clock = std::chrono::steady_clock;
using Status = keystore::LookupResult::Status;

constexpr auto START_DEADLINE = std::chrono::seconds(30);

// A child process of this test in its own process group, ended (group and all) on destruction.
class Child {
 public:
  // Starts `argv` with `stdin_text` on its standard input; its standard output goes to a pipe
  // (read with read_line) and its standard error to `log`.
  Child(const std::vector<std::string>& argv, const std::string& stdin_text, const fs::path& log) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int rc = ::posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    out_ = out[0];
    if (rc != 0) {
      ::close(in[1]);
      pid_ = -1;
      throw std::runtime_error("cannot start " + argv[0]);
    }
    if (!stdin_text.empty()) (void)!::write(in[1], stdin_text.data(), stdin_text.size());
    ::close(in[1]);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    stop();
    ::close(out_);
  }

  // The first line of its standard output, waiting until `deadline`; nullopt when none came.
  std::optional<std::string> read_line(Clock::time_point deadline) {
    std::string line;
    while (Clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 1))) <= 0) continue;
      char c;
      if (::read(out_, &c, 1) != 1) return std::nullopt;
      if (c == '\n') return line;
      line += c;
    }
    return std::nullopt;
  }

  // Ends its process group: SIGTERM, then SIGKILL when it has not exited within 5 s.
  void stop() {
    if (pid_ <= 0) return;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    ::kill(-pid_, SIGTERM);
    pollfd p{pidfd, POLLIN, 0};
    if (pidfd < 0 || ::poll(&p, 1, 5000) <= 0) ::kill(-pid_, SIGKILL);
    if (pidfd >= 0) ::close(pidfd);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

struct BusDeleter {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusDeleter>;

Bus connect_bus(const std::string& address) {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return nullptr;
  Bus owned(bus);
  if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
      sd_bus_start(bus) < 0) {
    return nullptr;
  }
  return owned;
}

bool has_owner(sd_bus* bus, const char* name) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int owned = 0;
  if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "NameHasOwner", &error, &reply, "s", name) >= 0) {
    sd_bus_message_read(reply, "b", &owned);
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return owned != 0;
}

// Waits for `name` to get an owner on the bus, woken by NameOwnerChanged.
bool wait_for_owner(const std::string& address, const char* name, Clock::time_point deadline) {
  Bus bus = connect_bus(address);
  if (!bus) return false;
  bool changed = false;
  sd_bus_slot* slot = nullptr;
  sd_bus_match_signal(
      bus.get(), &slot, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameOwnerChanged",
      [](sd_bus_message*, void* flag, sd_bus_error*) {
        *static_cast<bool*>(flag) = true;
        return 0;
      },
      &changed);
  bool owned = has_owner(bus.get(), name);
  while (!owned && Clock::now() < deadline) {
    changed = false;
    while (sd_bus_process(bus.get(), nullptr) > 0) {
    }
    if (!changed) {
      const auto left =
          std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
      sd_bus_wait(bus.get(), static_cast<uint64_t>(std::max<long>(left.count(), 1)));
    }
    owned = has_owner(bus.get(), name);
  }
  sd_bus_slot_unref(slot);
  return owned;
}

// Paths of the unlocked Secret Service items that carry the port's two attributes.
std::vector<std::string> items_with_port_attributes(const std::string& address) {
  std::vector<std::string> paths;
  Bus bus = connect_bus(address);
  if (!bus) return paths;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  if (sd_bus_call_method(bus.get(), "org.freedesktop.secrets", "/org/freedesktop/secrets",
                         "org.freedesktop.Secret.Service", "SearchItems", &error, &reply, "a{ss}",
                         2, "service", "Pelloran", "account", "assemblyai_api_key") >= 0 &&
      sd_bus_message_enter_container(reply, 'a', "o") > 0) {
    const char* path = nullptr;
    while (sd_bus_message_read(reply, "o", &path) > 0) paths.emplace_back(path);
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return paths;
}

// Dispatches what is pending on GLib's default main context, as an event loop would.
void run_pending_default_context_events() {
  void* glib = ::dlopen("libglib-2.0.so.0", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(glib, nullptr) << "the store has not loaded GLib";
  using Iteration = int (*)(void*, int);
  auto iteration = reinterpret_cast<Iteration>(::dlsym(glib, "g_main_context_iteration"));
  ASSERT_NE(iteration, nullptr);
  for (int i = 0; i < 100 && iteration(nullptr, 0); ++i) {
  }
  ::dlclose(glib);
}

// GLib makes one session bus connection per process and keeps it for the process's life,
// so each test that reaches a bus needs a process of its own (ctest runs every test so).
bool g_bus_claimed = false;

// A private session bus (no service activation: nothing starts behind the test's back),
// and on demand a gnome-keyring whose login collection is unlocked.
class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : keystore::KEY_VARIABLE_NAMES) env_.set(name, std::nullopt);
  }
  // Skips the test when an earlier test in this process already tied GLib to its bus.
  bool claim_process_bus() {
    if (g_bus_claimed) return false;
    g_bus_claimed = true;
    return true;
  }
  void TearDown() override {
    keystore::set_secret_store(nullptr);
    keyring_.reset();
    bus_.reset();
  }

  void start_bus() {
    const fs::path config = env_.write_file(
        env_.root() / "bus.conf",
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n  <type>session</type>\n"
        "  <listen>unix:path=" +
            (env_.root() / "runtime" / "bus").string() +
            "</listen>\n"
            "  <policy context=\"default\">\n"
            "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
            "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n");
    bus_ = std::make_unique<Child>(
        std::vector<std::string>{"dbus-daemon", "--config-file=" + config.string(), "--nofork",
                                 "--print-address=1"},
        "", env_.root() / "dbus.log");
    const auto address = bus_->read_line(Clock::now() + START_DEADLINE);
    ASSERT_TRUE(address) << slurp(env_.root() / "dbus.log");
    address_ = *address;
    env_.set("DBUS_SESSION_BUS_ADDRESS", address_);
  }

  void start_keyring() {
    keyring_ =
        std::make_unique<Child>(std::vector<std::string>{"gnome-keyring-daemon", "--unlock",
                                                         "--components=secrets", "--foreground"},
                                "pw", env_.root() / "keyring.log");
    ASSERT_TRUE(wait_for_owner(address_, "org.freedesktop.secrets", Clock::now() + START_DEADLINE))
        << slurp(env_.root() / "keyring.log");
  }

  template <typename F>
  std::string output_of(F&& f) {
    ::testing::internal::CaptureStdout();
    f();
    return ::testing::internal::GetCapturedStdout();
  }

  TestEnv env_;
  std::unique_ptr<Child> bus_;
  std::unique_ptr<Child> keyring_;
  std::string address_;
};

#define CLAIM_PROCESS_BUS() \
  if (!claim_process_bus()) GTEST_SKIP() << "needs a process of its own (run it alone)"

TEST_F(SecretServiceTest, StoresFindsReplacesAndClearsTheItem) {
  CLAIM_PROCESS_BUS();
  start_bus();
  start_keyring();
  LibsecretStore store;

  EXPECT_EQ(store.lookup().status, Status::not_found);
  const std::string key = "sk \"quoted\" back\\slash cl\xC3\xA9";
  const auto stored = store.store(key);
  ASSERT_TRUE(stored.ok) << stored.error.summary << stored.error.detail;
  auto found = store.lookup();
  EXPECT_EQ(found.status, Status::found) << found.error.summary << found.error.detail;
  EXPECT_EQ(found.key, key);
  // Other tools find it under the same two attributes.
  EXPECT_EQ(items_with_port_attributes(address_).size(), 1u);

  // Storing again replaces the one item.
  ASSERT_TRUE(store.store("second").ok);
  EXPECT_EQ(store.lookup().key, "second");
  EXPECT_EQ(items_with_port_attributes(address_).size(), 1u);

  EXPECT_TRUE(store.remove().ok);
  EXPECT_EQ(store.lookup().status, Status::not_found);
  EXPECT_TRUE(items_with_port_attributes(address_).empty());
  EXPECT_TRUE(store.remove().ok);  // nothing left to clear: still gone
}

TEST_F(SecretServiceTest, KeyStoreMigratesTheLegacyFieldIntoTheKeyring) {
  CLAIM_PROCESS_BUS();
  start_bus();
  start_keyring();
  keystore::set_secret_store(std::make_unique<LibsecretStore>());
  env_.write_file(pelloran::config_path(), R"({"assemblyai_api_key": "legacy-key", "x": 1})");
  EXPECT_EQ(output_of([] { EXPECT_EQ(keystore::load_api_key(), "legacy-key"); }),
            "Secret Service: migrated AssemblyAI key out of plaintext config.json into the "
            "Secret Service\n");
  EXPECT_EQ(slurp(pelloran::config_path()), "{\n  \"x\": 1\n}\n");
  EXPECT_EQ(LibsecretStore().lookup().key, "legacy-key");

  keystore::save_api_key("  new-key  ");
  EXPECT_EQ(keystore::load_api_key(), "new-key");
  EXPECT_TRUE(keystore::keychain_delete_key());
  EXPECT_EQ(keystore::load_api_key(), std::nullopt);
}

TEST_F(SecretServiceTest, NoBusIsAnErrorNotAMissingKey) {
  CLAIM_PROCESS_BUS();
  // TestEnv points the session bus at a socket that does not exist.
  LibsecretStore store;
  const auto started = Clock::now();
  const auto result = store.lookup();
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(result.status, Status::error);
  EXPECT_EQ(result.error.summary, "no session bus: ");
  EXPECT_FALSE(result.error.detail.empty());
  EXPECT_FALSE(store.store("k").ok);
  EXPECT_FALSE(store.remove().ok);

  keystore::set_secret_store(std::make_unique<LibsecretStore>());
  const std::string out = output_of([] { EXPECT_EQ(keystore::load_api_key(), std::nullopt); });
  EXPECT_EQ(out.rfind("Secret Service: no session bus: ", 0), 0u) << out;
}

TEST_F(SecretServiceTest, BusWithoutTheServiceIsAnError) {
  CLAIM_PROCESS_BUS();
  start_bus();
  LibsecretStore store;
  const auto started = Clock::now();
  const auto result = store.lookup();
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(result.status, Status::error);
  EXPECT_EQ(result.error.summary, "lookup failed: ");
  EXPECT_FALSE(store.store("k").ok);
}

TEST_F(SecretServiceTest, ServiceThatNeverAnswersTimesOut) {
  CLAIM_PROCESS_BUS();
  start_bus();
  // Owns the service's name and never reads a message.
  Bus silent = connect_bus(address_);
  ASSERT_TRUE(silent);
  ASSERT_GE(sd_bus_request_name(silent.get(), "org.freedesktop.secrets", 0), 0);
  LibsecretStore store(pelloran::platform::LIBSECRET_LIBRARY, 1.0);
  const auto started = Clock::now();
  const auto result = store.lookup();
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(result.status, Status::error);
  EXPECT_EQ(result.error.summary, "lookup timed out after 1 s");
}

TEST_F(SecretServiceTest, BusGoingAwayIsAnErrorNotTheEndOfTheProcess) {
  CLAIM_PROCESS_BUS();
  start_bus();
  start_keyring();
  LibsecretStore store;
  ASSERT_TRUE(store.store("k").ok);
  ASSERT_EQ(store.lookup().key, "k");

  keyring_.reset();
  bus_.reset();
  const auto started = Clock::now();
  EXPECT_EQ(store.lookup().status, Status::error);
  // GLib tells the shared connection's owner that it closed through the default main
  // context, which the tray's event loop runs; left to itself it then raises SIGTERM.
  run_pending_default_context_events();
  EXPECT_FALSE(store.store("k2").ok);
  EXPECT_FALSE(store.remove().ok);
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
}

TEST_F(SecretServiceTest, MissingLibraryIsAnError) {
  LibsecretStore store("libsecret-missing-for-test.so.0");
  const auto result = store.lookup();
  EXPECT_EQ(result.status, Status::error);
  EXPECT_EQ(result.error.summary, "libsecret could not be loaded: ");
  EXPECT_NE(result.error.detail.find("libsecret-missing-for-test.so.0"), std::string::npos);
  EXPECT_FALSE(store.store("k").ok);
}

}  // namespace
