// The settings store against a private config folder: accessor readings, the exact
// bytes written, damaged and unreadable files, modes, and names planted as links.

#include "core/config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "core/paths.h"
#include "test_env.h"

namespace {

namespace fs = std::filesystem;
namespace config = pelloran::config;
using config::ordered_json;
using pelloran::testing::slurp;
using pelloran::testing::TestEnv;

// Asks config_dir() again on each call instead of caching the path, because some tests build a
// fresh TestEnv on every loop turn and need the folder that belongs to it.
fs::path config_file() {
  return pelloran::config_dir() / "config.json";
}

// Writes through an ordinary stream, so an existing file is emptied and refilled in place and
// keeps its inode and mode. The stream closes when the function returns, so the bytes are on file
// before the caller reads them back.
void write_raw(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

void write_config(const std::string& bytes) {
  write_raw(config_file(), bytes);
}

// Uses lstat, so a symbolic link reports its own mode and not its target's. A missing path gives
// 0, which matches none of the modes expected here, so the comparison fails instead of passing by
// accident. The mask drops the file type bits and keeps permissions, set-id and sticky bits.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Like mode_of, this does not follow links. The inode checks on a linked config.json depend on
// that: following the link would report the target's inode, which stays the same even when the
// link itself has been replaced.
struct stat stat_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  // With the error code overload, a folder that cannot be opened gives an empty range instead of
  // an exception. Collecting into a set makes comparisons independent of the order in which the
  // directory lists its entries.
  for (const auto& entry : fs::directory_iterator(dir, ec)) names.insert(entry.path().filename());
  return names;
}

std::set<std::string> backups_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& name : names_in(dir)) {
    // A prefix match at position 0, so it accepts both the plain backup name and the later ones
    // that carry a "-" and a time after it.
    if (name.rfind("config.json.corrupt", 0) == 0) out.insert(name);
  }
  return out;
}

std::set<std::string> temps_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& name : names_in(dir)) {
    // The size test has to come first: for a name shorter than four characters, size() - 4 would
    // wrap around and compare would throw. The lock file also starts with a dot, but it ends in
    // "lock" and so is not counted.
    if (name.size() > 4 && name[0] == '.' && name.compare(name.size() - 4, 4, ".tmp") == 0) {
      out.insert(name);
    }
  }
  return out;
}

// ---- readings ----

TEST(ConfigAccessors, NoFileGivesEveryDefaultAndCreatesNothing) {
  TestEnv env;
  EXPECT_EQ(config::load(), ordered_json::object());
  EXPECT_EQ(config::recording_dir(), pelloran::videos_dir() / "Pelloran");
  EXPECT_EQ(config::default_recording_dir(), pelloran::videos_dir() / "Pelloran");
  EXPECT_TRUE(config::projects().empty());
  EXPECT_EQ(config::last_project(), "");
  EXPECT_EQ(config::naming_model(), "haiku");
  EXPECT_EQ(config::claude_cli(), "");
  EXPECT_FALSE(config::claude_naming_enabled());
  EXPECT_FALSE(config::float_button_enabled());
  EXPECT_FALSE(config::float_button_pos().has_value());
  EXPECT_FALSE(config::auto_record_enabled());
  EXPECT_FALSE(config::first_run_done());
  EXPECT_FALSE(config::first_transcript_done());
  EXPECT_EQ(config::assemblyai_api_origin(), "https://api.assemblyai.com");
  EXPECT_EQ(config::assemblyai_speech_models(),
            (std::vector<std::string>{"universal-3-pro", "universal-2"}));
  EXPECT_TRUE(config::label_local_speaker());
  EXPECT_EQ(config::local_speaker_label(), "You");
  EXPECT_EQ(config::transcript_formats(), std::vector<std::string>{"txt"});
  // A missing file is not damage. An empty file is, as the "empty" row in
  // DamagedFileIsCopiedAsideBeforeTheSave shows.
  EXPECT_FALSE(config::config_is_corrupt());
  EXPECT_FALSE(config::preserve_corrupt_config().has_value());
  // Stays last so that it covers all the readings above, including preserve_corrupt_config(): none
  // of them may create the folder as a side effect.
  EXPECT_FALSE(fs::exists(pelloran::config_dir()));
}

// Two rules are pinned here. claude_naming is on for a stored JSON true and stays off for "true",
// 1 and [true]. The other flags go by truthiness: a non-empty text counts as on, even "false", as
// do [0] and -0.5, while "", 0.0, [], {} and null are off. label_local_speaker defaults to on when
// its key is absent, yet a stored null turns it off.
TEST(ConfigAccessors, FlagsTable) {
  struct Case {
    bool (*get)();
    const char* key;
    // Raw JSON text that is pasted into the document unquoted, so a row that wants a JSON string
    // must bring its own escaped quotes. "true" is the boolean, "\"true\"" is a text.
    const char* stored;
    bool expected;
  };
  const Case cases[] = {
      {config::claude_naming_enabled, "claude_naming", "true", true},
      {config::claude_naming_enabled, "claude_naming", "\"true\"", false},
      {config::claude_naming_enabled, "claude_naming", "1", false},
      {config::claude_naming_enabled, "claude_naming", "[true]", false},
      {config::claude_naming_enabled, "other_key", "true", false},
      {config::float_button_enabled, "float_button", "\"yes\"", true},
      {config::float_button_enabled, "float_button", "\"false\"", true},
      {config::float_button_enabled, "float_button", "[0]", true},
      {config::float_button_enabled, "float_button", "\"\"", false},
      {config::float_button_enabled, "float_button", "0.0", false},
      {config::float_button_enabled, "float_button", "[]", false},
      {config::float_button_enabled, "float_button", "{}", false},
      {config::float_button_enabled, "float_button", "null", false},
      {config::auto_record_enabled, "auto_record", "1", true},
      {config::auto_record_enabled, "auto_record", "false", false},
      {config::first_run_done, "first_run_done", "true", true},
      {config::first_run_done, "first_run_done", "0", false},
      {config::first_transcript_done, "first_transcript_done", "{\"a\": 1}", true},
      {config::first_transcript_done, "first_transcript_done", "-0.5", true},
      {config::label_local_speaker, "other_key", "false", true},
      {config::label_local_speaker, "label_local_speaker", "false", false},
      {config::label_local_speaker, "label_local_speaker", "null", false},
      {config::label_local_speaker, "label_local_speaker", "\"no\"", true},
  };
  TestEnv env;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.stored);
    // All rows overwrite the same file within one TestEnv, so the getters must reflect the file as
    // it is at the moment of the call, not an earlier reading.
    write_config(std::string("{\"") + c.key + "\": " + c.stored + "}");
    EXPECT_EQ(c.get(), c.expected);
  }
}

// Texts are trimmed, and a blank one falls back to the key's default. Values of other types differ
// by key: last_project turns them into text, 7 to "7" and true to "True", while the API origin and
// the speaker label reject a number and use their default. The last row is a label of 41
// characters, which is refused as too long.
TEST(ConfigAccessors, TextsTable) {
  struct Case {
    std::string (*get)();
    const char* key;
    const char* stored;
    const char* expected;
  };
  const Case cases[] = {
      {config::last_project, "last_project", "\"  Acme \\t\"", "Acme"},
      {config::last_project, "last_project", "null", ""},
      {config::last_project, "last_project", "7", "7"},
      {config::last_project, "last_project", "true", "True"},
      {config::naming_model, "naming_model", "\" sonnet \"", "sonnet"},
      {config::naming_model, "naming_model", "\"   \"", "haiku"},
      {config::naming_model, "naming_model", "null", "haiku"},
      {config::claude_cli, "claude_cli", "\" /opt/claude/bin/claude \"", "/opt/claude/bin/claude"},
      {config::claude_cli, "claude_cli", "\"\"", ""},
      {config::assemblyai_api_origin, "assemblyai_api_origin", "\" http://127.0.0.1:8080 \"",
       "http://127.0.0.1:8080"},
      {config::assemblyai_api_origin, "assemblyai_api_origin", "\" \"",
       "https://api.assemblyai.com"},
      {config::assemblyai_api_origin, "assemblyai_api_origin", "5", "https://api.assemblyai.com"},
      {config::assemblyai_api_origin, "assemblyai_api_origin", "[\"http://x\"]",
       "https://api.assemblyai.com"},
      {config::local_speaker_label, "local_speaker_label", "\"  Mona \"", "Mona"},
      {config::local_speaker_label, "local_speaker_label", "\"Ich (Host)\"", "Ich (Host)"},
      // Every line puts a colon after the label, and a line break would start a false line.
      {config::local_speaker_label, "local_speaker_label", "\"Me: the boss\"", "You"},
      {config::local_speaker_label, "local_speaker_label", "\"Me\\nSpeaker B\"", "You"},
      {config::local_speaker_label, "local_speaker_label", "\"  \"", "You"},
      {config::local_speaker_label, "local_speaker_label", "7", "You"},
      {config::local_speaker_label, "local_speaker_label",
       "\"12345678901234567890123456789012345678901\"", "You"},
  };
  TestEnv env;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.stored);
    write_config(std::string("{\"") + c.key + "\": " + c.stored + "}");
    EXPECT_EQ(c.get(), c.expected);
  }
}

// The three lists treat bad entries differently. projects drops blanks and converts the rest to
// text, so null becomes "None". For the speech models a single non-text entry voids the whole
// list: ["best", 2] gives the defaults. transcript_formats skips what it does not know, ignores
// case and repeats, adds "txt" and uses its own order, so JSON, srt, pdf, srt reads as txt, srt,
// json.
TEST(ConfigAccessors, ListsTable) {
  using List = std::vector<std::string>;
  const List default_models{"universal-3-pro", "universal-2"};
  struct Case {
    List (*get)();
    const char* key;
    const char* stored;
    List expected;
  };
  const Case cases[] = {
      {config::projects, "projects", "[\"  Acme  \", \"\", 7]", {"Acme", "7"}},
      {config::projects,
       "projects",
       "[null, \" \", 1.5, false, \"B\"]",
       {"None", "1.5", "False", "B"}},
      {config::projects, "projects", "\"Acme\"", {}},
      {config::projects, "projects", "{\"Acme\": 1}", {}},
      {config::assemblyai_speech_models,
       "assemblyai_speech_models",
       "[\" best \", \"\", \"nano\"]",
       {"best", "nano"}},
      {config::assemblyai_speech_models, "assemblyai_speech_models", "[]", default_models},
      {config::assemblyai_speech_models, "assemblyai_speech_models", "[\"  \"]", default_models},
      {config::assemblyai_speech_models, "assemblyai_speech_models", "[\"best\", 2]",
       default_models},
      {config::assemblyai_speech_models, "assemblyai_speech_models", "\"best\"", default_models},
      {config::transcript_formats,
       "transcript_formats",
       "[\"JSON\", \"srt\", \"pdf\", \"srt\"]",
       {"txt", "srt", "json"}},
      {config::transcript_formats, "transcript_formats", "[]", {"txt"}},
      {config::transcript_formats, "transcript_formats", "[\" vtt \", 3]", {"txt", "vtt"}},
      {config::transcript_formats, "transcript_formats", "\"srt\"", {"txt"}},
  };
  TestEnv env;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.stored);
    write_config(std::string("{\"") + c.key + "\": " + c.stored + "}");
    EXPECT_EQ(c.get(), c.expected);
  }
}

// A position needs exactly two JSON numbers. Booleans are refused although the flags treat numbers
// and booleans alike, and a numeric text such as "2" is not converted. Negative coordinates are
// valid. The expected values are exactly representable as doubles, so plain equality is enough.
TEST(ConfigAccessors, FloatButtonPosTable) {
  using Pos = std::optional<std::pair<double, double>>;
  struct Case {
    const char* stored;
    Pos expected;
  };
  const Case cases[] = {
      {"[10, 20.5]", std::pair{10.0, 20.5}},
      {"[-3.25, 0]", std::pair{-3.25, 0.0}},
      {"[1e3, 2]", std::pair{1000.0, 2.0}},
      {"[true, 20]", std::nullopt},
      {"[10, false]", std::nullopt},
      {"[1, 2, 3]", std::nullopt},
      {"[1]", std::nullopt},
      {"[1, \"2\"]", std::nullopt},
      {"\"10,20\"", std::nullopt},
      {"{\"x\": 1, \"y\": 2}", std::nullopt},
  };
  TestEnv env;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    write_config(std::string("{\"float_button_pos\": ") + c.stored + "}");
    EXPECT_EQ(config::float_button_pos(), c.expected);
  }
}

TEST(ConfigAccessors, RecordingDirTable) {
  TestEnv env;
  const fs::path home = env.home();
  // Worked out after env exists, because the rows below compare against folders that belong to
  // this test environment.
  const fs::path fallback = pelloran::videos_dir() / "Pelloran";
  struct Case {
    const char* stored;
    fs::path expected;
  };
  // Trimming comes before the expansion of "~", so "  ~  " gives the home folder itself and
  // "~/Meetings" a folder inside it. A number is not turned into a path: 5 gives the fallback,
  // unlike last_project, which would read it as "5".
  const Case cases[] = {
      {"\"   \"", fallback},
      {"null", fallback},
      {"5", fallback},
      {"[\"/srv/rec\"]", fallback},
      {"\" /srv/rec \"", "/srv/rec"},
      {"\"~/Meetings\"", home / "Meetings"},
      {"\"  ~  \"", home},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    write_config(std::string("{\"recording_dir\": ") + c.stored + "}");
    EXPECT_EQ(config::recording_dir(), c.expected);
  }
}

// ---- writing ----

TEST(ConfigSave, FirstSaveCreatesPrivateFolderFileAndLock) {
  TestEnv env;
  const fs::path dir = pelloran::config_dir();
  // Without this precondition, the modes checked below might belong to a folder that was already
  // there and not to the one save() creates.
  ASSERT_FALSE(fs::exists(dir));

  config::save("float_button", true);

  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(config_file()), 0600u);
  EXPECT_EQ(mode_of(dir / ".config.json.lock"), 0600u);
  EXPECT_EQ(slurp(config_file()), "{\n  \"float_button\": true\n}\n");
  EXPECT_TRUE(config::float_button_enabled());
  // An exact comparison, so it also shows that no temporary file is left behind. The lock file is
  // expected to remain after the save.
  EXPECT_EQ(names_in(dir), (std::set<std::string>{".config.json.lock", "config.json"}));
}

// Replacing "a" must leave it in second place, and a new key goes to the end. A sorted JSON object
// would move "a" to the front. On disk everything outside ASCII is escaped, and characters above
// U+FFFF become a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose upper ten bits 0x3D and
// lower ten bits 0x200 give d83d and de00.
TEST(ConfigSave, KeepsKeyOrderAndUnknownKeysAndEscapesNonAscii) {
  TestEnv env;
  write_config(R"({"z": 1, "a": {"n": [1, 2]}, "m": "x", "from_a_newer_version": {"deep": true}})");

  config::save("a", "Caf\u00e9 \u2615 \U0001F600");
  config::save("new_key", ordered_json::array({1, 2.5, nullptr}));

  EXPECT_EQ(slurp(config_file()),
            "{\n"
            "  \"z\": 1,\n"
            "  \"a\": \"Caf\\u00e9 \\u2615 \\ud83d\\ude00\",\n"
            "  \"m\": \"x\",\n"
            "  \"from_a_newer_version\": {\n"
            "    \"deep\": true\n"
            "  },\n"
            "  \"new_key\": [\n"
            "    1,\n"
            "    2.5,\n"
            "    null\n"
            "  ]\n"
            "}\n");
  // The escapes exist on disk alone: loading must give back the same UTF-8 text that was saved.
  EXPECT_EQ(config::load()["a"], "Caf\u00e9 \u2615 \U0001F600");
}

TEST(ConfigSave, RepairsLooseModes) {
  TestEnv env;
  const fs::path dir = pelloran::config_dir();
  write_config("{\"a\": 1}");
  // The modes are set explicitly after the file is created, so the starting point does not depend
  // on the umask of the test run.
  fs::permissions(dir, fs::perms(0755));
  fs::permissions(config_file(), fs::perms(0644));

  config::save("b", 2);

  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(config_file()), 0600u);
  EXPECT_EQ(config::load(), ordered_json::parse(R"({"a": 1, "b": 2})"));
}

TEST(ConfigSave, RemoveKeyDropsOnlyThatKeyAndWritesNothingWhenAbsent) {
  TestEnv env;
  write_config(R"({"a": 1, "assemblyai_api_key": "secret", "b": 2})");

  config::remove_key("assemblyai_api_key");
  EXPECT_EQ(slurp(config_file()), "{\n  \"a\": 1,\n  \"b\": 2\n}\n");

  // Taken after the first removal, so it describes a file that no longer holds the key. A save
  // puts a new file in place, which shows as a new inode. Comparing the content alone would miss a
  // needless rewrite with identical bytes.
  const struct stat before = stat_of(config_file());
  config::remove_key("assemblyai_api_key");
  const struct stat after = stat_of(config_file());
  EXPECT_EQ(before.st_ino, after.st_ino) << "the file was replaced although nothing changed";
  EXPECT_EQ(slurp(config_file()), "{\n  \"a\": 1,\n  \"b\": 2\n}\n");
}

// remove_key() is more cautious than save(): with no file it creates none, and on a damaged file
// it neither starts afresh nor makes a backup. The damaged bytes stay where they are until a save
// or preserve_corrupt_config() copies them.
TEST(ConfigSave, RemoveKeyWithoutFileOrOnDamageLeavesThingsAlone) {
  TestEnv env;
  config::remove_key("assemblyai_api_key");
  EXPECT_FALSE(fs::exists(config_file()));

  write_config("[\"damaged\"]");
  config::remove_key("assemblyai_api_key");
  EXPECT_EQ(slurp(config_file()), "[\"damaged\"]");
  EXPECT_TRUE(backups_in(pelloran::config_dir()).empty());
}

// ---- damaged and unreadable files ----

TEST(ConfigDamage, DamagedFileIsCopiedAsideBeforeTheSave) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"a JSON list", "[1, 2]\n"},
      {"a JSON string", "\"recording_dir\""},
      {"not JSON", "{\"float_button\": tr"},
      {"not UTF-8", "{\"last_project\": \"\xff\xfe\"}"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new environment for each row. With a shared one, the backup left by the previous row would
    // occupy the plain name, and the next copy would get a stamped name instead.
    TestEnv env;
    const fs::path dir = pelloran::config_dir();
    write_config(c.bytes);

    EXPECT_EQ(config::load(), ordered_json::object());
    EXPECT_TRUE(config::config_is_corrupt());
    EXPECT_EQ(config::naming_model(), "haiku");

    config::save("auto_record", true);

    EXPECT_EQ(backups_in(dir), std::set<std::string>{"config.json.corrupt"});
    EXPECT_EQ(slurp(dir / "config.json.corrupt"), c.bytes);
    EXPECT_EQ(mode_of(dir / "config.json.corrupt"), 0600u);
    EXPECT_EQ(slurp(config_file()), "{\n  \"auto_record\": true\n}\n");
    EXPECT_FALSE(config::config_is_corrupt());
    EXPECT_TRUE(temps_in(dir).empty());
  }
}

// The first copy takes the plain name. Different damage later gets a name ending in the time in
// seconds, so the earlier copy is not overwritten. Whether a copy is needed is decided by content.
TEST(ConfigDamage, LaterDamageGetsItsOwnCopyAndRepeatedDamageNone) {
  TestEnv env;
  const fs::path dir = pelloran::config_dir();
  const std::string first = "[\"first damage\"]";
  const std::string second = "{\"second\": damage";

  write_config(first);
  config::save("k", 1);
  write_config(second);
  // The two clock readings enclose the save, so the number in the backup's name must lie between
  // them, both ends included. This holds even if the second changes during the save.
  const long long t0 = std::time(nullptr);
  config::save("k", 2);
  const long long t1 = std::time(nullptr);

  const auto names = backups_in(dir);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(slurp(dir / "config.json.corrupt"), first);
  std::string stamped;
  for (const auto& n : names) {
    if (n != "config.json.corrupt") stamped = n;
  }
  const std::string prefix = "config.json.corrupt-";
  // Must stop the test on failure: substr() and stoll() below would throw on a name that lacks the
  // prefix, or on the empty text left when no stamped name was found.
  ASSERT_EQ(stamped.rfind(prefix, 0), 0u) << stamped;
  const long long t = std::stoll(stamped.substr(prefix.size()));
  EXPECT_LE(t0, t);
  EXPECT_LE(t, t1);
  EXPECT_EQ(slurp(dir / stamped), second);
  EXPECT_EQ(slurp(config_file()), "{\n  \"k\": 2\n}\n");

  // The same damage again, either one: the copy already exists, none is added.
  for (const std::string& again : {second, first}) {
    SCOPED_TRACE(again);
    write_config(again);
    config::save("k", 3);
    // The second damage is found in the stamped copy and the first in the plain one, so the search
    // for an existing copy has to look at both kinds of name.
    EXPECT_EQ(backups_in(dir), names);
    EXPECT_EQ(slurp(dir / "config.json.corrupt"), first);
    EXPECT_EQ(slurp(config_file()), "{\n  \"k\": 3\n}\n");
  }
}

TEST(ConfigDamage, PreserveCorruptConfigCopiesOnceWithTimesAndLeavesTheFile) {
  TestEnv env;
  const fs::path dir = pelloran::config_dir();

  write_config("{\"a\": 1}");
  // No value here means that there was nothing to preserve. For a damaged file the function
  // returns the path of the copy, even if that copy was made by an earlier call.
  EXPECT_FALSE(config::preserve_corrupt_config().has_value());
  EXPECT_TRUE(backups_in(dir).empty());

  const std::string damage = "not json at all";
  write_config(damage);
  // The first entry is the access time, the second the modification time. A date this far back
  // cannot be confused with the time at which the copy is made, so the check below proves that the
  // time was carried over.
  const struct timespec old_times[2] = {{978307200, 0}, {978307200, 0}};  // 2001-01-01
  ASSERT_EQ(::utimensat(AT_FDCWD, config_file().c_str(), old_times, 0), 0);

  const auto first = config::preserve_corrupt_config();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, dir / "config.json.corrupt");
  EXPECT_EQ(slurp(*first), damage);
  EXPECT_EQ(mode_of(*first), 0600u);
  EXPECT_EQ(stat_of(*first).st_mtim.tv_sec, 978307200);
  // Unlike save(), preserving does not repair anything: the damaged file stays in place with its
  // bytes unchanged.
  EXPECT_EQ(slurp(config_file()), damage);

  EXPECT_EQ(config::preserve_corrupt_config(), first);
  EXPECT_EQ(backups_in(dir).size(), 1u);

  write_config("[]");
  const auto other = config::preserve_corrupt_config();
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->filename().string().rfind("config.json.corrupt-", 0), 0u) << *other;
  EXPECT_EQ(slurp(*other), "[]");
  EXPECT_EQ(slurp(*first), damage);
}

// Lowers the soft limit on open descriptors so that exactly one more can be opened:
// the lock file gets it, reading config.json fails with EMFILE.
class OneDescriptorLeft {
 public:
  OneDescriptorLeft() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    // open() returns the lowest free number, and the limit bounds the number, not the count. If it
    // returns 5, the limit becomes 6, so 5 is the single number still to be had once it is closed
    // again.
    const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(lowest_free);
    struct rlimit tight = saved_;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free) + 1;
    ::setrlimit(RLIMIT_NOFILE, &tight);
  }
  // Putting the old value back needs no privilege, because the constructor lowered the soft limit
  // and left the hard one as it was.
  ~OneDescriptorLeft() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  struct rlimit saved_ {};
};

// A config.json that exists but cannot be read must never be mistaken for a missing
// one: the next save would replace every setting with a single key.
TEST(ConfigDamage, UnreadableFileMakesSaveFailAndChangesNothing) {
  const std::string sound = "{\"recording_dir\": \"/srv/rec\", \"projects\": [\"Acme\"]}";
  enum class Kind {
    link_to_folder,  // reading fails with EISDIR, yet a rename could replace the link
    link_loop,       // reading fails with ELOOP, yet a rename could replace the link
    folder,          // reading fails with EISDIR
    no_descriptors,  // reading a sound file fails with EMFILE
  };
  struct Case {
    const char* name;
    Kind kind;
  };
  const Case cases[] = {
      {"config.json links to a folder", Kind::link_to_folder},
      {"config.json links to itself", Kind::link_loop},
      {"config.json is a folder", Kind::folder},
      {"no file descriptors left", Kind::no_descriptors},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestEnv env;
    const fs::path dir = pelloran::config_dir();
    fs::create_directories(dir);
    switch (c.kind) {
      case Kind::link_to_folder:
        fs::create_directories(env.root() / "settings-folder");
        fs::create_symlink(env.root() / "settings-folder", config_file());
        break;
      case Kind::link_loop:
        // The target is relative and therefore resolved in the link's own folder, which makes the
        // link point at itself.
        fs::create_symlink("config.json", config_file());
        break;
      case Kind::folder:
        fs::create_directories(config_file() / "inside");
        break;
      case Kind::no_descriptors:
        write_config(sound);
        break;
    }
    // Taken after the row's setup and without following links, so for the two link rows it
    // identifies the link itself, the very thing a rename would replace.
    const struct stat before = stat_of(config_file());

    {
      // Optional, so that one row alone runs under the limit. The block ends before the checks,
      // since slurp() and names_in() need descriptors of their own.
      std::optional<OneDescriptorLeft> limit;
      if (c.kind == Kind::no_descriptors) limit.emplace();
      EXPECT_THROW(config::save("auto_record", true), config::ConfigError);
      // Under the same conditions remove_key() must return without throwing, and the checks below
      // show that it too left config.json in place.
      config::remove_key("projects");
    }

    const struct stat after = stat_of(config_file());
    EXPECT_EQ(before.st_ino, after.st_ino) << "config.json was replaced";
    if (c.kind == Kind::no_descriptors) {
      EXPECT_EQ(slurp(config_file()), sound);
    }
    EXPECT_TRUE(backups_in(dir).empty());
    EXPECT_TRUE(temps_in(dir).empty());
  }
}

// A config.json that is a folder exists but has no bytes to copy. It is therefore reported as
// corrupt, while preserve_corrupt_config() returns no value and leaves no empty backup behind.
TEST(ConfigDamage, UnreadableFileIsCorruptButCannotBePreserved) {
  TestEnv env;
  fs::create_directories(config_file());
  EXPECT_TRUE(config::config_is_corrupt());
  EXPECT_EQ(config::load(), ordered_json::object());
  EXPECT_FALSE(config::preserve_corrupt_config().has_value());
  EXPECT_TRUE(backups_in(pelloran::config_dir()).empty());
}

// Caps the size of any file this process writes (root is not exempt), so writing a
// temporary file fails part-way with EFBIG instead of raising SIGXFSZ.
class FileSizeCap {
 public:
  explicit FileSizeCap(rlim_t bytes) {
    // Ignoring the signal comes before lowering the limit. By default SIGXFSZ ends the process,
    // and with it the whole test run; once ignored, the write returns an error that the code under
    // test can handle.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    struct rlimit cap = saved_;
    cap.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &cap);
  }
  // Undone in reverse order: the limit is lifted while the signal is still ignored, so at no point
  // can a write hit the cap with the default handler active.
  ~FileSizeCap() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  struct rlimit saved_ {};
  void (*old_handler_)(int) = nullptr;
};

// Each row makes a different write exceed the 4096 byte cap. In the first, the value of 16384
// characters makes the new config.json too large. In the second, the new file would be tiny but
// the damaged one is 16388 bytes, so the backup fails, and save() must then give up before it
// replaces the only copy.
TEST(ConfigDamage, FailedWriteLeavesOldFileAndNoTemporaryFile) {
  const std::string big(16384, 'x');
  struct Case {
    const char* name;
    std::string existing;
    ordered_json value;
  };
  const Case cases[] = {
      {"the new file cannot be written", "{\"a\": 1}", big},
      {"the damaged file cannot be copied aside", "[\"" + big + "\"]", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestEnv env;
    const fs::path dir = pelloran::config_dir();
    // Written before the cap is set, as the second row's file would otherwise be cut short by the
    // limit itself.
    write_config(c.existing);
    {
      FileSizeCap cap(4096);
      EXPECT_THROW(config::save("k", c.value), config::ConfigError);
    }
    EXPECT_EQ(slurp(config_file()), c.existing);
    EXPECT_TRUE(backups_in(dir).empty());
    // The streamed part is evaluated on failure alone, when the set has at least one name, so
    // begin() is not dereferenced on an empty set.
    EXPECT_TRUE(temps_in(dir).empty()) << *temps_in(dir).begin();
  }
}

// ---- links planted at predictable names ----

TEST(ConfigLinks, PlantedLinksAreNeverWrittenThrough) {
  struct Case {
    const char* name;
    const char* link_name;
    bool target_exists;
    bool damaged;  // config.json is damaged, so the save copies it aside first
  };
  const Case cases[] = {
      {"lock name, dangling link", ".config.json.lock", false, false},
      {"lock name, link to a file", ".config.json.lock", true, false},
      {"backup name, link to a file", "config.json.corrupt", true, true},
      {"backup name, dangling link", "config.json.corrupt", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestEnv env;
    const fs::path dir = pelloran::config_dir();
    const std::string before = c.damaged ? "[\"damaged\"]" : "{\"a\": 1}";
    write_config(before);
    const fs::path victim = env.root() / "victim";
    if (c.target_exists) {
      write_raw(victim, "victim\n");
      // Differs from the 0600 that the store gives its own files, so a change of mode made through
      // the link would show up in the check below.
      fs::permissions(victim, fs::perms(0644));
    }
    fs::create_symlink(victim, dir / c.link_name);

    config::save("k", "v");

    EXPECT_EQ(config::load()["k"], "v");
    if (std::string(c.link_name) == ".config.json.lock") {
      // The lock's own name, in our own folder: replaced by a lock file, so saves are
      // ordered again from now on.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / c.link_name)));
      EXPECT_EQ(mode_of(dir / c.link_name), 0600u);
    } else {
      // A link at a backup name is left as it is, while one at the lock name is replaced: the lock
      // must have that exact name, but a copy can go under another.
      EXPECT_TRUE(fs::is_symlink(dir / c.link_name));
    }
    if (c.target_exists) {
      EXPECT_EQ(slurp(victim), "victim\n");
      EXPECT_EQ(mode_of(victim), 0644u);
    } else {
      // Looks at the name itself without following links. Opening a dangling link for creation
      // would bring the target into being, which is what this rules out.
      EXPECT_FALSE(fs::exists(fs::symlink_status(victim)));
    }
    if (c.damaged) {
      // The damaged bytes went to a fresh name beside the link.
      std::set<std::string> copies = backups_in(dir);
      // The planted link matches the backup prefix and is listed too, so it is taken out before
      // the real copies are counted.
      copies.erase(c.link_name);
      ASSERT_EQ(copies.size(), 1u);
      EXPECT_EQ(slurp(dir / *copies.begin()), before);
    }
    EXPECT_TRUE(temps_in(dir).empty());
  }
}

}  // namespace
