// The file-manager action's pure parts: the shell quoting (checked against a real shell), the
// embedded script byte for byte, the barred message characters, the places an entry may not
// point at, the entry files, the property lists (parsed back by Python's plistlib), and the
// installer's command line against a scripted installer.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/setup/quick_action.h"
#include "support/process.h"
#include "test_env.h"
#include "texts/texts.h"

namespace pelloran::quick_action {
namespace {

using pelloran::testing::TestEnv;

// Names a file manager may hand over, and paths a user may unpack a checkout at.
const std::vector<std::string> kHostile = {
    "a b",        "it's",      "\"quoted\"", "$(touch pwned)", "`touch pwned`",
    "${HOME}",    "-rf",       "line\nfeed", "Grüße ✓",        "back\\slash",
    "semi;colon", "tab\there", "'\"'\"'",    "*?[a]",          "~user",
    "%s%n",       "",
};

// A word made up of letters, digits and _@%+=:,./- stays bare, and other text goes into single
// quotes. Empty text becomes '' because a bare empty word would vanish from the command line and
// shift the arguments after it. A tilde is quoted too, since the shell would turn a bare one into
// the home folder.
TEST(ShellQuote, PlainTextStaysAndEverythingElseComesBackUnchangedFromARealShell) {
  // Nothing can be escaped inside single quotes, so a quote in the text closes the quoted piece,
  // adds "'" and opens a new one. For it's that gives three touching pieces, 'it' then "'" then
  // 's', which the shell joins into one word.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "''"},
      {"/usr/bin/pelloran", "/usr/bin/pelloran"},
      {"a_b@c%d+e=f:g,h.i/j-k", "a_b@c%d+e=f:g,h.i/j-k"},
      {"a b", "'a b'"},
      {"it's", "'it'\"'\"'s'"},
      {"$(x)", "'$(x)'"},
      {"~", "'~'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(shell_quote(c.in), c.out);
  }
  // The shell itself reads every quoted form back as the text, expanding nothing.
  TestEnv env;
  for (const std::string& text : kHostile) {
    SCOPED_TRACE(text);
    support::ProcessSpec spec;
    // The text is printf's argument and not its format, so %s%n must come out literally. Using %s
    // without a newline lets the output be compared exactly, down to a trailing line feed or the
    // empty string.
    spec.argv = {"/bin/sh", "-c", "printf %s " + shell_quote(text)};
    // Running in the test's own folder gives a wrongly expanded `touch pwned` a known place to
    // leave its file, which the last check of this block looks for.
    spec.cwd = env.tmp().string();
    const auto r = support::SystemProcessRunner().run(spec);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, text);
    EXPECT_FALSE(fs::exists(env.tmp() / "pwned"));

    // read_shell_word has to undo shell_quote without a shell. It moves pos past the word it read,
    // so pos ending at the full length proves that the quoted form is one word with nothing left
    // over.
    std::size_t pos = 0;
    EXPECT_EQ(read_shell_word(shell_quote(text), pos), text);
    EXPECT_EQ(pos, shell_quote(text).size());
  }
}

// The reader gives nullopt where a shell would have to expand something, where a quote is left
// open, and where there is no word at all. Empty input is therefore refused, while the two
// characters '' read as an empty word, as the round trip in the test above shows.
TEST(ShellQuote, ReadingAWordRefusesExpansionsAndUnterminatedQuotes) {
  for (const char* bad : {"$HOME", "a`b`", "'open", "\"open", "\"$x\"", ""}) {
    SCOPED_TRACE(bad);
    std::size_t pos = 0;
    EXPECT_EQ(read_shell_word(bad, pos), std::nullopt);
  }
  std::size_t pos = 0;
  EXPECT_EQ(read_shell_word("'/a b'/c\\ d --transcribe", pos), "/a b/c d");
  EXPECT_EQ(pos, 11u);
}

TEST(EmbeddedMessages, BarredCharactersStopTheBuildAndEveryShippedMessagePasses) {
  struct Case {
    std::string message;
    // When true, a per cent sign is barred as well. command_string puts the message inside the
    // format string of a printf, where % would begin a conversion; in other places a % is
    // harmless, so "100%" passes with false and is refused with true.
    bool abort_block;
    std::string error;  // empty: accepted
  } cases[] = {
      {"Plain \u2014 words, 100 per cent.", true, ""},
      {"costs $5", true, "embedded message must not contain $: costs $5"},
      {"run `id`", false, "embedded message must not contain `: run `id`"},
      {"say \"hi\" 'there'", false, "embedded message must not contain \", ': say \"hi\" 'there'"},
      {"a\\b", false, "embedded message must not contain \\: a\\b"},
      {"two\nlines\r", false,
       "embedded message must not contain line feed, carriage return: "
       "two\nlines\r"},
      {"100%", false, ""},
      {"100%", true, "embedded message must not contain %: 100%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    if (c.error.empty()) {
      EXPECT_NO_THROW(check_embedded_message(c.message, c.abort_block));
    } else {
      // A plain EXPECT_THROW would not compare the wording, and the wording matters here: it lists
      // each kind of barred character found and then repeats the message. ADD_FAILURE reports a
      // missing throw without ending the loop.
      try {
        check_embedded_message(c.message, c.abort_block);
        ADD_FAILURE() << "accepted";
      } catch (const std::logic_error& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
    }
  }
  // The texts of both systems are checked on whichever system runs the test, so a bad macOS
  // message shows up on Linux too. They are held to the stricter form, with % barred, because
  // either message can end up in the printf line.
  for (const auto* texts : {&texts::linux_texts(), &texts::macos_texts()}) {
    for (const char* m : {texts->quick_action_moved_message, texts->quick_action_setup_message}) {
      SCOPED_TRACE(m);
      EXPECT_NO_THROW(check_embedded_message(m, true));
    }
  }
}

// Builds the inputs for one script. The state folder and log path contain a single quote, so the
// expected scripts also exercise the quoting. The two messages differ so that the output shows
// which one was picked: the moved message when frozen, the setup message otherwise.
ScriptParams params_for(ScriptOs os, bool frozen) {
  ScriptParams s;
  s.os = os;
  s.frozen = frozen;
  s.state_dir = "/home/o'neil/.config/Pelloran/state";
  s.log_path = "/home/o'neil/.config/Pelloran/state/transcribe.log";
  // The bundle path has no character that needs quoting and must appear bare in the script, while
  // the checkout path has a space and must appear quoted. Between them they cover both forms that
  // embedded_exe has to read back.
  s.exe = frozen ? "/Applications/Pelloran.app/Contents/MacOS/Pelloran" : "/src/p l/bin/pelloran";
  s.repo_root = "/src/p l";
  s.moved_message = "Gone \u2014 reinstall.";
  s.setup_message = "Not set up.";
  return s;
}

// The order of the script's lines matters. The state folder is made first because the log that
// later lines append to lies in it. Extra folders go behind the existing PATH, so the user's own
// entries win. If the program cannot run, the script logs a line, shows a notification and exits
// with 0; otherwise it starts the program in the background. The checkout case also exports the
// repository root and tries the program with --version, where the bundle case just tests that it
// is executable.
TEST(CommandString, EveryLineByteForByte) {
  // This is the shell_quote form of the path written out by hand: the quote in o'neil closes the
  // string, adds "'" and reopens it. Spelling it out keeps the expected text independent of the
  // function that produces it.
  const std::string state = "'/home/o'\"'\"'neil/.config/Pelloran/state'";
  const std::string log = "'/home/o'\"'\"'neil/.config/Pelloran/state/transcribe.log'";
  // The date command stands in double quotes so that the shell runs it each time the script
  // aborts; in single quotes the log would receive the command's own text.
  const std::string stamp = "\"$(date -u +%Y-%m-%dT%H:%M:%SZ)\"";
  struct Case {
    const char* name;
    ScriptParams params;
    std::string expected;
  } cases[] = {
      {"macOS bundle", params_for(ScriptOs::macos, true),
       "mkdir -p " + state + " 2>/dev/null && chmod 700 " + state + " 2>/dev/null\n" +
           "export PATH=\"$PATH:/opt/homebrew/bin:/usr/local/bin\"\n"
           "if ! [ -x /Applications/Pelloran.app/Contents/MacOS/Pelloran ]; then\n"
           "    printf \"%s Pelloran quick action aborted: Gone \u2014 reinstall.\\n\" " +
           stamp + " >>" + log + " 2>/dev/null\n" +
           "    osascript -e 'display notification \"Gone \u2014 reinstall.\" with title "
           "\"Pelloran\"' >/dev/null 2>&1\n"
           "    exit 0\n"
           "fi\n"
           "nohup /Applications/Pelloran.app/Contents/MacOS/Pelloran --transcribe \"$@\" >>" +
           log + " 2>&1 &\n"},
      {"Linux checkout", params_for(ScriptOs::linux_desktop, false),
       "mkdir -p " + state + " 2>/dev/null && chmod 700 " + state + " 2>/dev/null\n" +
           "export PELLORAN_REPO_ROOT='/src/p l'\n"
           "export PATH=\"$PATH:/usr/local/bin:/usr/bin:/bin\"\n"
           "if ! [ -x '/src/p l/bin/pelloran' ] || ! '/src/p l/bin/pelloran' --transcribe "
           "--version >/dev/null 2>&1; then\n"
           "    printf \"%s Pelloran quick action aborted: Not set up.\\n\" " +
           stamp + " >>" + log + " 2>/dev/null\n" +
           "    notify-send --app-name=Pelloran Pelloran \"Not set up.\" >/dev/null 2>&1\n"
           "    exit 0\n"
           "fi\n"
           "nohup '/src/p l/bin/pelloran' --transcribe -- \"$@\" >>" +
           log + " 2>&1 &\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string script = command_string(c.params);
    EXPECT_EQ(script, c.expected);
    // embedded_exe recovers the program path from a finished script, with its quoting undone. A
    // change to the script's layout must keep this working along with the exact text above.
    EXPECT_EQ(embedded_exe(script), c.params.exe);
  }
  // The message must be the one this configuration embeds, so frozen is true and the moved message
  // is spoiled. In the script it would stand inside double quotes, where $(id) would run as a
  // command; command_string has to throw instead of returning such a script.
  ScriptParams bad = params_for(ScriptOs::linux_desktop, true);
  bad.moved_message = "costs $(id)";
  EXPECT_THROW(command_string(bad), std::logic_error);
}

// Each place is matched as a prefix that includes its closing slash, so /Volumes alone and
// /tmpfiles/p do not count. The macOS cases also show letter case being ignored, as with
// /volumes/x/p.
TEST(Volatility, PrefixesNeedTheirSlashAndIgnoreLetterCase) {
  const std::string home = "/Users/ann/";
  struct Case {
    const char* path;
    ScriptOs os;
    // The expected answers with the third argument of is_volatile false and true. The wide answer
    // covers all that the narrow one does and adds folders under the home folder: Downloads on
    // both systems, and Library/Mobile Documents on macOS alone.
    bool narrow, wide;
  } cases[] = {
      {"/Volumes/Pelloran/Pelloran.app/Contents/MacOS/Pelloran", ScriptOs::macos, true, true},
      {"/volumes/x/p", ScriptOs::macos, true, true},
      {"/Volumes", ScriptOs::macos, false, false},
      {"/tmpfiles/p", ScriptOs::macos, false, false},
      {"/private/var/folders/xy/T/AppTranslocation/p", ScriptOs::macos, true, true},
      {"/Users/ann/Downloads/Pelloran.app/p", ScriptOs::macos, false, true},
      {"/USERS/ANN/downloads/p", ScriptOs::macos, false, true},
      {"/Users/ann/Library/Mobile Documents/p", ScriptOs::macos, false, true},
      {"/Applications/Pelloran.app/p", ScriptOs::macos, false, false},
      {"/media/usb/pelloran", ScriptOs::linux_desktop, true, true},
      {"/run/media/ann/usb/pelloran", ScriptOs::linux_desktop, true, true},
      {"/tmp/x/pelloran", ScriptOs::linux_desktop, true, true},
      {"/Users/ann/Downloads/pelloran", ScriptOs::linux_desktop, false, true},
      {"/Users/ann/Library/Mobile Documents/p", ScriptOs::linux_desktop, false, false},
      {"/usr/bin/pelloran", ScriptOs::linux_desktop, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_volatile(c.path, home, false, c.os), c.narrow);
    EXPECT_EQ(is_volatile(c.path, home, true, c.os), c.wide);
  }
  // For a program inside a bundle the place is the .app folder itself, not the MacOS folder that
  // holds the executable. Without a bundle it is the folder the executable lies in.
  EXPECT_EQ(app_place("/Volumes/P/Pelloran.app/Contents/MacOS/Pelloran"),
            "/Volumes/P/Pelloran.app");
  EXPECT_EQ(app_place("/tmp/x/bin/pelloran"), "/tmp/x/bin");
}

TEST(Volatility, AFolderVouchedForLastsButNotItsNeighbours) {
  // The entry ends in a slash, yet the folder named without one must count as lasting too. q-10
  // begins with the same characters as q-1 but is a different folder, so a comparison of raw text
  // without the separator would let it through.
  const std::vector<fs::path> lasting = {"/tmp/ci/build/debug/test-tmp/q-1/"};
  struct Case {
    const char* path;
    bool wide;
    bool expected;
  } cases[] = {
      {"/tmp/ci/build/debug/test-tmp/q-1/root/", false, false},
      {"/tmp/ci/build/debug/test-tmp/q-1/prefix/bin/pelloran", true, false},
      {"/tmp/ci/build/debug/test-tmp/q-1", false, false},
      {"/tmp/ci/build/debug/test-tmp/q-10/root/", false, true},
      {"/tmp/ci/build/debug/test-tmp/", false, true},
      {"/tmp/elsewhere/root/", false, true},
      {"/var/tmp/pelloran", true, true},
      {"/home/ann/Downloads/pelloran", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_volatile(c.path, "/home/ann", c.wide, ScriptOs::linux_desktop, lasting),
              c.expected);
    // The same answers are expected on macOS, since the temporary and Downloads folders in these
    // cases are volatile on both systems.
    EXPECT_EQ(is_volatile(c.path, "/home/ann", c.wide, ScriptOs::macos, lasting), c.expected);
  }
  EXPECT_TRUE(is_volatile("/tmp/x/", "/home/ann", false, ScriptOs::linux_desktop, {}));
  // An empty path in the list must vouch for nothing. Taken as a prefix, empty text would match
  // every path and switch the whole check off.
  EXPECT_TRUE(is_volatile("/tmp/x/", "/home/ann", false, ScriptOs::linux_desktop, {""}));
}

// Three things must hold before a declared folder is taken: it is absolute, it lies in the build
// tree once its dots are resolved, and the running executable lies in that tree too. The way out
// of the tree starts with the tree's own path but climbs four levels from q-1 to /tmp/ci, so a
// check of the raw text would accept it.
TEST(Volatility, OnlyATestBuildRunningFromItsTreeTakesAFolderOfThatTreeAsLasting) {
  const fs::path tree = "/tmp/ci/build/debug";
  const std::string place = "/tmp/ci/build/debug/test-tmp/q-1";
  struct Case {
    const char* name;
    std::string declared;
    fs::path exe;
    bool taken;
  } cases[] = {
      {"the build's own executable", place, tree / "bin/pelloran", true},
      {"a copy the test placed in the tree", place, place + "/prefix/bin/pelloran", true},
      {"the whole tree", tree.string() + "/", tree / "bin/pelloran", true},
      {"an installed copy", place, "/usr/local/bin/pelloran", false},
      {"a copy in a namesake tree", place, "/tmp/ci/build/debug2/bin/pelloran", false},
      {"no executable known", place, "", false},
      {"a folder outside the tree", "/tmp/elsewhere", tree / "bin/pelloran", false},
      {"a folder of a namesake tree", "/tmp/ci/build/debug-old/q", tree / "bin/pelloran", false},
      {"a way out of the tree", place + "/../../../..", tree / "bin/pelloran", false},
      {"a relative folder", "test-tmp/q-1", tree / "bin/pelloran", false},
      {"nothing declared", "", tree / "bin/pelloran", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = lasting_places_for(c.declared, c.exe, tree);
    if (c.taken) {
      // The result is compared in normalized form. Normalizing keeps a trailing slash, and path
      // equality tells /debug/ from /debug, so for the whole tree the slash is expected to
      // survive.
      EXPECT_EQ(got, std::vector<fs::path>{fs::path(c.declared).lexically_normal()});
    } else {
      // The streamed value is evaluated just when the check fails, and then there is a first
      // element to print. Calling front() outside this expression would be undefined for an empty
      // list.
      EXPECT_TRUE(got.empty()) << got.front();
    }
  }

  // This test runs from its build tree, whose folders it may name; nothing else.
  TestEnv env;
  // The build tree is resolved on disk, and the last two parts are simply appended. Nothing here
  // creates that folder, so a declared place has to be accepted without existing.
  const fs::path own =
      fs::weakly_canonical(pelloran::testing::bin_dir().parent_path()) / "test-tmp" / "lasting";
  struct Read {
    std::optional<std::string> value;
    std::vector<fs::path> expected;
  } reads[] = {
      {own.string(), {own}},
      {env.root().string(), {}},
      {"test-tmp/lasting", {}},
      {std::nullopt, {}},
  };
  for (const auto& read : reads) {
    SCOPED_TRACE(read.value.value_or("unset"));
    // The variable changes between calls within one process, and nullopt stands for unset.
    // test_lasting_places therefore has to read it on each call; remembering the first answer
    // would break the later rows.
    env.set(TEST_LASTING_PLACE_ENV, read.value);
    EXPECT_EQ(test_lasting_places(), read.expected);
  }
}

TEST(LinuxEntries, ExactFilesAndTheirScriptsReadBack) {
  const std::string script = "echo \"$1\" 100% 'x'\n";
  // Two layers of escaping are stacked here. The Exec quoting turns " into \" and $ into \$, then
  // the entry file's string rules double each backslash and write the line feed as \n. A per cent
  // sign is doubled because % starts a field code. In sh -c the word after the script becomes $0,
  // so pelloran fills that slot and the files from %F start at $1.
  EXPECT_EQ(desktop_exec_value(script),
            "/bin/sh -c \"echo \\\\\"\\\\$1\\\\\" 100%% 'x'\\n\" pelloran %F");
  EXPECT_EQ(entry_text(FileManager::nemo, script),
            "[Nemo Action]\n"
            "Name=Transcribe with Pelloran\n"
            "Comment=Transcribe the selected audio and video files into text beside them\n"
            "Exec=" +
                desktop_exec_value(script) +
                "\n"
                "Icon-Name=audio-x-generic\n"
                "Selection=notnone\n"
                "Mimetypes=audio/*;video/*;\n");
  EXPECT_EQ(entry_text(FileManager::dolphin, script),
            "[Desktop Entry]\n"
            "Type=Service\n"
            "Name=Transcribe with Pelloran\n"
            "MimeType=audio/*;video/*;\n"
            "X-KDE-ServiceTypes=KonqPopupMenu/Plugin\n"
            "Actions=transcribe\n"
            "\n"
            "[Desktop Action transcribe]\n"
            "Name=Transcribe with Pelloran\n"
            "Icon=audio-x-generic\n"
            "Exec=" +
                desktop_exec_value(script) + "\n");
  const std::string nautilus = entry_text(FileManager::nautilus, script);
  // A Nautilus entry is itself an executable script and has no Exec line, so no escaping applies.
  // The test fixes its first line and requires the given script to stand unchanged at the very
  // end.
  EXPECT_EQ(nautilus.rfind("#!/bin/sh\n", 0), 0u);
  EXPECT_EQ(nautilus.substr(nautilus.size() - script.size()), script);

  // Every hostile text survives the Exec quoting as one argument.
  for (const std::string& text : kHostile) {
    SCOPED_TRACE(text);
    for (FileManager fm : FILE_MANAGERS) {
      // Nautilus entries wrap the text in further script, so what reads back is
      // nautilus_script(text). The other two file managers must return the bare text, with both
      // layers of Exec escaping undone.
      EXPECT_EQ(script_of_entry(fm, entry_text(fm, text)),
                fm == FileManager::nautilus ? nautilus_script(text) : text);
    }
  }
  // Nautilus shows a script under its file name, so this name is the menu title and carries no
  // extension. The other two take the title from the Name line inside the file and can use plain
  // file names.
  EXPECT_EQ(entry_path(FileManager::nautilus, "/d"),
            "/d/nautilus/scripts/Transcribe with Pelloran");
  EXPECT_EQ(entry_path(FileManager::nemo, "/d"), "/d/nemo/actions/pelloran.nemo_action");
  EXPECT_EQ(entry_path(FileManager::dolphin, "/d"),
            "/d/kio/servicemenus/pelloran-transcribe.desktop");
  // The parser refuses an unclosed quote, a quote in the middle of a word, a bare $ inside or
  // outside quotes, and a backslash before a character that needs no escape. Returning nullopt
  // keeps a damaged or foreign entry from being read as some other command.
  for (const char* broken : {"\"open", "a \"b\"c", "\"$x\"", "a$b", "\"a\\q\""}) {
    SCOPED_TRACE(broken);
    EXPECT_EQ(desktop_exec_args(broken), std::nullopt);
  }
}

// Parses a property list with Python's plistlib and prints it as JSON (sorted keys), after
// checking that every dictionary's keys are written in ascending order.
std::string plist_as_json(const TestEnv& env, const std::string& xml) {
  const fs::path file = env.write_file("plist.xml", xml);
  // The key order has to be checked on the raw XML, because sort_keys in the JSON output would
  // hide a wrong order. iter visits nested dictionaries as well, while findall takes just the
  // direct keys of each. A failed assert makes Python exit with an error and puts the keys on
  // stderr.
  const fs::path py = env.write_file("parse.py", R"PY(
import json, plistlib, sys
import xml.etree.ElementTree as ET
data = open(sys.argv[1], 'rb').read()
for d in ET.fromstring(data).iter('dict'):
    keys = [k.text for k in d.findall('key')]
    assert keys == sorted(keys), keys
print(json.dumps(plistlib.loads(data), sort_keys=True))
)PY");
  support::ProcessSpec spec;
  spec.argv = {"python3", py.string(), file.string()};
  const auto r = support::SystemProcessRunner().run(spec);
  // EXPECT is needed because ASSERT cannot be used in a function that returns a value. After a
  // failure the function still returns whatever was printed, and the caller's comparison then
  // fails as well.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

TEST(PropertyLists, InfoPlistIsExactAndTheWorkflowParsesToTheDocumentedStructure) {
  TestEnv env;
  EXPECT_EQ(plist_xml(service_info_plist()),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>NSServices</key>\n"
            "\t<array>\n"
            "\t\t<dict>\n"
            "\t\t\t<key>NSMenuItem</key>\n"
            "\t\t\t<dict>\n"
            "\t\t\t\t<key>default</key>\n"
            "\t\t\t\t<string>Transcribe with Pelloran</string>\n"
            "\t\t\t</dict>\n"
            "\t\t\t<key>NSMessage</key>\n"
            "\t\t\t<string>runWorkflowAsService</string>\n"
            "\t\t\t<key>NSRequiredContext</key>\n"
            "\t\t\t<dict>\n"
            "\t\t\t\t<key>NSApplicationIdentifier</key>\n"
            "\t\t\t\t<string>com.apple.finder</string>\n"
            "\t\t\t</dict>\n"
            "\t\t\t<key>NSSendFileTypes</key>\n"
            "\t\t\t<array>\n"
            "\t\t\t\t<string>public.movie</string>\n"
            "\t\t\t\t<string>public.audio</string>\n"
            "\t\t\t\t<string>public.mpeg-4</string>\n"
            "\t\t\t\t<string>public.mpeg-4-audio</string>\n"
            "\t\t\t</array>\n"
            "\t\t</dict>\n"
            "\t</array>\n"
            "</dict>\n"
            "</plist>\n");

  // The script carries characters XML escapes (<, >, &) and quotes; it must come back as is.
  const std::string script = "nohup 'a&b' <x >>\"$y\" 2>&1 &\n";
  // The keys are in the sorted order json.dumps gives, capitals before small letters. Types count
  // too: "523" must stay a string, 1 an integer and true a boolean. These are raw literals, so \"
  // and \n inside them are JSON escapes; the ordinary "\n" at the end is the line feed added by
  // Python's print.
  const std::string expected =
      R"({"AMApplicationBuild": "523", "AMApplicationVersion": "2.10", "AMDocumentVersion": "2", )"
      R"("actions": [{"action": {"AMAccepts": {"Container": "List", "Optional": true, "Types": )"
      R"(["com.apple.cocoa.string"]}, "AMActionVersion": "2.0.3", "AMApplication": ["Automator"], )"
      R"("AMParameterProperties": {"COMMAND_STRING": {}, "CheckedForUserDefaultShell": {}, )"
      R"("inputMethod": {}, "shell": {}, "source": {}}, "AMProvides": {"Container": "List", )"
      R"("Types": ["com.apple.cocoa.string"]}, "ActionBundlePath": )"
      R"("/System/Library/Automator/Run Shell Script.action", "ActionName": "Run Shell Script", )"
      R"("ActionParameters": {"COMMAND_STRING": "nohup 'a&b' <x >>\"$y\" 2>&1 &\n", )"
      R"("CheckedForUserDefaultShell": true, "inputMethod": 1, "shell": "/bin/zsh", "source": ""}, )"
      R"("BundleIdentifier": "com.apple.RunShellScript", "CFBundleVersion": "2.0.3", )"
      R"("CanShowSelectedItemsWhenRun": false, "CanShowWhenRun": true, "Category": )"
      R"(["AMCategoryUtilities"], "Class Name": "RunShellScriptAction", "InputUUID": )"
      R"("AEE78A00-0000-4000-8000-000000000002", "Keywords": ["Shell", "Script", "Command", )"
      R"("Run", "Unix"], "OutputUUID": "AEE78A00-0000-4000-8000-000000000003", "UUID": )"
      R"("AEE78A00-0000-4000-8000-000000000001", "UnlocalizedApplications": ["Automator"], )"
      R"("arguments": {}, "isViewVisible": true, "location": "309.000000:253.000000", )"
      R"("nibPath": "/System/Library/Automator/Run Shell Script.action/Contents/Resources/)"
      R"(main.nib"}, "isViewVisible": true}], "connectors": {}, "workflowMetaData": )"
      R"({"applicationBundleIDsByPath": {}, "applicationPaths": [], "inputTypeIdentifier": )"
      R"("com.apple.Automator.fileSystemObject", "outputTypeIdentifier": )"
      R"("com.apple.Automator.nothing", "presentationMode": 11, "processesInput": 0, )"
      R"("serviceApplicationBundleID": "com.apple.finder", "serviceApplicationPath": )"
      R"("/System/Library/CoreServices/Finder.app", "serviceInputTypeIdentifier": )"
      R"("com.apple.Automator.fileSystemObject", "serviceOutputTypeIdentifier": )"
      R"("com.apple.Automator.nothing", "serviceProcessesInput": 0, "systemImageName": )"
      R"("NSActionTemplate", "useAutomaticInputType": 0, "workflowTypeIdentifier": )"
      R"("com.apple.Automator.servicesMenu"}})"
      "\n";
  EXPECT_EQ(plist_as_json(env, plist_xml(workflow_document(script))), expected);
}

// An installer whose every answer the test sets.
struct ScriptedInstaller : Installer {
  ScriptOs system = ScriptOs::linux_desktop;
  // When set, install throws a QuickActionError with this text, which the command line must turn
  // into a message on stderr and exit code 1.
  std::optional<std::string> refuse;
  // Sets both the wording of the single check line and the flag beside it. The command prints the
  // wording but needs the flag to decide the exit code under --verify.
  bool check_ok = true;
  bool smoke_ok = true;
  std::vector<std::string> calls;
  InstallOutcome install(const InstallRequest& r) override {
    // The call is logged before the refusal is thrown, so the refused case still shows "install",
    // and the absence of "verify" after it proves that the command stopped there.
    calls.push_back(r.all ? "install all" : "install");
    if (refuse) throw QuickActionError(*refuse);
    InstallOutcome o;
    o.written = {"/d/entry"};
    o.checks = {{"   check entry: " + std::string(check_ok ? "OK" : "FAILED: x"), check_ok}};
    return o;
  }
  std::vector<fs::path> uninstall() override {
    calls.emplace_back("uninstall");
    return {"/d/a", "/d/b"};
  }
  // Both arguments are ignored; the answer depends on smoke_ok alone. That lets the cases fail the
  // smoke run and the entry check independently.
  std::pair<bool, std::string> verify(const InstallRequest&, double) override {
    calls.emplace_back("verify");
    return {smoke_ok, smoke_ok ? "fine" : "broken"};
  }
  ScriptOs os() const override { return system; }
};

// Exit code 0 means the work was done, 1 that installing was refused or that --verify found a
// fault, and 2 that the command line was wrong. A failed check is printed either way but changes
// the code just under --verify. The smoke run still takes place after a failed check, and
// --uninstall beats --verify whichever comes first in importance, not in position.
TEST(CommandLine, ExitCodesOutputAndWhichOptionWins) {
  const std::string closing =
      "\nRight-click a video/audio file in your file manager \u2192 look for\n"
      "   \"Transcribe with Pelloran\"  (possibly under a \"Scripts\" or \"Actions\" submenu).\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    ScriptOs os = ScriptOs::linux_desktop;
    bool check_ok = true, smoke_ok = true;
    std::optional<std::string> refuse;
    int code;
    std::vector<std::string> calls;
    // The rows are filled by position, so a new field must go in the same place in each of them.
    // "*" skips the comparison here and in err.
    std::string out;  // compared when not "*"
    // Left out, this demands an empty stderr, so the successful rows also prove that nothing was
    // printed there.
    std::string err = "";
  } cases[] = {
      {"plain",
       {},
       ScriptOs::linux_desktop,
       true,
       true,
       {},
       0,
       {"install"},
       "\u2705 Installed Quick Action: /d/entry\n   check entry: OK\n" + closing},
      {"a failed check without --verify",
       {},
       ScriptOs::linux_desktop,
       false,
       true,
       {},
       0,
       {"install"},
       "\u2705 Installed Quick Action: /d/entry\n   check entry: FAILED: x\n" + closing},
      {"verify passes",
       {"--verify", "--all"},
       ScriptOs::linux_desktop,
       true,
       true,
       {},
       0,
       {"install all", "verify"},
       "\u2705 Installed Quick Action: /d/entry\n   check entry: OK\n"
       "   runtime smoke: \u2705 fine\n" +
           closing},
      {"verify: smoke fails",
       {"--verify"},
       ScriptOs::linux_desktop,
       true,
       false,
       {},
       1,
       {"install", "verify"},
       "\u2705 Installed Quick Action: /d/entry\n   check entry: OK\n"
       "   runtime smoke: \u26a0\ufe0f  broken\n" +
           closing},
      {"verify: a check fails",
       {"--verify"},
       ScriptOs::linux_desktop,
       false,
       true,
       {},
       1,
       {"install", "verify"},
       "*"},
      {"refused",
       {"--verify"},
       ScriptOs::linux_desktop,
       true,
       true,
       "It moved.",
       1,
       {"install"},
       "",
       "\u26a0\ufe0f  Quick Action not installed: It moved.\n"},
      {"uninstall wins",
       {"--verify", "--uninstall"},
       ScriptOs::linux_desktop,
       true,
       true,
       {},
       0,
       {"uninstall"},
       "Removed Quick Action: /d/a\nRemoved Quick Action: /d/b\n"},
      {"unknown option", {"--bogus"}, ScriptOs::linux_desktop, true, true, {}, 2, {}, "", "*"},
      {"--all is Linux only", {"--all"}, ScriptOs::macos, true, true, {}, 2, {}, "", "*"},
      {"a stray operand", {"x"}, ScriptOs::linux_desktop, true, true, {}, 2, {}, "", "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new installer for each row keeps the call log from carrying over into the next comparison.
    ScriptedInstaller installer;
    installer.system = c.os;
    installer.check_ok = c.check_ok;
    installer.smoke_ok = c.smoke_ok;
    installer.refuse = c.refuse;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int code = quick_action_main(
        c.args, installer, {.exe = "/x/pelloran", .frozen = true, .root = "/r", .all = false});
    // Both captures are ended before anything is checked. GoogleTest allows one capture per stream
    // at a time, so a capture left open would abort the next row.
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(installer.calls, c.calls);
    if (c.out != "*") {
      EXPECT_EQ(out, c.out);
    }
    if (c.err != "*") {
      EXPECT_EQ(err, c.err);
    }
    // A usage error must put the usage line at the very start of stderr; rfind with position 0
    // matches there and nowhere else. These rows also expect an empty call log, so the arguments
    // are judged before anything is installed.
    if (c.code == 2) {
      EXPECT_EQ(err.rfind("usage: pelloran --install-quick-action", 0), 0u) << err;
    }
  }
  ScriptedInstaller installer;
  ::testing::internal::CaptureStdout();
  // Help has to work with no executable or root known. It goes to stdout and returns 0, unlike a
  // usage error, and the empty call log below shows that it installs nothing.
  EXPECT_EQ(
      quick_action_main({"-h"}, installer, {.exe = "", .frozen = true, .root = "", .all = false}),
      0);
  const std::string help = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(help.find("Install the Pelloran file-manager action."), std::string::npos) << help;
  // The installer reports Linux by default, where --all is accepted, so the help text must mention
  // it.
  EXPECT_NE(help.find("--all"), std::string::npos);
  EXPECT_TRUE(installer.calls.empty());
}

}  // namespace
}  // namespace pelloran::quick_action
