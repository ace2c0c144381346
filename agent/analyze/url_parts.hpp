#pragma once
// The parts of a URL as written, split by the generic syntax (scheme ":" "//" authority
// path "?" query "#" fragment) without decoding, normalising or validating anything, so
// that two URLs can be compared exactly as the browser and the caller wrote them.

#include <optional>
#include <string_view>

namespace brimlet::analyze {

struct UrlParts {
  std::string_view scheme;  // empty when the text has none
  // What follows "//" up to the next "/", "?" or "#"; absent without "//".
  std::optional<std::string_view> authority;
  std::string_view path;  // up to "?" or "#"
};

// Views into `url`, which must outlive the result.
UrlParts _split_url(std::string_view url) noexcept;

}  // namespace brimlet::analyze
