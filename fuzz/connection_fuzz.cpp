// DevTools messages as the browser connection reads them off its pipe: NUL-ended JSON
// texts, each read again with lone surrogate escapes replaced when it does not read at
// once. A text that reads at once has none, so the replacement leaves it as it is.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "automation/connection.hpp"
#include "base/json.hpp"

using namespace brimlet;

namespace {

void read_message(std::string_view text) {
  const std::string replaced = automation::detail::replace_lone_surrogates(text);
  const Json message = Json::parse(text, nullptr, false);
  if (!message.is_discarded() && replaced != text) __builtin_trap();
  (void)Json::parse(replaced, nullptr, false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    const std::size_t end = input.find('\0');
    read_message(input.substr(0, end));
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  return 0;
}
