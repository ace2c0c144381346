// robots.txt verdicts against real HTTP peers on loopback: the group and line rules, and
// every way the fetch can fail, which never blocks.

#include "agent/analyze/robots.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/http.hpp"
#include "testkit/dev_loopback.hpp"
#include "testkit/fixture_server.hpp"
#include "testkit/private_resolver.hpp"

namespace brimlet::analyze {
namespace {

using namespace std::chrono_literals;
using testkit::FixtureServer;

// A site whose robots.txt answer the test sets: status and body (302: a redirect to it).
class RobotsSite {
 public:
  RobotsSite() {
    server_.get("/robots.txt", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      if (status_ == 302) {
        res.set_redirect("/moved/robots.txt");  // where the body waits
        return;
      }
      res.status = status_;
      res.set_content(body_, "text/plain");
    });
    server_.get("/moved/robots.txt", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      res.set_content(body_, "text/plain");
    });
    server_.start();
  }
  void answer(std::string body, int status = 200) {
    std::lock_guard lock(mutex_);
    body_ = std::move(body);
    status_ = status;
  }
  std::string url(std::string_view path) const { return server_.url(path); }
  FixtureServer& server() { return server_; }

 private:
  FixtureServer server_;
  std::mutex mutex_;
  std::string body_;
  int status_ = 200;
};

// A TCP peer on 127.0.0.1 that answers every connection with `reply` (raw bytes, no HTTP
// required) and closes it; with no reply it accepts nothing, so a client waits for ever.
class RawPeer {
 public:
  explicit RawPeer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 8) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len)) {
      throw std::runtime_error("raw peer: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    if (!reply_.empty()) thread_ = std::thread([this] { serve(); });
  }
  ~RawPeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      char request[4096];
      pollfd c{client, POLLIN, 0};
      if (::poll(&c, 1, 1000) > 0) (void)::recv(client, request, sizeof request, 0);
      (void)::send(client, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      ::close(client);
    }
  }
  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class Robots : public ::testing::Test {
 protected:
  testkit::DevLoopback loopback;  // the sites are on 127.0.0.1
  RobotsSite site;
};

struct Case {
  const char* why;
  std::string body;
  std::string path;
  bool blocked;
  std::string agent = "*";
};

TEST_F(Robots, GroupsAndPrefixes) {
  const std::string star_board = "User-agent: *\nDisallow: /board\n";
  const Case cases[] = {
      {"prefix: a deeper path", star_board, "/board/list?page=2", true},
      {"prefix: a longer name", star_board, "/boards", true},
      {"case-sensitive", star_board, "/Board", false},
      {"elsewhere", star_board, "/news", false},
      {"a group for another agent only", "User-agent: otherbot\nDisallow: /\n", "/board", false},
      {"the group for everyone among others",
       "User-agent: otherbot\nDisallow: /\n\nUser-agent: *\nDisallow: /private\n", "/private/a",
       true},
      {"the other agent's rules stay apart",
       "User-agent: otherbot\nDisallow: /\n\nUser-agent: *\nDisallow: /private\n", "/board", false},
      {"the last of consecutive user-agent lines counts",
       "User-agent: *\nUser-agent: otherbot\nDisallow: /\n", "/board", false},
      {"the other order", "User-agent: otherbot\nUser-agent: *\nDisallow: /\n", "/anything", true},
      {"a group for BrimletBot alone is not consulted", "User-agent: BrimletBot\nDisallow: /\n",
       "/board", false},
      {"unless asked for that agent, case ignored", "User-agent: BrimletBot\nDisallow: /\n",
       "/board", true, "brimletbot"},
      {"keys in any case", "USER-AGENT: *\nDISALLOW: /board\n", "/board", true},
      {"an empty disallow forbids nothing", "User-agent: *\nDisallow:\n", "/board", false},
      {"allow lines are ignored", "User-agent: *\nAllow: /board/list\nDisallow: /board\n",
       "/board/list", true},
      {"* and $ are plain characters", "User-agent: *\nDisallow: /*.pdf$\n", "/a.pdf", false},
      {"as written", "User-agent: *\nDisallow: /*.pdf$\n", "/*.pdf$x", true},
      {"comments", "# robots\nUser-agent: * # all\nDisallow: /board # lists\n# Disallow: /\n",
       "/board/1", true},
      {"commented-out rules", "User-agent: *\n#Disallow: /\n", "/board", false},
      {"a comment inside a value cuts it", "User-agent: *\nDisallow: /a#b\n", "/abc", true},
      {"lines without a colon are skipped", "User-agent *\nDisallow /\nUser-agent: *\n", "/x",
       false},
      {"the query is not part of the target", "User-agent: *\nDisallow: /list?\n", "/list?x=1",
       false},
      {"the path as sent, escapes untouched", "User-agent: *\nDisallow: /%EA%B2%8C\n",
       "/%EA%B2%8C%EC%8B%9C%ED%8C%90", true},
      {"decoded text does not match escapes", "User-agent: *\nDisallow: /게\n",
       "/%EA%B2%8C%EC%8B%9C%ED%8C%90", false},
      {"the system's whitespace set is trimmed",
       "User-agent:\xE3\x80\x80*\xE3\x80\x80\nDisallow:\xC2\xA0/board\n", "/board", true},
      {"no robots rules at all", "", "/board", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    site.answer(c.body);
    EXPECT_EQ(_robots_blocked(site.url(c.path), c.agent), c.blocked);
  }
}

TEST_F(Robots, LinesEndAtEveryLineSeparator) {
  const std::vector<std::string> separators = {
      "\n",   "\r\n", "\r",       "\x0B",         "\x0C",         "\x1C",
      "\x1D", "\x1E", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9",
  };
  for (const auto& separator : separators) {
    SCOPED_TRACE(testing::PrintToString(separator));
    site.answer("User-agent: otherbot" + separator + "Disallow: /" + separator + "User-agent: *" +
                separator + "Disallow: /board" + separator);
    EXPECT_TRUE(_robots_blocked(site.url("/board")));
    EXPECT_FALSE(_robots_blocked(site.url("/news")));
  }
  // Not line ends: the unit separator and a tab keep the text on one line.
  for (const std::string not_separator : {"\x1F", "\t"}) {
    SCOPED_TRACE(testing::PrintToString(not_separator));
    site.answer("User-agent: *" + not_separator + "Disallow: /board\n");
    EXPECT_FALSE(_robots_blocked(site.url("/board")));
  }
}

TEST_F(Robots, InvalidUtf8BecomesReplacementCharacters) {
  // A broken sequence at the end of the value: replaced, so the value is no longer "*".
  site.answer("User-agent: *\xC2\nDisallow: /\n");
  EXPECT_FALSE(_robots_blocked(site.url("/board")));
  // A broken sequence just before a line end does not swallow it.
  site.answer("User-agent: *\nDisallow: /x\xE2\x80\nDisallow: /board\n");
  EXPECT_TRUE(_robots_blocked(site.url("/board")));
  // Bytes that are no UTF-8 at all inside a comment change nothing.
  site.answer("# caf\xE9 \xFF\xFE\nUser-agent: *\nDisallow: /board\n");
  EXPECT_TRUE(_robots_blocked(site.url("/board/list")));
}

TEST_F(Robots, TheRequest) {
  site.answer("User-agent: *\nDisallow: /\n");
  // Built from the scheme and authority alone; a URL without a path asks about "/".
  EXPECT_TRUE(_robots_blocked(site.url("")));
  EXPECT_TRUE(_robots_blocked(site.url("/board/list.do?page=3#top")));
  const auto requests = site.server().requests_to("/robots.txt");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/robots.txt");
  EXPECT_EQ(requests[0].header("User-Agent"), "BrimletBot");
  // Only http and https are fetched.
  const std::string port = std::to_string(site.server().port());
  const std::vector<std::string> elsewhere = {"ftp://127.0.0.1:" + port + "/board",
                                              "file:///etc/board", "about:blank", "http:///board",
                                              "/board"};
  for (const std::string& url : elsewhere) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(_robots_blocked(url));
  }
  EXPECT_EQ(site.server().requests_to("/robots.txt").size(), 2u);
}

TEST_F(Robots, FailuresForbidNothing) {
  const std::string all = "User-agent: *\nDisallow: /\n";
  for (int status : {404, 403, 500, 503}) {
    SCOPED_TRACE(status);
    site.answer(all, status);
    EXPECT_FALSE(_robots_blocked(site.url("/board")));
  }
  // Redirects are followed, to where the gate lets them.
  site.answer(all, 302);
  EXPECT_TRUE(_robots_blocked(site.url("/board")));
  EXPECT_EQ(site.server().requests_to("/moved/robots.txt").size(), 1u);

  // A file larger than the bound counts as none; one within it is read.
  site.answer(all + std::string(ROBOTS_MAX_BYTES, '#'));
  EXPECT_FALSE(_robots_blocked(site.url("/board")));
  site.answer(all + std::string(ROBOTS_MAX_BYTES - all.size(), '#'));
  EXPECT_TRUE(_robots_blocked(site.url("/board")));

  // Nobody listening, and a peer that does not speak HTTP.
  const int closed = testkit::unused_port();
  EXPECT_FALSE(_robots_blocked("http://127.0.0.1:" + std::to_string(closed) + "/board"));
  RawPeer garbage("SSH-2.0-OpenSSH_9.2\r\n\r\n");
  EXPECT_FALSE(_robots_blocked(garbage.url("/board")));
  RawPeer bad_head("HTTP/1.1 200 OK\r\nContent-Length: 99999\r\n\r\nUser-agent: *\nDisallow: /");
  EXPECT_FALSE(_robots_blocked(bad_head.url("/board")));  // the body is cut short

  // The connection gate: loopback refused as any internal address is, nothing sent.
  testkit::DevLoopback refuse(false);
  site.server().clear_log();
  EXPECT_FALSE(_robots_blocked(site.url("/board")));
  EXPECT_TRUE(site.server().requests().empty());
}

TEST_F(Robots, APeerThatNeverAnswersMeetsTheTimeLimit) {
  RawPeer silent("");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(_robots_blocked(silent.url("/board")));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, ROBOTS_TIMEOUT - 500ms);
  EXPECT_LT(took, ROBOTS_TIMEOUT + 3s);
}

// In a network namespace with only loopback, where 10.0.0.1 exists and serves a robots.txt
// that forbids everything: a redirect there is refused, so nothing is forbidden.
TEST_F(Robots, ARedirectToAnInternalAddressIsNotFollowed) {
  if (!testkit::in_private_resolver({{"10.0.0.1", "intranet.test"}})) return;
  FixtureServer internal;
  internal.get("/robots.txt", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("User-agent: *\nDisallow: /\n", "text/plain");
  });
  internal.start("10.0.0.1");
  const std::string port = std::to_string(internal.port());
  // The internal server answers whoever asks without the gate: a broken gate would be seen.
  base::http::Request direct;
  direct.url = internal.url("/robots.txt");
  ASSERT_EQ(base::http::perform(direct).status, 200);
  internal.clear_log();

  const std::vector<std::string> targets = {internal.url("/robots.txt"),
                                            "http://intranet.test:" + port + "/robots.txt"};
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    FixtureServer front;
    front.get("/robots.txt", [target](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(target);
    });
    front.start();
    EXPECT_FALSE(_robots_blocked(front.url("/board")));
    EXPECT_EQ(front.requests_to("/robots.txt").size(), 1u);
  }
  // Asked about directly, the address is refused as well.
  EXPECT_FALSE(_robots_blocked(internal.url("/board")));
  EXPECT_TRUE(internal.requests().empty());
}

}  // namespace
}  // namespace brimlet::analyze
