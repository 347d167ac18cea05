// pelloran-rec: records this machine's output and microphone into two tracks.

#include <unistd.h>

#include <string>
#include <vector>

#include "rec_logic.h"
#include "recorder.h"

// Turns the command line into options, then either explains the usage or hands them to
// run_recorder(), whose result becomes the exit code.
int main(int argc, char** argv) {
  using namespace pelloran::rec;
  ParsedArgs parsed = parse_args(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed.options) {
    std::string text = "pelloran-rec: " + parsed.error + "\n" + usage_text();
    ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
    (void)ignored;
    return EXIT_USAGE;
  }
  // Help that was asked for goes to stdout with EXIT_OK; after a bad argument the same text goes
  // to stderr.
  if (parsed.options->help) {
    std::string text = usage_text();
    ssize_t ignored = ::write(STDOUT_FILENO, text.data(), text.size());
    (void)ignored;
    return EXIT_OK;
  }
  return run_recorder(*parsed.options);
}
