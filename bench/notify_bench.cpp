// One agent process draining pending notifications: send_pending until a call finds
// nothing, with the settings of the environment (BRIMLET_DB, BRIMLET_SMTP_*). Prints one
// JSON line; bench/run_notify_bench starts two of these at once next to the Node peer.
//
//   bench_notify

#include <chrono>
#include <cstdio>

#include "agent/notify/deliver.hpp"
#include "base/error.hpp"
#include "base/settings.hpp"

int main() {
  try {
    brimlet::base::settings::load();
    const auto start = std::chrono::steady_clock::now();
    int handled = 0;
    for (int n; (n = brimlet::notify::send_pending()) > 0;)
      handled += n;
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("{\"name\": \"brimlet\", \"handled\": %d, \"seconds\": %.3f}\n", handled,
                took.count());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_notify: %s\n", brimlet::describe(e).c_str());
    return 1;
  }
}
