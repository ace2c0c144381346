// Prints where base::settings finds the .env file and the page scripts, after loading the
// file, for tests that copy this program into an install-like tree and run it there; and
// whether the process could still be dumped before and after loading.
#include <sys/prctl.h>

#include <cstdio>
#include <exception>

#include "base/settings.hpp"

int main() {
  try {
    const int dumpable_before = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
    const auto file = brimlet::base::settings::load();
    std::printf("dumpable=%d before load, %d after\n", dumpable_before,
                ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0));
    std::printf("env_file=%s\njs_dir=%s\n", file.c_str(),
                brimlet::base::settings::js_dir().c_str());
    const auto probe = brimlet::base::settings::get("BRIMLET_PROBE");
    std::printf("probe=%s\n", probe ? probe->c_str() : "<unset>");
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
