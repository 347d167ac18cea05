// The tray's privacy promise, checked on the real thing: `pelloran` (which becomes
// pelloran-tray) runs for more than a minute on a private X server and session bus with a
// tray host, a notification server and a PulseAudio of its own, meeting sense switched on,
// its menus opened and read, a transcription job's status files appearing and finishing.
// strace records every connect() of the tray and of every process it starts. Until the
// user asks, only local (AF_UNIX) sockets may be opened, and no library that speaks to the
// network (libcurl, OpenSSL) is even loaded; one click on "Check for Updates…" then makes
// exactly one TCP connection, to the manifest host, and nothing after it. A build that names
// no update site makes none even then.

#include <gtest/gtest.h>

#include <sys/types.h>

#include <cstdio>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/keystore.h"
#include "core/setup/update_check.h"
#include "core/transcribe/job_status.h"
#include "fake_update_site.h"
#include "private_bus.h"
#include "private_pulse.h"
#include "qt_desktop.h"
#include "support/clock.h"
#include "support/process.h"
#include "test_env.h"

namespace pelloran {
namespace {

namespace fs = std::filesystem;
using support::json;
using testing::Child;
using testing::ITEM_DEADLINE_S;
using testing::QtDesktop;
using testing::TestEnv;
using testing::wait_until;

// How long the tray is watched before anyone asks it to reach the network.
constexpr double IDLE_WATCH_S = 60;
// Bounds the waits for what the tray shows; only a broken tray comes near them.
constexpr double SHOW_DEADLINE_S = 30;

// One connect() in strace's record.
struct Connect {
  std::string family;  // "AF_UNIX", "AF_INET", … ("" when the address was not shown)
  std::string line;
};

// Every connect() in `text`, in order. With -f, a call that another thread interrupts is
// written as "connect(… <unfinished …>" and later "<… connect resumed>"; the address is on
// the first of the two, which is the one counted.
std::vector<Connect> connects(const std::string& text) {
  static const std::regex family(R"(sa_family=(AF_[A-Z0-9]+))");
  std::vector<Connect> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.find(" connect(") == std::string::npos || line.find("resumed>") != std::string::npos) {
      continue;
    }
    std::smatch m;
    out.push_back({std::regex_search(line, m, family) ? m[1].str() : "", line});
  }
  return out;
}

std::vector<Connect> not_local(const std::vector<Connect>& all) {
  std::vector<Connect> out;
  for (const auto& c : all) {
    if (c.family != "AF_UNIX") out.push_back(c);
  }
  return out;
}

// The tray under strace: strace's child that runs pelloran-tray; 0 when there is none.
pid_t tray_under(pid_t tracer) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = testing::slurp(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int parent = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %*c %d", &parent) != 1 || parent != tracer) {
      continue;
    }
    std::error_code link_ec;
    if (fs::read_symlink(entry.path() / "exe", link_ec).filename() == "pelloran-tray") {
      return static_cast<pid_t>(std::stoi(name));
    }
  }
  return 0;
}

// The libraries among `names` (file-name prefixes such as "libcurl.so") that `pid` has mapped.
std::vector<std::string> mapped(pid_t pid, const std::vector<std::string>& names) {
  const std::string maps = testing::slurp("/proc/" + std::to_string(pid) + "/maps");
  std::vector<std::string> out;
  for (const auto& name : names) {
    if (maps.find("/" + name) != std::string::npos) out.push_back(name);
  }
  return out;
}

std::string lines_of(const std::vector<Connect>& cs) {
  std::string out;
  for (const auto& c : cs) out += c.line + "\n";
  return out;
}

class NetworkContract : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"strace", "pulseaudio", "pactl", "Xvfb"}) {
      if (!support::find_executable(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    if (testing::run_command(
            {"strace", "-f", "-qq", "-e", "trace=connect", "-o", "/dev/null", "true"})
            .status != 0) {
      GTEST_SKIP() << "strace cannot trace here (ptrace is not allowed)";
    }
    // A returning user: the key comes from the environment, so no welcome dialog waits.
    for (const char* name : keystore::KEY_VARIABLE_NAMES) env_.set(name, std::nullopt);
    env_.set("ASSEMBLYAI_API_KEY", "sk-contract-test");
    // LeakSanitizer stops the world with ptrace, which strace already holds.
    env_.set("ASAN_OPTIONS", "detect_leaks=0");
    config::save(config::AUTO_RECORD_KEY, true);

    pulse_ = std::make_unique<testing::PrivatePulse>(env_);
    ASSERT_TRUE(pulse_->ready()) << pulse_->why();
    desktop_ = std::make_unique<QtDesktop>(env_);
    desktop_->start_tray_host();
    notifications_ = std::make_unique<Child>(
        std::vector<std::string>{
            "/usr/bin/python3",
            (fs::path(PELLORAN_TEST_INTEGRATION_DIR) / "fake_notification_server.py").string(),
            "--out", notices_file().string()},
        env_.root() / "notification-server.log");
    ASSERT_TRUE(wait_until([] { return testing::name_has_owner("org.freedesktop.Notifications"); },
                           ITEM_DEADLINE_S))
        << notifications_->output();

    site_ = std::make_unique<testing::FakeUpdateSite>(
        env_.root() / "site", fs::path(PELLORAN_TEST_INTEGRATION_DIR) / "fake_update_site.py");
    site_->route("pelloran.test/version.json",
                 {{"status", 200}, {"body", testing::manifest_body("1.4.0")}});
    env_.set("PELLORAN_TEST_UPDATE_SITE", testing::TEST_SITE);
    env_.set("PELLORAN_TEST_UPDATE_CA_FILE", site_->ca_file().string());
    env_.set("PELLORAN_TEST_UPDATE_CONNECT_TO", site_->connect_to_env());
  }

  // `pelloran` under strace, which records every connect() of the tray and its children.
  void start_traced() {
    traced_ = std::make_unique<Child>(
        std::vector<std::string>{"strace", "-f", "-qq", "-e", "trace=connect", "-e", "signal=none",
                                 "-o", trace_file().string(),
                                 (testing::bin_dir() / "pelloran").string()},
        env_.root() / "tray.log");
  }
  fs::path notices_file() const { return env_.root() / "notifications.jsonl"; }
  fs::path trace_file() const { return env_.root() / "connect.trace"; }
  fs::path status_dir() const {
    return env_.root() / "config" / "Pelloran" / "state" / "transcribe";
  }

  std::string status_line() const {
    const json rows = desktop_->rows(bus_);
    return rows.empty() ? "" : rows[0]["label"].get<std::string>();
  }
  bool shows(const std::string& line) const {
    return wait_until([&] { return status_line() == line; }, SHOW_DEADLINE_S);
  }
  // Opens the menu and every submenu as a tray host does; the number opened.
  int open_menus() const {
    const auto r = testing::run_command(
        {"/usr/bin/python3", (testing::scripts_dir() / "open_menus.py").string(), bus_}, 30);
    return r.status == 0 ? std::stoi(r.out) : 0;
  }
  // A transcription job of `file`, as the transcription process writes it.
  void write_job(const std::string& id, const std::string& file, bool done) const {
    fs::create_directories(status_dir());
    job_status::TranscribeJob job;
    job.id = id;
    job.file = file;
    job.path = (env_.home() / file).string();
    job.phase = done ? job_status::PHASE_DONE : job_status::PHASE_UPLOADING;
    job.state = done ? job_status::STATE_DONE : job_status::STATE_RUNNING;
    const double now = support::wall_now();
    job.started_at = now - 5;
    job.phase_at = job.updated_at = now;
    if (done) job.output = (env_.home() / (file + ".txt")).string();
    job_status::write(job, status_dir());
  }
  // A job that appears, is shown in progress, finishes and is shown as done.
  void run_job(const std::string& id, const std::string& file) const {
    write_job(id, file, false);
    EXPECT_TRUE(shows("Pelloran: Processing, " + file + " \u2014 20%")) << status_line();
    write_job(id, file, true);
    EXPECT_TRUE(shows("Pelloran: Ready")) << status_line();
  }

  TestEnv env_;
  std::unique_ptr<testing::PrivatePulse> pulse_;
  std::unique_ptr<QtDesktop> desktop_;
  std::unique_ptr<Child> notifications_;
  std::unique_ptr<testing::FakeUpdateSite> site_;
  std::unique_ptr<Child> traced_;  // strace and the tray under it; ends before the desktop
  std::string bus_;
};

TEST_F(NetworkContract, OnlyLocalSocketsUntilAskedThenOneConnectionToTheManifestHost) {
  start_traced();
  const double started = support::monotonic_now();
  bus_ = desktop_->wait_for_item(ITEM_DEADLINE_S * 2);
  ASSERT_FALSE(bus_.empty()) << "no status item registered\n" << traced_->output();
  ASSERT_TRUE(shows("Pelloran: Ready")) << status_line() << '\n' << traced_->output();

  // The idle minute: menus opened and read, the poll and its renders ticking, a job that
  // comes and goes.
  EXPECT_GE(open_menus(), 4) << "the menu, the checklist, History and Settings";
  run_job("contract-1", "standup.m4a");
  for (int round = 1; support::monotonic_now() - started < IDLE_WATCH_S; ++round) {
    EXPECT_GE(open_menus(), 3);
    // The next round starts ten seconds after the last began, or when the minute is up.
    const double next = std::min(started + IDLE_WATCH_S, support::monotonic_now() + 10);
    wait_until([&] { return support::monotonic_now() >= next; }, 11);
  }
  ASSERT_GE(support::monotonic_now() - started, IDLE_WATCH_S);
  const std::string idle_trace = testing::slurp(trace_file());
  const auto idle = connects(idle_trace);
  EXPECT_GT(idle.size(), 0u) << "the trace saw the tray talk to its bus and display";
  EXPECT_TRUE(not_local(idle).empty()) << "connections without a click:\n"
                                       << lines_of(not_local(idle));
  EXPECT_TRUE(site_->requests().empty());
  const pid_t tray = tray_under(traced_->pid());
  ASSERT_NE(tray, 0) << "no pelloran-tray under strace";
  const std::vector<std::string> network_libraries = {"libcurl.so", "libssl.so", "libcrypto.so"};
  EXPECT_EQ(mapped(tray, network_libraries), std::vector<std::string>{})
      << "loaded without a click";

  // One click on Settings ▸ Check for Updates…
  const auto click = desktop_->menu(bus_, {"click", "Check for Updates"});
  ASSERT_EQ(click.status, 0) << click.err;
  ASSERT_TRUE(wait_until(
      [&] {
        return testing::slurp(updates::updates_log_path())
                   .find("CURRENT 1.4.0 \u2014 pelloran.test has nothing newer") !=
               std::string::npos;
      },
      SHOW_DEADLINE_S))
      << testing::slurp(updates::updates_log_path()) << traced_->output();
  EXPECT_EQ(mapped(tray, {"libcurl.so"}), std::vector<std::string>{"libcurl.so"});
  EXPECT_TRUE(wait_until(
      [&] {
        return testing::slurp(notices_file()).find("You're on 1.4.0 \\u2014 that's the latest") !=
                   std::string::npos ||
               testing::slurp(notices_file()).find("You're on 1.4.0 \u2014 that's the latest") !=
                   std::string::npos;
      },
      SHOW_DEADLINE_S))
      << testing::slurp(notices_file());

  // The tray goes on as before: menus, another job.
  EXPECT_GE(open_menus(), 3);
  run_job("contract-2", "retro.m4a");
  EXPECT_GE(open_menus(), 3);

  // Quit from the menu; strace ends with the tray. The reply to the click may or may not leave
  // before the process ends, so only the exit tells.
  (void)desktop_->menu(bus_, {"click", "Quit Pelloran"});
  EXPECT_TRUE(traced_->wait_exit(testing::EXIT_DEADLINE_S * 2)) << traced_->output();

  const std::string trace = testing::slurp(trace_file());
  ASSERT_EQ(trace.compare(0, idle_trace.size(), idle_trace), 0) << "the record only grows";
  const auto after = not_local(connects(trace.substr(idle_trace.size())));
  ASSERT_EQ(after.size(), 1u) << lines_of(after);
  EXPECT_EQ(after[0].family, "AF_INET") << after[0].line;
  EXPECT_NE(after[0].line.find("sin_port=htons(" + std::to_string(site_->port()) + ")"),
            std::string::npos)
      << after[0].line;
  EXPECT_NE(after[0].line.find("inet_addr(\"127.0.0.1\")"), std::string::npos) << after[0].line;
  EXPECT_TRUE(not_local(connects(trace)).size() == 1u) << lines_of(not_local(connects(trace)));
  // The one connection carried the one request, to the manifest host.
  const auto requests = site_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["host"], "pelloran.test");
  EXPECT_EQ(requests[0]["path"], "/version.json");
}

// The same click in a build that names no update site (the test override unset, as in any
// run outside the tests): it is answered without a connection or a network library.
TEST_F(NetworkContract, WithoutAnUpdateSiteTheClickMakesNoConnection) {
  if (!updates::build_site().host.empty()) GTEST_SKIP() << "this build names an update site";
  env_.set("PELLORAN_TEST_UPDATE_SITE", std::nullopt);
  start_traced();
  bus_ = desktop_->wait_for_item(ITEM_DEADLINE_S * 2);
  ASSERT_FALSE(bus_.empty()) << "no status item registered\n" << traced_->output();
  ASSERT_TRUE(shows("Pelloran: Ready")) << status_line() << '\n' << traced_->output();

  const auto click = desktop_->menu(bus_, {"click", "Check for Updates"});
  ASSERT_EQ(click.status, 0) << click.err;
  EXPECT_TRUE(wait_until(
      [&] {
        return testing::slurp(notices_file())
                   .find("This build of Pelloran has no update site configured.") !=
               std::string::npos;
      },
      SHOW_DEADLINE_S))
      << testing::slurp(notices_file());
  EXPECT_NE(testing::slurp(updates::updates_log_path())
                .find("NO SITE \u2014 this build has no update site; nothing was asked"),
            std::string::npos)
      << testing::slurp(updates::updates_log_path());
  const pid_t tray = tray_under(traced_->pid());
  ASSERT_NE(tray, 0) << "no pelloran-tray under strace";
  EXPECT_EQ(mapped(tray, {"libcurl.so", "libssl.so", "libcrypto.so"}), std::vector<std::string>{})
      << "loaded by the click";

  // The reply to the click may or may not leave before the process ends.
  desktop_->menu(bus_, {"click", "Quit Pelloran"});
  EXPECT_TRUE(traced_->wait_exit(testing::EXIT_DEADLINE_S * 2)) << traced_->output();
  const auto all = connects(testing::slurp(trace_file()));
  EXPECT_GT(all.size(), 0u) << "the trace saw the tray talk to its bus and display";
  EXPECT_TRUE(not_local(all).empty()) << lines_of(not_local(all));
  EXPECT_TRUE(site_->requests().empty());
}

}  // namespace
}  // namespace pelloran
