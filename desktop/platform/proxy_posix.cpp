#include "desktop/platform/platform.hpp"

namespace brimlet::desktop::platform {

// The Linux desktop has no system proxy setting of its own that we follow.
std::string system_proxy(std::string_view) {
  return {};
}

void _forget_system_proxies() {}

}  // namespace brimlet::desktop::platform
