// .env lines: any line gives a name and value or nothing; a name read is one the
// environment can hold.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto entry = brimlet::base::settings::parse_dotenv_line(line);
  if (entry && (entry->first.empty() || entry->first.find('=') != std::string::npos)) {
    __builtin_trap();
  }
  return 0;
}
