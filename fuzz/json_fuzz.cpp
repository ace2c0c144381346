// The JSON readers: any bytes either read or fail with ValueError; what reads writes back
// and reads again to the same value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

using namespace brimlet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const bool exact : {false, true}) {
    Json value;
    try {
      value = exact ? base::parse_json_exact(text) : base::parse_json(text);
    } catch (const ValueError&) {
      continue;
    }
    // JSON never holds a raw NUL byte.
    if (text.find('\0') != std::string_view::npos) __builtin_trap();
    const std::string written = base::dumps(value);
    const Json again = exact ? base::parse_json_exact(written) : base::parse_json(written);
    if (base::dumps(again) != written) __builtin_trap();
    (void)base::dumps(value, {.ascii = true, .spaced = false});
  }
  return 0;
}
