// The keychain port against a fake `security` tool that keeps its items in a file, parses
// the interactive command line the way the real tool does, and records every argument list,
// standard input and environment it was started with.

#include "platform/macos/security_keychain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/keystore.h"
#include "core/paths.h"
#include "support/process.h"
#include "test_env.h"
#include "texts/texts.h"

namespace {

namespace fs = std::filesystem;
namespace keystore = pelloran::keystore;
using pelloran::platform::SecurityKeychain;
using pelloran::testing::slurp;
using pelloran::testing::TestEnv;
using Status = keystore::LookupResult::Status;

// The key store's lines name the store in the words of the build's platform ("keychain" on
// macOS), whichever port answers.
std::string store_line(std::string_view message) {
  // No newline is added: a caller appends "\n" to compare a whole line, or leaves it off to match
  // only the start of one.
  return std::string(pelloran::texts::platform_texts().secret_store_log_tag) + ": " +
         std::string(message);
}

// Answers like /usr/bin/security: find-generic-password -w prints the password or exits 44,
// delete-generic-password exits 0 or 44, and -i runs one command per line of its input,
// split by the tool's own quoting rules (double quotes, backslash escapes; nothing is
// expanded). Each run leaves call-N.argv (NUL-separated), call-N.stdin and call-N.env (the
// names of its environment). The file "mode" beside it makes every run fail with exit 51
// ("fail", echoing its input in the error text) or hang ("hang").
constexpr const char* FAKE_SECURITY = R"SH(#!/bin/sh
here=$(dirname "$0")
n=$(( $(cat "$here/count" 2>/dev/null || echo 0) + 1 ))
echo "$n" > "$here/count"
printf '%s\0' "$@" > "$here/call-$n.argv"
if [ "$#" -eq 1 ] && [ "$1" = "-i" ]; then cat > "$here/call-$n.stdin"; else : > "$here/call-$n.stdin"; fi
env | sed -n 's/^\([A-Za-z_][A-Za-z0-9_]*\)=.*/\1/p' > "$here/call-$n.env"
case $(cat "$here/mode" 2>/dev/null) in
  hang) exec sleep 60 ;;
  fail) printf 'security: SecKeychainItemModify: User interaction is not allowed. input: ' >&2
        cat "$here/call-$n.stdin" >&2
        exit 51 ;;
esac

not_found() {
  echo "security: SecKeychainSearchCopyNext: The specified item could not be found in the keychain." >&2
  return 44
}

command_() {
  cmd=$1; shift; s=; a=; w=; U=
  while [ $# -gt 0 ]; do
    case $1 in
      -s) s=$2; shift 2 ;;
      -a) a=$2; shift 2 ;;
      -w) if [ "$cmd" = add-generic-password ]; then w=$2; shift 2; else shift; fi ;;
      -U) U=1; shift ;;
      *) shift ;;
    esac
  done
  item="$here/item.$s.$a"
  case $cmd in
    find-generic-password)
      [ -f "$item" ] || { not_found; return; }
      cat "$item"; echo ;;
    delete-generic-password)
      [ -f "$item" ] || { not_found; return; }
      rm -f "$item"; echo "password has been deleted." ;;
    add-generic-password)
      if [ -f "$item" ] && [ -z "$U" ]; then
        echo "security: SecKeychainItemCreateFromContent: The specified item already exists in the keychain." >&2
        return 45
      fi
      printf '%s' "$w" > "$item" ;;
    *) echo "security: unknown command $cmd" >&2; return 1 ;;
  esac
}

# Sets tok to the next word of $rest and consumes it; fails when none is left.
next_word() {
  while :; do case $rest in ' '*|'	'*) rest=${rest#?} ;; *) break ;; esac; done
  [ -n "$rest" ] || return 1
  tok=
  while [ -n "$rest" ]; do
    c=${rest%"${rest#?}"}; rest=${rest#?}
    case $c in
      ' '|'	') break ;;
      '"')
        while [ -n "$rest" ]; do
          c=${rest%"${rest#?}"}; rest=${rest#?}
          case $c in
            '"') break ;;
            '\') c=${rest%"${rest#?}"}; rest=${rest#?} ;;
          esac
          tok=$tok$c
        done ;;
      *) tok=$tok$c ;;
    esac
  done
}

interactive_line() {
  rest=$1
  set --
  while next_word; do set -- "$@" "$tok"; done
  [ $# -gt 0 ] || return 0
  command_ "$@"
}

if [ "$#" -eq 1 ] && [ "$1" = "-i" ]; then
  status=0
  while IFS= read -r line || [ -n "$line" ]; do
    interactive_line "$line" || status=$?
  done < "$here/call-$n.stdin"
  exit $status
fi
command_ "$@"
)SH";

// One run of the fake tool, read back from its call-N files. The program name is not part of argv,
// so `security -i` is recorded as {"-i"}.
struct Call {
  std::vector<std::string> argv;
  // Empty for every run that was not started with a lone -i, because the script reads its input
  // only then.
  std::string stdin_text;
  // Names without values, which is enough to show that a variable was passed on.
  std::vector<std::string> env;
};

// The script, its run counter, its items, its mode and its call records share one directory. Every
// port made by the fixture therefore sees the same items, and the records number all runs of a
// test in one sequence.
class SecurityKeychainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : keystore::KEY_VARIABLE_NAMES) env_.set(name, std::nullopt);
    tool_ = env_.write_file(env_.root() / "bin" / "security", FAKE_SECURITY);
    // The script is started directly through its #! line, so it needs the execute permission.
    fs::permissions(tool_, fs::perms::owner_all);
  }
  // The store set by install() is process-wide and was built from this fixture's runner_, so it
  // must be gone before the members are destroyed and the next test begins.
  void TearDown() override { keystore::set_secret_store(nullptr); }

  SecurityKeychain port(double timeout_s = 15) {
    return SecurityKeychain(runner_, tool_.string(), timeout_s);
  }
  // Routes the keystore functions to the same fake tool that port() uses, with the constructor's
  // default time-out.
  void install() {
    keystore::set_secret_store(std::make_unique<SecurityKeychain>(runner_, tool_.string()));
  }
  // The script reads the mode on each run, after it has recorded the call. A change applies from
  // the next run until it is overwritten, and failing runs still show up in calls().
  void set_mode(const std::string& mode) { env_.write_file(tool_.parent_path() / "mode", mode); }
  // Reads the records from 1 up to the first missing number, so entry 0 is call-1. The script's
  // counter is read and then written back without a lock, so the order holds for runs made one
  // after another.
  std::vector<Call> calls() const {
    std::vector<Call> out;
    const fs::path dir = tool_.parent_path();
    for (int n = 1; fs::exists(dir / ("call-" + std::to_string(n) + ".argv")); ++n) {
      const std::string stem = "call-" + std::to_string(n);
      Call call;
      const std::string argv = slurp(dir / (stem + ".argv"));
      // The script ends each argument with a NUL instead of putting it between them, so the last
      // argument is found like the others and an empty one is kept: "-s\0x\0" gives {"-s", "x"}.
      for (std::size_t start = 0, nul; (nul = argv.find('\0', start)) != std::string::npos;
           start = nul + 1) {
        call.argv.push_back(argv.substr(start, nul - start));
      }
      call.stdin_text = slurp(dir / (stem + ".stdin"));
      std::istringstream env(slurp(dir / (stem + ".env")));
      for (std::string name; std::getline(env, name);) call.env.push_back(name);
      out.push_back(std::move(call));
    }
    return out;
  }
  template <typename F>
  std::string output_of(F&& f) {
    ::testing::internal::CaptureStdout();
    // Expectations inside f still count for the running test, but an ASSERT there would leave only
    // f.
    f();
    return ::testing::internal::GetCapturedStdout();
  }

  TestEnv env_;
  pelloran::support::SystemProcessRunner runner_;
  fs::path tool_;
};

// Here -w takes no value and asks for the password to be printed, while for add-generic-password
// it is followed by the password. Tests compare the whole list, order included.
const std::vector<std::string> FIND_ARGV = {"find-generic-password", "-s", "Pelloran", "-a",
                                            "assemblyai_api_key",    "-w"};

TEST_F(SecurityKeychainTest, KeysRoundTripThroughStandardInputOnly) {
  struct Case {
    const char* name;
    std::string key;
  };
  // Were the key ever read by a shell, this file would appear.
  const fs::path pwned = env_.root() / "pwned";
  // Each key breaks a different shortcut in the quoting. With the trailing backslash left
  // unescaped, for example, "key\" would escape its own closing quote and the word would run on.
  const Case cases[] = {
      {"plain", "0123456789abcdef0123456789abcdef"},
      {"double quote and backslash", "ab\"c\\d"},
      {"escaped quote pattern", "x\\\"y"},
      {"trailing backslash", "key\\"},
      {"blanks and quotes only inside", "a \"b\" 'c'"},
      {"shell syntax", "$(touch " + pwned.string() + ") `touch " + pwned.string() + "` ;|&"},
      {"non-ASCII", "cl\xC3\xA9-\xE2\x82\xAC"},
  };
  // One port stores all the keys under one item, so from the second case on the store succeeds
  // only because -U allows an update; without it the script returns 45.
  auto keychain = port();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(keychain.store(c.key).ok);
    const auto found = keychain.lookup();
    EXPECT_EQ(found.status, Status::found);
    // The script prints a newline after the password, so equality also shows that the port strips
    // it without touching the key.
    EXPECT_EQ(found.key, c.key);
  }
  const auto all = calls();
  // Each case makes two runs, a store and then a lookup. Case i therefore has the records 2i and
  // 2i+1, and all[2] and all[3] below belong to the second case, ab"c\d.
  ASSERT_EQ(all.size(), 2 * std::size(cases));
  for (const Call& call : all) {
    for (const Case& c : cases) {
      // Arguments can be seen by other processes through the process list, so no key may appear in
      // those of any run.
      for (const std::string& arg : call.argv) EXPECT_EQ(arg.find(c.key), std::string::npos);
    }
  }
  // Exactly the documented command line, quoted, on standard input of `security -i`.
  EXPECT_EQ(all[2].argv, std::vector<std::string>{"-i"});
  EXPECT_EQ(
      all[2].stdin_text,
      "add-generic-password -U -s \"Pelloran\" -a \"assemblyai_api_key\" -w \"ab\\\"c\\\\d\"\n");
  EXPECT_EQ(all[3].argv, FIND_ARGV);
  EXPECT_FALSE(fs::exists(pwned));
}

TEST_F(SecurityKeychainTest, KeyVariablesAreNotPassedToTheTool) {
  env_.set("ASSEMBLYAI_API_KEY", "from-env");
  env_.set("AAI_KEY", "from-env-too");
  auto keychain = port();
  (void)keychain.lookup();
  (void)keychain.store("k");
  (void)keychain.remove();
  const auto all = calls();
  // One run each for lookup, store and remove, so all three ways of starting the tool are checked.
  ASSERT_EQ(all.size(), 3u);
  for (const Call& call : all) {
    for (const char* name : keystore::KEY_VARIABLE_NAMES) {
      EXPECT_EQ(std::count(call.env.begin(), call.env.end(), name), 0) << name;
    }
  }
}

TEST_F(SecurityKeychainTest, NoItemIsExit44AndNothingIsLogged) {
  auto keychain = port();
  const auto result = keychain.lookup();
  EXPECT_EQ(result.status, Status::not_found);
  EXPECT_EQ(calls().at(0).argv, FIND_ARGV);

  install();
  // The script still writes its "could not be found" text to standard error, so the empty output
  // shows that a missing item is not reported as a failure.
  EXPECT_EQ(output_of([] { EXPECT_EQ(keystore::load_api_key(), std::nullopt); }), "");
}

TEST_F(SecurityKeychainTest, FailuresAreErrorsWithTheToolsTextAndNeverTheKey) {
  set_mode("fail");
  auto keychain = port();
  const auto lookup = keychain.lookup();
  EXPECT_EQ(lookup.status, Status::error);
  // The summary ends in ": " because the tool's own text is kept apart, in detail.
  EXPECT_EQ(lookup.error.summary, "find-generic-password failed (exit 51): ");
  EXPECT_NE(lookup.error.detail.find("User interaction is not allowed"), std::string::npos);
  EXPECT_FALSE(keychain.store("k").ok);
  EXPECT_FALSE(keychain.remove().ok);

  // Through the key store: the tool echoes its input, with the key quoted, in its error text.
  install();
  // The quotes and the backslash make the echoed form differ from the key itself, so a search for
  // the whole key would miss a leak. The word "secret" is the same in both forms, and the check
  // below looks for that.
  const std::string key = "sk-\"secret\"\\tail-0123456789";
  const std::string config = R"({"assemblyai_api_key": "old-key"})";
  env_.write_file(pelloran::config_path(), config);
  const std::string out = output_of([&] { keystore::save_api_key(key); });
  EXPECT_EQ(out.find("secret"), std::string::npos) << out;
  // rfind with position 0 matches only at the very start, so this must be the first thing printed.
  EXPECT_EQ(out.rfind(store_line("add-generic-password failed (exit 51): security: "
                                 "SecKeychainItemModify: User interaction is not allowed."),
                      0),
            0u)
      << out;
  EXPECT_NE(out.find("\n" + store_line("could not store the AssemblyAI key;")), std::string::npos);
  // A failed save leaves the config file byte for byte as it was, with the old key still in it.
  EXPECT_EQ(slurp(pelloran::config_path()), config);

  const std::string lookup_out =
      output_of([] { EXPECT_EQ(keystore::keychain_load_key(), std::nullopt); });
  const std::string prefix = store_line("find-generic-password failed (exit 51): ");
  ASSERT_EQ(lookup_out.rfind(prefix, 0), 0u);
  // At most 120 characters of the tool's text may follow the prefix, plus the newline that ends
  // the line.
  EXPECT_LE(lookup_out.size(), prefix.size() + 120 + 1);
}

TEST_F(SecurityKeychainTest, DeleteSucceedsWhenTheItemIsGone) {
  auto keychain = port();
  ASSERT_TRUE(keychain.store("k").ok);
  EXPECT_TRUE(keychain.remove().ok);  // exit 0
  EXPECT_TRUE(keychain.remove().ok);  // exit 44: absent already
  EXPECT_EQ(keychain.lookup().status, Status::not_found);
  // Record 0 is the store, so record 1 is the first remove.
  EXPECT_EQ(calls().at(1).argv, (std::vector<std::string>{"delete-generic-password", "-s",
                                                          "Pelloran", "-a", "assemblyai_api_key"}));
}

TEST_F(SecurityKeychainTest, AHungOrMissingToolIsAnError) {
  set_mode("hang");
  // The script sleeps for 60 seconds, so a return within the 10 seconds allowed below can only
  // come from the time-out of 0.5 s. The margin is for slow machines.
  auto keychain = port(0.5);
  const auto started = std::chrono::steady_clock::now();
  const auto result = keychain.lookup();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(result.status, Status::error);
  EXPECT_EQ(result.error.summary, "find-generic-password timed out after 0.5 s");
  EXPECT_FALSE(keychain.store("k").ok);

  SecurityKeychain missing(runner_, (env_.root() / "no-such-tool").string());
  const auto none = missing.lookup();
  // A tool that cannot be started must not look like a missing item, which would be not_found.
  EXPECT_EQ(none.status, Status::error);
  EXPECT_EQ(none.error.summary, "find-generic-password could not run: ");
  EXPECT_FALSE(missing.store("k").ok);
  EXPECT_FALSE(missing.remove().ok);
}

TEST_F(SecurityKeychainTest, KeyStoreMigratesAndSavesThroughTheTool) {
  install();
  env_.write_file(pelloran::config_path(), R"({"assemblyai_api_key": "legacy", "x": 1})");
  EXPECT_EQ(output_of([] { EXPECT_EQ(keystore::load_api_key(), "legacy"); }),
            store_line(pelloran::texts::platform_texts().key_migrated_log) + "\n");
  // Only the migrated key leaves the file; the unrelated "x" stays.
  EXPECT_EQ(slurp(pelloran::config_path()), "{\n  \"x\": 1\n}\n");
  EXPECT_EQ(keystore::keychain_load_key(), "legacy");

  // The blanks around the key are trimmed before it is stored, and the migrated item is replaced.
  EXPECT_EQ(output_of([] { keystore::save_api_key("  replaced  "); }), "");
  EXPECT_EQ(keystore::load_api_key(), "replaced");

  // A refused key never reaches the tool.
  const auto before = calls().size();
  // `security -i` runs one command per line, so a newline inside the key would end the add command
  // and start a delete.
  EXPECT_EQ(output_of([] { keystore::save_api_key("first\ndelete-generic-password -s x"); }),
            store_line("refused a key with control characters or longer than 256 characters\n"));
  // Compared before the next load, which runs the tool itself and would raise the count.
  EXPECT_EQ(calls().size(), before);
  EXPECT_EQ(keystore::load_api_key(), "replaced");
}

}  // namespace
