/*
 * Builds the shell script that a file manager's menu entry runs, decides which executable that
 * script may name, and dry-runs a script on a dummy file. entry_command joins the first two: it
 * picks or refuses the executable, script_params adds paths and messages, and command_string turns
 * them into text, with the paths quoted by shell_quote. embedded_exe goes the other way and reads
 * the executable back out of such a text. smoke_test gets its command from the caller and watches
 * for an output file.
 */
#include "core/setup/quick_action.h"

#include <stdlib.h>

#include <cstdio>
#include <system_error>

#include "core/paths.h"
#include "core/transcribe/run_driver.h"
#include "support/fs.h"
#include "support/unicode.h"
#include "texts/texts.h"

namespace pelloran::quick_action {

namespace {

// Bytes outside ASCII count as unsafe, so a word with an accented letter is quoted.
bool safe_unquoted(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

// ---- The embedded script ----

std::string shell_quote(std::string_view text) {
  // Written bare, an empty string would vanish from the command line and shift the arguments after
  // it.
  if (text.empty()) return "''";
  bool plain = true;
  for (char c : text) plain = plain && safe_unquoted(c);
  if (plain) return std::string(text);
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Single quotes cannot hold a single quote, so they are closed, the quote is added in double
      // quotes, and they are opened again: it's becomes 'it'"'"'s'.
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// Quoted and bare pieces that touch join into one word, so what shell_quote writes reads back
// unchanged. Leading blanks are not skipped: at a blank or an operator the result is nullopt and
// `pos` stays put.
std::optional<std::string> read_shell_word(std::string_view text, std::size_t& pos) {
  std::string word;
  // Tells the empty word '' from no word at all, as both leave `word` empty.
  bool any = false;
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '<' ||
        c == '>') {
      break;
    }
    any = true;
    if (c == '\'') {
      const std::size_t end = text.find('\'', pos + 1);
      if (end == std::string_view::npos) return std::nullopt;
      word.append(text.substr(pos + 1, end - pos - 1));
      pos = end + 1;
    } else if (c == '"') {
      ++pos;
      for (;;) {
        if (pos >= text.size()) return std::nullopt;
        const char d = text[pos];
        if (d == '"') break;
        if (d == '$' || d == '`') return std::nullopt;
        // Within double quotes a backslash escapes just these characters; before others it stays
        // as text. A backslash before a line feed joins the two lines and adds nothing.
        if (d == '\\' && pos + 1 < text.size() &&
            std::string_view("$`\"\\\n").find(text[pos + 1]) != std::string_view::npos) {
          if (text[pos + 1] != '\n') word += text[pos + 1];
          pos += 2;
          continue;
        }
        word += d;
        ++pos;
      }
      ++pos;
    } else if (c == '\\') {
      if (pos + 1 >= text.size()) return std::nullopt;
      if (text[pos + 1] != '\n') word += text[pos + 1];
      pos += 2;
    } else if (c == '$' || c == '`') {
      return std::nullopt;
    } else {
      word += c;
      ++pos;
    }
  }
  if (!any) return std::nullopt;
  return word;
}

void check_embedded_message(std::string_view message, bool in_abort_block) {
  struct Barred {
    char c;
    const char* shown;
  };
  static constexpr Barred kBarred[] = {
      {'"', "\""}, {'\'', "'"}, {'\\', "\\"}, {'\n', "line feed"}, {'\r', "carriage return"},
      {'$', "$"},  {'`', "`"},  {'%', "%"},
  };
  std::string offending;
  for (const Barred& b : kBarred) {
    // A percent sign matters where the message becomes part of a printf format, as in the abort
    // block.
    if (b.c == '%' && !in_abort_block) continue;
    if (message.find(b.c) == std::string_view::npos) continue;
    if (!offending.empty()) offending += ", ";
    offending += b.shown;
  }
  if (!offending.empty()) {
    throw std::logic_error("embedded message must not contain " + offending + ": " +
                           std::string(message));
  }
}

std::string script_abort_block(const ScriptParams& params, std::string_view message) {
  // The message is pasted in without quoting: into a double-quoted printf format and, on macOS,
  // also into an AppleScript string inside a single-quoted word. The check therefore has to come
  // before any text is built.
  check_embedded_message(message, true);
  const std::string msg(message);
  std::string out = "    printf \"%s Pelloran quick action aborted: " + msg +
                    "\\n\" \"$(date -u +%Y-%m-%dT%H:%M:%SZ)\" >>" + shell_quote(params.log_path) +
                    " 2>/dev/null\n";
  if (params.os == ScriptOs::macos) {
    out += "    osascript -e 'display notification \"" + msg +
           "\" with title \"Pelloran\"' >/dev/null 2>&1\n";
  } else {
    out += "    notify-send --app-name=Pelloran Pelloran \"" + msg + "\" >/dev/null 2>&1\n";
  }
  // Leaves before the nohup line that command_string puts after the block.
  out += "    exit 0\n";
  return out;
}

std::string command_string(const ScriptParams& params) {
  const std::string state = shell_quote(params.state_dir);
  const std::string exe = shell_quote(params.exe);
  const bool mac = params.os == ScriptOs::macos;
  // Finder hands over absolute paths; Nautilus hands over names relative to the folder, and
  // one that starts with a dash must not be read as an option.
  const std::string run_args = mac ? " --transcribe \"$@\"" : " --transcribe -- \"$@\"";
  // A file manager may start the script with a short PATH; the tools the run needs live here.
  const std::string path_line = mac ? "export PATH=\"$PATH:/opt/homebrew/bin:/usr/local/bin\"\n"
                                    : "export PATH=\"$PATH:/usr/local/bin:/usr/bin:/bin\"\n";
  // mkdir -p leaves the mode of an existing folder alone, hence the separate chmod.
  std::string out = "mkdir -p " + state + " 2>/dev/null && chmod 700 " + state + " 2>/dev/null\n";
  if (params.frozen) {
    out += path_line;
    out += "if ! [ -x " + exe + " ]; then\n";
    out += script_abort_block(params, params.moved_message);
  } else {
    // Both exports come before the pre-check, so --version runs in the same environment as the
    // real run. The PATH folders go at the end, so programs already found on PATH keep precedence.
    out += "export " + std::string(REPO_ROOT_ENV) + "=" + shell_quote(params.repo_root) + "\n";
    out += path_line;
    // The build must exist and start; --version exits at once without touching a file.
    out +=
        "if ! [ -x " + exe + " ] || ! " + exe + " --transcribe --version >/dev/null 2>&1; then\n";
    out += script_abort_block(params, params.setup_message);
  }
  out += "fi\n";
  // nohup and the ampersand let the run outlive the shell, which returns at once. The quoted "$@"
  // keeps a file name with blanks as one argument. embedded_exe finds this line by its leading
  // "nohup ", so the two must change together.
  out += "nohup " + exe + run_args + " >>" + shell_quote(params.log_path) + " 2>&1 &\n";
  return out;
}

std::optional<std::string> embedded_exe(std::string_view script) {
  std::size_t at = 0;
  for (;;) {
    at = script.find("nohup ", at);
    if (at == std::string_view::npos) return std::nullopt;
    // Only a match at the start of a line counts; one inside a path, as in '/opt/nohup x/app', is
    // passed over.
    if (at == 0 || script[at - 1] == '\n') break;
    at += 6;
  }
  std::size_t pos = at + 6;
  return read_shell_word(script, pos);
}

ScriptParams script_params(const InstallRequest& request, const std::string& exe, ScriptOs os) {
  const texts::PlatformTexts& texts =
      os == ScriptOs::macos ? texts::macos_texts() : texts::linux_texts();
  ScriptParams params;
  params.os = os;
  params.frozen = request.frozen;
  params.state_dir = state_dir().string();
  params.log_path = transcribe_log_path();
  params.exe = exe;
  params.repo_root = support::absolute_no_resolve(request.root).string();
  params.moved_message = texts.quick_action_moved_message;
  params.setup_message = texts.quick_action_setup_message;
  return params;
}

namespace {

// Follows links as far as the path exists; on an error the path is judged as given.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(p, ec);
  return ec ? p : r;
}

}  // namespace

fs::path stable_frozen_exe(const fs::path& exe, const ProgramChoice& choice) {
  const std::string home = choice.home.string();
  fs::path running = resolved(exe);
  const auto& lasting = choice.lasting_places;
  if (!is_volatile(running.string(), home, true, choice.os, lasting)) return running;
  // `standalone` may be empty, and calling an empty std::function throws, so it is tested first.
  if (choice.standalone && choice.standalone(choice.installed_exe) &&
      !is_volatile(resolved(choice.installed_exe).string(), home, true, choice.os, lasting)) {
    // Returned as configured, although its resolved target was what got judged; the running
    // program above is returned resolved.
    return choice.installed_exe;
  }
  throw QuickActionError(
      texts::fill(choice.texts->quick_action_install_refusal, {{"place", app_place(running)}}));
}

std::string entry_command(const InstallRequest& request, const ProgramChoice& choice) {
  fs::path exe;
  if (request.frozen) {
    exe = stable_frozen_exe(request.exe, choice);
  } else {
    // Fragile places are accepted for a checkout: it has nowhere else to go, and the script's
    // own pre-check catches a build that is gone. Volatile ones are refused.
    const fs::path root = resolved(support::absolute_no_resolve(request.root));
    // The added slash lets a root that is itself a listed folder match: "/tmp/" begins with the
    // prefix "/tmp/", while "/tmp" does not.
    if (is_volatile(root.string() + "/", choice.home.string(), false, choice.os,
                    choice.lasting_places)) {
      throw QuickActionError(texts::fill(choice.texts->quick_action_checkout_refusal,
                                         {{"root", request.root.string()}}));
    }
    exe = request.exe;
  }
  return command_string(script_params(request, exe.string(), choice.os));
}

// ---- Where an entry may point ----

bool is_volatile(std::string_view path, std::string_view home, bool wide, ScriptOs os) {
  static constexpr const char* kMacVolatile[] = {
      "/Volumes/",         "/tmp/",         "/private/tmp/",         "/var/tmp/",
      "/private/var/tmp/", "/var/folders/", "/private/var/folders/", "/Network/",
  };
  // Removable and network mounts, and the folders the system empties at boot or logout.
  static constexpr const char* kLinuxVolatile[] = {
      "/tmp/", "/var/tmp/", "/media/", "/run/media/", "/mnt/", "/run/user/", "/dev/shm/",
  };
  // Path and prefix are both folded, so /volumes/Disk/app matches /Volumes/. The slash ending each
  // prefix keeps /tmpfiles/app from matching /tmp/.
  const std::string folded = support::casefold(path);
  const auto matches = [&](std::string_view prefix) {
    return starts_with(folded, support::casefold(prefix));
  };
  if (os == ScriptOs::macos) {
    for (const char* p : kMacVolatile) {
      if (matches(p)) return true;
    }
  } else {
    for (const char* p : kLinuxVolatile) {
      if (matches(p)) return true;
    }
  }
  if (!wide) return false;
  // Trailing slashes go first: a home of "/home/u/" would otherwise give "/home/u//Downloads/",
  // which an ordinary path does not match.
  std::string h(home);
  while (!h.empty() && h.back() == '/') h.pop_back();
  if (matches(h + "/Downloads/")) return true;
  if (os == ScriptOs::macos && matches(h + "/Library/Mobile Documents/")) return true;
  return false;
}

bool is_volatile(std::string_view path, std::string_view home, bool wide, ScriptOs os,
                 const std::vector<fs::path>& lasting) {
  // Asked before the prefix lists, so a lasting folder under /tmp/ wins over them. Unlike there,
  // case matters in this comparison.
  for (const fs::path& folder : lasting) {
    if (lies_in(fs::path(path), folder)) return false;
  }
  return is_volatile(path, home, wide, os);
}

bool lies_in(const fs::path& path, const fs::path& folder) {
  // Without this test an empty folder would act as the root, since f + "/" would be "/", with
  // which every absolute path begins.
  if (folder.empty()) return false;
  std::string f = folder.string();
  while (!f.empty() && f.back() == '/') f.pop_back();
  // The slash on both sides makes a folder lie in itself but keeps /a/bc out of /a/b.
  return starts_with(path.string() + "/", f + "/");
}

std::vector<fs::path> lasting_places_for(std::string_view declared, const fs::path& running_exe,
                                         const fs::path& build_tree) {
  // Normalized before comparing, so dots cannot fake containment: with the tree /b/t, a declared
  // /b/t/../x becomes /b/x and is turned down.
  const fs::path place = fs::path(declared).lexically_normal();
  const fs::path tree = build_tree.lexically_normal();
  if (declared.empty() || !place.is_absolute() || !tree.is_absolute()) return {};
  if (!lies_in(place, tree) || !lies_in(running_exe.lexically_normal(), tree)) return {};
  return {place};
}

std::vector<fs::path> test_lasting_places() {
#ifdef PELLORAN_QUICK_ACTION_TEST_TREE
  const auto declared = getenv_str(TEST_LASTING_PLACE_ENV);
  if (!declared || !fs::path(*declared).is_absolute()) return {};
  const auto canonical = [](const fs::path& p) {
    std::error_code ec;
    fs::path r = fs::weakly_canonical(p, ec);
    // An empty path is not absolute, so a declared folder or tree that cannot be resolved is
    // turned down by lasting_places_for.
    return ec ? fs::path() : r;
  };
  return lasting_places_for(canonical(*declared).string(), canonical(executable_path()),
                            canonical(PELLORAN_QUICK_ACTION_TEST_TREE));
#else
  return {};
#endif
}

// Walks upwards from the executable: /Volumes/D/P.app/Contents/MacOS/p gives /Volumes/D/P.app. A
// folder named just ".app" does not count.
std::string app_place(const fs::path& exe) {
  for (fs::path p = exe.parent_path(); !p.empty(); p = p.parent_path()) {
    const std::string name = p.filename().string();
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".app") == 0) return p.string();
    // The root is its own parent, so the walk would not end without this.
    if (p == p.root_path()) break;
  }
  return exe.parent_path().string();
}

// ---- The smoke test ----

support::ProcessSpec shell_command(const std::string& shell, const std::string& script,
                                   const fs::path& media) {
  support::ProcessSpec spec;
  // After -c and the script, a shell takes the next argument as $0. Without SCRIPT_NAME the media
  // path would land there and "$@" would be empty.
  spec.argv = {shell, "-c", script, SCRIPT_NAME, media.string()};
  return spec;
}

namespace {

// Counts code points, not bytes, so the cut cannot split a UTF-8 sequence.
std::string last_chars(const std::string& text, std::size_t count) {
  const std::u32string cps = support::decode_utf8(text);
  if (cps.size() <= count) return text;
  return support::encode_utf8(std::u32string_view(cps).substr(cps.size() - count));
}

// Owns a fresh folder that mkdtemp opens to its owner alone, and removes it with its contents on
// destruction. A copy would remove the same folder twice, so copying is barred.
class TempDir {
 public:
  explicit TempDir(const fs::path& parent) {
    std::error_code ec;
    // A failure here is left to mkdtemp, which then fails too and supplies the reported error.
    fs::create_directories(parent, ec);
    std::string templ = (parent / "pelloran-qa-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) {
      // Saved at once, because building the message may change errno.
      const int err = errno;
      throw support::FileError(
          "cannot create a folder in " + parent.string() + ": " + support::errno_text(err), err);
    }
    path_ = templ;
  }
  ~TempDir() {
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string seconds_text(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f", s);
  return buf;
}

}  // namespace

std::pair<bool, std::string> smoke_test(const SmokeRun& run, support::ProcessRunner& runner,
                                        const support::Clocks& clocks) {
  const TempDir dir(run.tmp_dir);
  // The name holds blanks, so a script that leaves its arguments unquoted splits it and fails the
  // test.
  const fs::path media = dir.path() / SMOKE_MEDIA_NAME;
  const fs::path expected = dir.path() / SMOKE_OUTPUT_NAME;
  support::AtomicWriteOptions options;
  options.mode = 0600;
  support::atomic_write(media, SMOKE_MEDIA_BYTES, options);

  support::ProcessSpec spec = run.command(media);
  // Set after the caller has built the command, so these replace any values it put there.
  spec.env[run_driver::DRYRUN_ENV] = "1";
  spec.env[REPO_ROOT_ENV] = run.repo_root;
  spec.capture_output = true;
  spec.timeout_s = run.timeout_s;
  const support::ProcessResult result = runner.run(spec);
  if (result.timed_out) {
    throw std::runtime_error("the shell was still running after " + seconds_text(run.timeout_s) +
                             "s");
  }

  // The script may leave its work running in the background, so the shell's end proves nothing
  // about the transcript. The wait gets a full allowance of its own: with 20 s, shell and wait
  // together can take about 40 s.
  const double deadline = clocks.monotonic() + run.timeout_s;
  for (;;) {
    // Looked for before the clock is read, so even a zero time-out gets one look, and the last
    // sleep is followed by another. Existence is enough; the content is not read.
    if (support::exists_quiet(expected)) return {true, SMOKE_OK_MESSAGE};
    if (clocks.monotonic() >= deadline) break;
    clocks.sleep(VERIFY_POLL_S);
  }
  std::string said = support::trim(result.err);
  // Standard output is quoted only when standard error is blank.
  if (said.empty()) said = support::trim(result.out);
  return {false, "no dry-run output within " + seconds_text(run.timeout_s) + "s. shell said: '" +
                     last_chars(said, 300) + "'"};
}

}  // namespace pelloran::quick_action
