// The local worker on its own, for diagnosis: the device configuration of this user, the
// poll loop on the main thread until the service rejects the device key.

#include <iostream>
#include <string>

#include "base/error.hpp"
#include "desktop/engine/local_worker.hpp"

namespace worker = brimlet::desktop::engine::local_worker;

int main() {
  brimlet::Json config = worker::load_config();
  const bool usable = config.is_object() && config.contains("server_url") &&
                      config["server_url"].is_string() && config.contains("key") &&
                      config["key"].is_string();
  if (!usable) {
    std::cerr << "디바이스 설정 없음: " << worker::config_path().string()
              << " — exe 에서 로그인 먼저" << std::endl;
    return 1;
  }
  try {
    worker::worker().run(config["server_url"].get<std::string>(), config["key"].get<std::string>());
  } catch (const std::exception& e) {
    std::cerr << brimlet::describe(e) << std::endl;
    return 1;
  }
  return 0;
}
