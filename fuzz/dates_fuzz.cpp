// Publication date texts from pages: never throws, and a date found lies in the years
// 1-9999.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/collect/dates.hpp"
#include "base/time.hpp"

using namespace brimlet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace std::chrono;
  // Near both ends of the range too, where relative texts step outside it.
  for (const Timestamp now : {Timestamp{sys_days{year{2026} / 5 / 17} + hours{9}},
                              base::MIN_TIMESTAMP, base::MAX_TIMESTAMP}) {
    const auto found = collect::dates::parse_published(text, now);
    if (found && !base::in_range(*found)) __builtin_trap();
  }
  return 0;
}
