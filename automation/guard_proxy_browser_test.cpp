// The guard proxy: spoken to directly, and as the only way out of a real headless Chromium.
// The gate here refuses one loopback port (the "internal" server), so that every test stays
// on loopback whether the guard works or not.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <stdexcept>
#include <string>

#include "automation/browser.hpp"
#include "automation/guard_proxy.hpp"
#include "base/base64.hpp"
#include "testkit/fixture_server.hpp"
#include "testkit/run_sync.hpp"

namespace brimlet::automation {
namespace {

namespace asio = boost::asio;
using testkit::FixtureServer;

class Refused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Refuses every address on `port`.
AddressGate refuse_port(int port) {
  return [port](const sockaddr& address) {
    int seen = -1;
    if (address.sa_family == AF_INET) {
      seen = ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    } else if (address.sa_family == AF_INET6) {
      seen = ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    }
    if (seen == port) throw Refused("internal address " + std::to_string(port));
  };
}

// One exchange over a fresh connection to the proxy: sends `request`, reads until the
// peer closes or `enough` bytes have come.
std::string talk(const GuardProxy& proxy, const std::string& request,
                 std::size_t enough = 1 << 20) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(proxy.port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    throw std::runtime_error("connect");
  }
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buf[4096];
  while (answer.size() < enough) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

std::string credential(const GuardProxy& proxy) {
  return "Proxy-Authorization: Basic " +
         base::base64_encode(proxy.username() + ":" + proxy.password()) + "\r\n";
}

class GuardProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    internal_.get("/secret", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Access-Control-Allow-Origin", "*");
      res.set_content("internal-secret", "text/plain");
    });
    internal_.start();
    site_.get("/plain", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("public:" + req.get_header_value("Connection"), "text/plain");
    });
    site_.get("/to-internal", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(internal_.url("/secret"));
    });
    site_.get("/hostile.html", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(hostile_page(), "text/html");
    });
    site_.start();
  }

  // A public page whose scripts, frames and sockets reach for the internal server and
  // note what came back.
  std::string hostile_page() const {
    const std::string secret = internal_.url("/secret");
    const std::string ws = "ws://127.0.0.1:" + std::to_string(internal_.port()) + "/socket";
    return "<!doctype html><title>public</title><body><p id=own>own rows</p>"
           "<img src='" +
           secret + "'><iframe id=f src='" + secret +
           "'></iframe><script>"
           "window.seen = {};"
           "window.done = Promise.all(["
           "  fetch('" +
           secret +
           "').then(async r => { window.seen.fetch = r.status + ':' +"
           "    (r.headers.get('x-brimlet-refusal') ? 'guard' : '') + ':' + await r.text(); },"
           "    e => { window.seen.fetch = 'error'; }),"
           "  new Promise(done => { const s = new WebSocket('" +
           ws +
           "');"
           "    s.onopen = () => { window.seen.ws = 'open'; done(); };"
           "    s.onerror = () => { window.seen.ws = 'error'; done(); }; }),"
           "  new Promise(done => setTimeout(done, 500))]);"
           "</script></body>";
  }

  FixtureServer internal_;
  FixtureServer site_;
};

TEST_F(GuardProxyTest, AsksForItsCredentialAndSpeaksOnlyHttpAndConnect) {
  GuardProxy proxy(refuse_port(internal_.port()));
  const std::string plain = "GET " + site_.url("/plain") + " HTTP/1.1\r\nHost: x\r\n";

  std::string anonymous = talk(proxy, plain + "\r\n");
  EXPECT_EQ(anonymous.rfind("HTTP/1.1 407 ", 0), 0u) << anonymous;
  EXPECT_NE(anonymous.find("Proxy-Authenticate: Basic"), std::string::npos);
  std::string wrong = talk(proxy, plain + "Proxy-Authorization: Basic " +
                                      base::base64_encode(proxy.username() + ":x") + "\r\n\r\n");
  EXPECT_EQ(wrong.rfind("HTTP/1.1 407 ", 0), 0u) << wrong;

  // Passed on with a close after the answer, so that no connection is reused elsewhere.
  std::string passed = talk(proxy, plain + credential(proxy) + "Connection: keep-alive\r\n\r\n");
  EXPECT_EQ(passed.rfind("HTTP/1.1 200 ", 0), 0u) << passed;
  EXPECT_NE(passed.find("\r\nConnection: close\r\n"), std::string::npos) << passed;
  EXPECT_NE(passed.find("public:close"), std::string::npos) << passed;
  EXPECT_EQ(site_.requests().back().header("Proxy-Authorization"), "");

  const std::string targets[] = {"ftp://127.0.0.1/x", "file:///etc/passwd", "/relative",
                                 "http://user@" + site_.url("/plain").substr(7)};
  for (const auto& target : targets) {
    std::string answer =
        talk(proxy, "GET " + target + " HTTP/1.1\r\n" + credential(proxy) + "\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << target << ": " << answer;
  }
  std::string huge = talk(proxy, plain + credential(proxy) +
                                     "X: " + std::string(GuardProxy::MAX_HEAD, 'a') + "\r\n\r\n");
  EXPECT_EQ(huge.rfind("HTTP/1.1 431 ", 0), 0u) << huge.substr(0, 80);
}

TEST_F(GuardProxyTest, RefusesWhatTheGateRefusesBeforeConnecting) {
  GuardProxy proxy(refuse_port(internal_.port()));
  const std::string internal = "127.0.0.1:" + std::to_string(internal_.port());

  std::string get = talk(proxy, "GET http://" + internal + "/secret HTTP/1.1\r\nHost: " + internal +
                                    "\r\n" + credential(proxy) + "\r\n");
  EXPECT_EQ(get.rfind("HTTP/1.1 403 ", 0), 0u) << get;
  EXPECT_NE(get.find("x-brimlet-refusal: 1\r\n"), std::string::npos) << get;
  EXPECT_EQ(get.find("internal-secret"), std::string::npos);

  std::string tunnel = talk(proxy, "CONNECT " + internal + " HTTP/1.1\r\n" + credential(proxy) +
                                       "\r\nGET /secret HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(tunnel.rfind("HTTP/1.1 403 ", 0), 0u) << tunnel;
  EXPECT_EQ(tunnel.find("internal-secret"), std::string::npos);
  EXPECT_TRUE(internal_.requests().empty());

  ASSERT_EQ(proxy.refusal_count(), 2u);
  auto refusal = proxy.refusal(2);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->host, "127.0.0.1");
  EXPECT_EQ(refusal->port, internal_.port());
  EXPECT_THROW(std::rethrow_exception(refusal->error), Refused);

  // An allowed tunnel carries bytes both ways.
  const std::string site = "127.0.0.1:" + std::to_string(site_.port());
  std::string open =
      talk(proxy, "CONNECT " + site + " HTTP/1.1\r\n" + credential(proxy) +
                      "\r\nGET /plain HTTP/1.1\r\nHost: " + site + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(open.rfind("HTTP/1.1 200 Connection established\r\n\r\nHTTP/1.1 200 ", 0), 0u) << open;
  EXPECT_NE(open.find("public:close"), std::string::npos);

  // A name that does not resolve is the browser's own error, not a refusal.
  std::string unknown =
      talk(proxy, "GET http://no-such-host.invalid/ HTTP/1.1\r\n" + credential(proxy) + "\r\n");
  EXPECT_EQ(unknown.rfind("HTTP/1.1 502 ", 0), 0u) << unknown;
  EXPECT_NE(unknown.find("x-brimlet-failure: net::ERR_NAME_NOT_RESOLVED"), std::string::npos);
  EXPECT_EQ(proxy.refusal_count(), 2u);
}

TEST_F(GuardProxyTest, ChromiumReachesTheInternalServerByNoRoute) {
  asio::io_context io;
  LaunchOptions options;
  options.gate = refuse_port(internal_.port());
  auto browser = testkit::run_sync(io, Browser::launch(std::move(options)));
  Json seen;
  std::string own;
  std::exception_ptr redirect_failure;
  std::exception_ptr direct_failure;
  testkit::run_sync(io, [&]() -> Task<void> {
    auto context = co_await browser->new_context();
    auto page = co_await context->new_page();
    co_await page->navigate(site_.url("/hostile.html"));
    co_await page->evaluate("window.done");
    seen = co_await page->evaluate("window.seen");
    own =
        (co_await page->evaluate("document.getElementById('own').textContent")).get<std::string>();
    seen["frame"] = co_await page->evaluate(
        "(() => { try { return document.getElementById('f')"
        ".contentDocument?.body?.innerText ?? 'other origin'; }"
        " catch (e) { return 'other origin'; } })()");
    try {
      co_await page->navigate(site_.url("/to-internal"));
    } catch (...) {
      redirect_failure = std::current_exception();
    }
    try {
      co_await page->navigate(internal_.url("/secret"));
    } catch (...) {
      direct_failure = std::current_exception();
    }
    co_await context->close();
  }());
  auto refusals = browser->guard_refusals();
  testkit::run_sync(io, browser->close());

  EXPECT_EQ(own, "own rows");
  EXPECT_TRUE(internal_.requests().empty()) << internal_.requests().front().target;
  EXPECT_EQ(seen.value("fetch", ""), "error");  // a refused answer carries no CORS grant
  EXPECT_EQ(seen.value("ws", ""), "error");
  EXPECT_EQ(seen.dump().find("internal-secret"), std::string::npos) << seen.dump();
  // The image, the frame, the fetch, the socket, the redirect and the direct navigation.
  EXPECT_GE(refusals.size(), 6u);
  for (const auto& r : refusals)
    EXPECT_EQ(r.port, internal_.port()) << r.host;
  ASSERT_TRUE(redirect_failure);
  EXPECT_THROW(std::rethrow_exception(redirect_failure), Refused);
  ASSERT_TRUE(direct_failure);
  EXPECT_THROW(std::rethrow_exception(direct_failure), Refused);
}

}  // namespace
}  // namespace brimlet::automation
