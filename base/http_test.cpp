#include "base/http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"

namespace brimlet::base::http {
namespace {

using namespace std::chrono_literals;

// A cpp-httplib server on a free loopback port, serving from its own thread.
class LoopbackServer {
 public:
  LoopbackServer() {
    port_ = server.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
    thread_ = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running())
      std::this_thread::sleep_for(1ms);
  }
  ~LoopbackServer() {
    server.stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  httplib::Server server;

 private:
  int port_ = 0;
  std::thread thread_;
};

struct Seen {
  std::string method, target, body;
  httplib::Headers headers;
};

std::string address_text(const sockaddr& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.sa_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(in.sin_port));
  }
  if (address.sa_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6.sin6_port));
  }
  return "family " + std::to_string(address.sa_family);
}

class Refused : public Error {
 public:
  explicit Refused(std::string m) : Error("Refused", std::move(m)) {}
};

// Lets only 127.0.0.1 through and remembers every address it was shown, so that no test
// can reach beyond this machine whatever it asks for.
struct RecordingGate {
  std::mutex mutex;
  std::vector<std::string> seen;

  ConnectionGate gate() {
    return [this](const sockaddr& address) {
      const std::string text = address_text(address);
      {
        std::lock_guard lock(mutex);
        seen.push_back(text);
      }
      if (!text.starts_with("127.0.0.1:")) throw Refused("not here: " + text);
    };
  }
};

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.server.Get("/echo", [this](const auto& req, auto& res) { echo(req, res); });
    server_.server.Post("/echo", [this](const auto& req, auto& res) { echo(req, res); });
    server_.server.Put("/echo", [this](const auto& req, auto& res) { echo(req, res); });
    server_.server.Delete("/echo", [this](const auto& req, auto& res) { echo(req, res); });
  }

  void echo(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    seen_.push_back({req.method, req.target, req.body, req.headers});
    res.status = 201;
    res.set_header("X-Answer", "  42 ");
    res.set_content("본문 " + req.method, "text/plain; charset=utf-8");
  }

  Request request(std::string method, std::string path) {
    Request r;
    r.method = std::move(method);
    r.url = server_.url(path);
    r.gate = gate_.gate();
    return r;
  }

  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  std::mutex mutex_;
  std::vector<Seen> seen_;
  RecordingGate gate_;
  LoopbackServer server_;  // stops first, before what its handlers touch
};

std::string header(const httplib::Headers& headers, const std::string& name) {
  auto it = headers.find(name);  // case-insensitive in cpp-httplib
  return it == headers.end() ? "<none>" : it->second;
}

TEST(Headers, SetReplacesInPlaceWithoutRegardToCase) {
  Headers h = {{"Accept", "a"}, {"X-One", "1"}, {"accept", "b"}, {"X-Two", "2"}};
  set_header(h, "ACCEPT", "c");
  EXPECT_EQ(h, (Headers{{"ACCEPT", "c"}, {"X-One", "1"}, {"X-Two", "2"}}));
  set_header(h, "X-Three", "3");
  EXPECT_EQ(h.back(), (std::pair<std::string, std::string>{"X-Three", "3"}));
  EXPECT_EQ(find_header(h, "x-two"), "2");
  EXPECT_EQ(find_header(h, "X-Tw"), std::nullopt);
  remove_header(h, "x-one");
  EXPECT_EQ(h, (Headers{{"ACCEPT", "c"}, {"X-Two", "2"}, {"X-Three", "3"}}));
}

// Methods, bodies and headers go out as given, while a stale Content-Length from the caller
// cannot corrupt the body.
TEST_F(HttpTest, SendsMethodBodyAndHeaders) {
  struct Case {
    const char* method;
    std::optional<std::string> body;
  } cases[] = {
      {"GET", std::nullopt},    {"POST", R"({"page": 2, "q": "서울"})"},
      {"POST", std::nullopt},   {"PUT", "{}"},
      {"DELETE", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    Request r = request(c.method, "/echo");
    r.body = c.body;
    r.headers = {{"Accept", "application/json"}, {"Content-Length", "999"}};
    set_header(r.headers, "accept", "text/plain");
    const Response res = perform(r);
    EXPECT_EQ(res.status, 201);
    EXPECT_EQ(res.body, std::string("본문 ") + c.method);
    EXPECT_EQ(find_header(res.headers, "x-answer"), "42");
    EXPECT_EQ(res.url, r.url);
    const Seen s = seen().back();
    EXPECT_EQ(s.method, c.method);
    EXPECT_EQ(s.body, c.body.value_or(""));
    EXPECT_EQ(header(s.headers, "Accept"), "text/plain");
    EXPECT_EQ(header(s.headers, "Expect"), "<none>");
    EXPECT_EQ(header(s.headers, "User-Agent"), "<none>");
    if (c.body) {
      EXPECT_EQ(header(s.headers, "Content-Length"), std::to_string(c.body->size()));
    }
  }
  EXPECT_EQ(seen().size(), std::size(cases));
}

// Every connection of a redirect chain passes the gate, and a refused hop ends the request
// with the gate's own error before anything is sent to it.
TEST_F(HttpTest, EveryRedirectHopPassesTheGate) {
  LoopbackServer other;
  other.server.Get("/hop",
                   [&](const auto&, auto& res) { res.set_redirect(server_.url("/echo"), 302); });
  other.server.Get("/away", [](const auto&, auto& res) {
    res.set_redirect("http://10.255.255.1/latest/meta-data/", 302);
  });
  other.server.Get("/away6",
                   [](const auto&, auto& res) { res.set_redirect("http://[fd00::1]:8080/", 307); });

  const Response res = perform(request("GET", "/echo"));
  EXPECT_EQ(res.status, 201);
  Request hop = request("GET", "/");
  hop.url = other.url("/hop");
  const Response hopped = perform(hop);
  EXPECT_EQ(hopped.status, 201);
  EXPECT_EQ(hopped.url, server_.url("/echo"));
  EXPECT_EQ(seen().size(), 2u);
  {
    std::lock_guard lock(gate_.mutex);
    EXPECT_EQ(gate_.seen, (std::vector<std::string>{
                              "127.0.0.1:" + std::to_string(server_.port()),
                              "127.0.0.1:" + std::to_string(other.port()),
                              "127.0.0.1:" + std::to_string(server_.port()),
                          }));
    gate_.seen.clear();
  }

  for (const char* path : {"/away", "/away6"}) {
    SCOPED_TRACE(path);
    Request away = request("GET", "/");
    away.url = other.url(path);
    try {
      perform(away);
      ADD_FAILURE() << "not refused";
    } catch (const Refused& e) {
      EXPECT_EQ(e.message(), std::string(path) == "/away" ? "not here: 10.255.255.1:80"
                                                          : "not here: [fd00::1]:8080");
    }
  }
}

// Blanks and non-ASCII text in the path and query go out percent-encoded as UTF-8;
// escapes already there stay as written.
TEST_F(HttpTest, EscapesWhatCannotStandInAUrl) {
  server_.server.Get(R"(/.*)", [this](const auto& req, auto& res) {
    std::lock_guard lock(mutex_);
    seen_.push_back({req.method, req.target, req.body, req.headers});
    res.set_content("ok", "text/plain");
  });
  perform(request("GET", "/목록 a|b?q=서울 시&r=%2F\"x\"#frag ment"));
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].target,
            "/%EB%AA%A9%EB%A1%9D%20a%7Cb?q=%EC%84%9C%EC%9A%B8%20%EC%8B%9C&r=%2F%22x%22");
}

TEST_F(HttpTest, StatusesOf400AndAboveAreHttpErrors) {
  server_.server.Get("/missing", [](const auto&, auto& res) {
    res.status = 404;
    res.set_content("없음", "text/plain");
  });
  try {
    perform(request("GET", "/missing"));
    ADD_FAILURE() << "no error";
  } catch (const HTTPError& e) {
    EXPECT_EQ(e.status(), 404);
    EXPECT_EQ(e.body(), "없음");
    EXPECT_EQ(describe(e), "HTTPError: HTTP 404");
  }
  Request lenient = request("GET", "/missing");
  lenient.raise_for_status = false;
  const Response res = perform(lenient);
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "없음");
}

// Transfer failures are ConnectionErrors that name the URL; none reaches beyond loopback.
TEST_F(HttpTest, TransferFailuresNameTheUrl) {
  server_.server.Get("/loop", [](const auto&, auto& res) { res.set_redirect("/loop", 302); });
  server_.server.Get("/file",
                     [](const auto&, auto& res) { res.set_redirect("file:///etc/passwd", 302); });
  server_.server.Get("/big", [](const auto&, auto& res) {
    res.set_content(std::string(5000, 'x'), "text/plain");
  });
  // A port that nothing listens on: bound, then closed again.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof any;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&any), &len), 0);
  close(fd);
  const std::string closed = "http://127.0.0.1:" + std::to_string(ntohs(any.sin_port)) + "/x";

  std::vector<Request> requests;
  for (const char* path : {"/loop", "/file", "/big"})
    requests.push_back(request("GET", path));
  requests[2].max_body_bytes = 4999;
  requests.push_back(request("GET", "/"));
  requests.back().url = closed;
  requests.push_back(request("GET", "/"));
  requests.back().url = "ftp://127.0.0.1/x";
  for (const auto& r : requests) {
    SCOPED_TRACE(r.url);
    try {
      perform(r);
      ADD_FAILURE() << "no error";
    } catch (const ConnectionError& e) {
      EXPECT_EQ(e.kind(), "ConnectionError");
      EXPECT_NE(e.message().find("(" + r.url + ")"), std::string::npos) << e.message();
    }
  }
  Request fits = request("GET", "/big");
  fits.max_body_bytes = 5000;
  EXPECT_EQ(perform(fits).body.size(), 5000u);
}

TEST_F(HttpTest, SilentServerTimesOut) {
  std::promise<void> done;
  auto finished = done.get_future().share();
  server_.server.Get("/silent", [finished](const auto&, auto& res) {
    finished.wait_for(10s);
    res.set_content("late", "text/plain");
  });
  Request r = request("GET", "/silent");
  r.read_timeout = 1s;
  try {
    perform(r);
    ADD_FAILURE() << "no time-out";
  } catch (const TimeoutError& e) {
    EXPECT_NE(e.message().find(r.url), std::string::npos) << e.message();
  }
  done.set_value();
}

// Values that would break the request apart are refused, and only the header name shows.
TEST_F(HttpTest, RefusesWhatCannotBeSentAsWritten) {
  for (const Headers& headers : {Headers{{"X-Token", "secret\r\nX-Evil: 1"}},
                                 Headers{{"X-Token", std::string("sec\0ret", 7)}},
                                 Headers{{"X Token", "secret"}}, Headers{{"", "secret"}}}) {
    Request r = request("GET", "/echo");
    r.headers = headers;
    try {
      perform(r);
      ADD_FAILURE() << "sent";
    } catch (const ValueError& e) {
      EXPECT_EQ(e.message().find("secret"), std::string::npos) << e.message();
    }
  }
  Request r = request("GET /x HTTP/1.1\r\n", "/echo");
  EXPECT_THROW(perform(r), ValueError);
  EXPECT_TRUE(seen().empty());
}

// A proxy named in the environment would connect on our behalf, out of the gate's sight;
// the client ignores it and connects directly.
TEST_F(HttpTest, IgnoresProxiesFromTheEnvironment) {
  const char* names[] = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
  for (const char* name : names)
    setenv(name, "http://127.0.0.1:9/", 1);
  Response res;
  EXPECT_NO_THROW(res = perform(request("GET", "/echo")));
  for (const char* name : names)
    unsetenv(name);
  EXPECT_EQ(res.status, 201);
}

}  // namespace
}  // namespace brimlet::base::http
