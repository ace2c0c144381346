#include "base/http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <future>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/text.hpp"
#include "testkit/fixture_server.hpp"
#include "testkit/private_resolver.hpp"
#include "testkit/scoped_env.hpp"

namespace brimlet::base::http {
namespace {

using namespace std::chrono_literals;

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

// Lets only 127.0.0.1 (and ::1, should "localhost" name it) through and remembers every
// address it was shown, so that no test can reach beyond this machine whatever it asks for.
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
      if (!text.starts_with("127.0.0.1:") && !text.starts_with("[::1]:")) {
        throw Refused("not here: " + text);
      }
    };
  }
};

// The fixture's server answers /echo from the start; a test adds routes of its own before
// its first request, which starts the server.
class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override { add_echo(server_, "/echo"); }

  // Every method at `path` echoes what it got.
  void add_echo(testkit::FixtureServer& server, const std::string& path) {
    const auto handler = [this](const auto& req, auto& res) { echo(req, res); };
    server.get(path, handler);
    server.post(path, handler);
    server.server().Put(path, handler);
    server.server().Delete(path, handler);
  }

  void echo(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    seen_.push_back({req.method, req.target, req.body, req.headers});
    res.status = 201;
    res.set_header("X-Answer", "  42 ");
    res.set_content("본문 " + req.method, "text/plain; charset=utf-8");
  }

  Request request(std::string method, std::string path) {
    server_.start();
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
  testkit::FixtureServer server_;  // stops first, before what its handlers touch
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
  testkit::FixtureServer other;
  other.get("/hop", [&](const auto&, auto& res) { res.set_redirect(server_.url("/echo"), 302); });
  other.get("/away", [](const auto&, auto& res) {
    res.set_redirect("http://10.255.255.1/latest/meta-data/", 302);
  });
  other.get("/away6",
            [](const auto&, auto& res) { res.set_redirect("http://[fd00::1]:8080/", 307); });
  other.start();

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
  server_.get(R"(/.*)", [this](const auto& req, auto& res) {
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
  server_.get("/missing", [](const auto&, auto& res) {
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
  server_.get("/loop", [](const auto&, auto& res) { res.set_redirect("/loop", 302); });
  server_.get("/file", [](const auto&, auto& res) { res.set_redirect("file:///etc/passwd", 302); });
  server_.get("/big", [](const auto&, auto& res) {
    res.set_content(std::string(5000, 'x'), "text/plain");
  });
  const std::string closed = "http://127.0.0.1:" + std::to_string(testkit::unused_port()) + "/x";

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

TEST_F(HttpTest, BodySinkGetsTheBodyInPiecesWithinTheLimit) {
  const std::string big(3 * 100000 + 17, 'b');
  server_.get("/big", [&big](const auto&, auto& res) { res.set_content(big, "text/plain"); });

  Request r = request("GET", "/big");
  std::string collected;
  std::size_t pieces = 0;
  r.body_sink = [&](std::string_view piece) {
    collected += piece;
    ++pieces;
  };
  const Response response = perform(r);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "");
  EXPECT_EQ(collected, big);
  EXPECT_GT(pieces, 1u);

  r.max_body_bytes = big.size() - 1;
  EXPECT_THROW(perform(r), ConnectionError);

  struct Full : std::runtime_error {
    Full() : std::runtime_error("disk full") {}
  };
  r.max_body_bytes = big.size();
  r.body_sink = [](std::string_view) { throw Full(); };
  EXPECT_THROW(perform(r), Full);
}

TEST_F(HttpTest, SilentServerTimesOut) {
  std::promise<void> done;
  auto finished = done.get_future().share();
  server_.get("/silent", [finished](const auto&, auto& res) {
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

// A peer that keeps data coming, a byte every 100 ms, never trips the read limit; the
// total limit ends the request. Were it not applied, the answer would complete after ten
// seconds instead.
TEST_F(HttpTest, DrippingServerMeetsTheTotalLimit) {
  server_.get("/drip", [](const auto&, auto& res) {
    res.set_chunked_content_provider("text/plain", [](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= 100) {
        sink.done();
        return true;
      }
      std::this_thread::sleep_for(100ms);
      return sink.write("x", 1);
    });
  });
  Request r = request("GET", "/drip");
  r.total_timeout = 1s;
  try {
    perform(r);
    ADD_FAILURE() << "no time-out";
  } catch (const TimeoutError& e) {
    EXPECT_EQ(e.message(),
              "the request did not finish within its time limit of 1000 ms (" + r.url + ")");
  }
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
  std::list<testkit::ScopedEnv> proxies;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
    proxies.emplace_back(name, "http://127.0.0.1:9/");
  Response res;
  EXPECT_NO_THROW(res = perform(request("GET", "/echo")));
  EXPECT_EQ(res.status, 201);
}

// A proxy that the program's finder names: a hop goes through it (which gets the absolute
// address), and the gate judges the hop's own host as it resolves here, not the proxy's
// socket. In a network namespace of its own, where far.test names an internal address.
TEST(HttpProxy, HopsGoThroughTheFoundProxyAndTheGateJudgesTheirHosts) {
  if (!testkit::in_private_resolver(
          {{"127.0.0.2", "near.test"}, {"10.0.0.1", "far.test"}, {"127.0.0.1", "localhost"}}))
    return;
  testkit::FixtureServer proxy;
  proxy.get(".*/hop", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://far.test/x", 302);
  });
  proxy.get(".*", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("proxied " + req.target, "text/plain");
  });
  testkit::FixtureServer site;
  site.get("/direct", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("direct", "text/plain");
  });
  proxy.start();
  site.start("127.0.0.2");
  const std::string near = "http://near.test:" + std::to_string(site.port());
  set_proxy_finder([&](const std::string& url) {
    return url.ends_with("/direct") ? std::string() : "127.0.0.1:" + std::to_string(proxy.port());
  });

  std::mutex mutex;
  std::vector<std::string> judged;  // guarded by mutex
  const ConnectionGate gate = [&](const sockaddr& address) {
    std::string text = address_text(address);
    text = text.substr(0, text.rfind(':'));
    {
      std::lock_guard lock(mutex);
      judged.push_back(text);
    }
    if (!text.starts_with("127.")) throw Refused("internal: " + text);
  };
  const struct {
    const char* what;
    std::string url;
    bool gated;
    std::string body;     // empty: refused
    const char* refusal;  // the error's kind
    std::vector<std::string> judged;
    std::size_t proxied;  // requests the proxy got
  } cases[] = {
      {"through the proxy", near + "/x", true, "proxied " + near + "/x", "", {"127.0.0.2"}, 1},
      {"direct where the finder says so", near + "/direct", true, "direct", "", {"127.0.0.2"}, 0},
      {"an internal host, refused before the proxy",
       "http://far.test/x",
       true,
       "",
       "Refused",
       {"10.0.0.1"},
       0},
      {"a redirect to an internal host",
       near + "/hop",
       true,
       "",
       "Refused",
       {"127.0.0.2", "10.0.0.1"},
       1},
      {"a host that does not resolve here",
       "http://nowhere.test/x",
       true,
       "",
       "ConnectionError",
       {},
       0},
      {"without a gate the proxy resolves",
       "http://far.test/x",
       false,
       "proxied http://far.test/x",
       "",
       {},
       1},
  };
  for (const auto& c : cases) {
    proxy.clear_log();
    {
      std::lock_guard lock(mutex);
      judged.clear();
    }
    Request req;
    req.url = c.url;
    if (c.gated) req.gate = gate;
    std::string body, kind;
    try {
      body = perform(req).body;
    } catch (const Error& e) {
      kind = e.kind();
    }
    EXPECT_EQ(body, c.body) << c.what;
    EXPECT_EQ(kind, c.refusal) << c.what;
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(judged, c.judged) << c.what;
    }
    EXPECT_EQ(proxy.requests().size(), c.proxied) << c.what;
  }
  set_proxy_finder({});
}

// ---------------------------------------------------------------------------------------
// Redirects

// Two origins on loopback: the fixture's server and a second one on another port. Both
// echo what they get at /echo; /go?to=URL&status=N redirects (302 by default).
class RedirectTest : public HttpTest {
 protected:
  void SetUp() override {
    HttpTest::SetUp();
    add_echo(server_, "/목록 a");
    add_echo(other_, "/echo");
    for (testkit::FixtureServer* s : {&server_, &other_}) {
      const auto go = [](const httplib::Request& req, httplib::Response& res) {
        const int status = req.has_param("status") ? std::stoi(req.get_param_value("status")) : 302;
        res.set_redirect(req.get_param_value("to"), status);
      };
      s->get("/go", go);
      s->post("/go", go);
      s->server().Put("/go", go);
      s->server().Delete("/go", go);
      // /chain/N takes N redirects to reach /echo.
      s->get(R"(/chain/(\d+))", [this](const auto& req, auto& res) {
        ++chain_requests_;
        const int n = std::stoi(req.matches[1]);
        res.set_redirect(n > 1 ? "/chain/" + std::to_string(n - 1) : "/echo", 302);
      });
      s->start();
    }
  }

  // /go on `server` toward `to`, with `to` (and the status) in the query.
  static std::string go(const testkit::FixtureServer& server, const std::string& to,
                        int status = 302) {
    std::string query;
    for (const unsigned char c : to) {
      static constexpr char HEX[] = "0123456789ABCDEF";
      query += std::isalnum(c) ? std::string(1, static_cast<char>(c))
                               : std::string{'%', HEX[c >> 4], HEX[c & 0xF]};
    }
    return server.url("/go?status=" + std::to_string(status) + "&to=" + query);
  }

  std::atomic<int> chain_requests_ = 0;
  testkit::FixtureServer other_;
};

// Secrets (the three always-sensitive headers and those the caller names, in any letter
// case) go only to the first origin; a hop to another port or host name drops them, and
// they stay dropped when the chain comes back. Ordinary headers go along everywhere, and a
// Host header naming the first origin is replaced by the target's own.
TEST_F(RedirectTest, SecretsStayWithTheirOrigin) {
  const std::string port = std::to_string(server_.port());
  const std::string other_port = std::to_string(other_.port());
  const struct Case {
    const char* name;
    std::string url;
    bool secrets_kept;
    std::string host;  // the Host header the final hop carries
  } cases[] = {
      {"relative, same origin", go(server_, "/echo"), true, "api.test"},
      {"absolute, same origin, other letter case",
       go(server_, "HTTP://127.0.0.1:" + port + "/echo"), true, "api.test"},
      {"same origin through two hops", go(server_, go(server_, "/echo", 307), 301), true,
       "api.test"},
      {"other port", go(server_, other_.url("/echo"), 307), false, "127.0.0.1:" + other_port},
      {"other host name", go(server_, "http://localhost:" + port + "/echo", 308), false,
       "localhost:" + port},
      {"away and back", go(server_, go(other_, server_.url("/echo"))), false, "127.0.0.1:" + port},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = request("GET", "/");
    r.url = c.url;
    r.headers = {{"Accept", "application/json"},
                 {"X-Recipe", "r"},
                 {"authorization", "s"},
                 {"Cookie", "s"},
                 {"Proxy-Authorization", "s"},
                 {"x-csrf-token", "s"},
                 {"sc-userid", "s"},
                 {"Host", "api.test"}};
    r.sensitive_headers = {"X-CSRF-Token", "SC-USERID"};
    const Response res = perform(r);
    EXPECT_EQ(res.status, 201);
    EXPECT_TRUE(res.url.ends_with("/echo")) << res.url;
    ASSERT_FALSE(seen().empty());
    const Seen s = seen().back();
    EXPECT_EQ(s.target, "/echo");
    EXPECT_EQ(header(s.headers, "Accept"), "application/json");
    EXPECT_EQ(header(s.headers, "X-Recipe"), "r");
    EXPECT_EQ(header(s.headers, "Host"), c.host);
    for (const char* name :
         {"Authorization", "Cookie", "Proxy-Authorization", "X-Csrf-Token", "Sc-Userid"}) {
      EXPECT_EQ(header(s.headers, name), c.secrets_kept ? "s" : "<none>") << name;
    }
  }
}

// 303 turns everything but GET and HEAD into a GET, 301 and 302 only POST, and the body
// goes, with the headers that describe it; 307 and 308 keep method and body.
TEST_F(RedirectTest, MethodsChangeAsBrowsersChangeThem) {
  const struct Case {
    const char* method;
    int status;
    const char* method_after;
    bool body_kept;
  } cases[] = {
      {"POST", 301, "GET", false}, {"POST", 302, "GET", false},   {"POST", 303, "GET", false},
      {"PUT", 303, "GET", false},  {"DELETE", 303, "GET", false}, {"POST", 307, "POST", true},
      {"POST", 308, "POST", true}, {"PUT", 302, "PUT", true},     {"PUT", 301, "PUT", true},
      {"GET", 303, "GET", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.status));
    Request r = request(c.method, "/");
    r.url = go(server_, "/echo", c.status);
    if (std::string(c.method) != "GET") r.body = R"({"q": "서울"})";
    r.headers = {{"Content-Type", "application/json"}, {"Content-Language", "ko"}, {"X-Page", "2"}};
    perform(r);
    const auto all = seen();
    ASSERT_FALSE(all.empty());
    const Seen s = all.back();
    EXPECT_EQ(s.method, c.method_after);
    EXPECT_EQ(s.body, c.body_kept ? R"({"q": "서울"})" : "");
    const bool same_method = std::string(c.method) == c.method_after;
    EXPECT_EQ(header(s.headers, "Content-Type"), same_method ? "application/json" : "<none>");
    EXPECT_EQ(header(s.headers, "Content-Language"), same_method ? "ko" : "<none>");
    EXPECT_EQ(header(s.headers, "X-Page"), "2");
  }
  EXPECT_EQ(seen().size(), std::size(cases));
}

// At most max_redirects hops are followed; one more fails without being requested, and
// with none allowed the redirect response itself is the answer.
TEST_F(RedirectTest, HopLimit) {
  const struct Case {
    long max_redirects;
    int hops;
    bool fails;
  } cases[] = {{5, 5, false}, {5, 6, true}, {1, 1, false}, {1, 2, true}, {0, 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.max_redirects) + " / " + std::to_string(c.hops));
    chain_requests_ = 0;
    const std::size_t echoed = seen().size();
    Request r = request("GET", "/chain/" + std::to_string(c.hops));
    r.max_redirects = c.max_redirects;
    if (c.fails) {
      try {
        perform(r);
        ADD_FAILURE() << "followed";
      } catch (const ConnectionError& e) {
        EXPECT_EQ(e.message(),
                  "more than " + std::to_string(c.max_redirects) + " redirects (" + r.url + ")");
      }
      EXPECT_EQ(chain_requests_, c.max_redirects + 1);
    } else if (c.max_redirects == 0) {
      const Response res = perform(r);
      EXPECT_EQ(res.status, 302);
      EXPECT_EQ(find_header(res.headers, "Location"), "/echo");
      EXPECT_EQ(res.url, r.url);
    } else {
      const Response res = perform(r);
      EXPECT_EQ(res.status, 201);
      EXPECT_EQ(res.url, server_.url("/echo"));
      EXPECT_EQ(chain_requests_, c.hops);
    }
    EXPECT_EQ(seen().size(), echoed + (c.fails || c.max_redirects == 0 ? 0 : 1));
  }
}

// The redirect gate sees each target as an absolute, escaped URL (the first URL not at
// all), whether the Location was relative or absolute; its refusal ends the request with
// its own error before the target is connected to.
TEST_F(RedirectTest, TheRedirectGateJudgesEveryTarget) {
  std::vector<std::string> targets;
  Request r = request("GET", "/");
  // Both Locations are sent raw: first an absolute one, then a relative one.
  r.url = go(server_, server_.url("/go?status=302&to=목록 a"));
  r.before_redirect = [&](const std::string& url) { targets.push_back(url); };
  EXPECT_EQ(perform(r).status, 201);
  const std::string escaped = "/%EB%AA%A9%EB%A1%9D%20a";
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0], server_.url("/go?status=302&to=" + escaped.substr(1)));
  // Percent escapes mean the same in either letter case.
  EXPECT_EQ(ascii_lower(targets[1]), ascii_lower(server_.url(escaped)));
  EXPECT_EQ(ascii_lower(seen().back().target), ascii_lower(escaped));

  for (const std::string& to : {other_.url("/echo"), std::string("file:///etc/passwd"),
                                std::string("gopher://127.0.0.1:70/")}) {
    SCOPED_TRACE(to);
    {
      std::lock_guard lock(gate_.mutex);
      gate_.seen.clear();
    }
    Request refused = request("GET", "/");
    refused.url = go(server_, to, 307);
    refused.headers = {{"Authorization", "Bearer s"}};
    refused.before_redirect = [](const std::string& url) {
      if (!url.starts_with("http://127.0.0.1:0/")) throw Refused("no hop to " + url);
    };
    try {
      perform(refused);
      ADD_FAILURE() << "followed";
    } catch (const Refused& e) {
      EXPECT_EQ(e.message(), "no hop to " + to);
    }
    std::lock_guard lock(gate_.mutex);
    EXPECT_EQ(gate_.seen, std::vector<std::string>{"127.0.0.1:" + std::to_string(server_.port())});
  }
  // Without a redirect gate, only http and https targets are followed.
  Request gopher = request("GET", "/");
  gopher.url = go(server_, "gopher://127.0.0.1:70/");
  EXPECT_THROW(perform(gopher), ConnectionError);
}

}  // namespace
}  // namespace brimlet::base::http
