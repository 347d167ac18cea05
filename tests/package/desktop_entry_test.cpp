// The desktop entry as a desktop launches it, through GLib (GNOME's application menu, Nautilus'
// and Nemo's "Open With"): from the menu it starts the tray; with files it starts the
// transcription command, whose output lands in the per-user transcription log; and GLib offers
// it for the common audio and video types. A stand-in `pelloran` records how it was started;
// the entry and its launcher are the packaged ones, moved into a private prefix.

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "child.h"
#include "test_env.h"

namespace pelloran {
namespace {

namespace fs = std::filesystem;
using testing::run_command;
using testing::slurp;
using testing::wait_until;

constexpr double LAUNCH_DEADLINE_S = 30;
constexpr const char* INSTALLED_LAUNCHER = "/usr/libexec/pelloran/pelloran-launch";
constexpr const char* INSTALLED_PROGRAM = "/usr/bin/pelloran";

// One start of the stand-in: its arguments and its umask.
struct Call {
  std::vector<std::string> args;
  std::string umask;
};

class DesktopEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    prefix_ = env_.root() / "prefix";
    calls_ = env_.root() / "calls";
    // The stand-in says something on both outputs, as the transcription command does.
    const fs::path program = env_.write_file(prefix_ / "bin" / "pelloran",
                                             "#!/bin/sh\n"
                                             "{ echo \"call $#\"; for a in \"$@\"; do echo \"$a\"; "
                                             "done; echo \"umask $(umask)\"; } >>'" +
                                                 calls_.string() +
                                                 "'\n"
                                                 "echo 'progress on stdout'\n"
                                                 "echo 'error on stderr' >&2\n");
    fs::permissions(program, fs::perms(0755));
    const fs::path launcher = prefix_ / "libexec" / "pelloran" / "pelloran-launch";
    fs::create_directories(launcher.parent_path());
    fs::copy_file(fs::path(PELLORAN_PACKAGING_DIR) / "linux" / "pelloran-launch", launcher);
    fs::permissions(launcher, fs::perms(0755));

    std::string entry = slurp(fs::path(PELLORAN_PACKAGING_DIR) / "linux" / "pelloran.desktop");
    ASSERT_TRUE(replace_all(entry, INSTALLED_LAUNCHER, launcher.string())) << entry;
    ASSERT_TRUE(replace_all(entry, INSTALLED_PROGRAM, program.string())) << entry;
    entry_ = env_.write_file(env_.root() / "data" / "applications" / "pelloran.desktop", entry);
    log_ = env_.root() / "config" / "Pelloran" / "state" / "transcribe.log";
    ::umask(umask_ = 022);
  }

  static bool replace_all(std::string& text, const std::string& from, const std::string& to) {
    bool any = false;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
      text.replace(at, from.size(), to);
      at += to.size();
      any = true;
    }
    return any;
  }

  testing::RunResult launch(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"/usr/bin/python3",
                                  fs::path(PELLORAN_TEST_PACKAGE_SCRIPTS_DIR) / "launch_desktop.py",
                                  entry_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv, LAUNCH_DEADLINE_S);
  }

  // The first start of the stand-in, once it has written it whole.
  std::optional<Call> first_call() const {
    std::optional<Call> call;
    wait_until(
        [&] {
          std::istringstream in(slurp(calls_));
          std::string line;
          if (!std::getline(in, line) || line.rfind("call ", 0) != 0) return false;
          Call c;
          const int n = std::stoi(line.substr(5));
          for (int i = 0; i < n && std::getline(in, line); ++i) c.args.push_back(line);
          if (!std::getline(in, line) || line.rfind("umask ", 0) != 0) return false;
          c.umask = line.substr(6);
          call = c;
          return true;
        },
        LAUNCH_DEADLINE_S);
    return call;
  }

  testing::TestEnv env_;
  fs::path prefix_, calls_, entry_, log_;
  mode_t umask_ = 022;
};

TEST_F(DesktopEntry, FromTheMenuItStartsTheTrayAndWithFilesTheTranscriptionCommand) {
  const fs::path media = env_.root() / "media";
  fs::create_directories(media);
  const std::string spaced = (media / "weekly sync.m4a").string();
  const std::string dashed = (media / "-notes.mp4").string();
  struct Case {
    const char* name;
    std::vector<std::string> request;
    std::vector<std::string> expected;
    bool logged;
  } cases[] = {
      {"the menu entry", {"launch"}, {}, false},
      {"Open With on two files",
       {"launch", spaced, dashed},
       {"--transcribe", "--", spaced, dashed},
       true},
      // Picked from a launcher, without files: the tray's file picker.
      {"the Transcribe action", {"action", "Transcribe"}, {"--pick-files"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(calls_);
    fs::remove_all(env_.root() / "config" / "Pelloran");
    const auto r = launch(c.request);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const auto call = first_call();
    ASSERT_TRUE(call) << slurp(calls_);
    EXPECT_EQ(call->args, c.expected);
    // The user's own umask reaches the command: its transcripts are created like any new
    // file of the user's, while the log it writes to is private.
    EXPECT_EQ(call->umask, "0022");
    if (!c.logged) {
      EXPECT_FALSE(fs::exists(log_));
      continue;
    }
    EXPECT_TRUE(wait_until([&] { return slurp(log_) == "progress on stdout\nerror on stderr\n"; },
                           LAUNCH_DEADLINE_S))
        << slurp(log_);
    struct stat st {};
    ASSERT_EQ(::stat(log_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(log_.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
}

TEST_F(DesktopEntry, TheLogFollowsTheProgramsRuleForARelativeConfigHome) {
  // The program ignores an XDG_CONFIG_HOME that is not absolute; so must the launcher, or the
  // log would land in whatever folder the desktop started it in.
  env_.set("XDG_CONFIG_HOME", "relative/config");
  const fs::path media = env_.root() / "media.m4a";
  const auto r = launch({"launch", media.string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_TRUE(first_call());
  const fs::path log = env_.root() / "home" / ".config" / "Pelloran" / "state" / "transcribe.log";
  EXPECT_TRUE(wait_until([&] { return !slurp(log).empty(); }, LAUNCH_DEADLINE_S)) << log;
}

TEST_F(DesktopEntry, GlibOffersItToOpenTheCommonAudioAndVideoTypes) {
  // GLib reads the types from the cache that the package's trigger builds.
  const auto update = run_command({"update-desktop-database", entry_.parent_path().string()}, 60);
  ASSERT_EQ(update.status, 0) << update.err;
  // Some of these are aliases (audio/x-m4a is audio/mp4), as a file manager may ask for them.
  const std::vector<std::string> types = {
      "audio/mpeg", "audio/x-m4a", "audio/ogg",  "audio/x-wav",      "audio/flac",
      "audio/webm", "video/mp4",   "video/webm", "video/x-matroska", "video/quicktime"};
  std::vector<std::string> request{"types"};
  request.insert(request.end(), types.begin(), types.end());
  const auto r = launch(request);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string expected;
  for (const auto& t : types) expected += t + " yes\n";
  EXPECT_EQ(r.out, expected);
}

}  // namespace
}  // namespace pelloran
