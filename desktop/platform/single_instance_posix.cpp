#include "desktop/platform/platform.hpp"

namespace brimlet::desktop::platform {

// Linux runs no second-launch takeover: several instances may run side by side.
bool acquire_single_instance(std::string_view) {
  return true;
}

}  // namespace brimlet::desktop::platform
