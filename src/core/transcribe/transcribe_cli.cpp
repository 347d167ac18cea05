// The transcription command line: `pelloran --transcribe [--dry-run] [--format LIST] FILE…`.

#include <unistd.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <optional>

#include "core/config.h"
#include "core/paths.h"
#include "core/transcribe/run_driver.h"
#include "support/capped_log.h"
#include "support/unicode.h"

namespace pelloran::run_driver {

namespace {

constexpr const char* kDescription =
    "Transcribe media files with AssemblyAI (diarized) \u2014 the transcript lands beside each "
    "file as <name>.txt.";
constexpr const char* kUsage =
    "usage: pelloran [-h] [--dry-run] [--format LIST] [--version] [FILE ...]";

// The formats of a --format list, or nullopt with the complaint in `why`.
std::optional<std::vector<std::string>> parse_formats(const std::string& list, std::string* why) {
  std::vector<std::string> names;
  std::size_t from = 0;
  for (;;) {
    const std::size_t comma = list.find(',', from);
    const std::string name = support::to_lower(
        support::trim(list.substr(from, comma == std::string::npos ? comma : comma - from)));
    const auto& known = config::TRANSCRIPT_FORMATS;
    if (std::find_if(known.begin(), known.end(), [&](const char* k) { return name == k; }) ==
        known.end()) {
      *why = "argument --format: invalid choice: '" + name + "' (choose from txt, srt, vtt, json)";
      return std::nullopt;
    }
    names.push_back(name);
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return config::normalize_transcript_formats(names);
}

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
  std::optional<std::string> format_list;
  app.add_option("--format", format_list,
                 "also write srt, vtt or json beside each .txt (comma-separated; this run only, "
                 "over the setting transcript_formats)")
      ->type_name("LIST");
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

  RunOptions options;
  if (format_list) {
    std::string why;
    options.formats = parse_formats(*format_list, &why);
    if (!options.formats) {
      std::cerr << kUsage << "\npelloran: error: " << why << std::endl;
      return 2;
    }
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
  return transcribe_all(kept, options);
}

}  // namespace pelloran::run_driver
