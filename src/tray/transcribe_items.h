#pragma once
// Transcription from the menu: the file picker, the detached `pelloran --transcribe` child, the
// History submenu and the Recordings Folder item. The tray never transcribes in its own
// process; progress comes back through the job status files that the poll reads.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/transcribe/history.h"
#include "tray/shell.h"

namespace pelloran::tray {

class TrayContext;

// Directories put in front of the child's PATH, so it finds a user-installed ffmpeg even when
// the tray was started at login with a minimal PATH.
inline constexpr const char* TRANSCRIBE_PATH_PREFIX = "/opt/homebrew/bin:/usr/local/bin";

// The child's command line: the `pelloran` executable, "--transcribe", then each path.
std::vector<std::string> transcribe_cmd(const std::vector<std::string>& paths,
                                        const std::string& pelloran_exe);

// The child's environment changes over `base_path` (the current PATH; nullopt when unset).
std::map<std::string, std::optional<std::string>> transcribe_env(
    const std::optional<std::string>& base_path);

// One (file name, transcript path or marker, time stamp) triple per shown history entry.
using HistoryFingerprint = std::vector<std::tuple<std::string, std::string, double>>;
HistoryFingerprint history_fingerprint(const std::vector<history::Entry>& entries);

inline constexpr const char* SUBTITLES_LINE = "Also Write Subtitles (.srt)";

class TranscribeItems {
 public:
  explicit TranscribeItems(TrayContext& ctx);

  MenuItemPtr history_menu() const { return history_menu_; }
  MenuItemPtr recordings_folder_item() const { return folder_item_; }
  // Settings: "Also Write Subtitles (.srt)", checked while the setting "transcript_formats"
  // holds srt.
  MenuItemPtr subtitles_item() const { return subtitles_item_; }

  // Menu action: pick files and start one child for all of them.
  void transcribe_files();
  // Starts one detached transcription child for `paths`; callable from any thread. A failed
  // start posts an error notification; nothing is retried.
  void spawn_transcribe(const std::vector<std::string>& paths);
  // Rebuilds the History submenu when what it shows changed (every poll).
  void render_history();
  void on_history_click(const history::Entry& entry);
  void open_recordings_folder();
  // Menu action of the subtitles item: adds srt to the formats, or takes it out.
  void toggle_subtitles();

 private:
  TrayContext& ctx_;
  MenuItemPtr history_menu_;
  MenuItemPtr folder_item_;
  MenuItemPtr subtitles_item_;
  std::optional<HistoryFingerprint> fingerprint_;
};

}  // namespace pelloran::tray
