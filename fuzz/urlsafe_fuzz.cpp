// The URL gate's reading of member-supplied addresses, host names looked up in a fixed
// table instead of the system resolver: a verdict or a ValueError, and an accepted URL
// is an http or https one.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/urlsafe.hpp"

using namespace brimlet;

namespace {

std::vector<std::string> table(const std::string& host, int) {
  if (host == "public.example") return {"93.184.216.34", "2606:2800:220:1::1"};
  if (host == "inner.example") return {"10.20.30.40"};
  if (host == "both.example") return {"93.184.216.34", "fd12:3456::1"};
  if (host == "mapped.example") return {"::ffff:127.0.0.1"};
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  try {
    if (core::urlsafe::assert_safe_url(url, table) != url) __builtin_trap();
    std::string scheme(url.substr(0, url.find(':')));
    for (char& c : scheme)
      c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (scheme != "http" && scheme != "https") __builtin_trap();
  } catch (const ValueError&) {
  }
  const std::size_t cut = url.find('\n');
  (void)core::urlsafe::_ip_is_public(url.substr(0, cut));
  return 0;
}
