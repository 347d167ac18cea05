/*
 * Settles what must be known before Qt starts: the usage text, whether the tray has a display,
 * which Qt platform it should use, and how to say so in one line. The environment is read only
 * through the lookup passed in, and no state is kept between calls. has_graphical_session and
 * choose_display decide separately: the second names a platform even when there is no display, so
 * a caller has to ask the first for that. Nothing here changes the environment; the caller must
 * apply set_platform before Qt starts.
 */
#include "core/startup.h"

#include <string_view>

namespace pelloran::startup {

std::string help_text() {
  // Adjacent literals join into one string. Where a piece ends without a line feed, as after "no
  // ", the sentence goes on along the same output line.
  return "usage: pelloran [-h]\n"
         "       pelloran --transcribe [-h] [--dry-run] [--format LIST] [--version] [FILE ...]\n"
         "       pelloran --install-quick-action [-h] [--all] [--verify | --uninstall]\n"
         "       pelloran --diagnose\n"
         "\n"
         "Pelloran records meetings and turns recordings and other audio or video files into\n"
         "speaker-labelled transcripts.\n"
         "\n"
         "  pelloran                  start the tray (needs a graphical session)\n"
         "  pelloran --pick-files     open the tray's file picker to transcribe files (the\n"
         "                            running tray's, or a tray started for it)\n"
         "  -h, --help                show this help and exit\n"
         "\n"
         "  pelloran --transcribe FILE ...\n"
         "                            transcribe media files with AssemblyAI (diarized); each\n"
         "                            transcript lands beside its file as <name>.txt\n"
         "    --dry-run               no cloud call: write a stub .txt per file (wiring test, no "
         "spend)\n"
         "    --format LIST           also write srt, vtt or json beside each .txt (comma-\n"
         "                            separated; this run only, over the setting\n"
         "                            transcript_formats)\n"
         "    --version               show the version and exit\n"
         "    -h, --help              show the transcription command's help and exit\n"
         "  exit status: 0 every file done (or skipped: another live run has it), 1 a file\n"
         "  failed, 2 usage error\n"
         "\n"
         "  pelloran --install-quick-action\n"
         "                            install the file manager's \"Transcribe with Pelloran\" "
         "entry\n"
         "                            (Nautilus, Nemo and Dolphin found on PATH)\n"
         "    --all                   install for all three, whether present or not\n"
         "    --verify                after installing, dry-run the embedded command; exit 1\n"
         "                            when a check fails\n"
         "    --uninstall             remove it\n"
         "    -h, --help              show the installer's help and exit\n"
         "  exit status: 0 installed (or removed), 1 refused, failed or, with --verify, a check\n"
         "  failed, 2 usage error\n"
         "\n"
         "  pelloran --diagnose       print what a bug report needs: versions, paths, services, "
         "the\n"
         "                            last log lines; never the API key\n"
         "  exit status: 0 printed, 2 usage error\n"
         "\n"
         "The API key comes from ASSEMBLYAI_API_KEY or from the secret store (set it from the "
         "tray).\n";
}

bool has_graphical_session(const EnvLookup& env) {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    if (auto value = env(name); value && !value->empty()) return true;
  }
  // An explicit platform list ("offscreen", "wayland;xcb", "vnc:size=800x600") is Qt's to
  // honour; only the two that need a display server are judged by the variables above.
  const std::optional<std::string> platforms = env("QT_QPA_PLATFORM");
  if (!platforms) return false;
  // One entry that needs no display server is enough: "wayland;xcb" skips both and gives false,
  // while "xcb;offscreen" gives true at its second entry.
  std::string_view rest = *platforms;
  while (!rest.empty()) {
    const std::size_t semi = rest.find(';');
    const std::string_view entry = rest.substr(0, semi);
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    // Options after the colon are cut off before the comparison, so "vnc:size=800x600" is judged
    // as "vnc". The prefix test below also takes in names such as "wayland-egl".
    const std::string_view platform = entry.substr(0, entry.find(':'));
    if (platform.empty() || platform == "xcb" || platform.rfind("wayland", 0) == 0) continue;
    return true;
  }
  return false;
}

namespace {

bool set_and_not_empty(const EnvLookup& env, const char* name) {
  const std::optional<std::string> value = env(name);
  return value && !value->empty();
}

}  // namespace

DisplayChoice choose_display(const EnvLookup& env) {
  DisplayChoice c;
  const std::optional<std::string> session_type = env("XDG_SESSION_TYPE");
  // Either sign is enough, so a session typed "wayland" counts even when WAYLAND_DISPLAY is
  // missing.
  c.wayland_session =
      set_and_not_empty(env, "WAYLAND_DISPLAY") || (session_type && *session_type == "wayland");
  const bool has_x = set_and_not_empty(env, "DISPLAY");
  c.xwayland = c.wayland_session && has_x;
  // The session fields are filled before this early return because display_line reads them for a
  // user's choice too. set_platform stays empty, which leaves the user's variable as it is.
  if (const std::optional<std::string> chosen = env("QT_QPA_PLATFORM");
      chosen && !chosen->empty()) {
    c.user_chose = true;
    c.platform = *chosen;
    return c;
  }
  // The other branch also takes the case of no display at all, which yields "xcb" with nothing to
  // set. With both WAYLAND_DISPLAY and DISPLAY set, platform and set_platform are both "xcb".
  if (c.wayland_session && !has_x) {
    c.platform = "wayland";
  } else {
    c.platform = "xcb";
    // Qt itself would pick Wayland in a Wayland session; on plain X11 it picks xcb anyway.
    if (c.wayland_session) c.set_platform = "xcb";
  }
  return c;
}

std::string display_line(const DisplayChoice& c) {
  const std::string session = c.wayland_session ? "Wayland session" : "X11 session";
  // This must be tested first: a user's own "wayland" would otherwise be reported as the native
  // fallback.
  if (c.user_chose) return session + ", tray on QT_QPA_PLATFORM=" + c.platform;
  if (c.platform == "wayland") return session + ", tray on Wayland (native)";
  return session + (c.wayland_session ? ", tray on Xwayland" : ", tray on X11");
}

}  // namespace pelloran::startup
