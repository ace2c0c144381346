#pragma once
// A small synchronous HTTP client on libcurl, for requests to addresses that members
// supply. Every socket the client opens, redirect hops included, is first shown to the
// request's connection gate, which may refuse it before a single packet leaves.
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
// failure, too many redirects, a redirect to another protocol, a response too large).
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
  long max_redirects = 5;
  std::size_t max_body_bytes = 64u << 20;  // decoded size
  bool raise_for_status = true;            // a status of 400 or more throws HTTPError
  ConnectionGate gate;                     // none: every address is allowed
};

struct Response {
  int status = 0;
  Headers headers;  // of the last response when redirects were followed
  std::string body;
  std::string url;  // where the last response came from
};

// Performs the request, following redirects up to `max_redirects` (http and https only,
// each hop through the gate). Proxies named in the environment are not used: a proxy would
// make the connection on our behalf, out of the gate's sight.
//
// Fails with the gate's own exception when it refuses an address; TimeoutError when
// connecting or a wait for data takes too long; HTTPError(status, body) for a status of
// 400 or more (unless raise_for_status is off); ConnectionError for other transfer
// failures; ValueError for a method that is not an HTTP token or a header name or value
// that could not be sent as written (line breaks, NUL). Messages carry the URL, never
// header values.
Response perform(const Request& request);

}  // namespace brimlet::base::http
