#pragma once
// An HTTP server on 127.0.0.1 for tests: serves a folder of fixture files (content type
// from the file name) and handler routes, on a port of its own, on a thread of its own,
// and keeps a log of the requests it answered.
//
//   FixtureServer site(BRIMLET_TESTDATA_DIR "/automation");
//   site.get("/api", [](const httplib::Request&, httplib::Response& res) {
//     res.set_content("{}", "application/json");
//   });
//   site.start();
//   ... site.url("/page.html") ...

#include <httplib.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace brimlet::testkit {

struct LoggedRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // as sent: the path and the query, escapes as written
  httplib::Params params;
  httplib::Headers headers;
  std::string body;
  int status = 0;

  // First value of a header, case-insensitively; empty when absent.
  std::string header(const std::string& name) const;
};

class FixtureServer {
 public:
  using Handler = httplib::Server::Handler;

  // `root` empty: routes only, no files.
  explicit FixtureServer(std::string root = {});
  ~FixtureServer();
  FixtureServer(const FixtureServer&) = delete;
  FixtureServer& operator=(const FixtureServer&) = delete;

  // Routes take precedence over files. Add them before start().
  FixtureServer& get(const std::string& pattern, Handler handler);
  FixtureServer& post(const std::string& pattern, Handler handler);
  // The underlying server, for anything the shortcuts above do not cover.
  httplib::Server& server() { return *server_; }

  // Binds a free port on 127.0.0.1 (or on `host`, an address this machine has: see
  // testkit/private_resolver.hpp for internal addresses in a test) and serves on a
  // background thread.
  void start(std::string host = "127.0.0.1");
  void stop();

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" (the address it was started on) followed by `path` (which
  // should start with "/").
  std::string url(std::string_view path = "/") const;
  // The same server under another loopback name, e.g. origin "localhost" for a second
  // origin in cookie and storage tests.
  std::string url_on(std::string_view host, std::string_view path = "/") const;

  std::vector<LoggedRequest> requests() const;
  // Requests whose path equals `path`.
  std::vector<LoggedRequest> requests_to(std::string_view path) const;
  void clear_log();

 protected:
  // `server` answers on URLs of `scheme` ("https" for an SSLServer).
  FixtureServer(std::string root, std::unique_ptr<httplib::Server> server, std::string scheme);

 private:
  std::unique_ptr<httplib::Server> server_;
  std::string scheme_;
  std::thread thread_;
  int port_ = 0;
  std::string host_ = "127.0.0.1";
  mutable std::mutex mutex_;  // guards log_
  std::vector<LoggedRequest> log_;
};

// A TCP port on 127.0.0.1 that nothing listens on (bound once, then released), for
// tests of refused connections.
int unused_port();

}  // namespace brimlet::testkit
