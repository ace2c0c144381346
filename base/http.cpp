#include "base/http.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#include <sys/types.h>
#endif

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>

#include <curl/curl.h>

#include "base/log.hpp"
#include "base/mutex.hpp"
#include "base/text.hpp"

namespace brimlet::base::http {

namespace {

using Clock = std::chrono::steady_clock;
// A time-out this close to the request's deadline is the request's own limit.
constexpr auto LIMIT_SLACK = std::chrono::milliseconds(10);

base::Mutex proxy_mutex;
ProxyFinder proxy_finder BRIMLET_GUARDED_BY(proxy_mutex);

// The proxy for one hop: the finder's answer, or none when there is no finder or it fails.
std::string proxy_for(const std::string& url) {
  ProxyFinder finder;
  {
    const base::MutexLock lock(proxy_mutex);
    finder = proxy_finder;
  }
  if (!finder) return {};
  try {
    return finder(url);
  } catch (...) {
    base::log::debug_error("http", "no proxy found for " + url);
    return {};
  }
}

base::Mutex ca_file_mutex;
std::optional<std::string> ca_file BRIMLET_GUARDED_BY(ca_file_mutex);

std::optional<std::string> ca_file_override() {
  const base::MutexLock lock(ca_file_mutex);
  return ca_file;
}

// libcurl's global state, set up once per process. Never torn down: pool threads may
// still be inside a transfer while static objects are destroyed at exit.
void ensure_global_init() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) {
    throw RuntimeError(std::string("cannot initialise libcurl: ") + curl_easy_strerror(rc));
  }
}

struct EasyFree {
  void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;

struct SlistFree {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char);
}

// Framing is the client's: it knows the body it sends.
bool is_framing_header(std::string_view name) {
  return equals_ci(name, "Content-Length") || equals_ci(name, "Transfer-Encoding");
}

// Everything the callbacks share with one transfer. Callbacks never let an exception
// into libcurl: they keep it here and make the transfer stop.
struct Transfer {
  const Request* request = nullptr;
  Response response;
  std::exception_ptr refusal;  // from the gate
  std::exception_ptr sink_failure;
  std::size_t received = 0;  // body bytes of this hop, kept or handed to the sink
  bool too_large = false;
  std::optional<std::string> ca_file;  // for tests (_override_ca_file)
  std::string proxy;                   // of this hop; empty: direct
};

curl_socket_t open_socket(void* data, curlsocktype, curl_sockaddr* address) {
  auto* transfer = static_cast<Transfer*>(data);
  // After one refusal nothing else is opened, whatever other addresses the name has.
  if (transfer->refusal) return CURL_SOCKET_BAD;
  // Through a proxy the socket goes to the proxy, which the system's settings named; the
  // gate has judged the hop's own host before (check_through_proxy).
  if (transfer->request->gate && transfer->proxy.empty()) {
    try {
      sockaddr_storage copy{};
      if (address->addrlen > sizeof copy) throw ConnectionError("socket address too long");
      std::memcpy(&copy, &address->addr, address->addrlen);
      transfer->request->gate(reinterpret_cast<const sockaddr&>(copy));
    } catch (...) {
      transfer->refusal = std::current_exception();
      return CURL_SOCKET_BAD;
    }
  }
  // Not inherited: the processes we start (browsers) must not get our connections.
#ifdef _WIN32
  const SOCKET s = WSASocketW(address->family, address->socktype, address->protocol, nullptr, 0,
                              WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  return s == INVALID_SOCKET ? CURL_SOCKET_BAD : s;
#else
  const int fd = socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
#endif
}

// libcurl passes 1 as the item size and the byte count as the item count.
std::size_t write_body(char* data, std::size_t, std::size_t size, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t limit = transfer->request->max_body_bytes;
  if (size > limit - std::min(transfer->received, limit)) {
    transfer->too_large = true;
    return 0;  // anything but `size` stops the transfer
  }
  transfer->received += size;
  if (transfer->request->body_sink) {
    try {
      transfer->request->body_sink(std::string_view(data, size));
    } catch (...) {
      transfer->sink_failure = std::current_exception();
      return 0;
    }
    return size;
  }
  try {
    transfer->response.body.append(data, size);
  } catch (...) {
    transfer->too_large = true;
    return 0;
  }
  return size;
}

std::size_t write_header(char* data, std::size_t, std::size_t size, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size);
  try {
    // An interim response (100 Continue) may come before the real one; keep the last.
    if (line.starts_with("HTTP/")) {
      transfer->response.headers.clear();
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      transfer->response.headers.emplace_back(std::string(trim_view(line.substr(0, colon))),
                                              std::string(trim_view(line.substr(colon + 1))));
    }
  } catch (...) {
    return 0;
  }
  return size;
}

void check_header(std::string_view name, std::string_view value) {
  if (!is_token(name)) {
    throw ValueError("HTTP header name is not a token: " +
                     std::string(code_point_prefix(to_valid_utf8(name), 80)));
  }
  if (value.find_first_of("\r\n") != std::string_view::npos ||
      value.find('\0') != std::string_view::npos) {
    // The value may be a secret: only the name is reported.
    throw ValueError("HTTP header " + std::string(name) +
                     " holds a line break or NUL and cannot be sent");
  }
}

Slist header_list(const Headers& headers) {
  Slist list;
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) throw std::bad_alloc();
    (void)list.release();
    list.reset(next);
  };
  for (const auto& [name, value] : headers) {
    check_header(name, value);
    if (is_framing_header(name)) continue;
    // "Name:" alone would tell libcurl to drop the header; "Name;" sends it empty.
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  // No "Expect: 100-continue" round trip before larger bodies.
  if (!find_header(headers, "Expect")) append("Expect:");
  return list;
}

template <class T>
void set(CURL* easy, CURLoption option, T value) {
  const CURLcode rc = curl_easy_setopt(easy, option, value);
  if (rc != CURLE_OK) {
    throw RuntimeError(std::string("cannot set up the HTTP request: ") + curl_easy_strerror(rc));
  }
}

long whole_seconds(std::chrono::milliseconds period) {
  return std::max<long>(1, static_cast<long>((period.count() + 999) / 1000));
}

// ---------------------------------------------------------------------------------------
// Redirects

struct UrlFree {
  void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};
using Url = std::unique_ptr<CURLU, UrlFree>;

Url new_url() {
  Url url(curl_url());
  if (!url) throw std::bad_alloc();
  return url;
}

std::optional<std::string> part_of(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || !text) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

// A part of an absolute URL, or nullopt when the URL cannot be read or has no such part.
std::optional<std::string> url_part(const std::string& text, CURLUPart part, unsigned flags = 0) {
  const Url url = new_url();
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  return part_of(url.get(), part, flags);
}

// `target` (absolute or relative) read against `base`; nullopt when either cannot be read.
std::optional<std::string> resolve(const std::string& base, const std::string& target) {
  const Url url = new_url();
  if (curl_url_set(url.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_URL, target.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
          CURLUE_OK) {
    return std::nullopt;
  }
  return part_of(url.get(), CURLUPART_URL);
}

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

// nullopt for a URL that cannot be read, which then shares an origin with nothing.
std::optional<Origin> origin_of(const std::string& text) {
  const Url url = new_url();
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  auto scheme = part_of(url.get(), CURLUPART_SCHEME);
  auto host = part_of(url.get(), CURLUPART_HOST);
  auto port = part_of(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return Origin{ascii_lower(*scheme), ascii_lower(*host), std::move(*port)};
}

// The statuses browsers follow; 300, 304 and the rest are answers.
bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool is_sensitive(const Request& request, std::string_view name) {
  const auto named = [&](std::string_view s) { return equals_ci(s, name); };
  return std::any_of(std::begin(ALWAYS_SENSITIVE), std::end(ALWAYS_SENSITIVE), named) ||
         std::any_of(request.sensitive_headers.begin(), request.sensitive_headers.end(), named);
}

// Headers that describe a body, dropped with it when a redirect turns the request into a GET.
bool is_body_header(std::string_view name) {
  return equals_ci(name, "Content-Type") || equals_ci(name, "Content-Encoding") ||
         equals_ci(name, "Content-Language") || equals_ci(name, "Content-Location");
}

// One request of a redirect chain.
struct Hop {
  std::string method;
  std::string url;  // escaped
  const std::string* body = nullptr;
  Headers headers;
};

// `time_left`: of the request's total time limit, for this hop.
void set_up(CURL* e, const Hop& hop, curl_slist* headers, Transfer& transfer, char* error_text,
            std::chrono::milliseconds time_left) {
  const Request& request = *transfer.request;
  set(e, CURLOPT_URL, hop.url.c_str());
  set(e, CURLOPT_ERRORBUFFER, error_text);
  set(e, CURLOPT_NOSIGNAL, 1L);
  set(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed by perform(), which decides what goes along.
  set(e, CURLOPT_FOLLOWLOCATION, 0L);
  // An empty proxy overrides http_proxy and friends from the environment.
  set(e, CURLOPT_PROXY, "");
  set(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  set(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  set(e, CURLOPT_LOW_SPEED_TIME, whole_seconds(request.read_timeout));
  set(e, CURLOPT_TIMEOUT_MS, static_cast<long>(time_left.count()));
  // Offer every encoding this libcurl decodes, and decode what comes back, also when the
  // caller's own Accept-Encoding header asked for it.
  set(e, CURLOPT_ACCEPT_ENCODING, "");
  set(e, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
  set(e, CURLOPT_OPENSOCKETDATA, static_cast<void*>(&transfer));
  set(e, CURLOPT_WRITEFUNCTION, &write_body);
  set(e, CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  set(e, CURLOPT_HEADERFUNCTION, &write_header);
  set(e, CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
  set(e, CURLOPT_HTTPHEADER, headers);
  if (transfer.ca_file) set(e, CURLOPT_CAINFO, transfer.ca_file->c_str());
  if (!transfer.proxy.empty()) {
    set(e, CURLOPT_PROXY, transfer.proxy.c_str());
#ifdef _WIN32
    // A proxy that asks who we are gets the signed-in user, as the system's own clients
    // do; the result is ignored where this libcurl cannot (the proxy then answers 407).
    curl_easy_setopt(e, CURLOPT_PROXYAUTH, CURLAUTH_NEGOTIATE | CURLAUTH_NTLM);
    curl_easy_setopt(e, CURLOPT_PROXYUSERPWD, ":");
#endif
  }

  if (hop.method == "GET" && !hop.body) {
    set(e, CURLOPT_HTTPGET, 1L);
  } else if (hop.method == "HEAD" && !hop.body) {
    set(e, CURLOPT_NOBODY, 1L);
  } else {
    if (hop.method != "POST") set(e, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    if (hop.body) {
      set(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
      set(e, CURLOPT_POSTFIELDS, hop.body->data());
    } else if (hop.method == "POST") {
      set(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
      set(e, CURLOPT_POSTFIELDS, "");
    }
  }
}

#ifdef _WIN32
// The resolver needs Winsock started; once per process, never stopped.
void start_winsock() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) throw RuntimeError("cannot start Winsock");
}
#endif

struct AddrInfoFree {
  void operator()(addrinfo* list) const noexcept { freeaddrinfo(list); }
};

// A hop through a proxy opens no socket to its host, so the gate judges the addresses the
// host name stands for here instead (a literal address stands for itself).
void check_through_proxy(const Request& request, const std::string& url, const std::string& where) {
  auto host = url_part(url, CURLUPART_HOST);
  const auto port = url_part(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!host || !port) throw ConnectionError("the address has no host" + where);
  if (host->size() > 2 && host->front() == '[' && host->back() == ']') {
    *host = host->substr(1, host->size() - 2);
  }
#ifdef _WIN32
  start_winsock();
#endif
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* raw = nullptr;
  const int rc = getaddrinfo(host->c_str(), port->c_str(), &hints, &raw);
  const std::unique_ptr<addrinfo, AddrInfoFree> list(raw);
  if (rc != 0 || !raw) {
    throw ConnectionError("cannot look up " + *host + " to check it before the proxy connects" +
                          where);
  }
  for (const addrinfo* ai = raw; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET || ai->ai_family == AF_INET6) request.gate(*ai->ai_addr);
  }
}

}  // namespace

void set_proxy_finder(ProxyFinder finder) {
  const base::MutexLock lock(proxy_mutex);
  proxy_finder = std::move(finder);
}

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (equals_ci(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

void set_header(Headers& headers, std::string name, std::string value) {
  auto first = std::find_if(headers.begin(), headers.end(),
                            [&](const auto& h) { return equals_ci(h.first, name); });
  if (first == headers.end()) {
    headers.emplace_back(std::move(name), std::move(value));
    return;
  }
  const std::string key = name;
  *first = {std::move(name), std::move(value)};
  headers.erase(std::remove_if(std::next(first), headers.end(),
                               [&](const auto& h) { return equals_ci(h.first, key); }),
                headers.end());
}

void remove_header(Headers& headers, std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return equals_ci(h.first, name); });
}

Response perform(const Request& request) {
  if (!is_token(request.method)) throw ValueError("HTTP method is not a token");
  ensure_global_init();
  // Declared before the handle, which refers to them until it is cleaned up.
  Transfer transfer;
  transfer.request = &request;
  transfer.ca_file = ca_file_override();
  char error_text[CURL_ERROR_SIZE] = {};
  Hop hop{request.method, escape_url(request.url), request.body ? &*request.body : nullptr,
          request.headers};
  Slist headers;

  Easy easy(curl_easy_init());
  if (!easy) throw RuntimeError("cannot start an HTTP request");
  CURL* e = easy.get();

  const std::optional<Origin> origin = origin_of(hop.url);
  const std::string where = " (" + request.url + ")";
  const auto deadline = Clock::now() + request.total_timeout;
  const auto out_of_time = [&] {
    return TimeoutError("the request did not finish within its time limit of " +
                        std::to_string(request.total_timeout.count()) + " ms" + where);
  };
  long status = 0;
  for (long followed = 0;; ++followed) {
    // Rounded up, so that libcurl's limit ends no earlier than the request's.
    const auto time_left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (time_left.count() <= 0) throw out_of_time();
    // Back to defaults, keeping the open connections for the next hop.
    curl_easy_reset(e);
    headers = header_list(hop.headers);
    error_text[0] = '\0';
    transfer.response = {};
    transfer.received = 0;
    transfer.too_large = false;
    transfer.proxy = proxy_for(hop.url);
    if (!transfer.proxy.empty() && request.gate) check_through_proxy(request, hop.url, where);
    set_up(e, hop, headers.get(), transfer, error_text, time_left);

    const CURLcode rc = curl_easy_perform(e);
    // A refusal wins over whatever came of the transfer: one refused address is enough.
    if (transfer.refusal) std::rethrow_exception(transfer.refusal);
    if (transfer.sink_failure) std::rethrow_exception(transfer.sink_failure);
    if (transfer.too_large) {
      throw ConnectionError("the response is larger than " +
                            std::to_string(request.max_body_bytes) + " bytes" + where);
    }
    if (rc != CURLE_OK) {
      const std::string what = error_text[0] ? error_text : curl_easy_strerror(rc);
      if (rc == CURLE_OPERATION_TIMEDOUT) {
        // libcurl times the limit on a clock of its own, so its end of the total limit
        // may come a moment before ours (seen on a loaded machine).
        if (Clock::now() + LIMIT_SLACK >= deadline) throw out_of_time();
        throw TimeoutError(what + where);
      }
      throw ConnectionError(what + where);
    }
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    const char* location = nullptr;
    if (request.max_redirects <= 0 || !is_followed_redirect(status) ||
        curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || !location) {
      break;  // a redirect status without a Location is itself the answer
    }
    if (followed >= request.max_redirects) {
      throw ConnectionError("more than " + std::to_string(request.max_redirects) + " redirects" +
                            where);
    }

    // libcurl resolves the Location against the URL it fetched, unless it cannot read it
    // (a blank in it, for one); it is escaped and resolved again here either way.
    const char* here = nullptr;
    curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &here);
    const auto target = resolve(here ? here : hop.url.c_str(), escape_url(location));
    if (!target) throw ConnectionError("the redirect target is not a URL" + where);
    if (request.before_redirect) request.before_redirect(*target);
    const auto scheme = url_part(*target, CURLUPART_SCHEME);
    if (scheme != "http" && scheme != "https") {
      throw ConnectionError("a redirect to a protocol other than http or https" + where);
    }

    // Once the chain has left the first origin, secrets stay behind for good: the next
    // target was chosen by a host they were not meant for.
    if (!origin || origin_of(*target) != origin) {
      std::erase_if(hop.headers, [&](const auto& h) {
        return is_sensitive(request, h.first) || equals_ci(h.first, "Host");
      });
    }
    if ((status == 303 && hop.method != "GET" && hop.method != "HEAD") ||
        ((status == 301 || status == 302) && hop.method == "POST")) {
      hop.method = "GET";
      hop.body = nullptr;
      std::erase_if(hop.headers, [](const auto& h) { return is_body_header(h.first); });
    }
    hop.url = *target;
  }

  transfer.response.status = static_cast<int>(status);
  const char* effective = nullptr;
  curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &effective);
  transfer.response.url = effective ? effective : request.url;
  if (request.raise_for_status && status >= 400) {
    throw HTTPError(static_cast<int>(status), std::move(transfer.response.body));
  }
  return std::move(transfer.response);
}

std::optional<std::string> _override_ca_file(std::optional<std::string> file) {
  const base::MutexLock lock(ca_file_mutex);
  std::swap(ca_file, file);
  return file;
}

std::string escape_url(std::string_view url) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::size_t authority = std::string_view::npos;
  if (url.starts_with("//")) {
    authority = 2;
  } else if (const auto scheme_end = url.find("://");
             scheme_end != std::string_view::npos && url.find_first_of("/?#") > scheme_end) {
    authority = scheme_end + 3;
  }
  const std::size_t start = authority == std::string_view::npos
                                ? 0
                                : std::min(url.size(), url.find_first_of("/?#", authority));
  std::string out(url.substr(0, start));
  for (const char ch : url.substr(start)) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F ||
        std::string_view("\"<>\\^`{|}").find(ch) != std::string_view::npos) {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace brimlet::base::http
