// The installer's command line: `pelloran --install-quick-action [--verify | --uninstall]`,
// with --all where file managers are looked for on PATH.

#include <CLI/CLI.hpp>

#include <exception>
#include <iostream>

#include "core/setup/quick_action.h"
#include "texts/texts.h"

namespace pelloran::quick_action {

namespace {

constexpr const char* WARN = "\u26a0\ufe0f";
constexpr const char* CHECK = "\u2705";

}  // namespace

// Returns the process exit code: 0 after success or help, 1 when the install, a requested check or
// another step fails, 2 when the arguments do not parse. Progress goes to stdout and errors to
// stderr.
int quick_action_main(const std::vector<std::string>& args, Installer& installer,
                      const InstallRequest& request) {
  const bool on_linux = installer.os() == ScriptOs::linux_desktop;
  const texts::PlatformTexts& texts = on_linux ? texts::linux_texts() : texts::macos_texts();
  const std::string usage = on_linux ? "usage: pelloran --install-quick-action [-h] [--all] "
                                       "[--verify | --uninstall]"
                                     : "usage: pelloran --install-quick-action [-h] [--verify | "
                                       "--uninstall]";

  CLI::App app(texts.quick_action_cli_description, "pelloran --install-quick-action");
  app.set_help_flag("-h,--help", "show this help message and exit");
  bool uninstall = false;
  bool verify = false;
  bool all = false;
  app.add_flag("--uninstall", uninstall, "Remove the Quick Action.");
  app.add_flag("--verify", verify, "After installing, dry-run the embedded command.");
  // Registered on Linux alone, so on macOS --all is an unknown option that ends in the usage
  // error, and the variable stays false.
  if (on_linux) {
    app.add_flag("--all", all,
                 "Install for Nautilus, Nemo and Dolphin whether they are present or not "
                 "(default: those found on PATH).");
  }
  try {
    std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 parses from the back
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // CallForHelp derives from ParseError, so it has to be caught first; the other way round, -h
    // would print an error and return 2.
    std::cout << app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << usage << "\npelloran --install-quick-action: error: " << e.what() << std::endl;
    return 2;
  }

  try {
    if (uninstall) {
      for (const fs::path& p : installer.uninstall()) {
        std::cout << "Removed Quick Action: " << p.string() << '\n';
      }
      std::cout << std::flush;
      return 0;
    }

    InstallRequest req = request;
    // The command line decides: whatever the caller had put in this field is overwritten, in the
    // copy only.
    req.all = all;
    InstallOutcome outcome;
    try {
      // A QuickActionError gets its own wording here, while other exceptions travel on to the
      // outer handler. The outcome is declared outside this try because the report below still
      // needs it.
      outcome = installer.install(req);
    } catch (const QuickActionError& e) {
      std::cerr << WARN << "  Quick Action not installed: " << e.what() << std::endl;
      return 1;
    }
    bool passed = true;
    for (const fs::path& p : outcome.written) {
      std::cout << CHECK << " Installed Quick Action: " << p.string() << '\n';
    }
    for (const ReportLine& line : outcome.checks) {
      std::cout << line.text << '\n';
      // Folded in after printing, so one failed check does not hide the lines that follow it.
      passed = passed && line.ok;
    }
    // Flushed before verify runs, so the install report is already out if that step takes time or
    // throws.
    std::cout << std::flush;
    if (verify) {
      const auto [ok, message] = installer.verify(req);
      std::cout << "   runtime smoke: " << (ok ? CHECK : std::string(WARN) + " ") << ' ' << message
                << '\n';
      passed = passed && ok;
    }
    std::cout << '\n';
    for (const char* line : texts.quick_action_closing_lines) std::cout << line << '\n';
    std::cout << std::flush;
    // A check that failed counts only when the user asked for verification.
    return verify && !passed ? 1 : 0;
  } catch (const std::exception& e) {
    // Pushes out what was already reported, so that it comes before the error on a shared
    // terminal.
    std::cout << std::flush;
    std::cerr << "pelloran --install-quick-action: error: " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace pelloran::quick_action
