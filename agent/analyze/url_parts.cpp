/*
 * Cuts a URL from left to right into views, each step working on what the one before left over:
 * scheme, authority, path.
 */
#include "agent/analyze/url_parts.hpp"

namespace brimlet::analyze {

namespace {

bool is_letter(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_scheme_char(char c) noexcept {
  return is_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The length of the scheme before the first ":", or 0 when the text does not start with one.
std::size_t scheme_length(std::string_view url) noexcept {
  const std::size_t colon = url.find(':');
  // In "//host:80/a" the first colon belongs to the port; the leading "/" shows that there is no
  // scheme.
  if (colon == std::string_view::npos || colon == 0 || !is_letter(url[0])) return 0;
  for (std::size_t i = 1; i < colon; ++i) {
    if (!is_scheme_char(url[i])) return 0;
  }
  return colon;
}

}  // namespace

UrlParts _split_url(std::string_view url) noexcept {
  UrlParts parts;
  std::string_view rest = url;
  if (const std::size_t n = scheme_length(url); n > 0) {
    parts.scheme = url.substr(0, n);
    rest = url.substr(n + 1);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t end = rest.find_first_of("/?#");
    parts.authority = rest.substr(0, end);
    // When the authority runs to the end of the text, end is npos, which substr would reject as a
    // start position.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  parts.path = rest.substr(0, rest.find_first_of("?#"));
  return parts;
}

}  // namespace brimlet::analyze
