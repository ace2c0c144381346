// The guard proxy: spoken to directly, and as the only way out of a real headless Chromium.
// The gate here refuses one loopback port (the "internal" server), so that every test stays
// on loopback whether the guard works or not.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "automation/browser.hpp"
#include "automation/guard_proxy.hpp"
#include "base/base64.hpp"
#include "testkit/fixture_server.hpp"
#include "testkit/run_sync.hpp"

namespace brimlet::automation {
namespace {

namespace asio = boost::asio;
using testkit::FixtureServer;

// A type of its own lets EXPECT_THROW tell the gate's exception from every other runtime_error.
// The tests rethrow a kept exception_ptr and expect exactly this type, which shows that the gate's
// own exception came through and not a substitute made from its message.
class Refused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Refuses every address on `port`.
AddressGate refuse_port(int port) {
  // The port is captured by value, because the gate outlives this call inside the proxy or the
  // launch options.
  return [port](const sockaddr& address) {
    // No port is negative, so an address of another family leaves -1 here and is let through.
    int seen = -1;
    if (address.sa_family == AF_INET) {
      // The port lies in network byte order: 8080 is stored as the bytes 1F 90, which a
      // little-endian machine would read as 36895 without ntohs, and the comparison below would
      // miss it.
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
  // The limit holds for each recv, not for the whole exchange. A proxy that goes silent makes recv
  // fail after ten seconds, so the test fails on what it got instead of hanging.
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buf[4096];
  // The size is checked only between reads, so the answer can run past `enough` by up to one
  // buffer. End of stream, an error and the time limit all end the loop alike, and whatever came
  // until then is returned; callers therefore have to judge the content.
  while (answer.size() < enough) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

// The line comes with its own CRLF, so a caller adds only the blank line that ends the head. For
// "user:pw" it reads "Proxy-Authorization: Basic dXNlcjpwdw==". This overload uses the default
// context's credential, whose refusals carry tag 0.
std::string credential(const GuardProxy& proxy) {
  return "Proxy-Authorization: Basic " +
         base::base64_encode(proxy.username() + ":" + proxy.password()) + "\r\n";
}

std::string credential(const GuardProxy::Credential& c) {
  return "Proxy-Authorization: Basic " + base::base64_encode(c.username + ":" + c.password) +
         "\r\n";
}

// The port is left at zero, so the kernel picks a free one and port_of has to ask for it
// afterwards. The backlog decides how many clients can connect while nobody calls accept, which
// some tests rely on: 0 makes a server that stalls, 256 one that connects but stays silent. The
// caller closes the descriptor.
int listen_loopback(int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::listen(fd, backlog) != 0) {
    throw std::runtime_error("listen");
  }
  return fd;
}

int port_of(int fd) {
  sockaddr_in at{};
  socklen_t size = sizeof at;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size);
  return ntohs(at.sin_port);
}

// Answers every request on its connection with the same bytes, whatever they are.
class CannedPeer {
 public:
  // The socket is already listening and port_ is set before the thread starts, so a client can
  // connect as soon as the constructor returns. Connections are served one after another, and each
  // is closed after its answer.
  explicit CannedPeer(std::string answer) : answer_(std::move(answer)), fd_(listen_loopback(8)) {
    port_ = port_of(fd_);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // This is the thread's only way out: the destructor's shutdown makes accept4 fail.
        if (c < 0) return;
        char buf[4096];
        std::string got;
        // The request head is read to its end before answering. Closing a socket with unread bytes
        // in it can reset the connection, and the client could then lose the answer.
        while (got.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          got.append(buf, static_cast<std::size_t>(n));
        }
        ::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  // The order matters: shutdown wakes the thread out of accept4, join waits until it has left the
  // loop, and only then is the descriptor closed, so that its number cannot be given to another
  // file while the thread still uses it.
  ~CannedPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string authority() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::string answer_;
  int fd_;
  int port_ = 0;
  std::thread thread_;
};

// A site over TLS (a fresh self-signed certificate) whose every answer is `status` with
// the header `name: PATH` (the request's path without its slash).
class TlsSite {
 public:
  // Builds the site in steps that depend on each other: a private directory, a key and certificate
  // made by openssl, a Python script written there, then the server process, whose pid and port
  // come back through a pipe. Any failing step that is checked throws, so a constructed object has
  // a server that listens.
  TlsSite(int status, const std::string& name) {
    char pattern[] = "/tmp/brimlet-tls-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
    dir_ = pattern;
    const std::string cert = dir_ + "/cert.pem";
    const std::string key = dir_ + "/key.pem";
    // With -nodes the key is stored without a passphrase, so Python can load it without asking.
    // Nothing vouches for the certificate, so a browser has to be told to ignore certificate
    // errors before it accepts this site.
    const std::string make =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
        "-keyout " +
        key + " -out " + cert + " >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) throw std::runtime_error("openssl req");
    // The path without its slash becomes the header's value, so a request for /1 with the refusal
    // header's name is answered "x-brimlet-refusal: 1". Port 0 lets the kernel choose, and the
    // script prints the result. The flush is needed because output to a pipe is buffered and
    // serve_forever does not return to empty the buffer.
    const std::string script =
        "import http.server, ssl, sys\n"
        "class H(http.server.BaseHTTPRequestHandler):\n"
        "  def do_GET(self):\n"
        "    self.send_response(" +
        std::to_string(status) +
        ")\n"
        "    self.send_header('" +
        name +
        "', self.path[1:])\n"
        "    self.send_header('Content-Type', 'text/html')\n"
        "    self.end_headers()\n"
        "    self.wfile.write(b'<title>tls</title>')\n"
        "  def log_message(self, *a): pass\n"
        "s = http.server.HTTPServer(('127.0.0.1', 0), H)\n"
        "c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
        "c.load_cert_chain(sys.argv[1], sys.argv[2])\n"
        "s.socket = c.wrap_socket(s.socket, server_side=True)\n"
        "print(s.server_address[1], flush=True)\n"
        "s.serve_forever()\n";
    std::FILE* file = std::fopen((dir_ + "/site.py").c_str(), "w");
    std::fputs(script.c_str(), file);
    std::fclose(file);
    // The exec makes Python take the place of the background shell, so the number echoed from $!
    // is that of the server itself and the destructor's signal reaches it.
    const std::string run = "exec python3 " + dir_ + "/site.py " + cert + " " + key + " & echo $!";
    pipe_ = ::popen(("sh -c '" + run + "'").c_str(), "r");
    // The scan waits for two numbers, the pid from the shell and the port from Python. Output of
    // "4711" and "43210" gives pid_ 4711 and port_ 43210. The script prints its port after binding
    // and listening, so a successful scan also means that the site can be reached. If Python dies
    // early, the pipe ends after one number and this throws.
    if (!pipe_ || std::fscanf(pipe_, "%d %d", &pid_, &port_) != 2) {
      throw std::runtime_error("tls site did not start");
    }
  }
  ~TlsSite() {
    // A pid of 0 would send the signal to the test's own process group, hence the check.
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    if (pipe_) ::pclose(pipe_);
    std::filesystem::remove_all(dir_);
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  std::string dir_;
  std::FILE* pipe_ = nullptr;
  int pid_ = 0;
  int port_ = 0;
};

// Gives each test two fresh servers on loopback: internal_, whose port the tests' gates refuse,
// and site_, which stands for the public network. As both share one address, only the port tells
// them apart, which is why the gate judges ports.
class GuardProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    internal_.get("/secret", [](const httplib::Request&, httplib::Response& res) {
      // The grant lets a script of any origin read this answer. A fetch that fails in the hostile
      // page was therefore stopped on the way and not by the browser's same-origin rules.
      res.set_header("Access-Control-Allow-Origin", "*");
      res.set_content("internal-secret", "text/plain");
    });
    // Started before site_, whose handlers put this server's port into a redirect and into the
    // hostile page.
    internal_.start();
    site_.get("/plain", [](const httplib::Request& req, httplib::Response& res) {
      // Echoes the Connection field as it reached the server, so a test can see what the proxy
      // made of the one it was sent.
      res.set_content("public:" + req.get_header_value("Connection"), "text/plain");
    });
    site_.get("/to-internal", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(internal_.url("/secret"));
    });
    // An ordinary site that answers with both of the proxy's marker fields, with the refusal
    // number taken from the query: /forged?n=2 claims refusal 2.
    site_.get("/forged", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 403;
      res.set_header(GuardProxy::REFUSAL_HEADER, req.get_param_value("n"));
      res.set_header(GuardProxy::FAILURE_HEADER, "net::ERR_NAME_NOT_RESOLVED");
      res.set_content("<title>forged</title>", "text/html");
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
    // The fetch notes "status:guard:body", with the middle part empty when the refusal header is
    // missing, so a leak would read "200::internal-secret". The promise in window.done resolves
    // once the fetch and the socket have noted their outcome and 500 ms have passed; the pause
    // gives the image and the frame, which note nothing, time to make their requests.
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
  // The head is left open, without its blank line, so that each request below can add its own
  // fields before ending it.
  const std::string plain = "GET " + site_.url("/plain") + " HTTP/1.1\r\nHost: x\r\n";

  std::string anonymous = talk(proxy, plain + "\r\n");
  EXPECT_EQ(anonymous.rfind("HTTP/1.1 407 ", 0), 0u) << anonymous;
  EXPECT_NE(anonymous.find("Proxy-Authenticate: Basic"), std::string::npos);
  // The right name with a wrong password, so the proxy has to check both halves.
  std::string wrong = talk(proxy, plain + "Proxy-Authorization: Basic " +
                                      base::base64_encode(proxy.username() + ":x") + "\r\n\r\n");
  EXPECT_EQ(wrong.rfind("HTTP/1.1 407 ", 0), 0u) << wrong;

  // Passed on with a close after the answer, so that no connection is reused elsewhere.
  std::string passed = talk(proxy, plain + credential(proxy) + "Connection: keep-alive\r\n\r\n");
  EXPECT_EQ(passed.rfind("HTTP/1.1 200 ", 0), 0u) << passed;
  // The client asked for keep-alive. The proxy has to say close in both directions: here to the
  // client, and in the next check to the server, whose body repeats the field it received.
  EXPECT_NE(passed.find("\r\nConnection: close\r\n"), std::string::npos) << passed;
  EXPECT_NE(passed.find("public:close"), std::string::npos) << passed;
  // The credential is meant for the proxy alone; a site that saw it could use the proxy itself.
  EXPECT_EQ(site_.requests().back().header("Proxy-Authorization"), "");

  const std::string targets[] = {"ftp://127.0.0.1/x", "file:///etc/passwd", "/relative",
                                 "http://user@" + site_.url("/plain").substr(7)};
  for (const auto& target : targets) {
    std::string answer =
        talk(proxy, "GET " + target + " HTTP/1.1\r\n" + credential(proxy) + "\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << target << ": " << answer;
  }
  // The value of X alone is as long as the whole head may be, so the request line and the other
  // fields push the head over the limit.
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

  // The inner request is sent along with the CONNECT, without waiting for the answer. If the proxy
  // opened the tunnel, the secret would come straight back.
  std::string tunnel = talk(proxy, "CONNECT " + internal + " HTTP/1.1\r\n" + credential(proxy) +
                                       "\r\nGET /secret HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(tunnel.rfind("HTTP/1.1 403 ", 0), 0u) << tunnel;
  EXPECT_EQ(tunnel.find("internal-secret"), std::string::npos);
  EXPECT_TRUE(internal_.requests().empty());

  ASSERT_EQ(proxy.refusal_count(), 2u);
  // Refusals are numbered from 1 in order, so 2 is the tunnel's, after the plain request's 1.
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
  // The answer has to start with the proxy's 200 followed directly by the site's, which shows that
  // the bytes sent early, together with the CONNECT, were passed on. The inner "Connection: close"
  // makes the site end the stream, so talk returns without waiting for its time limit.
  EXPECT_EQ(open.rfind("HTTP/1.1 200 Connection established\r\n\r\nHTTP/1.1 200 ", 0), 0u) << open;
  EXPECT_NE(open.find("public:close"), std::string::npos);

  // A name that does not resolve is the browser's own error, not a refusal.
  std::string unknown =
      talk(proxy, "GET http://no-such-host.invalid/ HTTP/1.1\r\n" + credential(proxy) + "\r\n");
  // Names under .invalid are reserved and do not resolve. The refusal count below stays at 2,
  // because the gate had no address to judge.
  EXPECT_EQ(unknown.rfind("HTTP/1.1 502 ", 0), 0u) << unknown;
  EXPECT_NE(unknown.find("x-brimlet-failure: net::ERR_NAME_NOT_RESOLVED"), std::string::npos);
  EXPECT_EQ(proxy.refusal_count(), 2u);
}

TEST_F(GuardProxyTest, TagsRefusalsWithTheCredentialOfTheRequest) {
  GuardProxy proxy(refuse_port(internal_.port()));
  const auto first = proxy.add_credential();
  const auto second = proxy.add_credential();
  EXPECT_NE(first.tag, second.tag);
  EXPECT_NE(first.username, second.username);
  const std::string internal =
      "CONNECT 127.0.0.1:" + std::to_string(internal_.port()) + " HTTP/1.1\r\n";
  struct Case {
    std::string credential;
    std::uint64_t tag;
  };
  // The credentials are used in another order than they were made, so a tag that merely counted
  // requests would not match: the second gets refusal 1, the default one refusal 2 and the first
  // refusal 3.
  const Case cases[] = {
      {credential(second), second.tag}, {credential(proxy), 0}, {credential(first), first.tag}};
  for (const auto& c : cases) {
    std::string answer = talk(proxy, internal + c.credential + "\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 403 ", 0), 0u) << answer;
    // Numbers start at 1 and nothing else uses this proxy, so the count is also the number of the
    // refusal just made.
    auto latest = proxy.refusal(proxy.refusal_count());
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->tag, c.tag);
  }
  EXPECT_EQ(proxy.latest_refusal(second.tag, 0)->number, 1u);
  EXPECT_EQ(proxy.latest_refusal(first.tag, 0)->number, 3u);
  // The bound is exclusive: the second credential's only refusal is number 1, and nothing of its
  // own lies above 1, although refusals 2 and 3 of others do.
  EXPECT_FALSE(proxy.latest_refusal(second.tag, 1));

  proxy.drop_credential(first.tag);
  std::string dropped = talk(proxy, internal + credential(first) + "\r\n");
  EXPECT_EQ(dropped.rfind("HTTP/1.1 407 ", 0), 0u) << dropped;
  std::string kept = talk(proxy, internal + credential(second) + "\r\n");
  EXPECT_EQ(kept.rfind("HTTP/1.1 403 ", 0), 0u) << kept;
  // Three from the loop and one from `kept`. The request with the dropped credential ended at the
  // 407, before its address was judged.
  EXPECT_EQ(proxy.refusal_count(), 4u);
}

TEST_F(GuardProxyTest, PassesNoUpstreamMarkerFields) {
  GuardProxy proxy(refuse_port(internal_.port()));
  const std::string markers =
      "X-Brimlet-Refusal: 1\r\nx-brimlet-failure: net::ERR_NAME_NOT_RESOLVED\r\n";
  struct Case {
    std::string name;
    std::string answer;  // of the upstream
    std::string status;  // that reaches the client
  };
  // Each case hides the markers from a careless filter in its own way: in a normal head, after a
  // field folded over two lines, in an interim 103 answer that comes before the final one, and in
  // a head with a line that is no field. The last cannot be filtered with certainty, so the proxy
  // has to answer 502 itself.
  const Case cases[] = {
      {"plain", "HTTP/1.1 403 Forbidden\r\n" + markers + "Content-Length: 0\r\n\r\n", "403"},
      {"folded", "HTTP/1.1 403 Forbidden\r\nX-A: a\r\n b\r\n" + markers + "\r\n", "403"},
      {"interim",
       "HTTP/1.1 103 Early Hints\r\n" + markers +
           "\r\nHTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n",
       "103"},
      {"unreadable", "HTTP/1.1 403 Forbidden\r\nno colon here\r\n" + markers + "\r\n", "502"},
  };
  for (const auto& c : cases) {
    CannedPeer peer(c.answer);
    std::string answer = talk(
        proxy, "GET http://" + peer.authority() + "/ HTTP/1.1\r\n" + credential(proxy) + "\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 " + c.status + " ", 0), 0u) << c.name << ": " << answer;
    // The search is case-sensitive and uses the upstream's spelling. The error name below is
    // sought with the colon before it, as it stands in a header field.
    EXPECT_EQ(answer.find("X-Brimlet-Refusal"), std::string::npos) << c.name << ": " << answer;
    EXPECT_EQ(answer.find(": net::ERR_NAME_NOT_RESOLVED"), std::string::npos) << c.name;
  }
  EXPECT_EQ(proxy.refusal_count(), 0u);
}

TEST_F(GuardProxyTest, EachContextGetsItsOwnRefusalsOnly) {
  asio::io_context io;
  // With no backlog, the one connection made by `filler` takes up the queue. The proxy's attempt
  // for B then stays pending, neither accepted nor refused, which holds B's tunnel open for as
  // long as the test needs.
  int stalled = listen_loopback(0);
  const int stalled_port = port_of(stalled);
  // Its accept queue is full: the proxy's connection waits for the SYN to be retried.
  int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(stalled_port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  std::atomic<bool> stalled_reached{false};
  LaunchOptions options;
  options.args = {"--ignore-certificate-errors"};
  // The gate notes when the proxy is about to connect to the stalled port, which tells the test
  // that B's request is under way. The flag is atomic because the proxy runs on a thread of its
  // own.
  options.gate = [refuse = refuse_port(internal_.port()), stalled_port,
                  &stalled_reached](const sockaddr& address) {
    if (address.sa_family == AF_INET &&
        ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port) == stalled_port) {
      stalled_reached = true;
    }
    refuse(address);
  };
  TlsSite forging(403, GuardProxy::REFUSAL_HEADER);
  auto browser = testkit::run_sync(io, Browser::launch(std::move(options)));
  const std::string internal_https = "https://127.0.0.1:" + std::to_string(internal_.port()) + "/";

  // Outcomes are gathered here and checked after the coroutine has finished, because the ASSERT
  // macros return from the function they stand in, which a coroutine does not allow.
  std::exception_ptr a_plain, b_plain, a_tunnel, b_tunnel;
  std::vector<std::pair<std::string, std::string>> forged;  // address, outcome
  bool b_done = false;
  std::vector<GuardProxy::Refusal> first_two;
  testkit::run_sync(io, [&]() -> Task<void> {
    auto a = co_await browser->new_context();
    auto b = co_await browser->new_context();
    auto pa = co_await a->new_page();
    auto pb = co_await b->new_page();
    // The lambda captures nothing and takes the address by value, so a coroutine started from it
    // owns what it needs even when it is spawned and left running. The page is a reference and has
    // to outlive the call.
    auto failure = [](Page& page, std::string url) -> Task<std::exception_ptr> {
      try {
        co_await page.navigate(std::move(url));
      } catch (...) {
        co_return std::current_exception();
      }
      co_return nullptr;
    };
    a_plain = co_await failure(*pa, internal_.url("/secret"));
    b_plain = co_await failure(*pb, internal_.url("/secret"));
    // Taken now, while the list holds only the two plain refusals; later navigations add to it.
    first_two = browser->guard_refusals();
    // Refusal 1 is A's, 2 is B's; a site naming either is not the guard.
    for (const auto& url : {site_.url("/forged?n=1"), site_.url("/forged?n=2"), forging.url() + "1",
                            forging.url() + "2"}) {
      std::string outcome;
      try {
        // All four go through B's page. Number 2 is B's own genuine refusal, so a browser layer
        // that believed the header would find a matching one and throw; a plain "403" shows that
        // it took the answer for a site's.
        outcome = std::to_string((co_await pb->navigate(url)).value_or(0));
      } catch (const std::exception& e) {
        outcome = e.what();
      }
      forged.emplace_back(url, outcome);
    }

    // B's tunnel fails for want of a peer while A's is refused.
    asio::co_spawn(io, failure(*pb, "https://127.0.0.1:" + std::to_string(stalled_port) + "/"),
                   [&](std::exception_ptr, std::exception_ptr e) {
                     b_tunnel = e;
                     b_done = true;
                   });
    asio::steady_timer tick(io);
    // Waits at most 200 times 25 ms, or 5 seconds. A's refusal has to fall while B's tunnel is
    // still pending, otherwise the two failures could not be confused and the test would prove
    // nothing.
    for (int i = 0; i < 200 && !stalled_reached; ++i) {
      tick.expires_after(std::chrono::milliseconds(25));
      co_await tick.async_wait(asio::use_awaitable);
    }
    a_tunnel = co_await failure(*pa, internal_https);
    ::close(stalled);  // the retried SYN is refused now
    // At most 800 times 25 ms, or 20 seconds, for B's connection attempt to be retried and fail.
    for (int i = 0; i < 800 && !b_done; ++i) {
      tick.expires_after(std::chrono::milliseconds(25));
      co_await tick.async_wait(asio::use_awaitable);
    }
    co_await a->close();
    co_await b->close();
  }());
  ::close(filler);
  auto refusals = browser->guard_refusals();
  testkit::run_sync(io, browser->close());

  // Chromium keeps the proxy credential per browser context.
  ASSERT_EQ(first_two.size(), 2u);
  // Tag 0 belongs to the browser's default context, so two different tags other than 0 show that
  // each context logged in with its own credential.
  EXPECT_NE(first_two[0].tag, 0u);
  EXPECT_NE(first_two[1].tag, 0u);
  EXPECT_NE(first_two[0].tag, first_two[1].tag);
  ASSERT_TRUE(a_plain && b_plain);
  EXPECT_THROW(std::rethrow_exception(a_plain), Refused);
  EXPECT_THROW(std::rethrow_exception(b_plain), Refused);

  ASSERT_EQ(forged.size(), 4u);
  for (const auto& [url, outcome] : forged)
    EXPECT_EQ(outcome, "403") << url;

  EXPECT_TRUE(stalled_reached);
  ASSERT_TRUE(a_tunnel);
  EXPECT_THROW(std::rethrow_exception(a_tunnel), Refused);
  ASSERT_TRUE(b_tunnel);
  try {
    std::rethrow_exception(b_tunnel);
  } catch (const NavigationError& e) {
    // B has to fail with Chromium's own tunnel error. A's refusal is the more recent one, so a
    // layer that simply took the latest refusal would blame B's failure on it; the message may
    // therefore not name the internal port, which the gate's message holds.
    EXPECT_NE(e.message().find("net::ERR_TUNNEL_CONNECTION_FAILED"), std::string::npos)
        << e.message();
    EXPECT_EQ(e.message().find(std::to_string(internal_.port())), std::string::npos) << e.message();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "B failed with another's refusal: " << e.what();
  }
  ASSERT_FALSE(refusals.empty());
  // The last refusal is that of A's tunnel. B's failed connection is not a refusal and adds none.
  EXPECT_EQ(refusals.back().tag, first_two[0].tag);
  EXPECT_TRUE(internal_.requests().empty());
}

// A connection to the proxy, nothing sent yet.
int open_tunnel_socket(const GuardProxy& proxy) {
  // Connects as talk does, but hands the open descriptor to the caller, who has to close it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(proxy.port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    throw std::runtime_error("connect");
  }
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// Opens a tunnel to `target` with `auth`; the connection and the proxy's answer head.
std::pair<int, std::string> open_tunnel(const GuardProxy& proxy, const std::string& target,
                                        const std::string& auth) {
  const int fd = open_tunnel_socket(proxy);
  const std::string request = "CONNECT " + target + " HTTP/1.1\r\n" + auth + "\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  // Read one byte at a time so that nothing after the blank line is taken from the socket: what
  // follows belongs to the tunnel. If the proxy closes or stays silent, the part of the head that
  // came is returned.
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1)
    head += c;
  return {fd, head};
}

// Whether the proxy has closed the connection (the peer reads its end) within `wait`.
bool closed_by_proxy(int fd, std::chrono::milliseconds wait) {
  // Splits the wait into seconds and microseconds: 1500 ms becomes 1 and 500000. The new limit
  // stays on the socket afterwards.
  timeval limit{static_cast<long>(wait.count() / 1000),
                static_cast<long>(wait.count() % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char buf[256];
  // Only an orderly end reads as 0. A time limit that runs out gives -1 and leftover bytes give a
  // positive count, and both mean false.
  return ::recv(fd, buf, sizeof buf, 0) == 0;
}

// Waits up to `wait` for the proxy to hold `count` connections.
bool holds(const GuardProxy& proxy, std::size_t count, std::chrono::milliseconds wait) {
  // The count changes on the proxy's thread, so it is polled. It is read once more after the loop,
  // so a match that comes right at the deadline still counts.
  const auto end = std::chrono::steady_clock::now() + wait;
  while (proxy.connection_count() != count && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return proxy.connection_count() == count;
}

TEST_F(GuardProxyTest, BoundsAndEndsTheConnectionsOfAContext) {
  using namespace std::chrono_literals;
  // A server that never answers: connections wait in its backlog, never accepted.
  const int silent = listen_loopback(256);
  const std::string target = "127.0.0.1:" + std::to_string(port_of(silent));
  GuardProxy proxy(refuse_port(internal_.port()));
  const auto first = proxy.add_credential();
  const auto second = proxy.add_credential();

  std::vector<int> tunnels;
  for (std::size_t i = 0; i < GuardProxy::MAX_CONNECTIONS_PER_CONTEXT; ++i) {
    auto [fd, head] = open_tunnel(proxy, target, credential(first));
    tunnels.push_back(fd);
    ASSERT_EQ(head.rfind("HTTP/1.1 200 ", 0), 0u) << i << ": " << head;
  }
  // One more of that context is refused as what it is; another context still gets through.
  auto [over, refused] = open_tunnel(proxy, target, credential(first));
  EXPECT_EQ(refused.rfind("HTTP/1.1 502 ", 0), 0u) << refused;
  EXPECT_NE(refused.find("net::ERR_INSUFFICIENT_RESOURCES"), std::string::npos) << refused;
  ::close(over);
  auto [other, opened] = open_tunnel(proxy, target, credential(second));
  EXPECT_EQ(opened.rfind("HTTP/1.1 200 ", 0), 0u) << opened;
  // The first context's 64 and the one tunnel of the second make 65.
  EXPECT_TRUE(holds(proxy, GuardProxy::MAX_CONNECTIONS_PER_CONTEXT + 1, 2s));

  // Dropping the credential closes every connection made with it, at once.
  proxy.drop_credential(first.tag);
  for (int fd : tunnels) {
    EXPECT_TRUE(closed_by_proxy(fd, 2s));
    ::close(fd);
  }
  // The one left is the second context's tunnel, which the drop must not touch.
  EXPECT_TRUE(holds(proxy, 1, 2s));

  // The browser's side ends while the server stays silent: closed after the grace.
  ::close(other);
  // The grace of 3 seconds plus 2 to spare is far below the idle limit of 60, so a close within
  // this time comes from the ended side and not from idleness.
  EXPECT_TRUE(holds(proxy, 0, std::chrono::milliseconds(GuardProxy::CLOSE_GRACE) + 2s));
  ::close(silent);
}

// The answers of a proxy out of descriptors to `requests`, each on a connection opened
// before the descriptors ran out. Run in a child process, whose limit alone is used up.
std::vector<std::string> answers_without_descriptors(const std::vector<std::string>& requests) {
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe");
  // The fork comes before the proxy exists, because only the calling thread survives a fork and
  // the proxy needs its own. The child therefore builds the proxy itself and reports through the
  // pipe.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    // This gate refuses nothing, so a failed request cannot be blamed on it.
    GuardProxy proxy([](const sockaddr&) {});
    std::vector<int> clients;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      clients.push_back(open_tunnel_socket(proxy));
    }
    // Accepting a connection takes a descriptor too, so the proxy has to hold all of them before
    // the limit is used up.
    while (proxy.connection_count() < requests.size())
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    rlimit low{256, 256};
    ::getrlimit(RLIMIT_NOFILE, &low);
    // Only the soft limit is lowered, which needs no privilege, and a small one is used up quickly
    // by the loop below.
    low.rlim_cur = 256;
    ::setrlimit(RLIMIT_NOFILE, &low);
    std::string all;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      // Again each time: the proxy frees one when it closes the last connection.
      while (::open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
      }
      const std::string request = requests[i] + credential(proxy) + "\r\n";
      ::send(clients[i], request.data(), request.size(), MSG_NOSIGNAL);
      char buf[4096];
      for (ssize_t n; (n = ::recv(clients[i], buf, sizeof buf, 0)) > 0;)
        all.append(buf, static_cast<std::size_t>(n));
      // A zero byte ends each answer, as these are plain text and hold none themselves.
      all += '\0';
    }
    [[maybe_unused]] auto written = ::write(out[1], all.data(), all.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string all;
  char buf[4096];
  // The pipe is read to its end before waiting for the child; a child stuck on a full pipe would
  // not exit. The end comes only once no write end is left open, which is why the parent closed
  // its own first.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
    all.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  ::waitpid(child, nullptr, 0);
  std::vector<std::string> answers;
  // With "a", zero, "b", zero the first round cuts 0 to 1 and the second 2 to 3, giving "a" and
  // "b". A piece without its zero byte is dropped, so a child that dies early yields fewer
  // answers, which the test's size check catches.
  for (std::size_t start = 0, end; (end = all.find('\0', start)) != std::string::npos;
       start = end + 1)
    answers.push_back(all.substr(start, end - start));
  return answers;
}

TEST_F(GuardProxyTest, OutOfDescriptorsSaysSoRatherThanNameNotResolved) {
  // The heads are left open here: the password is made in the child, so only the helper can add
  // the credential and the blank line.
  const std::vector<std::string> requests = {
      // A name to look up (the lookup needs descriptors of its own).
      "GET http://brimlet-test-host.invalid/ HTTP/1.1\r\n",
      // An address: only the connection needs one.
      "GET http://127.0.0.1:" + std::to_string(site_.port()) + "/plain HTTP/1.1\r\n",
  };
  const std::vector<std::string> answers = answers_without_descriptors(requests);
  ASSERT_EQ(answers.size(), requests.size());
  for (std::size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i].rfind("HTTP/1.1 502 ", 0), 0u) << answers[i];
    EXPECT_NE(answers[i].find("x-brimlet-failure: net::ERR_INSUFFICIENT_RESOURCES (no file "
                              "descriptor left)\r\n"),
              std::string::npos)
        << answers[i];
    EXPECT_NE(answers[i].find("no file descriptor left\n"), std::string::npos) << answers[i];
    EXPECT_EQ(answers[i].find("ERR_NAME_NOT_RESOLVED"), std::string::npos) << answers[i];
  }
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
    // The page fills window.seen in the background, so window.done comes first and the notes are
    // read afterwards.
    co_await page->evaluate("window.done");
    seen = co_await page->evaluate("window.seen");
    own =
        (co_await page->evaluate("document.getElementById('own').textContent")).get<std::string>();
    // Across origins contentDocument is null, which also ends up as 'other origin'. If the frame's
    // text could be read, it would land in `seen`, where the search for the secret below would
    // find it.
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
  // The message is only put together when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(internal_.requests().empty()) << internal_.requests().front().target;
  EXPECT_EQ(seen.value("fetch", ""), "error");  // a refused answer carries no CORS grant
  EXPECT_EQ(seen.value("ws", ""), "error");
  EXPECT_EQ(seen.dump().find("internal-secret"), std::string::npos) << seen.dump();
  // The image, the frame, the fetch, the socket, the redirect and the direct navigation.
  EXPECT_GE(refusals.size(), 6u);
  // Nothing but the internal port was refused, so the page's own requests to the public site all
  // passed the gate.
  for (const auto& r : refusals)
    EXPECT_EQ(r.port, internal_.port()) << r.host;
  ASSERT_TRUE(redirect_failure);
  // The site's redirect itself is let through. The refusal falls on the request the browser makes
  // next, and it still has to fail the navigation with the gate's own exception.
  EXPECT_THROW(std::rethrow_exception(redirect_failure), Refused);
  ASSERT_TRUE(direct_failure);
  EXPECT_THROW(std::rethrow_exception(direct_failure), Refused);
}

}  // namespace
}  // namespace brimlet::automation
