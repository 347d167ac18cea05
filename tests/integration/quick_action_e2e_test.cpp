// `pelloran --install-quick-action` end to end on Linux: the built executable installs the
// Nautilus, Nemo and Dolphin entries under a private data folder; each entry is then run the
// way its file manager runs it (the Nautilus script with the selection as arguments or in its
// variable; the Exec lines expanded with %F by the Desktop Entry rules, by this file's own
// expander) on files with hostile names, in dry-run. Then verify, uninstall and refusals.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>

#include "child.h"
#include "core/setup/quick_action.h"
#include "core/transcribe/run_driver.h"
#include "support/process.h"
#include "test_env.h"

namespace pelloran {
namespace {

namespace fs = std::filesystem;
using quick_action::FileManager;
using testing::TestEnv;

// The Exec value of a desktop entry as the Desktop Entry rules read it: string escapes, then
// arguments (double quotes, inside which only \" \` \$ \\ escape, and where an unescaped ` or $
// is an error), then field codes (%F: the files, each one argument; %%: a percent sign).
std::vector<std::string> expand_exec(const std::string& value,
                                     const std::vector<std::string>& files) {
  std::string line;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\') {
      line += value[i];
      continue;
    }
    const char n = value.at(++i);
    line += n == 's' ? ' ' : n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n;
    if (std::string("sntr\\").find(n) == std::string::npos) ADD_FAILURE() << "escape \\" << n;
  }
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ') {
      ++i;
      continue;
    }
    std::string arg;
    bool quoted = line[i] == '"';
    if (quoted) {
      for (++i; line.at(i) != '"'; ++i) {
        if (line[i] == '`' || line[i] == '$') ADD_FAILURE() << "unescaped " << line[i];
        if (line[i] == '\\') {
          ++i;
          if (std::string("\"`$\\").find(line.at(i)) == std::string::npos) {
            ADD_FAILURE() << "bad escape in quotes";
          }
        }
        arg += line[i];
      }
      ++i;
    } else {
      for (; i < line.size() && line[i] != ' '; ++i) {
        if (std::string("\"'\\><~|&;$*?#()`\t\n").find(line[i]) != std::string::npos) {
          ADD_FAILURE() << "reserved character outside quotes: " << line[i];
        }
        arg += line[i];
      }
    }
    if (!quoted && arg == "%F") {
      out.insert(out.end(), files.begin(), files.end());
      continue;
    }
    std::string plain;
    for (std::size_t k = 0; k < arg.size(); ++k) {
      if (arg[k] == '%') {
        if (k + 1 >= arg.size() || arg[k + 1] != '%') ADD_FAILURE() << "field code in " << arg;
        ++k;
      }
      plain += arg[k];
    }
    out.push_back(plain);
  }
  return out;
}

std::string ini_value(const std::string& text, const std::string& group, const std::string& key) {
  const std::size_t g = text.find("[" + group + "]\n");
  if (g == std::string::npos) return "";
  const std::size_t k = text.find("\n" + key + "=", g);
  if (k == std::string::npos) return "";
  const std::size_t start = k + key.size() + 2;
  return text.substr(start, text.find('\n', start) - start);
}

const std::vector<std::string> kHostileNames = {
    "Team sync.mp3",        "it's mine.m4a", "say \"hi\".mp3", "$(touch pwned).mp3",
    "`touch pwned`.wav",    "-rf.mp3",       "--version.mp4",  "two\nlines.mp3",
    "Grüße ñandú 会议.mp3", "a;b&c|d.ogg",   "*.mp3",
};

class QuickActionE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // A place that lasts: the installer refuses a checkout under /tmp. The build tree may lie
    // there too (a CI clone), so the runs name this folder of the tree as lasting.
    const fs::path base = testing::bin_dir().parent_path() / "test-tmp";
    fs::create_directories(base);
    std::string templ = (base / "quick-action-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    lasting_ = fs::canonical(templ);
    declared_lasting_ = lasting_.string();
    root_ = lasting_ / "root";
    fs::create_directories(root_);
    tools_ = env_.root() / "tools";
    fs::create_directories(tools_);
    for (const char* tool : {"mkdir", "chmod", "desktop-file-validate"}) {
      if (auto found = support::find_executable(tool)) fs::create_symlink(*found, tools_ / tool);
    }
  }
  void TearDown() override {
    std::error_code ec;
    if (!lasting_.empty()) fs::remove_all(lasting_, ec);
  }

  fs::path data() const { return env_.root() / "data"; }
  fs::path entry(FileManager fm) const { return quick_action::entry_path(fm, data()); }
  void fake_tool(const std::string& name, const std::string& body) {
    // Never write through a link to the real tool.
    fs::remove(tools_ / name);
    const fs::path p = env_.write_file(tools_ / name, "#!/bin/sh\n" + body);
    fs::permissions(p, fs::perms::owner_all);
  }

  support::ProcessResult pelloran(const std::vector<std::string>& args,
                                  const fs::path& exe = testing::bin_dir() / "pelloran",
                                  const std::string& repo_root = "", const std::string& cwd = "") {
    support::ProcessSpec spec;
    spec.argv = {exe.string(), "--install-quick-action"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env["PATH"] = tools_.string();
    spec.env["PELLORAN_REPO_ROOT"] = repo_root.empty() ? root_.string() : repo_root;
    spec.env[quick_action::TEST_LASTING_PLACE_ENV] = declared_lasting_;
    spec.cwd = cwd;
    spec.timeout_s = 120;
    return support::SystemProcessRunner().run(spec);
  }

  // Runs an entry as its file manager would, in dry-run, and waits for the stubs of `expect`.
  void run_entry(const support::ProcessSpec& how, const fs::path& folder,
                 const std::vector<std::string>& expect) {
    support::ProcessSpec spec = how;
    spec.env[run_driver::DRYRUN_ENV] = "1";
    spec.env["PATH"] = "/usr/bin:/bin";
    spec.timeout_s = 30;
    const auto r = support::SystemProcessRunner().run(spec);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    for (const std::string& name : expect) {
      const fs::path stub = folder / fs::path(name).replace_extension(".txt");
      EXPECT_TRUE(
          testing::wait_until([&] { return testing::slurp(stub) == run_driver::DRY_RUN_STUB; }, 30))
          << "no stub for " << name;
    }
  }

  // Every entry under `dir`, by name.
  static std::set<std::string> listing(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
  }

  TestEnv env_;
  fs::path lasting_, root_, tools_;
  // The folder the installer runs are told is lasting; nullopt: none.
  std::optional<std::string> declared_lasting_;
};

TEST_F(QuickActionE2E, EveryEntryRunsHostileNamesToTheirStubsAndNothingElse) {
  const auto install = pelloran({"--all", "--verify"});
  ASSERT_EQ(install.exit_code, 0) << install.out << install.err;
  for (FileManager fm : quick_action::FILE_MANAGERS) {
    EXPECT_NE(install.out.find("\u2705 Installed Quick Action: " + entry(fm).string() + "\n"),
              std::string::npos);
    EXPECT_NE(install.out.find(std::string("   \u2705 installed for ") +
                               quick_action::file_manager_name(fm) + "\n"),
              std::string::npos);
  }
  EXPECT_NE(install.out.find("   runtime smoke: \u2705 embedded command dispatched \u2014 dry-run "
                             "transcript produced (Nautilus, Nemo, Dolphin)\n"),
            std::string::npos)
      << install.out;

  struct Way {
    const char* name;
    bool arguments;  // the selection as arguments, else only in Nautilus's variable
  };
  for (const Way way : {Way{"nautilus", true}, Way{"nautilus-variable", false}, Way{"nemo", true},
                        Way{"dolphin", true}}) {
    SCOPED_TRACE(way.name);
    const fs::path folder = env_.root() / "media" / way.name;
    fs::create_directories(folder);
    std::vector<std::string> absolute, expect;
    std::string selected;
    for (const std::string& name : kHostileNames) {
      env_.write_file(folder / name, "ID3 not really audio");
      absolute.push_back((folder / name).string());
      selected += (folder / name).string() + "\n";
      // A name with a line feed cannot be told apart in a list of lines.
      if (way.arguments || name.find('\n') == std::string::npos) expect.push_back(name);
    }
    support::ProcessSpec how;
    const std::string wname = way.name;
    if (wname.rfind("nautilus", 0) == 0) {
      how.argv = {entry(FileManager::nautilus).string()};
      if (way.arguments)
        how.argv.insert(how.argv.end(), kHostileNames.begin(), kHostileNames.end());
      how.cwd = folder.string();
      how.env["NAUTILUS_SCRIPT_SELECTED_FILE_PATHS"] = selected;
    } else {
      const FileManager fm = wname == "nemo" ? FileManager::nemo : FileManager::dolphin;
      const std::string text = testing::slurp(entry(fm));
      const std::string exec = fm == FileManager::nemo
                                   ? ini_value(text, "Nemo Action", "Exec")
                                   : ini_value(text, "Desktop Action transcribe", "Exec");
      how.argv = expand_exec(exec, absolute);
      how.cwd = env_.home().string();
    }
    run_entry(how, folder, expect);
    std::set<std::string> want(kHostileNames.begin(), kHostileNames.end());
    for (const std::string& name : expect) {
      want.insert(fs::path(name).replace_extension(".txt").string());
    }
    EXPECT_EQ(listing(folder), want);
  }
  for (const auto& e : fs::recursive_directory_iterator(env_.root())) {
    EXPECT_NE(e.path().filename(), "pwned") << e.path();
  }
  for (const auto& e : fs::recursive_directory_iterator(lasting_)) {
    EXPECT_NE(e.path().filename(), "pwned") << e.path();
  }
}

TEST_F(QuickActionE2E, InstallsForFileManagersFoundAndUninstallTouchesNothingElse) {
  fake_tool("nautilus", "exit 0\n");
  auto r = pelloran({});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("   \u2705 installed for Nautilus\n   check Transcribe with Pelloran: OK\n"
                       "   Nemo not present\n   Dolphin not present\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(fs::exists(entry(FileManager::nautilus)));
  EXPECT_FALSE(fs::exists(entry(FileManager::nemo)));
  EXPECT_FALSE(fs::exists(entry(FileManager::dolphin)));

  const std::vector<fs::path> theirs = {
      env_.write_file(data() / "nautilus/scripts/My own script", "#!/bin/sh\n"),
      env_.write_file(data() / "nemo/actions/other.nemo_action", "[Nemo Action]\n"),
      env_.write_file(data() / "kio/servicemenus/other.desktop", "[Desktop Entry]\n")};
  r = pelloran({"--all"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  struct stat st {};
  for (FileManager fm : quick_action::FILE_MANAGERS) {
    ASSERT_EQ(::stat(entry(fm).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, quick_action::entry_is_executable(fm) ? 0755u : 0644u);
  }

  // The validator's only complaints are that it does not know KDE's service type.
  if (fs::exists(tools_ / "desktop-file-validate")) {
    const auto v =
        testing::run_command({"desktop-file-validate", entry(FileManager::dolphin).string()});
    std::size_t pos = 0;
    while (pos < v.out.size()) {
      const std::size_t end = v.out.find('\n', pos);
      const std::string line = v.out.substr(pos, end - pos);
      pos = end == std::string::npos ? v.out.size() : end + 1;
      EXPECT_NE(line.find("but the type is \"Service\""), std::string::npos) << line;
    }
  }

  for (int round = 0; round < 2; ++round) {
    r = pelloran({"--uninstall"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Removed Quick Action: " + entry(FileManager::nautilus).string() +
                         "\nRemoved Quick Action: " + entry(FileManager::nemo).string() +
                         "\nRemoved Quick Action: " + entry(FileManager::dolphin).string() + "\n");
  }
  for (FileManager fm : quick_action::FILE_MANAGERS) EXPECT_FALSE(fs::exists(entry(fm)));
  for (const fs::path& p : theirs) EXPECT_TRUE(fs::exists(p)) << p;
}

TEST_F(QuickActionE2E, VerifyExitsOneWhenAnEntryFailsItsChecksOrTheDryRun) {
  fake_tool("desktop-file-validate", "echo \"$1: error: broken on purpose\"; exit 1\n");
  const std::string failed = "   desktop-file-validate pelloran-transcribe.desktop: FAILED: " +
                             entry(FileManager::dolphin).string() + ": error: broken on purpose\n";
  auto r = pelloran({"--all"});
  EXPECT_EQ(r.exit_code, 0) << "a failed check counts only under --verify";
  EXPECT_NE(r.out.find(failed), std::string::npos) << r.out;
  r = pelloran({"--all", "--verify"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find(failed), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("   runtime smoke: \u2705 "), std::string::npos) << r.out;

  // The log's place taken by a folder: the entries start nothing.
  fs::remove(tools_ / "desktop-file-validate");
  const fs::path log = env_.root() / "config/Pelloran/state/transcribe.log";
  fs::remove(log);
  fs::create_directories(log);
  r = pelloran({"--all", "--verify"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("   runtime smoke: \u26a0\ufe0f  Nautilus: no dry-run output within 20s. "
                       "shell said: '"),
            std::string::npos)
      << r.out;
  fs::remove(log);
  r = pelloran({"--all", "--verify"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
}

TEST_F(QuickActionE2E, RefusalsLeaveEntriesAloneAndARelativeRootIsMadeAbsolute) {
  ASSERT_EQ(pelloran({"--all"}).exit_code, 0);
  const std::string before = testing::slurp(entry(FileManager::dolphin));

  // A checkout under /tmp is refused: with no folder named lasting, with this test's own, and
  // with one outside the build tree (which the program does not take).
  const fs::path tmp_root = env_.root() / "repo";
  const std::optional<std::string> declared[] = {std::nullopt, lasting_.string(),
                                                 env_.root().string()};
  support::ProcessResult r;
  for (const auto& place : declared) {
    SCOPED_TRACE(place.value_or("none"));
    declared_lasting_ = place;
    r = pelloran({"--all"}, testing::bin_dir() / "pelloran", tmp_root.string());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err,
              "\u26a0\ufe0f  Quick Action not installed: Move the Pelloran folder somewhere "
              "permanent (your home folder, say) and run ./dev setup again, then install the "
              "file manager action. It is at " +
                  tmp_root.string() + ", which won't still be there later.\n");
    EXPECT_EQ(testing::slurp(entry(FileManager::dolphin)), before);
  }
  declared_lasting_ = lasting_.string();

  r = pelloran({"--all"}, testing::bin_dir() / "pelloran", "root", lasting_.string());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(
      testing::slurp(entry(FileManager::nautilus))
          .find("\nexport PELLORAN_REPO_ROOT=" + quick_action::shell_quote(root_.string()) + "\n"),
      std::string::npos);

  // An installed copy on a volatile place, with no installed package to fall back to.
  if (!fs::exists("/usr/bin/pelloran")) {
    const fs::path usb = env_.root() / "usb" / "bin";
    fs::create_directories(usb);
    fs::copy_file(testing::bin_dir() / "pelloran", usb / "pelloran");
    r = pelloran({"--all"}, usb / "pelloran");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err,
              "\u26a0\ufe0f  Quick Action not installed: Install the Pelloran package and "
              "open it from there, then install the file manager action. It is running "
              "from " +
                  usb.string() + ", which won't still be there later.\n");
  }

  // An installed copy that lasts is named; once it is gone the entry says so and starts nothing.
  const fs::path prefix = lasting_ / "prefix" / "bin";
  fs::create_directories(prefix);
  fs::copy_file(testing::bin_dir() / "pelloran", prefix / "pelloran");
  ASSERT_EQ(pelloran({"--all"}, prefix / "pelloran").exit_code, 0);
  const std::string script = testing::slurp(entry(FileManager::nautilus));
  EXPECT_EQ(quick_action::embedded_exe(script), (prefix / "pelloran").string());
  const fs::path folder = env_.root() / "moved";
  env_.write_file(folder / "a.mp3", "x");
  support::ProcessSpec how;
  how.argv = {entry(FileManager::nautilus).string(), "a.mp3"};
  how.cwd = folder.string();
  run_entry(how, folder, {"a.mp3"});
  fs::remove(prefix / "pelloran");
  env_.write_file(folder / "b.mp3", "x");
  how.argv = {entry(FileManager::nautilus).string(), "b.mp3"};
  run_entry(how, folder, {});
  EXPECT_FALSE(fs::exists(folder / "b.txt"));
  const std::string log = testing::slurp(env_.root() / "config/Pelloran/state/transcribe.log");
  EXPECT_NE(log.find("Z Pelloran quick action aborted: Pelloran has moved or is missing \u2014 "
                     "open Pelloran, then choose Install File Manager Action from its menu.\n"),
            std::string::npos)
      << log;

  // Verify from elsewhere (no file manager on PATH, so nothing is rewritten) finds the entries
  // naming the removed executable; --all rewrites them.
  const std::string gone = (prefix / "pelloran").string();
  auto r2 = pelloran({"--verify"});
  EXPECT_EQ(r2.exit_code, 1);
  EXPECT_NE(
      r2.out.find("   Nautilus not present\n   check Transcribe with Pelloran: FAILED: names " +
                  gone + ", which is not an executable pelloran\n"),
      std::string::npos)
      << r2.out;
  EXPECT_NE(r2.out.find("   runtime smoke: \u26a0\ufe0f  Nautilus: names " + gone),
            std::string::npos)
      << r2.out;
  r2 = pelloran({"--all", "--verify"});
  EXPECT_EQ(r2.exit_code, 0) << r2.out;
}

}  // namespace
}  // namespace pelloran
