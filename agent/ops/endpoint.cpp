/*
 * Answers two GET paths from one io_context thread, while a second thread runs a SQL count of the
 * queue at intervals and leaves the result in gauges. A scrape renders whatever the last sample
 * stored in the registry, so it never waits for that query. The start function parses the
 * configured address and builds the Endpoint, whose constructor binds before it starts either
 * thread, so a bad address fails in the caller. On the server thread an accept loop spawns one
 * coroutine per admitted connection, which reads one request, answers it and ends. Destruction
 * stops and joins both threads before their shared State is freed.
 */
#include "agent/ops/endpoint.hpp"

#include <atomic>
#include <charconv>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "agent/ops/agent_metrics.hpp"
#include "agent/store/db.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/mutex.hpp"
#include "base/settings.hpp"

namespace brimlet::ops {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::size_t HEADER_LIMIT = 8 * 1024;

// Both states a worker's queue share with the claim's partial indexes; done and failed
// rows are history, which grows without bound and is not read here.
constexpr std::string_view QUEUE_SQL = R"(
SELECT count(*) FILTER (WHERE status = 0),
       count(*) FILTER (WHERE status = 1),
       coalesce(extract(epoch FROM now() - min(created_at) FILTER (WHERE status = 0)), 0)::float8
FROM brimlet_job_queue
WHERE status IN (0, 1))";

// The method is checked before the path, so a POST to an unknown path gets 405, not 404.
http::response<http::string_body> answer(const http::request<http::empty_body>& request) {
  http::response<http::string_body> response;
  response.version(request.version());
  // serve() handles one request and then ends, so the response must tell the client not to reuse
  // the connection.
  response.keep_alive(false);
  response.set(http::field::server, "brimlet-agent");
  const std::string_view target(request.target().data(), request.target().size());
  // Drops the query: "/healthz?full=1" matches as "/healthz". With no '?' find gives npos and
  // substr keeps the whole target.
  const std::string_view path = target.substr(0, target.find('?'));
  if (request.method() != http::verb::get) {
    response.result(http::status::method_not_allowed);
    response.set(http::field::allow, "GET");
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body() = "only GET is served\n";
  } else if (path == "/metrics") {
    // Must come before render(), or the scrape would carry the gauges as the previous scrape left
    // them.
    refresh_process_gauges();
    response.result(http::status::ok);
    response.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
    response.body() = registry().render();
  } else if (path == "/healthz") {
    Health h = health();
    response.result(h.ok ? http::status::ok : http::status::service_unavailable);
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body() = h.reason + "\n";
  } else {
    response.result(http::status::not_found);
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body() = "not found: /metrics and /healthz are served\n";
  }
  // Sets Content-Length from the body, so it has to follow the last change to the body.
  response.prepare_payload();
  return response;
}

}  // namespace

ListenAddress parse_listen_address(std::string_view text) {
  auto port_of = [&](std::string_view digits) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
        value > 65535) {
      throw ValueError(
          fmt::format("\"{}\" has no port from 0 to 65535 after its host", text.substr(0, 80)));
    }
    return static_cast<std::uint16_t>(value);
  };
  ListenAddress address;
  std::string_view host;
  if (text.find(':') == std::string_view::npos) {
    address.host = "127.0.0.1";
    address.port = port_of(text);
    return address;
  }
  if (text.starts_with('[')) {
    const std::size_t close = text.find("]:");
    if (close == std::string_view::npos)
      throw ValueError(fmt::format("\"{}\" is not [V6-ADDRESS]:PORT", text.substr(0, 80)));
    host = text.substr(1, close - 1);
    address.port = port_of(text.substr(close + 2));
  } else {
    // The last colon separates the port, so an unbracketed "::1:9464" also splits into "::1" and
    // 9464.
    const std::size_t colon = text.rfind(':');
    host = text.substr(0, colon);
    address.port = port_of(text.substr(colon + 1));
  }
  boost::system::error_code ec;
  // Only checks the text, without resolving names: "localhost:9464" is refused here.
  asio::ip::make_address(std::string(host), ec);
  if (ec || host.empty()) {
    throw ValueError(
        fmt::format("\"{}\" is not a numeric IP address (e.g. 127.0.0.1)", host.substr(0, 80)));
  }
  address.host = std::string(host);
  return address;
}

// Runs on the sampler thread. The gauges are written only after the query succeeds, so on a
// database error they keep the previous reading.
void sample_queue() {
  auto lease = store::db::engine().acquire();
  store::db::Result row = lease->exec_prepared("brimlet_ops_queue_depth", QUEUE_SQL);
  metrics::GaugeFamily& jobs =
      registry().gauge("brimlet_queue_jobs", "Jobs in the queue by state", {"state"});
  jobs.set({"pending"}, static_cast<double>(row.integer(0, 0)));
  jobs.set({"running"}, static_cast<double>(row.integer(0, 1)));
  // The SQL coalesces the age to 0 when nothing is pending, so there is a number to parse even for
  // an empty queue.
  const double oldest = std::stod(std::string(row.text(0, 2)));
  registry()
      .gauge("brimlet_queue_oldest_pending_seconds", "Age of the oldest pending job")
      .set({}, oldest);
}

// Lives on the heap behind state_, so the references that both threads capture stay valid until
// the destructor has joined them. `io` is declared before `acceptor` because the acceptor is built
// on it and must be destroyed first.
struct Endpoint::State {
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::atomic<int> connections{0};
  std::thread server;

  base::Mutex mutex;
  base::CondVar wake;
  // Written by the destructor and read by sample_loop, both under `mutex`.
  bool stopping BRIMLET_GUARDED_BY(mutex) = false;
  std::thread sampler;

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer(HEADER_LIMIT);
    try {
      // Set once for the read and the write together: a client that takes 4 of the 5 seconds to
      // send its request leaves 1 for the answer.
      stream.expires_after(REQUEST_DEADLINE);
      http::request_parser<http::empty_body> parser;
      parser.header_limit(HEADER_LIMIT);
      // A request that declares a body makes the read throw, and its connection closes without an
      // answer.
      parser.body_limit(0);
      co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
      auto response = answer(parser.get());
      co_await http::async_write(stream, response, asio::use_awaitable);
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    } catch (...) {
      // A client that went away, was too slow or sent too much: its connection just ends.
    }
    // Placed after the catch so that success and failure both give back the slot that accept()
    // took.
    --connections;
  }

  asio::awaitable<void> accept() {
    for (;;) {
      tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
      // `continue` destroys the local socket, which closes it; the connection was never counted,
      // so there is nothing to give back.
      if (connections.load() >= MAX_CONNECTIONS) continue;  // closed as it goes
      // Counted here, not in serve(), so the next accept already sees this connection.
      ++connections;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  void sample_loop(std::chrono::seconds refresh) {
    for (;;) {
      try {
        // Runs without the mutex, so a slow query does not hold up the destructor when it sets
        // `stopping`. The first sample is taken at once, before any wait.
        sample_queue();
      } catch (...) {
        base::log::debug_error("metrics", "the queue could not be read");
      }
      base::MutexLock lock(mutex);
      // A fixed deadline for the whole wait: a spurious wakeup loops back to the same `until` and
      // does not lengthen the interval.
      const auto until = std::chrono::steady_clock::now() + refresh;
      while (!stopping) {
        if (wake.wait_until(lock, until) == std::cv_status::timeout) break;
      }
      if (stopping) return;
    }
  }
};

Endpoint::Endpoint(const ListenAddress& address, std::chrono::seconds refresh)
    : state_(std::make_unique<State>()) {
  // Opening, binding and listening happen on the caller's thread, so a failure throws before any
  // thread exists.
  State& s = *state_;
  try {
    tcp::endpoint where(asio::ip::make_address(address.host), address.port);
    s.acceptor.open(where.protocol());
    // Has to be set before bind() to take effect on it.
    s.acceptor.set_option(tcp::acceptor::reuse_address(true));
    s.acceptor.bind(where);
    s.acceptor.listen(64);
  } catch (const boost::system::system_error& e) {
    throw RuntimeError(
        fmt::format("cannot listen on {}:{}: {}", address.host, address.port, e.code().message()));
  }
  // Queued before the server thread starts: io.run() returns at once when it has no work, and the
  // pending accept is what keeps it running.
  asio::co_spawn(s.io, s.accept(), asio::detached);
  s.server = std::thread([&s] { s.io.run(); });
  s.sampler = std::thread([&s, refresh] { s.sample_loop(refresh); });
}

Endpoint::~Endpoint() {
  State& s = *state_;
  {
    // Setting the flag under the mutex keeps the sampler from missing the wakeup between its check
    // of `stopping` and its wait.
    base::MutexLock lock(s.mutex);
    s.stopping = true;
  }
  s.wake.notify_all();
  s.io.stop();
  // The joins must finish before state_ is released. The sampler's join lasts as long as a query
  // it is in the middle of.
  if (s.server.joinable()) s.server.join();
  if (s.sampler.joinable()) s.sampler.join();
}

// Asks the socket, not the configured address, so a request for port 0 reports the real port. On
// an error the endpoint is a default one and the result is 0.
std::uint16_t Endpoint::port() const noexcept {
  boost::system::error_code ec;
  return state_->acceptor.local_endpoint(ec).port();
}

std::unique_ptr<Endpoint> start_endpoint_from_settings() {
  const std::optional<std::string> text = base::settings::get(METRICS_ADDRESS_VARIABLE);
  // Returns before the refresh setting is read, so a malformed refresh value goes unnoticed while
  // the endpoint is off.
  if (!text || text->empty()) return nullptr;
  int refresh = DEFAULT_REFRESH_SECONDS;
  if (auto r = base::settings::get(METRICS_REFRESH_VARIABLE)) {
    std::optional<int> seconds = base::settings::whole_number(*r, 1, 3600);
    if (!seconds) {
      throw SettingError(
          fmt::format("{} must be a whole number of seconds from 1 to 3600 (now: \"{}\")",
                      METRICS_REFRESH_VARIABLE, r->substr(0, 40)));
    }
    refresh = *seconds;
  }
  try {
    ListenAddress address = parse_listen_address(*text);
    auto endpoint = std::make_unique<Endpoint>(address, std::chrono::seconds(refresh));
    const bool v6 = address.host.find(':') != std::string::npos;
    base::log::info("metrics",
                    fmt::format("serving /metrics and /healthz on http://{}{}{}:{}", v6 ? "[" : "",
                                address.host, v6 ? "]" : "", endpoint->port()));
    return endpoint;
  } catch (const Error& e) {
    // Puts the variable's name before the parse or bind message. The refresh error above is thrown
    // outside this try, so it names its own variable alone.
    throw SettingError(fmt::format("{}: {}", METRICS_ADDRESS_VARIABLE, e.message()));
  }
}

}  // namespace brimlet::ops
