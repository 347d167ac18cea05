// The Debian package as built: the packages it asks for, what it installs where with which
// owner and mode, and what Debian's own checkers say about it and the files it ships.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "child.h"
#include "core/paths.h"
#include "package_files.h"
#include "platform/linux/eds_calendar.h"
#include "platform/linux/libsecret_store.h"
#include "platform/linux/pulse_mic_probe.h"
#include "test_env.h"

namespace pelloran {
namespace {

namespace fs = std::filesystem;
using testing::package_deb;
using testing::run_command;

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The package that holds `file` on this machine ("libsecret-1-0" for "*/libsecret-1.so.0").
std::string owning_package(const std::string& file) {
  const auto r = run_command({"dpkg", "-S", file}, 60);
  const auto colon = r.out.find(':');
  return r.status == 0 && colon != std::string::npos ? r.out.substr(0, colon) : "";
}

TEST(PackageControl, DependsOnWhatItRunsAndRecommendsWhatItLoadsWhenPresent) {
  const fs::path deb = package_deb();
  ASSERT_FALSE(deb.empty());
  EXPECT_EQ(testing::control_field(deb, "Package"), "pelloran");
  EXPECT_EQ(testing::control_field(deb, "Version").rfind(std::string(VERSION) + "-", 0), 0u)
      << testing::control_field(deb, "Version");
  std::string arch = run_command({"dpkg", "--print-architecture"}).out;
  arch.erase(arch.find_last_not_of('\n') + 1);
  EXPECT_EQ(testing::control_field(deb, "Architecture"), arch);

  const auto depends = testing::package_names(testing::control_field(deb, "Depends"));
  const auto recommends = testing::package_names(testing::control_field(deb, "Recommends"));
  // What the executables link (found by dpkg-shlibdeps) and the programs every recording and
  // transcription runs; then what is loaded with dlopen or started only when it is there. The
  // library names are the ones the code loads: a soname bump moves them to another package.
  const platform::PulseMicProbe::Options pulse;
  struct Case {
    std::string file;
    bool required;
  } cases[] = {
      {"*/libc.so.6", true},
      {"*/libQt6Widgets.so.6", true},
      {"*/libcurl.so.4", true},  // loaded on first use, like the three below
      {"*/libcrypto.so.3", true},
      {"*/libzip.so.4", true},
      {"*/libical.so.3", true},
      {"*/" + pulse.library, true},  // the capture helper links it, the tray loads it
      {"/usr/bin/ffmpeg", true},
      {"*/" + std::string(platform::LIBSECRET_LIBRARY), false},
      {"*/" + std::string(platform::LIBECAL_LIBRARY), false},
      {"/usr/bin/notify-send", false},
  };
  // GNOME's tray, which Debian does not turn on, is suggested by name (it need not be here).
  EXPECT_TRUE(contains(testing::package_names(testing::control_field(deb, "Suggests")),
                       "gnome-shell-extension-appindicator"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string package = owning_package(c.file);
    ASSERT_FALSE(package.empty()) << "no package on this machine holds " << c.file;
    if (c.required) {
      EXPECT_TRUE(contains(depends, package)) << package << " not in Depends";
    } else {
      EXPECT_TRUE(contains(depends, package) || contains(recommends, package))
          << package << " neither in Depends nor in Recommends";
    }
  }
}

TEST(PackageLayout, InstallsEachFileWhereTheProgramLooksOwnedByRootWithDebianModes) {
  const fs::path deb = package_deb();
  ASSERT_FALSE(deb.empty());
  // The tray finds its helper beside itself and `pelloran` in ../../bin, its status icon in
  // ../../share/pelloran/assets; the desktop entry runs the launcher in libexec.
  std::map<std::string, std::string> expected = {
      {"/usr/bin/pelloran", "-rwxr-xr-x"},
      {"/usr/libexec/pelloran/pelloran-tray", "-rwxr-xr-x"},
      {"/usr/libexec/pelloran/pelloran-rec", "-rwxr-xr-x"},
      {"/usr/libexec/pelloran/pelloran-launch", "-rwxr-xr-x"},
      {"/usr/share/pelloran/assets/menubar.png", "-rw-r--r--"},
      {"/usr/share/applications/pelloran.desktop", "-rw-r--r--"},
      {"/usr/share/metainfo/com.pelloran.app.metainfo.xml", "-rw-r--r--"},
      {"/usr/share/icons/hicolor/scalable/apps/pelloran.svg", "-rw-r--r--"},
      {"/usr/share/man/man1/pelloran.1.gz", "-rw-r--r--"},
      {"/usr/share/doc/pelloran/copyright", "-rw-r--r--"},
      {"/usr/share/doc/pelloran/changelog.Debian.gz", "-rw-r--r--"},
      {"/usr/share/lintian/overrides/pelloran", "-rw-r--r--"},
  };
  for (int px : {16, 24, 32, 48, 64, 128, 256}) {
    const std::string size = std::to_string(px) + "x" + std::to_string(px);
    expected["/usr/share/icons/hicolor/" + size + "/apps/pelloran.png"] = "-rw-r--r--";
  }

  std::map<std::string, std::string> files;
  for (const auto& e : testing::deb_entries(deb)) {
    SCOPED_TRACE(e.path);
    EXPECT_EQ(e.owner, "root/root");
    EXPECT_TRUE(e.path == "/" || e.path == "/usr" || e.path.rfind("/usr/", 0) == 0);
    if (e.is_dir()) {
      EXPECT_EQ(e.mode, "drwxr-xr-x");
    } else {
      files[e.path] = e.mode;
    }
  }
  // Nothing more (a test tool or a benchmark caught by an install rule) and nothing less.
  EXPECT_EQ(files, expected);
}

// Lines of `text` that start with `prefix`.
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  }
  return out;
}

TEST(PackageChecks, LintianReportsNoErrorAndNoWarning) {
  const fs::path deb = package_deb();
  ASSERT_FALSE(deb.empty());
  // The warnings that are kept are overridden, with the reason, in the package's overrides.
  const auto r = run_command({"lintian", "--allow-root", "--fail-on", "none", deb.string()}, 600);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(lines_starting(r.out, "E: "), std::vector<std::string>{}) << r.out;
  EXPECT_EQ(lines_starting(r.out, "W: "), std::vector<std::string>{}) << r.out;
}

// The value of `key` in the main group of a desktop entry ("" when absent).
std::string desktop_value(const std::string& text, const std::string& key) {
  bool main_group = false;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] == '[') main_group = line == "[Desktop Entry]";
    if (main_group && line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return "";
}

TEST(PackageChecks, ShippedDesktopEntryMetadataAndManualPageValidateAndNameShippedFiles) {
  const fs::path deb = package_deb();
  ASSERT_FALSE(deb.empty());
  testing::TestEnv env;
  const fs::path root = env.root() / "unpacked";
  ASSERT_EQ(run_command({"dpkg-deb", "-x", deb.string(), root.string()}, 120).status, 0);
  const fs::path desktop = root / "usr/share/applications/pelloran.desktop";
  const fs::path metainfo = root / "usr/share/metainfo/com.pelloran.app.metainfo.xml";
  const fs::path manual = root / "usr/share/man/man1/pelloran.1.gz";

  struct Check {
    std::vector<std::string> argv;
  } checks[] = {
      {{"desktop-file-validate", desktop.string()}},
      {{"appstreamcli", "validate", "--no-net", metainfo.string()}},
      {{"man", "--warnings", "-l", manual.string()}},
  };
  env.set("MANWIDTH", "100");
  for (const auto& c : checks) {
    SCOPED_TRACE(c.argv.front());
    const auto r = run_command(c.argv, 120);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // desktop-file-validate and man say nothing when all is well (man's warnings go to
    // standard error); appstreamcli prints its verdict on standard output.
    EXPECT_EQ(r.err, "");
    if (c.argv.front() == "desktop-file-validate") {
      EXPECT_EQ(r.out, "");
    }
  }

  // What the entry and the metadata point at is in the package.
  const std::string entry = testing::slurp(desktop);
  const std::string exec = desktop_value(entry, "Exec");
  const std::string program = exec.substr(0, exec.find(' '));
  EXPECT_TRUE(fs::exists(root / program.substr(1))) << "Exec=" << exec;
  const std::string try_exec = desktop_value(entry, "TryExec");
  EXPECT_TRUE(fs::exists(root / try_exec.substr(std::min<std::size_t>(1, try_exec.size()))))
      << "TryExec=" << try_exec;
  const std::string icon = desktop_value(entry, "Icon");
  EXPECT_TRUE(fs::exists(root / "usr/share/icons/hicolor/48x48/apps" / (icon + ".png")) &&
              fs::exists(root / "usr/share/icons/hicolor/scalable/apps" / (icon + ".svg")))
      << "Icon=" << icon;
  EXPECT_NE(testing::slurp(metainfo).find("<launchable type=\"desktop-id\">" +
                                          desktop.filename().string() + "</launchable>"),
            std::string::npos);
}

}  // namespace
}  // namespace pelloran
