// Prints the application's version and a line end, for build and packaging scripts.

#include <cstdio>

#include "desktop/engine/version.hpp"

int main() {
  using brimlet::desktop::engine::version::VERSION;
  std::fwrite(VERSION.data(), 1, VERSION.size(), stdout);
  std::fputc('\n', stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
