/*
 * Builds a private desktop for a test, either Xvfb or a headless mutter with or without Xwayland,
 * together with a session bus, and drives the tray's menu on it. Startup problems are thrown as
 * std::runtime_error, so a constructed object has its display and bus running. The tray host and
 * the accessibility bus are optional and are started on that bus afterwards. The host records the
 * items that register in a file; wait_for_item() takes a bus name from it, and menu(), rows() and
 * wait_for_row() use that name to reach the item through helper scripts.
 */
#include "qt_desktop.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace pelloran::testing {

namespace {

constexpr double START_DEADLINE_S = 20;

}  // namespace

// Expects a raw wait status, not an exit code. A missing status or a death by signal counts as
// failure.
bool exited_zero(const std::optional<int>& status) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

fs::path scripts_dir() {
  return PELLORAN_TEST_SCRIPTS_DIR;
}

// Xvfb comes up before the bus, mutter after it. If a step throws, the destructor does not run,
// and the processes started so far are released by their own unique_ptr members.
QtDesktop::QtDesktop(TestEnv& env, DesktopKind kind)
    : env_(env), kind_(kind), items_(env.root() / "status-items") {
  env.set("LSAN_OPTIONS",
          "suppressions=" + (scripts_dir() / "lsan.supp").string() + ":print_suppressions=0");
  if (kind == DesktopKind::xvfb) {
    start_xvfb();
    bus_ = std::make_unique<PrivateBus>(env);
    if (!bus_->started()) throw std::runtime_error(bus_->why());
    return;
  }
  // mutter asks the session bus for its settings and services: the bus goes first.
  bus_ = std::make_unique<PrivateBus>(env);
  if (!bus_->started()) throw std::runtime_error(bus_->why());
  start_mutter(kind == DesktopKind::mutter_xwayland);
}

void QtDesktop::start_xvfb() {
  TestEnv& env = env_;
  // Xvfb picks a free display itself and writes its number to descriptor 3 once it accepts
  // clients.
  const fs::path display_file = env.root() / "display";
  xvfb_ = std::make_unique<Child>(std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen",
                                                           "0", "800x600x24", "-nolisten", "tcp"},
                                  env.root() / "xvfb.log", display_file);
  // The newline shows that the number is complete; reading earlier could yield a part of it. A
  // file holding "99" and a newline gives display ":99".
  if (!wait_until([&] { return slurp(display_file).find('\n') != std::string::npos; },
                  START_DEADLINE_S)) {
    throw std::runtime_error("Xvfb did not start: " + xvfb_->output());
  }
  const std::string number = slurp(display_file);
  display_ = ":" + number.substr(0, number.find('\n'));
  env.set("DISPLAY", display_);
  env.set("QT_QPA_PLATFORM", "xcb");
}

void QtDesktop::start_mutter(bool xwayland) {
  static int counter = 0;
  // The process id and the counter keep names apart between parallel test processes and between
  // desktops in one process: process 4321 gets pelloran-wl-4321-1, then pelloran-wl-4321-2.
  const std::string socket =
      "pelloran-wl-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  const fs::path runtime = env_.root() / "runtime";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  env_.set("XDG_RUNTIME_DIR", runtime.string());
  env_.set("GSETTINGS_BACKEND", "memory");
  // Values inherited from the surrounding session are cleared, so nothing started here connects to
  // the developer's own display. WAYLAND_DISPLAY is set again only once mutter's socket exists,
  // and DISPLAY only when Xwayland is wanted.
  env_.set("DISPLAY", std::nullopt);
  env_.set("WAYLAND_DISPLAY", std::nullopt);
  env_.set("QT_QPA_PLATFORM", std::nullopt);
  std::vector<std::string> argv{"mutter",    "--headless",
                                "--wayland", "--virtual-monitor",
                                "1280x800",  "--wayland-display=" + socket};
  if (!xwayland) argv.push_back("--no-x11");
  const fs::path log = env_.root() / "mutter.log";
  mutter_ = std::make_unique<Child>(argv, log);
  if (!wait_until([&] { return fs::exists(runtime / socket); }, START_DEADLINE_S)) {
    throw std::runtime_error("mutter did not start: " + mutter_->output());
  }
  env_.set("WAYLAND_DISPLAY", socket);
  env_.set("XDG_SESSION_TYPE", "wayland");
  if (!xwayland) return;
  // mutter names its Xwayland display in its log and hands Xwayland an authority file in the
  // runtime folder; X clients need both.
  static const std::string said = "Using public X11 display ";
  std::string display;
  fs::path authority;
  // Each poll reads the log and the folder afresh and succeeds only when both the display and the
  // authority file are found. The display name ends at the first comma, space or newline, so ":1,
  // and more" gives ":1".
  const bool up = wait_until(
      [&] {
        const std::string text = slurp(log);
        const auto at = text.find(said);
        if (at == std::string::npos) return false;
        display = text.substr(at + said.size());
        display = display.substr(0, display.find_first_of(", \n"));
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(runtime, ec)) {
          if (e.path().filename().string().rfind(".mutter-Xwaylandauth.", 0) == 0) {
            authority = e.path();
          }
        }
        return !authority.empty();
      },
      START_DEADLINE_S);
  if (!up) throw std::runtime_error("mutter's Xwayland did not start: " + mutter_->output());
  display_ = display;
  env_.set("DISPLAY", display_);
  env_.set("XAUTHORITY", authority.string());
  // Xwayland starts when mutter does; it accepts clients once xdpyinfo gets an answer.
  if (!wait_until([] { return run_command({"xdpyinfo"}, 10).status == 0; }, START_DEADLINE_S)) {
    throw std::runtime_error("Xwayland does not answer: " + mutter_->output());
  }
}

// Takes things down from the clients to what they depend on: the accessibility bus and the tray
// host, then mutter, then the session bus, and Xvfb last. Parts that this kind of desktop never
// started are null and are passed over.
QtDesktop::~QtDesktop() {
  if (a11y_bus_) {
    // Asked to end, the launcher takes its own bus daemon with it; killed, it would leave it.
    a11y_bus_->signal(SIGTERM);
    (void)a11y_bus_->wait_exit(EXIT_DEADLINE_S);
    a11y_bus_.reset();
  }
  host_.reset();
  // The compositor before the bus it talks to; its Xwayland goes with it.
  if (mutter_) {
    mutter_->signal(SIGTERM);
    (void)mutter_->wait_exit(EXIT_DEADLINE_S);
    mutter_.reset();
  }
  bus_.reset();
  xvfb_.reset();
}

void QtDesktop::start_tray_host() {
  // The script is told to write to items_, the same file that wait_for_item() polls, so the host
  // has to be running before an item can be waited for.
  host_ = bus_->start_service(
      {"/usr/bin/python3", (scripts_dir() / "sni_watcher.py").string(), "--out", items_.string()},
      "org.kde.StatusNotifierWatcher", "sni-watcher.log");
  if (!host_) throw std::runtime_error("the tray host did not start: " + bus_->why());
}

void QtDesktop::stop_tray_host() {
  if (!host_) return;
  host_->signal(SIGTERM);
  (void)host_->wait_exit(EXIT_DEADLINE_S);
  host_.reset();
  // The process ending and the bus dropping its name are separate events. Waiting for the name
  // makes sure that a caller continues on a bus without a watcher.
  if (!wait_until([] { return !name_has_owner("org.kde.StatusNotifierWatcher"); },
                  CHANGE_DEADLINE_S)) {
    throw std::runtime_error("the tray host did not go away");
  }
}

void QtDesktop::start_accessibility() {
  a11y_bus_ =
      bus_->start_service({"/usr/libexec/at-spi-bus-launcher"}, "org.a11y.Bus", "at-spi-bus.log");
  if (!a11y_bus_) throw std::runtime_error("the accessibility bus did not start: " + bus_->why());
  // Takes effect for applications started after this call, since a running process keeps the
  // environment it was given.
  env_.set("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
}

RunResult QtDesktop::a11y(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"/usr/bin/python3", (scripts_dir() / "a11y.py").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv, 60);
}

support::json QtDesktop::accessibles() const {
  const auto r = a11y({"json"});
  // A failed script and unreadable output both give an empty array, so a caller that polls can
  // simply try again.
  if (r.status != 0) return support::json::array();
  return support::parse_json(r.out).value_or(support::json::array());
}

// Drops the record of earlier items so that wait_for_item() does not answer with one of them. A
// file that is already gone is not an error.
void QtDesktop::forget_items() const {
  std::error_code ec;
  fs::remove(items_, ec);
}

std::string QtDesktop::wait_for_item(double seconds) const {
  std::string name;
  wait_until(
      [&] {
        const std::string text = slurp(items_);
        // The name counts only once a space or newline follows it, which keeps a half-written one
        // from being returned. From ":1.7 /Item" it takes ":1.7". The first entry in the file
        // wins, and a timeout returns an empty string.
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

// As with accessibles(), failure looks like an empty menu; callers must check for that before
// indexing a row.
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
        // The menu is fetched anew on each poll and kept in a local, because the row found below
        // points into it.
        const support::json menu = rows(bus);
        const support::json* row = find_row(menu, label);
        if (row == nullptr) return false;
        // For "children" the wanted value is the list of direct labels in order, with separators
        // as "---"; any other field is compared as it stands. The row must contain the field asked
        // for.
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

// Searches depth first: a row's submenu is looked through before its next sibling, and the first
// match wins when labels repeat. The result points into `rows`, so it is valid only as long as
// that object lives unchanged; null means no match at any depth.
const support::json* find_row(const support::json& rows, const std::string& label) {
  for (const auto& r : rows) {
    if (r["label"] == label) return &r;
    if (const support::json* hit = find_row(r["children"], label)) return hit;
  }
  return nullptr;
}

}  // namespace pelloran::testing
