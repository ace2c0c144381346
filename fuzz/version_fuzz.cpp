// Version texts and installer addresses from the update manifest: reading a version never
// throws, `is_newer` is the comparison of the read lists, and whether two addresses share
// the service's host and port does not depend on their order.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/engine/updater.hpp"

using namespace brimlet::desktop::engine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parts = updater::parse_ver(text);
  if (updater::is_newer(text) != (parts > updater::parse_ver("1.2.3"))) __builtin_trap();

  const auto cut = text.find('\n');
  if (cut != std::string_view::npos) {
    const std::string_view a = text.substr(0, cut), b = text.substr(cut + 1);
    if (updater::_same_network_location(a, b) != updater::_same_network_location(b, a))
      __builtin_trap();
  }
  return 0;
}
