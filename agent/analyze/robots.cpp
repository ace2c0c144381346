/*
 * Tells whether a site's robots.txt forbids a URL. _robots_blocked fetches the file from the URL's
 * own scheme and authority and hands the text to robots_forbids, which needs no network. There the
 * text is made valid UTF-8, split into lines and reduced to the Disallow values that apply to the
 * agent, and the path is compared with each as a plain prefix. Whatever prevents reading the file
 * counts as not blocked.
 */
#include "agent/analyze/robots.hpp"

#include <exception>
#include <string>
#include <vector>

#include "agent/analyze/url_parts.hpp"
#include "base/http.hpp"
#include "base/text.hpp"
#include "core/urlsafe.hpp"

namespace brimlet::analyze {

namespace {

// Line ends: LF, CR (CR LF counts once), and the other Unicode line separators.
bool is_line_break(char32_t c) noexcept {
  switch (c) {
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x85:
    case 0x2028:
    case 0x2029:
      return true;
    default:
      return false;
  }
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    // next_code_point moves `pos` past the character, so `at` keeps where it began and the line
    // ends before its break.
    const char32_t c = base::next_code_point(text, pos);
    if (!is_line_break(c)) continue;
    lines.push_back(text.substr(start, at - start));
    // Without this skip "a\r\nb" would give an empty line between "a" and "b".
    if (c == 0x0D && pos < text.size() && text[pos] == '\n') ++pos;
    start = pos;
  }
  // Keeps a last line that has no break after it; a text ending in a break adds no empty line.
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// The Disallow values of the groups that apply to `agent`: a group applies when its last
// User-agent line names "*" or the agent.
std::vector<std::string> forbidden_prefixes(std::string_view body, std::string_view agent) {
  // The prefixes are copies, because robots_forbids passes in a temporary text that is gone by the
  // time it loops over them.
  std::vector<std::string> prefixes;
  bool applies = false;
  for (std::string_view line : lines_of(body)) {
    // Without a '#' find returns npos and substr keeps the whole line.
    line = base::trim_view(line.substr(0, line.find('#')));
    const std::size_t colon = line.find(':');
    if (line.empty() || colon == std::string_view::npos) continue;
    const std::string_view key = base::trim_view(line.substr(0, colon));
    const std::string_view value = base::trim_view(line.substr(colon + 1));
    if (base::equals_ci(key, "user-agent")) {
      applies = value == "*" || base::equals_ci(value, agent);
    } else if (base::equals_ci(key, "disallow") && applies && !value.empty()) {
      prefixes.emplace_back(value);
    }
  }
  return prefixes;
}

std::string fetch(std::string url) {
  base::http::Request request;
  request.url = std::move(url);
  request.headers.emplace_back("User-Agent", std::string(ROBOTS_USER_AGENT));
  request.connect_timeout = ROBOTS_TIMEOUT;
  request.read_timeout = ROBOTS_TIMEOUT;
  request.total_timeout = ROBOTS_TOTAL_TIMEOUT;
  request.max_body_bytes = ROBOTS_MAX_BYTES;
  request.gate = core::urlsafe::assert_public_address;
  // A redirect can lead to another host, so each hop is checked before it is followed.
  request.before_redirect = [](const std::string& hop) { core::urlsafe::assert_safe_url(hop); };
  return base::http::perform(request).body;
}

}  // namespace

bool _robots_blocked(std::string_view url, std::string_view path_agent) {
  const UrlParts parts = _split_url(url);
  const std::string scheme = base::ascii_lower(parts.scheme);
  if (scheme != "http" && scheme != "https") return false;
  if (!parts.authority || parts.authority->empty()) return false;
  std::string body;
  try {
    body = fetch(std::string(parts.scheme) + "://" + std::string(*parts.authority) + "/robots.txt");
  } catch (const std::exception&) {
    return false;  // no readable robots.txt forbids nothing
  }
  const std::string_view target = parts.path.empty() ? std::string_view("/") : parts.path;
  return robots_forbids(body, target, path_agent);
}

bool robots_forbids(std::string_view body, std::string_view path, std::string_view agent) {
  for (const std::string& prefix : forbidden_prefixes(base::to_valid_utf8(body), agent)) {
    if (path.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace brimlet::analyze
