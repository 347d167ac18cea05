// The API key store against a fake secret store and a private config folder: the lookup
// order, the developer file, the legacy field's migration, refused keys, what reaches the
// log, and the settings folder's modes.

#include "core/keystore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/paths.h"
#include "test_env.h"

namespace {

namespace fs = std::filesystem;
namespace keystore = pelloran::keystore;
using keystore::LookupResult;
using keystore::StoreError;
using keystore::WriteResult;
using pelloran::testing::slurp;
using pelloran::testing::TestEnv;
using Status = LookupResult::Status;

// What the fake store holds and answers; the test keeps it while the keystore owns the fake.
struct FakeState {
  // Set by a test to preload the store, and changed by store() and remove(), so it also shows what
  // a call left behind.
  std::optional<std::string> item;  // the stored item
  // While one of these errors is set, the matching call fails each time; a test clears it by
  // resetting the field.
  std::optional<StoreError> lookup_error;
  std::optional<StoreError> store_error;
  std::optional<StoreError> remove_error;
  // Lets a test prove that a source earlier in the order kept the store from being asked at all.
  int lookups = 0;
  std::vector<std::string> stored;  // every key offered to store()
};

// Answers from a FakeState owned by the test, because the keystore takes ownership of the store
// object and the test could not look inside it afterwards. The state has to outlive the store.
class FakeStore final : public keystore::SecretStore {
 public:
  explicit FakeStore(FakeState& state) : state_(state) {}
  LookupResult lookup() noexcept override {
    ++state_.lookups;
    LookupResult r;
    // An error takes precedence over an item. With neither set, the result stays as constructed,
    // which means no item.
    if (state_.lookup_error) {
      r.status = Status::error;
      r.error = *state_.lookup_error;
    } else if (state_.item) {
      r.status = Status::found;
      r.key = *state_.item;
    }
    return r;
  }
  WriteResult store(const std::string& key) noexcept override {
    // Recorded before the error check, so that refused attempts count too; the retry test depends
    // on this.
    state_.stored.push_back(key);
    if (state_.store_error) return {false, *state_.store_error};
    state_.item = key;
    return {true, {}};
  }
  WriteResult remove() noexcept override {
    if (state_.remove_error) return {false, *state_.remove_error};
    // Removing an absent item succeeds as well, so success means that the item is gone, not that
    // there was one.
    state_.item.reset();
    return {true, {}};
  }

 private:
  FakeState& state_;
};

// lstat looks at the entry itself and does not follow a link. A failed call gives 0, which equals
// none of the modes the tests expect, so a missing file fails the comparison.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A final line feed adds no empty line: "a\nb\n" and "a\nb" both give two lines. An empty line in
// the middle is kept, so stray blank output is noticed.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// The lines as the Linux build writes them, naming the Secret Service.
const std::string REFUSED_LINE =
    "Secret Service: refused a key with control characters or longer than 256 characters";
// Printed by a failed save after the line that gives the cause. A failed migration during a lookup
// does not print it.
const std::string COULD_NOT_STORE_LINE =
    "Secret Service: could not store the AssemblyAI key; the previous key source (if any) stays in "
    "effect";
const std::string MIGRATED_LINE =
    "Secret Service: migrated AssemblyAI key out of plaintext config.json into the Secret Service";

// Installs a fake store for each test and removes it again. The store is global to the keystore,
// so a test that replaces it affects all later calls in the same process.
class KeystoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Variables come first in the lookup order, so a key set on the developer's machine would
    // otherwise hide the sources under test.
    for (const char* name : keystore::KEY_VARIABLE_NAMES) env_.set(name, std::nullopt);
    keystore::set_secret_store(std::make_unique<FakeStore>(state_));
  }
  // Drops the fake while state_ still exists; the fake refers to it, and members are destroyed
  // only after TearDown.
  void TearDown() override { keystore::set_secret_store(nullptr); }

  fs::path config_file() const { return pelloran::config_path(); }
  fs::path repo() const { return env_.root() / "repo"; }
  // The default modes are looser than what the keystore sets, so both tightening and leaving alone
  // can be seen. They are set explicitly after writing, which keeps the umask from mattering.
  void write_config(const std::string& text, mode_t dir_mode = 0755, mode_t file_mode = 0644) {
    env_.write_file(config_file(), text);
    fs::permissions(config_file().parent_path(), static_cast<fs::perms>(dir_mode));
    fs::permissions(config_file(), static_cast<fs::perms>(file_mode));
  }
  void write_env_local(const std::string& text) { env_.write_file(repo() / ".env.local", text); }

  // Runs `f` and returns what it printed on standard output.
  template <typename F>
  std::string output_of(F&& f) {
    ::testing::internal::CaptureStdout();
    // Failure messages from expectations inside f go to standard output too and end up in the
    // returned text. Calls must not be nested, as googletest allows one capture of standard output
    // at a time.
    f();
    return ::testing::internal::GetCapturedStdout();
  }

  TestEnv env_;
  FakeState state_;
};

// Each row fills several sources and names the one that must win: variables in their fixed order,
// then the store, the legacy field in config.json, and last the developer file. The lookup count
// shows that a variable ends the search before the store is asked.
TEST_F(KeystoreTest, LookupTakesTheFirstSourceThatHasAKey) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    std::optional<std::string> item;
    bool store_fails;
    const char* config;     // nullptr: no config.json
    const char* env_local;  // nullptr: no .env.local
    std::optional<std::string> expected;
    int lookups;  // how often the store was asked
  };
  // The blanks around the value are deliberate: rows expecting "from-config" check the trimming as
  // well.
  const char* legacy = R"({"assemblyai_api_key": "  from-config  "})";
  const char* dev_file = "AAI_KEY=from-env-local\n";
  const Case cases[] = {
      {"six variables: the first one wins",
       {{"ASSEMBLYAI_API_KEY", "v1"},
        {"ASSEMBLYAI_KEY", "v2"},
        {"ASSEMBLY_AI_API_KEY", "v3"},
        {"ASSEMBLY_KEY", "v4"},
        {"AAI_API_KEY", "v5"},
        {"AAI_KEY", "v6"}},
       "from-store",
       false,
       legacy,
       dev_file,
       "v1",
       0},
      {"ASSEMBLYAI_KEY before AAI_API_KEY, the store never asked",
       {{"AAI_API_KEY", "later"}, {"ASSEMBLYAI_KEY", "earlier"}},
       "from-store",
       false,
       legacy,
       dev_file,
       "earlier",
       0},
      {"later variables in order",
       {{"AAI_KEY", "v6"}, {"ASSEMBLY_KEY", "v4"}},
       std::nullopt,
       false,
       nullptr,
       nullptr,
       "v4",
       0},
      {"blank variables count as unset; values are trimmed",
       {{"ASSEMBLYAI_API_KEY", " \t "}, {"ASSEMBLY_AI_API_KEY", ""}, {"AAI_KEY", "  v6 \n"}},
       "from-store",
       false,
       nullptr,
       nullptr,
       "v6",
       0},
      {"the store before the legacy field and the developer file",
       {},
       "from-store",
       false,
       legacy,
       dev_file,
       "from-store",
       1},
      {"a stored value is trimmed", {}, "  spaced \n", false, nullptr, nullptr, "spaced", 1},
      {"a blank stored value counts as none", {}, "  ", false, legacy, dev_file, "from-config", 1},
      {"no item: the legacy field", {}, std::nullopt, false, legacy, dev_file, "from-config", 1},
      {"store error: the legacy field", {}, std::nullopt, true, legacy, dev_file, "from-config", 1},
      {"store error: the developer file",
       {},
       std::nullopt,
       true,
       nullptr,
       dev_file,
       "from-env-local",
       1},
      {"a blank legacy field counts as none",
       {},
       std::nullopt,
       false,
       R"({"assemblyai_api_key": "   "})",
       dev_file,
       "from-env-local",
       1},
      {"a legacy field that is not text is read as text",
       {},
       std::nullopt,
       false,
       R"({"assemblyai_api_key": 12345})",
       dev_file,
       "12345",
       1},
      {"a legacy null counts as none",
       {},
       std::nullopt,
       false,
       R"({"assemblyai_api_key": null})",
       dev_file,
       "from-env-local",
       1},
      {"a damaged config.json counts as none",
       {},
       std::nullopt,
       false,
       R"({"assemblyai_api_key": "x")",
       dev_file,
       "from-env-local",
       1},
      {"a config.json that is a list counts as none",
       {},
       std::nullopt,
       false,
       R"([{"assemblyai_api_key": "x"}])",
       dev_file,
       "from-env-local",
       1},
      {"nothing anywhere", {}, std::nullopt, false, "{}", nullptr, std::nullopt, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh environment per row, because finding a legacy key may move it into the store and
    // rewrite config.json, which would change the next row's input.
    TestEnv env;
    // The fixture cleared these already, but the new environment gets its own clean start before
    // the row's variables are set.
    for (const char* name : keystore::KEY_VARIABLE_NAMES) env.set(name, std::nullopt);
    for (const auto& [name, value] : c.vars) env.set(name, value);
    FakeState state;
    state.item = c.item;
    // The first part says which operation failed, the second carries the detail; the log prints
    // them one after the other.
    if (c.store_fails) state.lookup_error = StoreError{"lookup failed: ", "locked"};
    keystore::set_secret_store(std::make_unique<FakeStore>(state));
    if (c.config) env.write_file(pelloran::config_path(), c.config);
    if (c.env_local) env.write_file(env.root() / "repo" / ".env.local", c.env_local);

    ::testing::internal::CaptureStdout();
    const auto key = keystore::load_api_key(env.root() / "repo");
    (void)::testing::internal::GetCapturedStdout();
    EXPECT_EQ(key, c.expected);
    EXPECT_EQ(state.lookups, c.lookups);
    // state ends with this round of the loop, so the store that refers to it has to go first.
    keystore::set_secret_store(nullptr);
  }
}

TEST_F(KeystoreTest, StoreErrorsAreLoggedShortAndNotFoundIsSilent) {
  // No item: nothing at all is printed.
  EXPECT_EQ(output_of([] { EXPECT_EQ(keystore::load_api_key(), std::nullopt); }), "");
  // The silence above is not because the store was skipped: it was asked once and had no item.
  EXPECT_EQ(state_.lookups, 1);

  // An error is one line, its detail trimmed, kept on one line and cut to 120 characters.
  const std::string detail = "  line one\nline two " + std::string(300, 'x') + "  ";
  state_.lookup_error = StoreError{"lookup failed: ", detail};
  // Asks the store alone, without the variables, the legacy field or the developer file, so
  // nothing but the store's error can be printed.
  const std::string out = output_of([] { EXPECT_EQ(keystore::keychain_load_key(), std::nullopt); });
  // The cleaned text starts with 18 characters, "line one line two ", which leaves room for 102 of
  // the 300 x. Trimming has to come before the cut, or the two leading blanks would use up part of
  // the 120.
  const std::string expected_detail = ("line one line two " + std::string(300, 'x')).substr(0, 120);
  EXPECT_EQ(out, "Secret Service: lookup failed: " + expected_detail + "\n");
}

TEST_F(KeystoreTest, DeveloperFileLines) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> expected;
  };
  // Quotes are taken off in a fixed order, double before single. "'abc'" therefore loses both
  // pairs, while '"abc"' loses only the outer single ones and keeps its double quotes. Variable
  // names must match exactly, case included, and an empty value sends the search on to the next
  // line.
  const Case cases[] = {
      {"single quotes and blanks around the equals sign", "AAI_KEY = 'abc123'\n", "abc123"},
      {"double quotes", "ASSEMBLYAI_API_KEY=\"abc\"", "abc"},
      {"double quotes inside single quotes stay", "AAI_KEY='\"abc\"'", "\"abc\""},
      {"single quotes inside double quotes go", "AAI_KEY=\"'abc'\"", "abc"},
      {"blanks inside the quotes are trimmed", "AAI_KEY=' abc '", "abc"},
      {"a comment naming a key variable is ignored", "# AAI_KEY=commented\nAAI_KEY=real", "real"},
      {"an indented comment too", "   #AAI_KEY=commented", std::nullopt},
      {"lines without an equals sign are skipped", "AAI_KEY\nAAI_KEY abc\nAAI_KEY=x", "x"},
      {"unknown names are skipped", "OPENAI_API_KEY=no\naai_key=no\nAAI_KEYS=no", std::nullopt},
      {"an export prefix is not a key variable", "export AAI_KEY=no", std::nullopt},
      {"an empty value goes on to the next line", "ASSEMBLYAI_API_KEY=\nAAI_KEY=second", "second"},
      {"quotes only count as empty", "ASSEMBLYAI_API_KEY=\"''\"\nAAI_KEY=second", "second"},
      {"the first line with a value wins, whichever name", "AAI_KEY=first\nASSEMBLYAI_API_KEY=2",
       "first"},
      {"split at the first equals sign", "AAI_KEY=abc=def==", "abc=def=="},
      {"CRLF line ends", "X=1\r\nAAI_KEY=abc\r\n", "abc"},
      {"a lone CR ends a line", "OTHER=1\rAAI_KEY=abc\rX=2", "abc"},
      {"form feed, vertical tab, U+0085 and U+2028 end lines",
       "AAI_KEY=a\x0c"
       "b\x0b"
       "c\xC2\x85"
       "d\xE2\x80\xA8"
       "e",
       "a"},
      {"a value cut by a line separator",
       "AAI_KEY=\xE2\x80\xA9"
       "AAI_API_KEY=x",
       "x"},
      {"empty text", "", std::nullopt},
      {"only blank lines", "\n\n   \n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Tests the text function directly, so line handling is checked without files or the other
    // sources.
    EXPECT_EQ(keystore::key_from_env_local(c.text), c.expected);
  }
}

TEST_F(KeystoreTest, DeveloperFileIsReadFromTheGivenRootOnly) {
  // This is the folder that repo_root() yields in the test environment, so the call without an
  // argument below finds this file.
  write_env_local("AAI_KEY=from-repo\n");
  const fs::path other = env_.root() / "other";
  env_.write_file(other / ".env.local", "AAI_KEY=from-other\n");
  EXPECT_EQ(keystore::load_api_key(other), "from-other");
  EXPECT_EQ(keystore::load_api_key(), "from-repo");  // repo_root(): PELLORAN_REPO_ROOT
  // A root without the file gives no key; it does not fall back to the repository's own file.
  EXPECT_EQ(keystore::load_api_key(env_.root() / "missing"), std::nullopt);

  // A file that is not UTF-8 text is ignored whole, not read up to the bad byte.
  env_.write_file(other / ".env.local", "AAI_KEY=valid\n\xff\xfe\n");
  EXPECT_EQ(keystore::load_api_key(other), std::nullopt);
}

TEST_F(KeystoreTest, LegacyFieldMovesIntoTheStore) {
  write_config(R"({
  "recording_dir": "~/Rec",
  "assemblyai_api_key": "  legacy-key  ",
  "projects": ["A", "B"]
})");
  const std::string out = output_of([] { EXPECT_EQ(keystore::load_api_key(), "legacy-key"); });
  // The whole output is compared: a migration is announced in one line, and the key itself is not
  // printed.
  EXPECT_EQ(out, MIGRATED_LINE + "\n");
  // The value reaches the store already trimmed, like the key returned to the caller.
  EXPECT_EQ(state_.stored, std::vector<std::string>{"legacy-key"});
  EXPECT_EQ(
      slurp(config_file()),
      "{\n  \"recording_dir\": \"~/Rec\",\n  \"projects\": [\n    \"A\",\n    \"B\"\n  ]\n}\n");
  // The file was written at 0644 and its folder at 0755, so both modes were changed by the lookup.
  EXPECT_EQ(mode_of(config_file()), 0600u);
  EXPECT_EQ(mode_of(config_file().parent_path()), 0700u);

  // The next lookup finds it in the store and leaves the file alone.
  EXPECT_EQ(output_of([] { EXPECT_EQ(keystore::load_api_key(), "legacy-key"); }), "");
  // Still one entry: the second lookup did not store the key again.
  EXPECT_EQ(state_.stored.size(), 1u);
}

TEST_F(KeystoreTest, LegacyFieldStaysWhenTheStoreRefusesIt) {
  // Written on one line, unlike the indented form that a rewrite produces, so even a rewrite that
  // kept all the values would show in the comparison below.
  const std::string config = R"({"assemblyai_api_key": "legacy-key", "other": 1})";
  write_config(config);
  state_.store_error = StoreError{"store failed: ", "collection is locked"};
  // The second round shows that a refused migration leaves everything as it was, so that the next
  // lookup can try again.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    const std::string out = output_of([] { EXPECT_EQ(keystore::load_api_key(), "legacy-key"); });
    // The caller gets the key in spite of the error, and only the store's own message is printed.
    EXPECT_EQ(out, "Secret Service: store failed: collection is locked\n");
    EXPECT_EQ(state_.stored.size(), static_cast<std::size_t>(attempt));  // tried every time
    EXPECT_EQ(slurp(config_file()), config);
    EXPECT_EQ(mode_of(config_file()), 0600u);  // tightened all the same
    EXPECT_EQ(mode_of(config_file().parent_path()), 0700u);
  }
}

TEST_F(KeystoreTest, DamagedLegacyKeyNeverReachesTheStore) {
  // A line feed inside the value would end the store's command line early.
  const std::string config = R"({"assemblyai_api_key": "first-part\nadd-internet-password"})";
  // In the raw string \n is a backslash and a letter; JSON parsing turns it into a real line feed,
  // so the control character appears only once the file has been read.
  write_config(config);
  std::optional<std::string> key;
  const std::string out = output_of([&] { key = keystore::load_api_key(); });
  // Two separate checks speak here: the first line comes from the refused move into the store, the
  // second from the lookup, which will not hand the key out either.
  EXPECT_EQ(out,
            REFUSED_LINE +
                "\nSecret Service: ignored a key with control characters from the settings file\n");
  EXPECT_FALSE(key.has_value()) << "the key goes into an HTTP header";
  EXPECT_TRUE(state_.stored.empty());
  // The damaged value stays in the file; neither refusal removes it.
  EXPECT_EQ(slurp(config_file()), config);
}

TEST_F(KeystoreTest, AKeyWithALineBreakCountsAsNoKey) {
  // A line break would end the authorization header and start one of its own.
  env_.set("ASSEMBLYAI_API_KEY", "abc\r\nX-Injected: 1");
  write_env_local("AAI_KEY=from-env-local\n");
  std::optional<std::string> key;
  const std::string out = output_of([&] { key = keystore::load_api_key(); });
  // A bad key does not end the search. The lookup goes on to the next source, here the developer
  // file.
  EXPECT_EQ(key, std::optional<std::string>("from-env-local"));
  // The refusal line for storing is absent, since a key from the environment is not offered to the
  // store.
  EXPECT_EQ(out, "Secret Service: ignored a key with control characters from the environment\n");
}

TEST_F(KeystoreTest, SaveRefusesKeysThatAreNotOneLineOfText) {
  struct Case {
    const char* name;
    std::string key;
    std::string log;  // the one line printed
  };
  // Literals are split after some escapes because a hex escape swallows following hex digits, and
  // the "e" of "efgh" is one. The NUL row passes its length, 8 + 1 + 8 = 17, as the text would
  // otherwise end at the NUL.
  const Case cases[] = {
      {"line feed", "abcd1234\nefgh5678", REFUSED_LINE},
      {"carriage return", "abcd1234\refgh5678", REFUSED_LINE},
      {"tab", "abcd1234\tefgh5678", REFUSED_LINE},
      {"NUL", std::string("abcd1234\0efgh5678", 17), REFUSED_LINE},
      {"escape", "abcd1234\x1b[2Jefgh5678", REFUSED_LINE},
      {"DEL",
       "abcd1234\x7f"
       "efgh5678",
       REFUSED_LINE},
      {"U+0085 next line",
       "abcd1234\xC2\x85"
       "efgh5678",
       REFUSED_LINE},
      {"U+009B C1 control",
       "abcd1234\xC2\x9B"
       "efgh5678",
       REFUSED_LINE},
      {"257 characters", std::string(257, 'k'), REFUSED_LINE},
      {"257 characters, not bytes", std::string(257, 'k').replace(0, 1, "\xC3\xA9"), REFUSED_LINE},
      {"invalid UTF-8",
       "abcd1234\xff"
       "efgh5678",
       "Secret Service: refused a key that is not valid UTF-8 text"},
      {"blank", " \t\n ", "Secret Service: refused an empty key"},
  };
  const std::string config = R"({"assemblyai_api_key": "old-key"})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restored for each row, modes included, so that a change made by one row cannot hide in the
    // next.
    write_config(config);
    state_.item = "previous";
    state_.stored.clear();
    const std::string out = output_of([&] { keystore::save_api_key(c.key); });
    // Exactly one line: a key refused up front does not also report a failed store.
    EXPECT_EQ(lines_of(out), std::vector<std::string>{c.log});
    EXPECT_TRUE(state_.stored.empty());
    EXPECT_EQ(state_.item, "previous");
    // Nothing changes: not the legacy field, not even the modes.
    EXPECT_EQ(slurp(config_file()), config);
    // The modes are untouched, so the key has to be checked before the settings folder is
    // tightened.
    EXPECT_EQ(mode_of(config_file()), 0644u);
    EXPECT_EQ(mode_of(config_file().parent_path()), 0755u);
  }
}

TEST_F(KeystoreTest, SaveStoresTheTrimmedKeyAndDropsThePlaintextCopy) {
  struct Case {
    const char* name;
    std::string key;
    std::string stored;
  };
  // Trimming comes before the check for control characters: U+0085 at the end is removed, while
  // the same character in the middle makes the key refused.
  const Case cases[] = {
      {"surrounding white space and line ends are trimmed", " \t key-1 \r\n", "key-1"},
      {"256 characters", std::string(256, 'k'), std::string(256, 'k')},
      {"256 characters of two bytes each",
       [] {
         std::string s;
         // 256 characters but 512 bytes, so this passes only if the limit counts characters.
         for (int i = 0; i < 256; ++i) s += "\xC3\xA9";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 256; ++i) s += "\xC3\xA9";
         return s;
       }()},
      {"quotes and backslashes", "ab\"c\\d'e", "ab\"c\\d'e"},
      {"a trailing U+0085 is white space", "key-2\xC2\x85", "key-2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The legacy field sits between two others, to show that their values and order survive its
    // removal.
    write_config(R"({"a": 1, "assemblyai_api_key": "old-key", "b": [2]})");
    state_.stored.clear();
    EXPECT_EQ(output_of([&] { keystore::save_api_key(c.key); }), "");
    EXPECT_EQ(state_.stored, std::vector<std::string>{c.stored});
    EXPECT_EQ(slurp(config_file()), "{\n  \"a\": 1,\n  \"b\": [\n    2\n  ]\n}\n");
    EXPECT_EQ(mode_of(config_file()), 0600u);
    EXPECT_EQ(mode_of(config_file().parent_path()), 0700u);
    // The file no longer holds a key, so this value can only come from the store.
    EXPECT_EQ(keystore::load_api_key(), c.stored);
  }
}

TEST_F(KeystoreTest, FailedSaveKeepsEverySourceAndNeverLogsTheKey) {
  // The quote and the backslash make the key's escaped form differ from its raw form, so a filter
  // that looks only for the raw text would miss one of them.
  const std::string key = "sk\"live\\0123456789";
  const std::string config = R"({"assemblyai_api_key": "old-key"})";
  write_config(config);
  // A tool that echoes its input back in its error text, raw and as quoted on its line.
  state_.store_error = StoreError{
      "store failed: ", "bad command: add-generic-password -w \"sk\\\"live\\\\0123456789\" for " +
                            key + " " + std::string(200, 'z') + key};
  const std::string out = output_of([&] { keystore::save_api_key(key); });
  const auto lines = lines_of(out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("Secret Service: store failed: bad command: ", 0), 0u);
  // The detail fills its 120 characters exactly, so the text was long enough to be cut even after
  // the key was taken out.
  EXPECT_EQ(lines[0].size(), std::string("Secret Service: store failed: ").size() + 120);
  EXPECT_EQ(lines[1], COULD_NOT_STORE_LINE);
  EXPECT_EQ(out.find(key), std::string::npos);
  // "live" occurs in the raw and in the escaped key, so this also catches an escaped copy that the
  // check above would not find.
  EXPECT_EQ(out.find("live"), std::string::npos);
  EXPECT_EQ(slurp(config_file()), config);
  // The store is still empty and still fails, so the lookup falls back to the legacy field that
  // the failed save left in place.
  EXPECT_EQ(keystore::load_api_key(), "old-key");
}

TEST_F(KeystoreTest, WithoutAStoreTheOtherSourcesStillWork) {
  keystore::set_secret_store(nullptr);
  write_env_local("AAI_KEY=dev\n");
  // A missing store is no error for a lookup and prints nothing. Saving, below, does report it,
  // because the key then has nowhere to go.
  EXPECT_EQ(output_of([] { EXPECT_EQ(keystore::load_api_key(), "dev"); }), "");
  const std::string out = output_of([] { keystore::save_api_key("new-key"); });
  EXPECT_EQ(lines_of(out),
            (std::vector<std::string>{"Secret Service: no secret store is available on this system",
                                      COULD_NOT_STORE_LINE}));
  // Without a store there is no proof that an item is gone, so the answer is false.
  EXPECT_FALSE(keystore::keychain_delete_key());
}

TEST_F(KeystoreTest, DeleteReportsWhetherTheItemIsGone) {
  state_.item = "k";
  EXPECT_TRUE(keystore::keychain_delete_key());
  // Confirms that the item really went, rather than trusting the result of the delete.
  EXPECT_EQ(keystore::keychain_load_key(), std::nullopt);
  EXPECT_TRUE(keystore::keychain_delete_key());  // absent already
  state_.remove_error = StoreError{"clear failed: ", "denied"};
  const std::string out = output_of([] { EXPECT_FALSE(keystore::keychain_delete_key()); });
  EXPECT_EQ(out, "Secret Service: clear failed: denied\n");
}

TEST_F(KeystoreTest, HardenConfigPath) {
  const fs::path dir = pelloran::config_dir();
  // A fresh machine: the folder appears at 0700, the settings file does not.
  ASSERT_FALSE(fs::exists(dir));
  // Works without any earlier call: it creates the folder itself but must not leave an empty
  // settings file behind.
  keystore::harden_config_path();
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_FALSE(fs::exists(config_file()));

  // Looser modes from an older install are repaired.
  write_config("{}", 0755, 0644);
  // Tightens what already exists, the folder and the file alike.
  keystore::harden_config_path();
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(config_file()), 0600u);

  // Another settings path: its folder is created with parents, at 0700.
  const fs::path elsewhere = env_.root() / "a" / "b" / "settings.json";
  // Neither "a" nor "b" exists yet. Only the mode of the folder that holds the file is checked.
  keystore::harden_config_path(elsewhere);
  EXPECT_EQ(mode_of(elsewhere.parent_path()), 0700u);
  EXPECT_FALSE(fs::exists(elsewhere));
  env_.write_file(elsewhere, "{}");
  // Set after writing, so the file starts out writable by everyone whatever the umask is.
  fs::permissions(elsewhere, fs::perms(0666));
  keystore::harden_config_path(elsewhere);
  EXPECT_EQ(mode_of(elsewhere), 0600u);
}

}  // namespace
