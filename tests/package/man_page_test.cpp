// The manual page against the built program: every option that `pelloran --help` (and the help
// of each personality) prints is documented, the page documents no option the program lacks, and
// the environment variables the code reads are in it.

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "child.h"
#include "core/keystore.h"
#include "core/paths.h"
#include "core/sense/sense_loop.h"
#include "core/transcribe/run_driver.h"
#include "test_env.h"

namespace pelloran {
namespace {

namespace fs = std::filesystem;
using testing::run_command;

// The options named in `text`: words that start with "-" and a letter, cut at the first
// character that cannot be part of an option ("[--verify", "-h," and "--help." all count).
std::set<std::string> options_in(const std::string& text) {
  std::set<std::string> out;
  const std::string separators = " \t\n[]|(),";
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t start = text.find_first_not_of(separators, at);
    if (start == std::string::npos) break;
    std::size_t end = text.find_first_of(separators, start);
    if (end == std::string::npos) end = text.size();
    std::string word = text.substr(start, end - start);
    at = end;
    const std::size_t letters = word.find_first_not_of('-');
    if (letters == 0 || letters == std::string::npos || letters > 2 ||
        !std::islower(static_cast<unsigned char>(word[letters]))) {
      continue;
    }
    const std::size_t stop = word.find_first_not_of("abcdefghijklmnopqrstuvwxyz-", letters);
    word = word.substr(0, stop);
    while (!word.empty() && word.back() == '-') word.pop_back();
    out.insert(word);
  }
  return out;
}

// The manual page as a reader sees it, one long line per paragraph (no hyphenation at line
// ends to split an option).
std::string rendered_manual(testing::TestEnv& env) {
  env.set("MANWIDTH", "1000");
  env.set("LC_ALL", "C.UTF-8");
  const auto r = run_command(
      {"man", "-l", (fs::path(PELLORAN_PACKAGING_DIR) / "linux" / "pelloran.1").string()}, 60);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

TEST(ManualPage, DocumentsExactlyTheOptionsTheHelpPrints) {
  testing::TestEnv env;
  std::string help;
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"--transcribe", "--help"}, {"--install-quick-action", "--help"}}) {
    std::vector<std::string> argv{(testing::bin_dir() / "pelloran").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = run_command(argv, 60);
    ASSERT_EQ(r.status, 0) << args.front() << ": " << r.err;
    help += r.out;
  }
  const std::set<std::string> in_help = options_in(help);
  ASSERT_TRUE(in_help.count("--transcribe") && in_help.count("--dry-run")) << help;
  EXPECT_EQ(options_in(rendered_manual(env)), in_help);
}

TEST(ManualPage, NamesEveryEnvironmentVariableTheProgramReads) {
  testing::TestEnv env;
  const std::string manual = rendered_manual(env);
  const std::string section = manual.substr(manual.find("\nENVIRONMENT\n"));
  std::vector<std::string> names(keystore::KEY_VARIABLE_NAMES.begin(),
                                 keystore::KEY_VARIABLE_NAMES.end());
  names.insert(names.end(), {REPO_ROOT_ENV, APP_PATH_ENV, run_driver::DRYRUN_ENV,
                             sense_loop::SENSE_FAST_ENV, sense_loop::SENSE_FAKE_FILE_ENV,
                             "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "TMPDIR"});
  for (const auto& name : names) {
    EXPECT_NE(section.find(name), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace pelloran
