#include "qt_desktop.h"

#include <signal.h>
#include <sys/wait.h>

#include <stdexcept>

namespace pelloran::testing {

namespace {

constexpr double START_DEADLINE_S = 20;

}  // namespace

bool exited_zero(const std::optional<int>& status) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

fs::path scripts_dir() {
  return PELLORAN_TEST_SCRIPTS_DIR;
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

  bus_ = std::make_unique<PrivateBus>(env);
  if (!bus_->started()) throw std::runtime_error(bus_->why());
  env.set("DISPLAY", display_);
  env.set("QT_QPA_PLATFORM", "xcb");
  env.set("LSAN_OPTIONS",
          "suppressions=" + (scripts_dir() / "lsan.supp").string() + ":print_suppressions=0");
}

QtDesktop::~QtDesktop() {
  if (a11y_bus_) {
    // Asked to end, the launcher takes its own bus daemon with it; killed, it would leave it.
    a11y_bus_->signal(SIGTERM);
    (void)a11y_bus_->wait_exit(EXIT_DEADLINE_S);
    a11y_bus_.reset();
  }
  host_.reset();
  bus_.reset();
  xvfb_.reset();
}

void QtDesktop::start_tray_host() {
  host_ = bus_->start_service(
      {"/usr/bin/python3", (scripts_dir() / "sni_watcher.py").string(), "--out", items_.string()},
      "org.kde.StatusNotifierWatcher", "sni-watcher.log");
  if (!host_) throw std::runtime_error("the tray host did not start: " + bus_->why());
}

void QtDesktop::start_accessibility() {
  a11y_bus_ =
      bus_->start_service({"/usr/libexec/at-spi-bus-launcher"}, "org.a11y.Bus", "at-spi-bus.log");
  if (!a11y_bus_) throw std::runtime_error("the accessibility bus did not start: " + bus_->why());
  env_.set("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
}

RunResult QtDesktop::a11y(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"/usr/bin/python3", (scripts_dir() / "a11y.py").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv, 60);
}

support::json QtDesktop::accessibles() const {
  const auto r = a11y({"json"});
  if (r.status != 0) return support::json::array();
  return support::parse_json(r.out).value_or(support::json::array());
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
