// The warm browser a worker's jobs share, in real headless Chromium against a fixture page:
// each job's context is its own, a dead browser is replaced, browsers are recycled after
// their jobs and closed when idle.
#include "agent/collect/warm_browser.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/collect/browser.hpp"
#include "base/async.hpp"
#include "testkit/dev_loopback.hpp"
#include "testkit/fixture_server.hpp"
#include "testkit/rude_site.hpp"
#include "testkit/run_sync.hpp"

namespace brimlet::collect::browser {
namespace {

using namespace std::chrono_literals;
using testkit::run_sync;

template <class T>
using Task = boost::asio::awaitable<T>;

bool process_exists(int pid) {
  return pid > 0 && std::filesystem::exists("/proc/" + std::to_string(pid));
}

// Waits up to 5 s for the process to be gone (reaped or never there).
bool gone(int pid) {
  for (int i = 0; i < 100 && process_exists(pid); ++i)
    std::this_thread::sleep_for(50ms);
  return !process_exists(pid);
}

class Warm : public ::testing::Test {
 protected:
  void SetUp() override {
    pages.get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<!DOCTYPE html><title>warm</title><p>page</p>", "text/html");
    });
    pages.start();
  }

  // One job: a page on `warm` at the fixture page, running `script`; answers its value.
  Json job(WarmBrowser& warm, std::string script, std::optional<Json> storage = {}) {
    Json value;
    PageBody body = [&](automation::Page& page) -> Task<void> {
      co_await page.navigate(pages.url("/"));
      value = co_await page.evaluate(script);
    };
    run_sync(io, browser_page(std::move(storage), false, std::move(body), {.warm = &warm}));
    return value;
  }

  // The process id of the browser the next job gets.
  int next_browser(WarmBrowser& warm) {
    auto lease_pid = [&]() -> Task<int> {
      automation::ContextOptions options;
      WarmBrowser::Lease lease = co_await warm.open(std::move(options));
      const int pid = lease.browser_pid();
      co_await warm.release(std::move(lease));
      co_return pid;
    };
    return run_sync(io, lease_pid());
  }

  // A worker's loop runs on between jobs: events such as a browser's death get handled.
  void let_the_loop_see_it() {
    for (int i = 0; i < 25; ++i) {
      io.restart();
      io.poll();
      std::this_thread::sleep_for(20ms);
    }
  }

  testkit::DevLoopback loopback;
  testkit::FixtureServer pages;
  boost::asio::io_context io;
};

constexpr const char* LEAVE_TRACES =
    "document.cookie = 'seen=1; max-age=3600'; localStorage.setItem('seen', '1'); "
    "document.cookie";
constexpr const char* READ_TRACES =
    "({cookie: document.cookie, stored: localStorage.getItem('seen')})";

TEST_F(Warm, JobsShareTheBrowserButNeverCookiesOrStorage) {
  WarmBrowser warm;
  EXPECT_EQ(job(warm, LEAVE_TRACES), "seen=1");
  const Json second = job(warm, READ_TRACES);
  EXPECT_EQ(second["cookie"], "");
  EXPECT_TRUE(second["stored"].is_null()) << second.dump();
  EXPECT_EQ(warm.launches(), 1u);

  // A job's own session document still reaches its page, and only its page.
  const Json session = {
      {"cookies",
       Json::array(
           {{{"name", "member"}, {"value", "7"}, {"domain", "127.0.0.1"}, {"path", "/"}}})}};
  EXPECT_EQ(job(warm, "document.cookie", session), "member=7");
  EXPECT_EQ(job(warm, "document.cookie"), "");
  EXPECT_EQ(warm.launches(), 1u);
}

TEST_F(Warm, TwoJobsAtOnceGetOneBrowserAndContextsOfTheirOwn) {
  WarmBrowser warm;
  using namespace boost::asio::experimental::awaitable_operators;
  Json first, second;
  auto one = [&](const char* script, Json& out) -> Task<void> {
    PageBody body = [&, script](automation::Page& page) -> Task<void> {
      co_await page.navigate(pages.url("/"));
      out = co_await page.evaluate(LEAVE_TRACES);
      // Both contexts are open now: the other job's traces would show here.
      co_await base::sleep_for(300ms);
      out = co_await page.evaluate(script);
    };
    // Named: GCC 12 destroys aggregates made inside co_await twice.
    BrowserOptions on_warm;
    on_warm.warm = &warm;
    co_await browser_page(std::nullopt, false, std::move(body), std::move(on_warm));
  };
  auto both = [&]() -> Task<void> {
    co_await (one("localStorage.length + ':' + document.cookie", first) &&
              one("localStorage.length + ':' + document.cookie", second));
  };
  run_sync(io, both());
  EXPECT_EQ(first, "1:seen=1");
  EXPECT_EQ(second, "1:seen=1");
  EXPECT_EQ(warm.launches(), 1u);
}

TEST_F(Warm, ABrowserKilledBetweenJobsIsReplacedForTheNextJob) {
  WarmBrowser warm;
  const int killed = next_browser(warm);
  ASSERT_TRUE(process_exists(killed));
  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  EXPECT_EQ(job(warm, "document.title"), "warm");
  EXPECT_EQ(warm.launches(), 2u);
  EXPECT_TRUE(gone(killed));
  // Killed while nothing runs: the idle check reaps it and holds nothing.
  const int idle_killed = next_browser(warm);
  ASSERT_EQ(::kill(idle_killed, SIGKILL), 0);
  let_the_loop_see_it();
  run_sync(io, warm.close_if_idle());
  EXPECT_FALSE(warm.holds_browser());
  EXPECT_TRUE(gone(idle_killed));
}

TEST_F(Warm, ABrowserServesItsJobsThenMakesWayForANewOne) {
  WarmBrowser warm(WarmBrowser::Settings{.jobs_per_browser = 2, .locator = std::nullopt});
  std::vector<int> pids;
  for (int i = 0; i < 5; ++i)
    pids.push_back(next_browser(warm));
  EXPECT_EQ(pids[0], pids[1]);
  EXPECT_NE(pids[1], pids[2]);
  EXPECT_EQ(pids[2], pids[3]);
  EXPECT_NE(pids[3], pids[4]);
  EXPECT_NE(pids[0], pids[4]);
  EXPECT_EQ(warm.launches(), 3u);
  // The retired ones were closed once their last job ended.
  EXPECT_TRUE(gone(pids[0]));
  EXPECT_TRUE(gone(pids[2]));
  EXPECT_TRUE(process_exists(pids[4]));
}

TEST_F(Warm, AnIdleBrowserIsClosedAndTheNextJobStartsAnother) {
  WarmBrowser warm(WarmBrowser::Settings{.idle = 200ms, .locator = std::nullopt});
  const int first = next_browser(warm);
  run_sync(io, warm.close_if_idle());
  EXPECT_TRUE(warm.holds_browser());  // used just now
  std::this_thread::sleep_for(250ms);
  run_sync(io, warm.close_if_idle());
  EXPECT_FALSE(warm.holds_browser());
  EXPECT_TRUE(gone(first));
  EXPECT_EQ(job(warm, "document.title"), "warm");
  EXPECT_EQ(warm.launches(), 2u);
}

TEST_F(Warm, ClosingWhileAJobRunsWaitsForItsEnd) {
  WarmBrowser warm;
  int pid = -1;
  bool closed_during_job = false;
  auto run = [&]() -> Task<void> {
    automation::ContextOptions options;
    WarmBrowser::Lease lease = co_await warm.open(std::move(options));
    pid = lease.browser_pid();
    co_await warm.close();
    closed_during_job = !process_exists(pid);
    std::unique_ptr<automation::Page> page = co_await lease.context().new_page();
    co_await page->navigate(pages.url("/"));
    co_await warm.release(std::move(lease));
  };
  run_sync(io, run());
  EXPECT_FALSE(closed_during_job);
  EXPECT_FALSE(warm.holds_browser());
  EXPECT_TRUE(gone(pid));
}

// The descriptors this process holds (the guard proxy's sockets among them).
int open_descriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
}

// A silent site (accepts, reads, never answers, never closes) in a child process, so that
// the sockets it holds are not counted as ours.
class SilentSiteProcess {
 public:
  SilentSiteProcess() {
    int ready[2];
    if (::pipe(ready) != 0) throw std::runtime_error("no pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      testkit::RudeSite site;
      const std::string url = site.url("");
      [[maybe_unused]] auto written = ::write(ready[1], url.data(), url.size());
      ::close(ready[1]);
      for (;;)
        ::pause();
    }
    ::close(ready[1]);
    char buffer[64];
    const ssize_t n = ::read(ready[0], buffer, sizeof buffer);
    ::close(ready[0]);
    if (n <= 0) throw std::runtime_error("the silent site did not start");
    base_ = std::string(buffer, static_cast<std::size_t>(n));
  }
  ~SilentSiteProcess() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  const std::string& base() const { return base_; }

 private:
  int pid_ = -1;
  std::string base_;
};

// Lowers this process's descriptor limit (the soft one) for the test's length.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(soft, saved_.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

TEST_F(Warm, AHostilePageLeavesNoDescriptorsBehindItsJob) {
  SilentSiteProcess silent;
  const std::string ws = "ws" + silent.base().substr(4);
  DescriptorLimit limit(1024);
  WarmBrowser warm;
  ASSERT_EQ(job(warm, "document.title"), "warm");
  std::this_thread::sleep_for(500ms);
  const int idle = open_descriptors();
  const std::string hostile =
      "(async () => {"
      "  const sockets = [];"
      "  for (let i = 0; i < 250; ++i) {"
      "    try { sockets.push(new WebSocket('" +
      ws +
      "/silent/ws' + i)); } catch (e) {}"
      "  }"
      "  for (let i = 0; i < 120; ++i) fetch('" +
      silent.base() +
      "/silent/f' + i).catch(() => {});"
      "  await new Promise((r) => setTimeout(r, 2000));"
      "  return sockets.length;"
      "})()";
  for (int round = 0; round < 7; ++round) {
    EXPECT_EQ(job(warm, hostile), 250);
    int after = open_descriptors();
    for (int i = 0; i < 100 && after > idle + 4; ++i) {
      std::this_thread::sleep_for(100ms);
      after = open_descriptors();
    }
    std::printf("descriptors: idle %d, after hostile job %d: %d\n", idle, round + 1, after);
    EXPECT_LE(after, idle + 4) << "after job " << round + 1;
  }
  EXPECT_EQ(job(warm, "document.title"), "warm");
  EXPECT_EQ(warm.launches(), 1u);
}

TEST_F(Warm, EndingAtOnceLeavesNoBrowser) {
  int pid = -1;
  {
    WarmBrowser warm;
    pid = next_browser(warm);
    ASSERT_TRUE(process_exists(pid));
  }
  EXPECT_TRUE(gone(pid));
}

}  // namespace
}  // namespace brimlet::collect::browser
