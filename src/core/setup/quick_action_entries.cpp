// The entry files: the Automator workflow's property lists and the Linux file managers' entries,
// all built from the same embedded script.

#include <string>

#include "core/setup/desktop_entry.h"
#include "core/setup/quick_action.h"
#include "support/xml.h"

namespace pelloran::quick_action {

namespace {

// substr clamps to the length of the text, so a text shorter than the prefix compares unequal
// instead of being read past its end.
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

// ---- Property lists ----

namespace {

// Appends one value as whole lines, indented by one tab per level, and calls itself at depth + 1
// for the contents of arrays and dictionaries. Strings and keys are escaped here and nowhere
// earlier, so callers must pass raw text or it would be escaped twice.
void write_plist_value(const PlistValue& v, int depth, std::string& out) {
  const std::string indent(static_cast<std::size_t>(depth), '\t');
  if (const auto* s = std::get_if<std::string>(&v.value)) {
    out += indent + "<string>" + support::xml_escape(*s) + "</string>\n";
  } else if (const auto* b = std::get_if<bool>(&v.value)) {
    out += indent + (*b ? "<true/>\n" : "<false/>\n");
  } else if (const auto* i = std::get_if<long long>(&v.value)) {
    out += indent + "<integer>" + std::to_string(*i) + "</integer>\n";
  } else if (const auto* a = std::get_if<PlistArray>(&v.value)) {
    if (a->empty()) {
      out += indent + "<array/>\n";
      return;
    }
    out += indent + "<array>\n";
    for (const PlistValue& item : *a) write_plist_value(item, depth + 1, out);
    out += indent + "</array>\n";
  } else if (const auto* d = std::get_if<PlistDict>(&v.value)) {
    if (d->empty()) {
      out += indent + "<dict/>\n";
      return;
    }
    out += indent + "<dict>\n";
    // A key line and the value after it stand at the same depth, one deeper than the dictionary.
    // Because the order is sorted, the order of entries in the initializers below has no effect on
    // the output.
    for (const auto& [key, item] : *d) {  // std::map: ascending keys
      out += indent + "\t<key>" + support::xml_escape(key) + "</key>\n";
      write_plist_value(item, depth + 1, out);
    }
    out += indent + "</dict>\n";
  }
}

}  // namespace

std::string plist_xml(const PlistValue& root) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n";
  // The root starts at depth 0, so it shares the left margin with the plist element around it.
  write_plist_value(root, 0, out);
  out += "</plist>\n";
  return out;
}

// Builds the dictionary that declares the menu item: its title, the Finder as the only application
// it is offered in, and the file types it accepts. NSServices is an array even though it holds a
// single service.
PlistDict service_info_plist(std::string_view menu_title) {
  PlistArray types;
  for (const char* t : SEND_FILE_TYPES) types.emplace_back(t);
  PlistDict service{
      {"NSMenuItem", PlistDict{{"default", std::string(menu_title)}}},
      {"NSMessage", "runWorkflowAsService"},
      {"NSRequiredContext", PlistDict{{"NSApplicationIdentifier", "com.apple.finder"}}},
      {"NSSendFileTypes", std::move(types)},
  };
  return PlistDict{{"NSServices", PlistArray{std::move(service)}}};
}

// Builds the Automator document around one Run Shell Script action. The script goes in unescaped
// as COMMAND_STRING, since plist_xml does the escaping when the document is written.
// AMParameterProperties names the same five keys as ActionParameters, with an empty dictionary for
// each.
PlistDict workflow_document(std::string_view script) {
  const PlistDict empty;
  PlistDict action{
      {"AMAccepts", PlistDict{{"Container", "List"},
                              {"Optional", true},
                              {"Types", PlistArray{"com.apple.cocoa.string"}}}},
      {"AMActionVersion", "2.0.3"},
      {"AMApplication", PlistArray{"Automator"}},
      {"AMParameterProperties", PlistDict{{"COMMAND_STRING", empty},
                                          {"CheckedForUserDefaultShell", empty},
                                          {"inputMethod", empty},
                                          {"shell", empty},
                                          {"source", empty}}},
      {"AMProvides",
       PlistDict{{"Container", "List"}, {"Types", PlistArray{"com.apple.cocoa.string"}}}},
      {"ActionBundlePath", "/System/Library/Automator/Run Shell Script.action"},
      {"ActionName", "Run Shell Script"},
      {"ActionParameters", PlistDict{{"COMMAND_STRING", std::string(script)},
                                     {"CheckedForUserDefaultShell", true},
                                     {"inputMethod", 1},
                                     {"shell", "/bin/zsh"},
                                     {"source", ""}}},
      {"BundleIdentifier", "com.apple.RunShellScript"},
      {"CFBundleVersion", "2.0.3"},
      {"CanShowSelectedItemsWhenRun", false},
      {"CanShowWhenRun", true},
      {"Category", PlistArray{"AMCategoryUtilities"}},
      {"Class Name", "RunShellScriptAction"},
      {"InputUUID", INPUT_UUID},
      {"Keywords", PlistArray{"Shell", "Script", "Command", "Run", "Unix"}},
      {"OutputUUID", OUTPUT_UUID},
      {"UUID", ACTION_UUID},
      {"UnlocalizedApplications", PlistArray{"Automator"}},
      {"arguments", empty},
      {"isViewVisible", true},
      {"location", "309.000000:253.000000"},
      {"nibPath", "/System/Library/Automator/Run Shell Script.action/Contents/Resources/main.nib"},
  };
  // Describes the workflow as a services-menu item that takes file system objects and returns
  // nothing. The Finder identifier is the same one that service_info_plist requires as context.
  PlistDict meta{
      {"applicationBundleIDsByPath", empty},
      {"applicationPaths", PlistArray{}},
      {"inputTypeIdentifier", "com.apple.Automator.fileSystemObject"},
      {"outputTypeIdentifier", "com.apple.Automator.nothing"},
      {"presentationMode", 11},
      {"processesInput", 0},
      {"serviceApplicationBundleID", "com.apple.finder"},
      {"serviceApplicationPath", "/System/Library/CoreServices/Finder.app"},
      {"serviceInputTypeIdentifier", "com.apple.Automator.fileSystemObject"},
      {"serviceOutputTypeIdentifier", "com.apple.Automator.nothing"},
      {"serviceProcessesInput", 0},
      {"systemImageName", "NSActionTemplate"},
      {"useAutomaticInputType", 0},
      {"workflowTypeIdentifier", "com.apple.Automator.servicesMenu"},
  };
  // The action sits in a dictionary of its own inside the actions array. There is only one, so
  // connectors has nothing to join.
  return PlistDict{
      {"AMApplicationBuild", "523"},
      {"AMApplicationVersion", "2.10"},
      {"AMDocumentVersion", "2"},
      {"actions", PlistArray{PlistDict{{"action", std::move(action)}, {"isViewVisible", true}}}},
      {"connectors", empty},
      {"workflowMetaData", std::move(meta)},
  };
}

// ---- Linux file managers ----

const char* file_manager_name(FileManager fm) {
  switch (fm) {
    case FileManager::nautilus:
      return "Nautilus";
    case FileManager::nemo:
      return "Nemo";
    case FileManager::dolphin:
      return "Dolphin";
  }
  // Reached only if fm holds a value outside the three enumerators. The switch has no default,
  // which lets a compiler warn when an enumerator is added but not handled.
  return "";
}

const char* file_manager_program(FileManager fm) {
  switch (fm) {
    case FileManager::nautilus:
      return "nautilus";
    case FileManager::nemo:
      return "nemo";
    case FileManager::dolphin:
      return "dolphin";
  }
  return "";
}

// Nautilus uses the file name of a script as its menu label, so that file is called SERVICE_NAME.
// The other two take their label from the Name key inside the file, which leaves the file name
// free.
fs::path entry_path(FileManager fm, const fs::path& data_home) {
  switch (fm) {
    case FileManager::nautilus:
      return data_home / "nautilus" / "scripts" / SERVICE_NAME;
    case FileManager::nemo:
      return data_home / "nemo" / "actions" / "pelloran.nemo_action";
    case FileManager::dolphin:
      return data_home / "kio" / "servicemenus" / "pelloran-transcribe.desktop";
  }
  return {};
}

// Nautilus runs its entry directly and so needs the execute bit, and KDE wants it on service menus
// that a user has installed. A Nemo action is only read as data.
bool entry_is_executable(FileManager fm) {
  return fm != FileManager::nemo;
}

// Puts a short shell prologue before the script, so that it finds the files in its positional
// parameters as it does in the other entries. With no arguments given, the newline-separated
// variable is split into them: IFS is a newline alone, so "my song.mp3" stays whole, and set -f
// keeps a * in a name from being expanded. The variable is unquoted because the splitting depends
// on it. Both settings are undone before the script starts.
std::string nautilus_script(std::string_view script) {
  return "#!/bin/sh\n"
         "# " +
         std::string(SERVICE_NAME) +
         "\n"
         "if [ \"$#\" -eq 0 ] && [ -n \"${NAUTILUS_SCRIPT_SELECTED_FILE_PATHS:-}\" ]; then\n"
         "    IFS='\n"
         "'\n"
         "    set -f\n"
         "    set -- $NAUTILUS_SCRIPT_SELECTED_FILE_PATHS\n"
         "    set +f\n"
         "    unset IFS\n"
         "fi\n" +
         std::string(script);
}

namespace {

// The quoting rule of Exec: a double-quoted argument in which ", `, $ and \ are escaped.
std::string exec_quoted(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    // For example, the script text echo "$1" becomes "echo \"\$1\"". The backslash is in the set
    // as well, so that desktop_exec_args can tell an escape from a literal one.
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// In an Exec value a single percent sign starts a field code. A script with date +%F has to be
// written as date +%%F, or the file manager would put the selected files in its place.
std::string percent_doubled(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// The value of `key` in `group` of a desktop-entry-style file, as written (escapes kept).
std::optional<std::string> ini_value(std::string_view text, std::string_view group,
                                     std::string_view key) {
  bool in_group = false;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    // The last line counts even without a newline at its end.
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.front() == '[') {
      // Any other header ends the group. This matters for the Dolphin entry, where Name stands in
      // two groups and Exec belongs to the second.
      in_group = line == "[" + std::string(group) + "]";
      continue;
    }
    // The equals sign is part of the match, so a longer key that starts with the same letters is
    // not taken. The first match wins, and a key with nothing after the sign gives an empty
    // string, which differs from nullopt.
    if (in_group && starts_with(line, std::string(key) + "=")) {
      return std::string(line.substr(key.size() + 1));
    }
    if (end == text.size()) break;
  }
  return std::nullopt;
}

}  // namespace

// Encodes in three layers: Exec quoting, then doubled percent signs, then the string escapes of
// desktop entries. " %F" is added last so that it remains a field code for the selected files.
// With sh -c, the word after the script becomes $0; without SCRIPT_NAME there, the first file
// would take that place and be missing from the script's arguments.
std::string desktop_exec_value(std::string_view script) {
  return desktop_entry::escape_string(
             percent_doubled("/bin/sh -c " + exec_quoted(script) + " " + SCRIPT_NAME)) +
         " %F";
}

// Splits an Exec value into its arguments, undoing the layers of desktop_exec_value from the
// outside in: string escapes first, then quotes, then percent signs. Returns nullopt as soon as
// the quoting rules are broken, not a partial list.
std::optional<std::vector<std::string>> desktop_exec_args(std::string_view value) {
  const std::string line = desktop_entry::unescape_string(value);
  std::vector<std::string> args;
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ') {
      ++i;
      continue;
    }
    std::string arg;
    if (line[i] == '"') {
      ++i;
      for (;;) {
        // The value ended before the closing quote.
        if (i >= line.size()) return std::nullopt;
        const char c = line[i];
        if (c == '"') break;
        if (c == '\\') {
          if (i + 1 >= line.size()) return std::nullopt;
          const char n = line[i + 1];
          // Only the four characters that exec_quoted escapes may follow a backslash.
          if (n != '"' && n != '`' && n != '$' && n != '\\') return std::nullopt;
          arg += n;
          i += 2;
          continue;
        }
        if (c == '`' || c == '$') return std::nullopt;
        arg += c;
        ++i;
      }
      ++i;
      // A closing quote must end the argument, so "ab"c is refused and not joined into abc.
      if (i < line.size() && line[i] != ' ') return std::nullopt;
    } else {
      while (i < line.size() && line[i] != ' ') {
        // These characters are reserved outside quotes. Tab and newline are among them, so only a
        // space separates arguments.
        if (std::string_view("\"'\\><~|&;$*?#()`\t\n").find(line[i]) != std::string_view::npos)
          return std::nullopt;
        arg += line[i++];
      }
    }
    // %% is a literal percent sign; other field codes stay for the caller to expand.
    std::string unpercented;
    for (std::size_t k = 0; k < arg.size(); ++k) {
      unpercented += arg[k];
      // Skips the second sign of a pair: 100%% becomes 100%, while %F passes through unchanged.
      if (arg[k] == '%' && k + 1 < arg.size() && arg[k + 1] == '%') ++k;
    }
    args.push_back(std::move(unpercented));
  }
  return args;
}

std::string entry_text(FileManager fm, std::string_view script) {
  switch (fm) {
    case FileManager::nautilus:
      return nautilus_script(script);
    case FileManager::nemo:
      return "[Nemo Action]\n"
             "Name=" +
             std::string(SERVICE_NAME) +
             "\n"
             "Comment=Transcribe the selected audio and video files into text beside them\n"
             "Exec=" +
             desktop_exec_value(script) +
             "\n"
             "Icon-Name=audio-x-generic\n"
             "Selection=notnone\n"
             "Mimetypes=audio/*;video/*;\n";
    // The name after Actions= must match the group header below it, and entry_exec looks for Exec
    // under that same header; the three have to change together.
    case FileManager::dolphin:
      return "[Desktop Entry]\n"
             "Type=Service\n"
             "Name=" +
             std::string(SERVICE_NAME) +
             "\n"
             "MimeType=audio/*;video/*;\n"
             "X-KDE-ServiceTypes=KonqPopupMenu/Plugin\n"
             "Actions=transcribe\n"
             "\n"
             "[Desktop Action transcribe]\n"
             "Name=" +
             std::string(SERVICE_NAME) +
             "\n"
             "Icon=audio-x-generic\n"
             "Exec=" +
             desktop_exec_value(script) + "\n";
  }
  return "";
}

// Reads back the command that entry_text wrote. The result is nullopt for Nautilus, whose entry is
// a shell script with no Exec key, and also when the key is missing or its value does not parse.
std::optional<std::vector<std::string>> entry_exec(FileManager fm, std::string_view text) {
  if (fm == FileManager::nautilus) return std::nullopt;
  const auto exec = fm == FileManager::nemo ? ini_value(text, "Nemo Action", "Exec")
                                            : ini_value(text, "Desktop Action transcribe", "Exec");
  if (!exec) return std::nullopt;
  return desktop_exec_args(*exec);
}

// Recovers the shell text held in an entry. For Nautilus that is the whole file, prologue
// included, not just the script handed to entry_text.
std::optional<std::string> script_of_entry(FileManager fm, std::string_view text) {
  if (fm == FileManager::nautilus) return std::string(text);
  const auto args = entry_exec(fm, text);
  // The arguments are laid out as /bin/sh, -c, script, SCRIPT_NAME, %F, so the script is at index
  // 2. The size is tested before any index is used.
  if (!args || args->size() < 3 || (*args)[1] != "-c") return std::nullopt;
  return (*args)[2];
}

}  // namespace pelloran::quick_action
