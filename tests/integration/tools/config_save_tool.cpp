// config_save_tool KEY VALUE [COUNT]
// Saves the string VALUE under KEY with config::save. With COUNT, saves COUNT times in a
// row, the values "VALUE#1" … "VALUE#COUNT". Exit 0 when every save succeeded, else 1.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/config.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: config_save_tool KEY VALUE [COUNT]\n");
    return 1;
  }
  const std::string key = argv[1];
  const std::string value = argv[2];
  const int count = argc == 4 ? std::atoi(argv[3]) : 0;
  try {
    if (count <= 0) {
      pelloran::config::save(key, value);
    } else {
      for (int i = 1; i <= count; ++i) pelloran::config::save(key, value + "#" + std::to_string(i));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "config_save_tool: %s\n", e.what());
    return 1;
  }
  return 0;
}
