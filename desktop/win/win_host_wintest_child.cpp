// The program the host check starts, built as Brimlet.exe. Modes:
//   hold NAME SECONDS  takes the single-instance mutex NAME, writes "held" (or "refused"),
//       and keeps it for SECONDS before ending
//   acquire NAME  tries to take NAME as a new launch does; writes "true" or "false" and the
//       milliseconds it took

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "desktop/platform/platform.hpp"

int main(int argc, char** argv) {
  using brimlet::desktop::platform::acquire_single_instance;
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "hold" && argc == 4) {
    bool held = acquire_single_instance(argv[2]);
    std::printf("%s\n", held ? "held" : "refused");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[3]) * 1000));
    return 0;
  }
  if (mode == "acquire" && argc == 3) {
    auto started = std::chrono::steady_clock::now();
    bool held = acquire_single_instance(argv[2]);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    std::printf("%s %lld\n", held ? "true" : "false", static_cast<long long>(took.count()));
    return 0;
  }
  return 100;
}
