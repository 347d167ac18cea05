// history_append_tool FILE WRITER_ID COUNT
// Appends COUNT history lines to FILE, one record at a time, with media paths
// "/m/<WRITER_ID>-<n>" for n = 0 .. COUNT-1, compacting as any appender does.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/transcribe/history.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: history_append_tool FILE WRITER_ID COUNT\n");
    return 2;
  }
  const std::string file = argv[1];
  const std::string writer = argv[2];
  const long count = std::strtol(argv[3], nullptr, 10);
  for (long n = 0; n < count; ++n) {
    pelloran::history::record_at(file, "/m/" + writer + "-" + std::to_string(n), std::nullopt,
                                 static_cast<double>(n));
  }
  return 0;
}
