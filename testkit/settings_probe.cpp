// Prints where base::settings finds the .env file and the page scripts, after loading the
// file, for tests that copy this program into an install-like tree and run it there;
// whether the process could still be dumped before and after loading; and what the file
// set of a few names and of the log level.
#include <sys/prctl.h>

#include <cstdio>
#include <exception>

#include "base/log.hpp"
#include "base/settings.hpp"

int main() {
  try {
    const int dumpable_before = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
    const auto file = brimlet::base::settings::load();
    std::printf("dumpable=%d before load, %d after\n", dumpable_before,
                ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0));
    std::printf("env_file=%s\njs_dir=%s\n", file.c_str(),
                brimlet::base::settings::js_dir().c_str());
    for (const char* name : {"BRIMLET_PROBE", "LD_PRELOAD"}) {
      const auto value = brimlet::base::settings::get(name);
      std::printf("%s=%s\n", name, value ? value->c_str() : "<unset>");
    }
    std::printf("debug lines %s\n", brimlet::base::log::debug_enabled() ? "on" : "off");
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
