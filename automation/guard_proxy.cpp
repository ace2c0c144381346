/*
 * Runs an HTTP proxy on a loopback port, on its own thread, that lets a browser reach only
 * destinations the AddressGate accepts. A connection is read up to the end of its request head,
 * matched to a credential, counted against its context's limit, resolved, judged, connected and
 * then relayed both ways, while a second coroutine watches it for idleness. Links and sockets
 * belong to the proxy's thread. Credentials and refusals are shared with callers under a mutex,
 * and other threads reach links by posting to the io_context. Refusals are numbered, and the
 * number travels in the 403 answer so it can be looked up later.
 */
#include "automation/guard_proxy.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "base/log.hpp"
#include "base/mutex.hpp"
#include "base/text.hpp"

namespace brimlet::automation {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// How long a connection to a destination may take to open.
constexpr auto CONNECT_LIMIT = 30s;
// Refusals kept for the browser layer to look up.
constexpr std::size_t KEPT_REFUSALS = 256;
// A relayed link runs two pumps with a buffer of this size each, so it holds 32 KiB while it is
// open.
constexpr std::size_t PUMP_BUFFER = 16 * 1024;
// Out of descriptors, the next accept waits this long rather than spin.
constexpr auto ACCEPT_PAUSE = 100ms;
// The tag of a connection whose credential is not known yet.
constexpr std::uint64_t UNTAGGED = ~std::uint64_t{0};
// What a request that met a resource limit fails with (Chromium's name, then what ran out).
constexpr const char* NO_DESCRIPTORS = "net::ERR_INSUFFICIENT_RESOURCES (no file descriptor left)";
constexpr const char* TOO_MANY = "net::ERR_INSUFFICIENT_RESOURCES (too many connections)";

// The argument counts random bytes, not characters of the returned text.
std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  base::crypto::random_bytes(raw);
  return base::crypto::hex(raw);
}

// Gathers the differences of all positions before deciding, so the time taken does not tell where
// the first mismatch lies. For "a" against "b" the XOR is 0x03, and a bit once set in `diff` is
// never cleared by later equal bytes. The lengths are compared openly.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Strips '\r' at the end only; the result is a view into the caller's text and lives no longer
// than that.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

struct Header {
  std::string name;
  std::string value;
};

// A request or response head: its first line and header fields.
struct Head {
  std::string first;
  std::vector<Header> headers;

  // Returns the first field of that name, ignoring case, or null. The pointer goes into `headers`
  // and dies when that vector changes.
  const std::string* find(std::string_view name) const {
    for (const auto& h : headers)
      if (base::equals_ci(h.name, name)) return &h.value;
    return nullptr;
  }
};

// Splits "FIRST\r\nName: value\r\n...\r\n\r\n", joining folded lines to the field they
// continue; false when a field line has no colon.
bool parse_head(std::string_view text, Head& head) {
  // The first line is kept unparsed, since requests and responses both come through here and
  // differ in it.
  bool first = true;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Without a further '\n' the rest becomes empty and the loop ends after this line, so a bare
    // "\n" and a missing last line end are both accepted.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      head.first = std::string(line);
      first = false;
      continue;
    }
    if (line.empty()) break;
    // Must come before the colon test: a continuation such as " b" after "X: a" has no colon and
    // would fail the head, while here it makes the value "a b". With no field before it to extend,
    // the line is judged as an ordinary field.
    if ((line.front() == ' ' || line.front() == '\t') && !head.headers.empty()) {
      head.headers.back().value += " " + std::string(trim(line));
      continue;
    }
    std::size_t colon = line.find(':');
    // A colon at position 0 would give a field without a name, so it fails like a missing one.
    if (colon == std::string_view::npos || colon == 0) return false;
    head.headers.push_back(
        {std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  }
  return !head.first.empty();
}

// Hop-by-hop fields a proxy does not pass on.
bool hop_by_hop(std::string_view name) {
  return base::equals_ci(name, "connection") || base::equals_ci(name, "keep-alive") ||
         base::equals_ci(name, "proxy-connection") ||
         base::equals_ci(name, "proxy-authorization") ||
         base::equals_ci(name, "proxy-authenticate");
}

// The proxy's own answers are the only ones that may carry its marker fields.
bool marker(std::string_view name) {
  return base::equals_ci(name, GuardProxy::REFUSAL_HEADER) ||
         base::equals_ci(name, GuardProxy::FAILURE_HEADER);
}

// `close`: ends with "Connection: close" (interim heads go without).
std::string write_head(const Head& head, bool close = true) {
  // Used for requests going out and for responses coming back, so marker fields are dropped in
  // both directions and a site cannot imitate an answer of the proxy.
  std::string out = head.first + "\r\n";
  for (const auto& h : head.headers)
    if (!hop_by_hop(h.name) && !marker(h.name)) out += h.name + ": " + h.value + "\r\n";
  out += close ? "Connection: close\r\n\r\n" : "\r\n";
  return out;
}

struct Target {
  std::string host;  // without brackets
  std::uint16_t port = 0;
  std::string path;  // origin form, for plain http
};

// "host:port", "[v6]:port"; false when it is not that.
bool parse_authority(std::string_view authority, std::uint16_t default_port, Target& t) {
  // An authority with '@' carries user information and is refused rather than split.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  std::string_view host;
  std::string_view port;
  if (authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else {
    std::size_t colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (host.empty()) return false;
  unsigned value = default_port;
  // A default of 0 means the port is required, as for CONNECT. With default 80, "host" and "host:"
  // both give 80; with 0, both fail.
  if (!port.empty() || default_port == 0) {
    // Five digits at most keep the sum from overflowing: "99999" becomes 99999 and is then refused
    // by the range check below, as is "0".
    if (port.empty() || port.size() > 5) return false;
    value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
  }
  if (value == 0 || value > 65535) return false;
  // `t` is written only once everything has been checked, so a failed parse leaves it as it was.
  t.host = base::ascii_lower(host);
  t.port = static_cast<std::uint16_t>(value);
  return true;
}

// "http://authority/path" -> target; false for any other scheme or form.
bool parse_absolute(std::string_view uri, Target& t) {
  constexpr std::string_view scheme = "http://";
  if (!base::starts_with_ci(uri, scheme)) return false;
  uri.remove_prefix(scheme.size());
  std::size_t slash = uri.find_first_of("/?#");
  if (!parse_authority(uri.substr(0, slash), 80, t)) return false;
  t.path = slash == std::string_view::npos ? "/" : std::string(uri.substr(slash));
  if (t.path.front() != '/') t.path.insert(0, "/");
  if (std::size_t hash = t.path.find('#'); hash != std::string::npos) t.path.resize(hash);
  return true;
}

// Each answer announces "Connection: close", in step with serve(), which returns after sending one
// and so closes the link.
std::string reply(int status, std::string_view reason, std::vector<Header> extra,
                  std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  for (const auto& h : extra)
    out += h.name + ": " + h.value + "\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\nCache-Control: no-store\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

// Covers both limits: the one of this process and the one of the whole system.
bool out_of_descriptors(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

// Whether the process cannot open a descriptor now: a name lookup that failed for want
// of a socket reports the name as unknown.
bool descriptors_exhausted() {
#ifdef _WIN32
  return false;
#else
  // Opening a file that needs nothing else is the probe: if it fails with one of the two limit
  // errors, descriptors are what is lacking. The descriptor is given back at once.
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  return errno == EMFILE || errno == ENFILE;
#endif
}

// Chromium's name for a failed name lookup or connection.
std::string net_error(const boost::system::error_code& ec, bool resolving) {
  // Tested before `resolving`, so that a lookup that ran out of descriptors is not reported as an
  // unknown name.
  if (out_of_descriptors(ec)) return NO_DESCRIPTORS;
  if (resolving) return "net::ERR_NAME_NOT_RESOLVED";
  if (ec == asio::error::connection_refused) return "net::ERR_CONNECTION_REFUSED";
  // An aborted connect counts as a timeout, because closing the socket is how a time limit ends a
  // connect here.
  if (ec == asio::error::timed_out || ec == asio::error::operation_aborted) {
    return "net::ERR_CONNECTION_TIMED_OUT";
  }
  if (ec == asio::error::network_unreachable || ec == asio::error::host_unreachable) {
    return "net::ERR_ADDRESS_UNREACHABLE";
  }
  return "net::ERR_CONNECTION_FAILED";
}

// `status` decides the marker field: with 403, `net_error` holds the refusal's number in decimal
// and goes out in REFUSAL_HEADER; otherwise it is an error name for FAILURE_HEADER.
struct Failure {
  int status;
  std::string net_error;  // for FAILURE_HEADER
  std::string text;
};

// One connection from the browser and, once opened, the one to its destination, with
// what the watch that ends it goes by. Touched on the proxy's thread only.
struct Link {
  explicit Link(tcp::socket accepted)
      : client(std::move(accepted)),
        upstream(client.get_executor()),
        watch(client.get_executor()),
        active(std::chrono::steady_clock::now()) {}

  std::uint64_t tag = UNTAGGED;
  tcp::socket client;
  tcp::socket upstream;
  asio::steady_timer watch;
  std::chrono::steady_clock::time_point active;                // the last byte either way
  std::optional<std::chrono::steady_clock::time_point> ended;  // one side has ended
  bool closed = false;    // by the watch or a dropped credential
  bool finished = false;  // serving is over

  // Does not rearm the timer. watch() wakes at the old deadline, computes a new one from `active`
  // and sleeps again, which spares a timer operation for each block of bytes.
  void touch() { active = std::chrono::steady_clock::now(); }
  void end_one_side() {
    // Only the first end sets the time, so the second one does not prolong the grace. The cancel
    // wakes watch(), which would otherwise sleep on towards the idle deadline.
    if (!ended) ended = std::chrono::steady_clock::now();
    watch.cancel();
  }
  // Closing the sockets makes the pending reads and writes fail, and that is how the suspended
  // coroutines learn of it. A repeated call does no harm, as errors are ignored.
  void close() {
    closed = true;
    boost::system::error_code ignored;
    client.close(ignored);
    upstream.close(ignored);
  }
};

}  // namespace

class GuardProxy::Impl {
 public:
  // Port 0 lets the system choose a free one, and the loopback address keeps other machines out.
  // `credentials_` is built from the name and password, so those two must stay declared before it.
  explicit Impl(AddressGate gate)
      : gate_(std::move(gate)),
        username_(random_hex(16)),
        password_(random_hex(16)),
        credentials_{{0, basic(username_, password_)}},
        acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        work_(asio::make_work_guard(io_)) {
    // Set before the thread starts and not changed afterwards, so callers read it without the
    // lock.
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }

  // The thread is joined before any member goes. Coroutines still suspended then are destroyed
  // with `io_`, not resumed.
  ~Impl() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  std::uint16_t port_ = 0;
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }

  std::vector<Refusal> refusals() const {
    base::MutexLock lock(mutex_);
    return {refusals_.begin(), refusals_.end()};
  }
  std::uint64_t refusal_count() const {
    base::MutexLock lock(mutex_);
    return count_;
  }
  // Empty for a number never given out and for a refusal already pushed out by newer ones.
  std::optional<Refusal> refusal(std::uint64_t number) const {
    base::MutexLock lock(mutex_);
    for (const auto& r : refusals_)
      if (r.number == number) return r;
    return std::nullopt;
  }
  std::optional<Refusal> latest_refusal(std::uint64_t tag, std::uint64_t after) const {
    base::MutexLock lock(mutex_);
    // Numbers grow towards the back, so the walk from the newest can stop at the first one not
    // above `after`.
    for (auto r = refusals_.rbegin(); r != refusals_.rend() && r->number > after; ++r)
      if (r->tag == tag) return *r;
    return std::nullopt;
  }

  Credential add_credential() {
    // The random values are drawn before the lock is taken, which keeps the proxy's thread from
    // waiting on them.
    Credential c{0, random_hex(16), random_hex(16)};
    base::MutexLock lock(mutex_);
    // The first added credential gets tag 1; 0 is the one made in the constructor.
    c.tag = ++tags_;
    credentials_.push_back({c.tag, basic(c.username, c.password)});
    return c;
  }
  void drop_credential(std::uint64_t tag) {
    if (tag == 0) return;  // the default context's lives as long as the proxy
    {
      base::MutexLock lock(mutex_);
      // Erasing comes before the posted close: from here on a new connection cannot present the
      // credential, so the close that follows meets a set that no longer grows.
      std::erase_if(credentials_, [tag](const Accepted& a) { return a.tag == tag; });
    }
    // A connection that presented it before now is registered by the time this runs.
    asio::post(io_, [this, tag] {
      // Closing does not change `links_` during the loop: serve() resumes later, and its
      // Registered takes the entry out then.
      for (Link* link : links_)
        if (link->tag == tag) link->close();
    });
  }

  // Includes connections that have not yet shown a credential; the atomic lets other threads ask
  // without posting.
  std::size_t connection_count() const { return link_count_.load(); }

 private:
  asio::awaitable<void> accept_loop() {
    bool starved = false;
    asio::steady_timer pause(io_);
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) co_return;
      if (out_of_descriptors(ec)) {
        // Warns once per shortage: `starved` is cleared by the next accepted connection, not by
        // the end of a pause.
        if (!starved) {
          base::log::warn("guard", "out of file descriptors: connections from the browser wait");
        }
        starved = true;
        pause.expires_after(ACCEPT_PAUSE);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      if (ec) continue;
      starved = false;
      // Shared by the two coroutines, so the link lives until the later of them has ended.
      auto link = std::make_shared<Link>(std::move(socket));
      asio::co_spawn(io_, watch(link), asio::detached);
      asio::co_spawn(io_, serve(link), asio::detached);
    }
  }

  // Closes the link once it has been idle too long or one side has ended a while ago.
  static asio::awaitable<void> watch(std::shared_ptr<Link> link) {
    while (!link->finished && !link->closed) {
      // Once a side has ended, later traffic no longer moves the deadline. Before that it counts
      // from the last relayed byte, or from the accept if there was none, so reading the head,
      // resolving and connecting all draw on the same idle limit.
      const auto deadline = link->ended ? *link->ended + CLOSE_GRACE : link->active + IDLE_LIMIT;
      if (std::chrono::steady_clock::now() >= deadline) {
        link->close();
        co_return;
      }
      link->watch.expires_at(deadline);
      // The result is ignored: whether the time passed or a cancel came, the loop looks at the
      // link's state afresh.
      co_await link->watch.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  // Keeps a link in links_ while it is served.
  class Registered {
   public:
    Registered(Impl& impl, Link& link) : impl_(impl), link_(link) {
      impl_.links_.push_back(&link_);
      ++impl_.link_count_;
    }
    ~Registered() {
      std::erase(impl_.links_, &link_);
      --impl_.link_count_;
      // Set so that watch(), woken by the cancel, leaves its loop and gives up its share of the
      // link.
      link_.finished = true;
      link_.watch.cancel();
      link_.close();
    }
    Registered(const Registered&) = delete;
    Registered& operator=(const Registered&) = delete;

   private:
    Impl& impl_;
    Link& link_;
  };

  // serve() asks before it tags its own link, so that one is not counted: with a limit of N, N
  // links are served and the next one gets the 502.
  std::size_t links_of(std::uint64_t tag) const {
    return static_cast<std::size_t>(std::count_if(links_.begin(), links_.end(),
                                                  [tag](const Link* l) { return l->tag == tag; }));
  }

  struct Accepted {
    std::uint64_t tag;
    std::string authorization;  // the Proxy-Authorization value
  };

  // The whole header value is stored ready-made, so a check is one comparison and nothing a client
  // sends has to be decoded.
  static std::string basic(const std::string& username, const std::string& password) {
    return "Basic " + base::base64_encode(username + ":" + password);
  }

  // The tag of the credential `authorization` presents, if it is one of ours.
  std::optional<std::uint64_t> tag_of(const std::string& authorization) const {
    base::MutexLock lock(mutex_);
    for (const auto& a : credentials_)
      if (same_secret(authorization, a.authorization)) return a.tag;
    return std::nullopt;
  }

  std::uint64_t note_refusal(const Target& t, std::uint64_t tag, std::string reason,
                             std::exception_ptr error) {
    base::MutexLock lock(mutex_);
    // Numbers start at 1 and are not reused. With 256 kept, refusal 257 pushes out number 1.
    refusals_.push_back({++count_, t.host, t.port, std::move(reason), std::move(error), tag});
    if (refusals_.size() > KEPT_REFUSALS) refusals_.pop_front();
    return count_;
  }

  // Takes the text by value, so the coroutine's frame owns the bytes until the write ends. A write
  // error is dropped here; callers notice it at their next use of the socket or by `closed`.
  static asio::awaitable<void> send(tcp::socket& socket, std::string text) {
    co_await asio::async_write(socket, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  }

  asio::awaitable<void> serve(std::shared_ptr<Link> link) {
    // Every co_return below ends the registration and closes both sockets. `link`, a parameter,
    // outlives this local that refers to it.
    Registered registered(*this, *link);
    tcp::socket& client = link->client;
    std::string buffer;
    auto [ec, length] =
        co_await asio::async_read_until(client, asio::dynamic_buffer(buffer, MAX_HEAD), "\r\n\r\n",
                                        asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // not_found means the buffer reached MAX_HEAD without a blank line. On other errors the
      // client has gone or the link was closed, so nobody is answered.
      if (ec == asio::error::not_found) {
        {
          std::string answer =
              reply(431, "Request Header Fields Too Large", {}, "request head too large\n");
          co_await send(client, std::move(answer));
        }
      }
      co_return;
    }
    Head head;
    if (!parse_head(std::string_view(buffer).substr(0, length), head)) {
      {
        std::string answer = reply(400, "Bad Request", {}, "malformed request\n");
        co_await send(client, std::move(answer));
      }
      co_return;
    }
    // The read may take in more than the head: the start of a body, or the first bytes meant for
    // the tunnel.
    std::string rest = buffer.substr(length);
    const std::string* auth = head.find("proxy-authorization");
    const std::optional<std::uint64_t> tag = auth ? tag_of(*auth) : std::nullopt;
    if (!tag) {
      {
        // The link closes after this answer, so a client that has the credential tries again on a
        // new connection.
        std::string answer = reply(407, "Proxy Authentication Required",
                                   {{"Proxy-Authenticate", "Basic realm=\"brimlet\""}}, "");
        co_await send(client, std::move(answer));
      }
      co_return;
    }
    // Counted and closable by its credential from here on (no suspension since tag_of).
    if (links_of(*tag) >= MAX_CONNECTIONS_PER_CONTEXT) {
      {
        std::string answer = reply(502, "Bad Gateway", {{FAILURE_HEADER, TOO_MANY}},
                                   "too many connections from one browser context\n");
        co_await send(client, std::move(answer));
      }
      co_return;
    }
    // From here drop_credential can find this link. The proxy's thread did not leave this
    // coroutine between the lookup and this line, so a drop cannot slip in unseen.
    link->tag = *tag;
    std::string_view first = head.first;
    std::size_t sp1 = first.find(' ');
    std::size_t sp2 = first.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 <= sp1) {
      {
        std::string answer = reply(400, "Bad Request", {}, "malformed request line\n");
        co_await send(client, std::move(answer));
      }
      co_return;
    }
    std::string method(first.substr(0, sp1));
    std::string_view uri = first.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view version = first.substr(sp2 + 1);
    Target target;
    const bool tunnel = method == "CONNECT";
    if (tunnel ? !parse_authority(uri, 0, target) : !parse_absolute(uri, target)) {
      {
        std::string answer = reply(400, "Bad Request", {},
                                   "only http requests and CONNECT tunnels pass this proxy\n");
        co_await send(client, std::move(answer));
      }
      co_return;
    }

    tcp::socket& upstream = link->upstream;
    std::optional<Failure> failure = co_await open(target, *tag, upstream);
    // The watch or a dropped credential may have closed the link during the wait. The connect can
    // open `upstream` again after that, so without this check a dropped context could still reach
    // its destination.
    if (link->closed) co_return;
    if (failure) {
      std::vector<Header> extra;
      if (failure->status == 403) {
        extra.push_back({REFUSAL_HEADER, failure->net_error});
      } else {
        extra.push_back({FAILURE_HEADER, failure->net_error});
      }
      {
        std::string answer =
            reply(failure->status, failure->status == 403 ? "Forbidden" : "Bad Gateway",
                  std::move(extra), failure->text + "\n");
        co_await send(client, std::move(answer));
      }
      co_return;
    }

    if (tunnel) {
      co_await send(client, std::string("HTTP/1.1 200 Connection established\r\n\r\n"));
    } else {
      // `version` and `uri` are views into head.first. The right side is built completely before
      // the assignment replaces that string; neither view may be used afterwards.
      head.first = method + " " + target.path + " " + std::string(version);
      co_await send(upstream, write_head(head));
    }
    // Must go out before the relay starts, or bytes read later would overtake it.
    if (!rest.empty()) co_await send(upstream, std::move(rest));
    if (link->closed) co_return;
    co_await relay(*link, !tunnel);
  }

  // Resolves, judges every address and connects; a failure otherwise. A refusal's
  // net_error member carries its number.
  asio::awaitable<std::optional<Failure>> open(const Target& target, std::uint64_t tag,
                                               tcp::socket& upstream) {
    const std::string where = target.host + ":" + std::to_string(target.port);
    tcp::resolver resolver(io_);
    auto [rec, found] = co_await resolver.async_resolve(target.host, std::to_string(target.port),
                                                        asio::as_tuple(asio::use_awaitable));
    if (rec || found.empty()) {
      if (out_of_descriptors(rec) || descriptors_exhausted()) {
        co_return Failure{502, NO_DESCRIPTORS,
                          "cannot resolve " + target.host + ": no file descriptor left"};
      }
      co_return Failure{502, net_error(rec, true), "cannot resolve " + target.host};
    }
    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry : found) {
      tcp::endpoint ep = entry.endpoint();
      // The gate refuses by throwing. One refused address refuses the whole name, even if others
      // would pass, since the connect below may pick any of them.
      try {
        gate_(*static_cast<const sockaddr*>(ep.data()));
      } catch (const std::exception& e) {
        // The exception itself is kept with the refusal, so whoever looks it up gets the gate's
        // original error.
        std::uint64_t n = note_refusal(target, tag, e.what(), std::current_exception());
        co_return Failure{403, std::to_string(n), "refused " + where + ": " + e.what()};
      } catch (...) {
        std::uint64_t n = note_refusal(target, tag, "refused", std::current_exception());
        co_return Failure{403, std::to_string(n), "refused " + where};
      }
      // The connect uses these very endpoints and no name is looked up again, so what was judged
      // is what gets connected.
      endpoints.push_back(ep);
    }
    asio::steady_timer limit(io_, CONNECT_LIMIT);
    bool expired = false;
    limit.async_wait([&](boost::system::error_code ec) {
      if (ec) return;
      // Set before the close, which ends the connect with an error of its own; the flag is how the
      // code below tells a timeout from other failures.
      expired = true;
      boost::system::error_code ignored;
      upstream.close(ignored);
    });
    auto [cec, used] =
        co_await asio::async_connect(upstream, endpoints, asio::as_tuple(asio::use_awaitable));
    limit.cancel();
    // A socket that could not be opened comes back as a cancelled connect.
    if (cec && !expired &&
        (out_of_descriptors(cec) ||
         (cec == asio::error::operation_aborted && descriptors_exhausted()))) {
      co_return Failure{502, NO_DESCRIPTORS,
                        "cannot connect to " + where + ": no file descriptor left"};
    }
    if (cec) {
      co_return Failure{502, net_error(expired ? asio::error::timed_out : cec, false),
                        "cannot connect to " + where + ": " + cec.message()};
    }
    co_return std::nullopt;
  }

  // Copies bytes both ways until both directions have ended (or the link's watch closes
  // it: the grace after the first end, the idle limit). For plain http the response's head
  // is rewritten first, so that the browser does not reuse the connection for a request
  // to another destination.
  asio::awaitable<void> relay(Link& link, bool rewrite_response) {
    int running = 2;
    // Never expires by itself; the cancel after the second pump is its one way to end.
    asio::steady_timer both_done(io_, asio::steady_timer::time_point::max());
    // Both pumps and their handlers refer to locals of this frame and to `link`, so relay() may
    // not return before `running` has gone from 2 to 0. An exception from a pump counts as its
    // end.
    auto finish = [&] {
      link.end_one_side();
      if (--running == 0) both_done.cancel();
    };
    asio::co_spawn(io_, pump(link, link.client, link.upstream, false),
                   [&](std::exception_ptr) { finish(); });
    asio::co_spawn(io_, pump(link, link.upstream, link.client, rewrite_response),
                   [&](std::exception_ptr) { finish(); });
    co_await both_done.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  asio::awaitable<void> pump(Link& link, tcp::socket& from, tcp::socket& to, bool rewrite_head) {
    boost::system::error_code ignored;
    // Without a usable head there is nothing to relay, so both sockets close, which ends the
    // opposite pump too.
    if (rewrite_head && !co_await pass_response_head(from, to)) {
      from.close(ignored);
      to.close(ignored);
      co_return;
    }
    std::vector<char> buffer(PUMP_BUFFER);
    for (;;) {
      auto [rec, n] =
          co_await from.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      if (n > 0) {
        link.touch();
        // The next read waits for this write, so a slow receiver holds back the sender and no more
        // than one buffer piles up.
        auto [wec, w] = co_await asio::async_write(to, asio::buffer(buffer.data(), n),
                                                   asio::as_tuple(asio::use_awaitable));
        if (wec) {
          from.close(ignored);
          co_return;
        }
      }
      if (rec) break;
    }
    // The other side learns that nothing more comes; it may still answer.
    to.shutdown(tcp::socket::shutdown_send, ignored);
  }

  // Reads the response head(s) of a plain http request and passes them on with
  // "Connection: close" (interim 1xx heads without) and none of the proxy's own marker
  // fields. A head it cannot read is answered as an invalid response.
  asio::awaitable<bool> pass_response_head(tcp::socket& from, tcp::socket& to) {
    std::string buffer;
    for (;;) {
      auto [ec, length] =
          co_await asio::async_read_until(from, asio::dynamic_buffer(buffer, MAX_HEAD), "\r\n\r\n",
                                          asio::as_tuple(asio::use_awaitable));
      // A server that closes without sending anything, or right after an interim head, gets no
      // answer made up for it; the browser just sees the connection close. A head cut off in the
      // middle does get the 502 below.
      if (ec && buffer.empty() && ec == asio::error::eof) co_return false;
      Head head;
      if (ec || !parse_head(std::string_view(buffer).substr(0, length), head)) {
        {
          std::string answer =
              reply(502, "Bad Gateway", {{FAILURE_HEADER, "net::ERR_INVALID_HTTP_RESPONSE"}},
                    "the server sent no valid response head\n");
          co_await send(to, std::move(answer));
        }
        co_return false;
      }
      // The status starts at index 9 of "HTTP/1.1 100 Continue". A 1xx head is followed by another
      // one, except 101, after which the connection changes protocol and the bytes must pass
      // untouched.
      const bool interim =
          head.first.size() > 9 && head.first[9] == '1' && head.first.compare(9, 3, "101") != 0;
      std::string out = write_head(head, !interim);
      std::string rest = buffer.substr(length);
      co_await send(to, std::move(out));
      if (!interim) {
        if (!rest.empty()) co_await send(to, std::move(rest));
        co_return true;
      }
      // The final head may already be in here; async_read_until searches the buffer before it
      // reads from the socket.
      buffer = std::move(rest);
    }
  }

  AddressGate gate_;
  std::string username_;
  std::string password_;
  // Guards what callers' threads share with the proxy's thread. It is not held across a co_await
  // or while the gate runs.
  mutable base::Mutex mutex_;
  std::vector<Accepted> credentials_ BRIMLET_GUARDED_BY(mutex_);
  std::uint64_t tags_ BRIMLET_GUARDED_BY(mutex_) = 0;
  std::deque<Refusal> refusals_ BRIMLET_GUARDED_BY(mutex_);
  std::uint64_t count_ BRIMLET_GUARDED_BY(mutex_) = 0;
  // The links being served; on the proxy's thread only.
  std::vector<Link*> links_;
  // Like `links_`, declared before `io_` and so destroyed after it: destroying `io_` destroys
  // suspended serve() coroutines, whose Registered still updates both.
  std::atomic<std::size_t> link_count_{0};
  // Destroyed after the thread has stopped, with the coroutines it still holds.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  // Keeps run() from returning while no operation is pending, so stop() is what ends the thread.
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

GuardProxy::GuardProxy(AddressGate gate) : impl_(std::make_unique<Impl>(std::move(gate))) {}

// Defined here because the unique_ptr needs the complete Impl to destroy it.
GuardProxy::~GuardProxy() = default;

// Carries no credential; name and password have to be handed over separately.
std::string GuardProxy::server() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port_);
}
std::uint16_t GuardProxy::port() const {
  return impl_->port_;
}
const std::string& GuardProxy::username() const {
  return impl_->username();
}
const std::string& GuardProxy::password() const {
  return impl_->password();
}
std::vector<GuardProxy::Refusal> GuardProxy::refusals() const {
  return impl_->refusals();
}
std::uint64_t GuardProxy::refusal_count() const {
  return impl_->refusal_count();
}
std::optional<GuardProxy::Refusal> GuardProxy::refusal(std::uint64_t number) const {
  return impl_->refusal(number);
}
std::optional<GuardProxy::Refusal> GuardProxy::latest_refusal(std::uint64_t tag,
                                                              std::uint64_t after) const {
  return impl_->latest_refusal(tag, after);
}
GuardProxy::Credential GuardProxy::add_credential() {
  return impl_->add_credential();
}
void GuardProxy::drop_credential(std::uint64_t tag) {
  impl_->drop_credential(tag);
}
std::size_t GuardProxy::connection_count() const {
  return impl_->connection_count();
}

}  // namespace brimlet::automation
