// The transcription command line: `pelloran --transcribe [--dry-run] FILE…`.

#include <unistd.h>
#include <CLI/CLI.hpp>

#include <cstdlib>
#include <iostream>
#include <optional>

#include "core/paths.h"
#include "core/transcribe/run_driver.h"
#include "support/capped_log.h"
#include "support/unicode.h"

namespace pelloran::run_driver {

namespace {

constexpr const char* kDescription =
    "Transcribe media files with AssemblyAI (diarized) \u2014 the transcript lands beside each "
    "file as <name>.txt.";
constexpr const char* kUsage = "usage: pelloran [-h] [--dry-run] [--version] [FILE ...]";

}  // namespace

int transcribe_main(const std::vector<std::string>& args) {
  CLI::App app(kDescription, "pelloran");
  app.set_help_flag("-h,--help", "show this help message and exit");
  app.set_version_flag("--version", std::string(APP_NAME) + " " + VERSION,
                       "show the version and exit");
  bool dry_run = false;
  std::vector<std::string> files;
  app.add_flag("--dry-run", dry_run,
               "no cloud call: write a stub .txt per file (wiring test, no spend)");
  app.add_option("FILE", files, "video/audio file(s) to transcribe");

  try {
    std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 parses from the back
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::CallForVersion&) {
    std::cout << APP_NAME << " " << VERSION << std::endl;
    return 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << kUsage << "\npelloran: error: " << e.what() << std::endl;
    return 2;
  }

  if (dry_run) ::setenv(DRYRUN_ENV, "1", 1);
  // Every launcher (the tray, the file-manager action, the desktop entry) appends this
  // command's output to the transcription log. Written line by line through the capped log
  // writer, the log keeps to its cap however many files the runs take; in a terminal the
  // output stays where it is.
  std::optional<support::StdoutToLog> to_log;
  const fs::path log = transcribe_log_path();
  if (support::fd_is_file_at(STDOUT_FILENO, log)) to_log.emplace(log);
  std::vector<std::string> kept;
  for (const auto& f : files) {
    if (!support::is_blank(f)) kept.push_back(f);
  }
  if (kept.empty()) {
    notify(APP_NAME, "No files selected to transcribe.");
    std::cerr << kUsage << std::endl;
    return 2;
  }
  return transcribe_all(kept);
}

}  // namespace pelloran::run_driver
