#pragma once
// Whether a site's robots.txt forbids a path to a crawler: advice for the service, which
// decides itself whether to collect. Only the groups and Disallow lines are read; Allow,
// wildcards and the rest of the newer rules are not.

#include <chrono>
#include <cstddef>
#include <string_view>

namespace brimlet::analyze {

// The User-Agent of the robots.txt request.
inline constexpr std::string_view ROBOTS_USER_AGENT = "BrimletBot";
// Connecting, and each wait for data once connected.
inline constexpr std::chrono::milliseconds ROBOTS_TIMEOUT{5000};
// The whole request, redirects included, however steadily a peer drips bytes.
inline constexpr std::chrono::milliseconds ROBOTS_TOTAL_TIMEOUT{15000};
// Real robots files stay within a few KiB (crawlers read at most 500 KiB of them); a larger
// answer counts as a failed fetch.
inline constexpr std::size_t ROBOTS_MAX_BYTES = 512 * 1024;

// True when the robots.txt of `url`'s site ({scheme}://{authority}/robots.txt) forbids
// `url`'s path to `path_agent`. Every failure to fetch it (no http or https URL, a refused
// address, connection, time-out, TLS or protocol error, a status of 400 or more, a file
// too large) gives false. Blocking: it fetches over the network; call it on the shared
// pool (base::run_blocking), not on the caller's event loop.
bool _robots_blocked(std::string_view url, std::string_view path_agent = "*");

// True when the robots.txt text `body` forbids `path` to `agent`; bytes that are not UTF-8
// are read as U+FFFD.
bool robots_forbids(std::string_view body, std::string_view path, std::string_view agent);

}  // namespace brimlet::analyze
