#pragma once
// A small synchronous HTTP client on libcurl, for requests to addresses that members
// supply. Every socket the client opens, redirect hops included, is first shown to the
// request's connection gate, which may refuse it before a single packet leaves.
//
// Redirects are followed here rather than by libcurl, so that headers holding secrets go
// only to the origin they were meant for.
//
// Blocking: call it from a worker thread (base/async.hpp), not from an event loop.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

struct sockaddr;

namespace brimlet::base::http {

// The peer could not be reached or the exchange broke off (refused connection, TLS
// failure, too many redirects, a redirect to another protocol or to no readable URL, a
// response too large).
class ConnectionError : public RuntimeError {
 public:
  explicit ConnectionError(std::string message)
      : RuntimeError("ConnectionError", std::move(message)) {}
};

// Header name → value, in sending order. Names compare without regard to letter case.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the first header of that name, or nullopt.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);
// Sets a header: the first one of that name takes the new name and value in its place,
// later ones of that name are dropped; a new name is appended.
void set_header(Headers& headers, std::string name, std::string value);
// Drops every header of that name.
void remove_header(Headers& headers, std::string_view name);

// Called with the address of every connection the client is about to open; throwing
// refuses it, and the request then fails with exactly that exception.
using ConnectionGate = std::function<void(const sockaddr& address)>;

// Called with the absolute URL of each redirect target before anything is done with it;
// throwing refuses the hop, and the request then fails with exactly that exception.
using RedirectGate = std::function<void(const std::string& url)>;

// Headers that are always kept to the origin of the request's URL.
inline constexpr std::string_view ALWAYS_SENSITIVE[] = {"Authorization", "Cookie",
                                                        "Proxy-Authorization"};

struct Request {
  std::string method = "GET";
  std::string url;
  // Content-Length and Transfer-Encoding are the client's own business and are not taken
  // from here; a wrong one would corrupt the exchange.
  Headers headers;
  std::optional<std::string> body;  // sent when present, also when empty
  std::chrono::milliseconds connect_timeout{30000};
  // The longest wait for data once connected (less than one byte per this period fails).
  std::chrono::milliseconds read_timeout{30000};
  // The longest the whole request may take, redirects included, however steadily data
  // comes: a peer that drips bytes would otherwise hold it for ever. Two minutes leave room
  // for a slow connect and for the largest body at about 600 KB a second.
  std::chrono::milliseconds total_timeout{120000};
  // Names (any letter case) of headers that hold secrets: from the first redirect hop that
  // leaves the origin (scheme, host, port) of `url` on, they are no longer sent. Those in
  // ALWAYS_SENSITIVE are treated so without being named. Other headers follow redirects.
  std::vector<std::string> sensitive_headers;
  // Redirects followed at most; a further one fails. 0: a redirect response is the answer.
  long max_redirects = 5;
  std::size_t max_body_bytes = 64u << 20;  // decoded size
  bool raise_for_status = true;            // a status of 400 or more throws HTTPError
  ConnectionGate gate;                     // none: every address is allowed
  RedirectGate before_redirect;            // none: every http or https target is followed
  // When set, the body is handed here piece by piece as it arrives instead of being kept
  // in Response::body, so that a large download never has to fit in memory;
  // max_body_bytes still bounds the total. Throwing stops the transfer, and the request
  // then fails with exactly that exception. Bodies of redirect responses would reach it
  // too: use it with max_redirects 0.
  std::function<void(std::string_view piece)> body_sink;
};

struct Response {
  int status = 0;
  Headers headers;  // of the last response when redirects were followed
  std::string body;
  std::string url;  // where the last response came from
};

// Performs the request, following redirects (301, 302, 303, 307 and 308 with a Location) up
// to `max_redirects`, to http and https targets only, each through `before_redirect` and
// each connection through the gate. As browsers do, 303 turns any method but GET and HEAD
// into a GET without a body (nor Content-Type and the like), and 301 and 302 do so for
// POST; 307 and 308 keep the method and the body. A hop to another origin drops the
// sensitive headers and Host. Proxies named in the environment are not used; a hop goes
// through a proxy only when the program's proxy finder (set_proxy_finder) names one for its
// URL. The gate then sees, instead of the proxy's socket, the addresses the hop's host
// name resolves to here (ConnectionError when it does not resolve): the proxy makes the
// connection on our behalf.
//
// Fails with the gate's own exception when it refuses an address, and the redirect gate's
// when it refuses a target; TimeoutError when connecting, a wait for data or the whole
// request takes too long; HTTPError(status, body) for a status of 400 or more (unless
// raise_for_status is off); ConnectionError for other transfer failures; ValueError for a
// method that is not an HTTP token or a header name or value that could not be sent as
// written (line breaks, NUL).
// Messages carry the request's URL, never header values.
Response perform(const Request& request);

// Given a hop's URL, the proxy it goes through: "host:port" (or "http://host:port"), or
// empty for a direct connection. Called on the requesting thread, before every hop; a
// finder that throws counts as empty.
using ProxyFinder = std::function<std::string(const std::string& url)>;

// For the whole process (the desktop on Windows sets the system's); none at first, and
// then every connection is direct. An empty function goes back to that.
void set_proxy_finder(ProxyFinder finder);

// For tests: every request trusts the certificates in the PEM file `file` instead of the
// system's; nullopt goes back to the system's. Returns the setting it replaces.
std::optional<std::string> _override_ca_file(std::optional<std::string> file);

// Bytes that may not stand in a URL's path or query as they are (blanks, controls,
// non-ASCII, and "\"<>\\^`{|}"), percent-encoded as UTF-8 the way browsers send them:
// libcurl refuses a URL with a blank and would send non-ASCII query text raw. Existing
// escapes stay, and the scheme and authority are left exactly as written. Relative
// references (a Location header, a page pattern) are escaped the same way.
std::string escape_url(std::string_view url);

}  // namespace brimlet::base::http
