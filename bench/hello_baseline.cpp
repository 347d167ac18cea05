// The start-up floor: prints a line, does nothing else, loads the same libraries as pelloran.
#include <cstdio>

int main() {
  std::puts("Pelloran 1.4.0");
  return 0;
}
