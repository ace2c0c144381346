#include "core/itemkey.hpp"

#include <vector>

#include "base/digest.hpp"
#include "base/text.hpp"

namespace brimlet::core::itemkey {

std::string compute(std::span<const std::string_view> values) {
  std::string joined;
  std::size_t size = values.size();
  for (std::string_view v : values)
    size += v.size();
  joined.reserve(size);
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) joined += SEPARATOR;
    joined += base::trim_view(values[i]);
  }
  // Measured after trimming and with separators counted: two values of 240 letters join to 481
  // units and are hashed.
  if (base::utf16_length(joined) <= MAX_RAW_LENGTH) return joined;
  std::string hashed(HASH_PREFIX);
  hashed += base::sha256_hex(joined);
  return hashed;
}

std::string compute(std::span<const std::optional<std::string>> values) {
  constexpr std::size_t INLINE = 8;
  std::string_view inline_views[INLINE];
  std::vector<std::string_view> heap_views;
  std::span<std::string_view> views;
  if (values.size() <= INLINE) {
    views = std::span<std::string_view>(inline_views, values.size());
  } else {
    heap_views.resize(values.size());
    views = heap_views;
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    // An unset value leaves its view empty, so its slot and separator stay and {"a", null, "b"}
    // cannot collide with {"a", "b"}.
    if (values[i]) views[i] = *values[i];
  }
  return compute(std::span<const std::string_view>(views));
}

std::string compute(std::initializer_list<std::optional<std::string>> values) {
  return compute(std::span<const std::optional<std::string>>(values.begin(), values.size()));
}

}  // namespace brimlet::core::itemkey
