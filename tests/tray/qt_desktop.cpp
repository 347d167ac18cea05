#include "qt_desktop.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace pelloran::testing {

namespace {

constexpr double START_DEADLINE_S = 20;

double now_s() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

bool wait_until(const std::function<bool()>& ready, double seconds) {
  const double deadline = now_s() + seconds;
  while (!ready()) {
    if (now_s() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

fs::path scripts_dir() {
  return PELLORAN_TEST_SCRIPTS_DIR;
}

Child::Child(const std::vector<std::string>& argv, fs::path output, const fs::path& fd3)
    : output_(std::move(output)) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (!fd3.empty()) {
    posix_spawn_file_actions_addopen(&actions, 3, fd3.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  if (pid_ <= 0) throw std::runtime_error("cannot start " + argv[0]);
}

Child::~Child() {
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
  }
}

void Child::signal(int sig) const {
  if (!reaped_) ::kill(pid_, sig);
}

std::optional<int> Child::wait_exit(double seconds) {
  wait_until(
      [&] {
        if (!reaped_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
        return reaped_;
      },
      seconds);
  if (!reaped_) return std::nullopt;
  return status_;
}

bool Child::running() {
  return !wait_exit(0).has_value();
}

RunResult run_command(const std::vector<std::string>& argv, double seconds) {
  static int serial = 0;
  const fs::path base = fs::temp_directory_path() /
                        ("run-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
  const fs::path out = base.string() + ".out";
  const fs::path err = base.string() + ".err";
  RunResult result;
  pid_t pid = -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return result;
  int status = 0;
  const bool ended = wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, seconds);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  } else if (WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  }
  result.out = slurp(out);
  result.err = slurp(err);
  std::error_code ec;
  fs::remove(out, ec);
  fs::remove(err, ec);
  return result;
}

bool name_has_owner(const std::string& name) {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return false;
  sd_bus_error error{};
  sd_bus_message* reply = nullptr;
  int has = 0;
  if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "NameHasOwner", &error, &reply, "s",
                         name.c_str()) >= 0) {
    sd_bus_message_read(reply, "b", &has);
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
  return has != 0;
}

QtDesktop::QtDesktop(TestEnv& env) : env_(env), items_(env.root() / "status-items") {
  // Xvfb picks a free display itself and writes its number to descriptor 3 once it accepts
  // clients.
  const fs::path display_file = env.root() / "display";
  xvfb_ = std::make_unique<Child>(std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen",
                                                           "0", "800x600x24", "-nolisten", "tcp"},
                                  env.root() / "xvfb.log", display_file);
  if (!wait_until([&] { return slurp(display_file).find('\n') != std::string::npos; },
                  START_DEADLINE_S)) {
    throw std::runtime_error("Xvfb did not start: " + xvfb_->output());
  }
  const std::string number = slurp(display_file);
  display_ = ":" + number.substr(0, number.find('\n'));

  const fs::path config = env.write_file(
      "bus.conf",
      "<busconfig><type>session</type><listen>unix:path=" + (env.root() / "bus").string() +
          "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
          "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
          "<allow own=\"*\"/></policy></busconfig>\n");
  const fs::path printed = env.root() / "bus-address";
  bus_ = std::make_unique<Child>(
      std::vector<std::string>{"dbus-daemon", "--config-file=" + config.string(),
                               "--print-address=1", "--nofork", "--nopidfile"},
      printed);
  if (!wait_until([&] { return slurp(printed).find('\n') != std::string::npos; },
                  START_DEADLINE_S)) {
    throw std::runtime_error("dbus-daemon did not start: " + slurp(printed));
  }
  const std::string address = slurp(printed);
  env.set("DBUS_SESSION_BUS_ADDRESS", address.substr(0, address.find('\n')));
  env.set("DISPLAY", display_);
  env.set("QT_QPA_PLATFORM", "xcb");
  env.set("LSAN_OPTIONS",
          "suppressions=" + (scripts_dir() / "lsan.supp").string() + ":print_suppressions=0");
}

QtDesktop::~QtDesktop() {
  host_.reset();
  bus_.reset();
  xvfb_.reset();
}

void QtDesktop::start_tray_host() {
  host_ = std::make_unique<Child>(
      std::vector<std::string>{"/usr/bin/python3", (scripts_dir() / "sni_watcher.py").string(),
                               "--out", items_.string()},
      env_.root() / "sni-watcher.log");
  if (!wait_until([] { return name_has_owner("org.kde.StatusNotifierWatcher"); },
                  START_DEADLINE_S)) {
    throw std::runtime_error("the tray host did not start: " + host_->output());
  }
}

void QtDesktop::forget_items() const {
  std::error_code ec;
  fs::remove(items_, ec);
}

std::string QtDesktop::wait_for_item(double seconds) const {
  std::string name;
  wait_until(
      [&] {
        const std::string text = slurp(items_);
        const auto end = text.find_first_of(" \n");
        if (end == std::string::npos) return false;
        name = text.substr(0, end);
        return true;
      },
      seconds);
  return name;
}

RunResult QtDesktop::menu(const std::string& bus, const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"/usr/bin/python3", (scripts_dir() / "menu.py").string(), bus};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv);
}

support::json QtDesktop::rows(const std::string& bus) const {
  const auto r = menu(bus, {"json"});
  if (r.status != 0) return support::json::array();
  return support::parse_json(r.out).value_or(support::json::array());
}

bool QtDesktop::wait_for_row(const std::string& bus, const std::string& label,
                             const std::string& field, const support::json& want,
                             double seconds) const {
  return wait_until(
      [&] {
        const support::json menu = rows(bus);
        const support::json* row = find_row(menu, label);
        if (row == nullptr) return false;
        return field == "children" ? support::json(row_labels((*row)["children"])) == want
                                   : (*row)[field] == want;
      },
      seconds);
}

std::vector<std::string> row_labels(const support::json& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r["type"] == "separator" ? "---" : r["label"]);
  return out;
}

const support::json* find_row(const support::json& rows, const std::string& label) {
  for (const auto& r : rows) {
    if (r["label"] == label) return &r;
    if (const support::json* hit = find_row(r["children"], label)) return hit;
  }
  return nullptr;
}

}  // namespace pelloran::testing
