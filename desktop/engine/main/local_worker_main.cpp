// The local worker on its own, for diagnosis: the device configuration of this user, the
// poll loop on the main thread until the service rejects the device key.

#include <string>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/settings.hpp"
#include "desktop/engine/local_worker.hpp"

namespace worker = brimlet::desktop::engine::local_worker;

int main() {
  try {
    // The device key is read next. No .env, as for the desktop program.
    brimlet::base::settings::forbid_dumps();
  } catch (const std::exception& e) {
    brimlet::base::log::error("brimlet-local-worker", brimlet::describe(e));
    return 1;
  }
  brimlet::Json config = worker::load_config();
  const bool usable = config.is_object() && config.contains("server_url") &&
                      config["server_url"].is_string() && config.contains("key") &&
                      config["key"].is_string();
  if (!usable) {
    // The whole line is what an operator is told to look for: no tag. The path in UTF-8,
    // like the rest of the line, whatever the system's own encoding.
    const std::u8string path = worker::config_path().u8string();
    brimlet::base::log::error("", "디바이스 설정 없음: " + std::string(path.begin(), path.end()) +
                                      " — exe 에서 로그인 먼저");
    return 1;
  }
  try {
    worker::worker().run(config["server_url"].get<std::string>(), config["key"].get<std::string>());
  } catch (const std::exception& e) {
    brimlet::base::log::error("brimlet-local-worker", brimlet::describe(e));
    return 1;
  }
  return 0;
}
