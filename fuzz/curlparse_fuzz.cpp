// Pasted curl commands: any text gives a request description or a ValueError.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "core/curlparse.hpp"

using namespace brimlet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const Json request = core::curlparse::parse(text);
    (void)base::dumps(request);
  } catch (const ValueError&) {
  }
  return 0;
}
