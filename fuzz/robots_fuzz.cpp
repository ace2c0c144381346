// robots.txt bodies as sites send them: the first line is the path asked about, the rest
// the file. Reading never throws.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/analyze/robots.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t line_end = input.find('\n');
  if (line_end == std::string_view::npos) return 0;
  const std::string_view path = input.substr(0, line_end);
  const std::string_view body = input.substr(line_end + 1);
  (void)brimlet::analyze::robots_forbids(body, path, "*");
  (void)brimlet::analyze::robots_forbids(body, path, brimlet::analyze::ROBOTS_USER_AGENT);
  return 0;
}
