/*
 * Transcribes chosen files in a separate process and lists past ones in the History submenu.
 * transcribe_files() hands the picked paths to spawn_transcribe(), which runs the program detached
 * with its output going to the log. render_history() reads the stored entries and rebuilds the
 * rows only when their fingerprint has changed; a click opens the target or reveals it from a
 * worker. The subtitles item adds or removes one format in the saved list.
 */
#include "tray/transcribe_items.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <system_error>

#include "core/config.h"
#include "core/menu/menu_text.h"
#include "core/notify.h"
#include "core/paths.h"
#include "support/fs.h"
#include "support/log.h"
#include "tray/context.h"

namespace pelloran::tray {

namespace {

// Stands for "no transcript" in a fingerprint (a real path is never empty).
constexpr const char* NO_TRANSCRIPT = "";

}  // namespace

// Paths a.mp4 and b.wav give {exe, --transcribe, a.mp4, b.wav}. Each path is an argument of its
// own, so spaces in it need no quoting.
std::vector<std::string> transcribe_cmd(const std::vector<std::string>& paths,
                                        const std::string& pelloran_exe) {
  std::vector<std::string> argv{pelloran_exe, "--transcribe"};
  argv.insert(argv.end(), paths.begin(), paths.end());
  return argv;
}

std::map<std::string, std::optional<std::string>> transcribe_env(
    const std::optional<std::string>& base_path) {
  std::string path = TRANSCRIBE_PATH_PREFIX;
  // An empty PATH is left out, because a trailing colon would put the current directory into the
  // search.
  if (base_path && !base_path->empty()) path += ":" + *base_path;
  return {{"PATH", path}};
}

// Two histories count as equal when file name, transcript and time agree row by row, in order. A
// missing transcript becomes an empty string, so one that arrives later changes the fingerprint.
HistoryFingerprint history_fingerprint(const std::vector<history::Entry>& entries) {
  HistoryFingerprint fp;
  fp.reserve(entries.size());
  for (const auto& e : entries) {
    fp.emplace_back(std::filesystem::path(e.media).filename().string(),
                    e.output.value_or(NO_TRANSCRIPT), e.at);
  }
  return fp;
}

TranscribeItems::TranscribeItems(TrayContext& ctx)
    : ctx_(ctx),
      history_menu_(MenuItem::submenu("History")),
      folder_item_(MenuItem::item("Recordings Folder", [this] { open_recordings_folder(); })),
      subtitles_item_(MenuItem::item(SUBTITLES_LINE, [this] { toggle_subtitles(); })) {
  history_menu_->add(MenuItem::item("No recordings yet"));
  const auto formats = config::transcript_formats();
  subtitles_item_->set_checked(std::find(formats.begin(), formats.end(), config::FORMAT_SRT) !=
                               formats.end());
}

void TranscribeItems::toggle_subtitles() {
  const bool on = !subtitles_item_->checked();
  // The other formats the file names stay as they are.
  std::vector<std::string> formats = config::transcript_formats();
  // Removed in both cases and added back only when turning on, so the format is not appended a
  // second time.
  std::erase(formats, config::FORMAT_SRT);
  if (on) formats.emplace_back(config::FORMAT_SRT);
  formats = config::normalize_transcript_formats(formats);
  try {
    config::save(config::TRANSCRIPT_FORMATS_KEY, formats);
    // Comes after the save, so a failure leaves the mark as it was.
    subtitles_item_->set_checked(on);
  } catch (...) {
    support::log_exception("cannot save the transcript formats");
  }
}

void TranscribeItems::transcribe_files() {
  OpenPanelSpec spec;
  spec.message = "Choose audio or video files to transcribe";
  spec.choose_files = true;
  spec.choose_directories = false;
  spec.multiple = true;
  spec.media_kinds = {"video", "audio"};
  ctx_.shell().activate();
  std::vector<std::string> chosen = ctx_.shell().open_panel(spec);
  std::vector<std::string> paths;
  for (auto& p : chosen) {
    if (!p.empty()) paths.push_back(std::move(p));
  }
  if (paths.empty()) return;
  spawn_transcribe(paths);
  ctx_.notify("Pelloran", menu_text::transcribing_line(paths.size()));
}

void TranscribeItems::spawn_transcribe(const std::vector<std::string>& paths) {
  const auto& deps = ctx_.deps();
  std::string failure;
  try {
    const std::filesystem::path log(deps.log_path);
    std::error_code ec;
    // True only when a directory was made, so the mode of an existing one is left alone. An error
    // is not handled here; a missing directory shows up when the log is opened.
    if (std::filesystem::create_directories(log.parent_path(), ec)) {
      ::chmod(log.parent_path().c_str(), CONFIG_DIR_MODE);
    }
    // Appending lets several runs share the log without overwriting each other; a new file gets
    // access for its owner only.
    support::UniqueFd fd = support::open_nofollow(log, O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (!fd.valid()) {
      failure = "Cannot open " + log.string() + ": " + std::strerror(errno);
    } else {
      support::ProcessSpec spec;
      spec.argv = transcribe_cmd(paths, deps.pelloran_exe);
      spec.env = transcribe_env(getenv_str("PATH"));
      spec.cwd = deps.root.string();
      spec.new_session = true;
      spec.capture_output = false;
      spec.output_fd = fd.get();
      support::ProcessRunner& runner =
          deps.runner != nullptr ? *deps.runner : support::system_runner();
      runner.spawn_detached(spec);
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    support::log_error("transcription didn't start: ", failure);
    ctx_.notify("Pelloran \u2014 transcription didn't start", failure, notify::KIND_ERROR);
  }
}

void TranscribeItems::render_history() {
  std::vector<history::Entry> entries = history::entries();
  HistoryFingerprint fp = history_fingerprint(entries);
  // fingerprint_ is empty before the first call, so that call builds the menu even for an empty
  // history.
  if (fingerprint_ && *fingerprint_ == fp) return;
  fingerprint_ = std::move(fp);
  history_menu_->clear();
  if (entries.empty()) {
    history_menu_->add(MenuItem::item("No recordings yet"));
    return;
  }
  for (auto& e : entries) {
    // Taken before the entry is moved into the action below.
    const std::string title = menu_text::shorten(e.display(), menu_text::SHORT_LIMIT);
    history_menu_->add(
        MenuItem::item(title, [this, entry = std::move(e)] { on_history_click(entry); }));
  }
}

void TranscribeItems::on_history_click(const history::Entry& entry) {
  auto target = entry.target();
  const auto& desktop = ctx_.deps().desktop;
  if (!target) return;
  if (target->action == "open") {
    desktop->open(target->path);
    return;
  }
  // Asking the file manager can take a while when it has to start first; the menu stays live.
  auto reveal = [desktop, path = target->path] { desktop->reveal(path); };
  // The lambda owns copies of the desktop handle and the path, so it does not depend on the row,
  // which a later render may drop.
  ctx_.start_worker(std::move(reveal));
}

void TranscribeItems::open_recordings_folder() {
  const std::filesystem::path dir = config::recording_dir();
  std::error_code ec;
  // Makes sure there is a folder to open on a fresh setup. An error goes into ec instead of being
  // thrown, and the open is still tried.
  std::filesystem::create_directories(dir, ec);
  ctx_.deps().desktop->open(dir.string());
}

}  // namespace pelloran::tray
