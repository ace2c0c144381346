// Launching and tearing down browsers: no process and no profile folder may survive a
// browser, whether it was closed, destroyed, failed or cancelled.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <filesystem>
#include <set>
#include <thread>

#include "automation/browser.hpp"
#include "testkit/fixture_server.hpp"
#include "testkit/run_sync.hpp"
#include "testkit/secret_watch.hpp"
#include "testkit/xvfb.hpp"

namespace brimlet::automation {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs real browsers from plain test bodies: a test owns an io_context, and run_sync drives a
// coroutine on it and hands back the result. Tests that check cleanup note a browser's pid and
// profile folder in a Trace while it is alive, end it by closing, destruction, error or
// cancellation, and then call expect_clean. That check reads /proc through processes and
// leftovers, and looks for the folders on disk. The order matters: noting comes before the end of
// the browser, checking after it.
struct ProcInfo {
  pid_t pid;
  pid_t ppid;
  pid_t pgrp;
  char state;
  std::string name;
};

std::vector<ProcInfo> processes() {
  std::vector<ProcInfo> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end while its stat is read; it then reads as empty.
    const std::string stat = testkit::read_text(entry.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    ProcInfo p{};
    p.pid = std::stoi(name);
    p.name = stat.substr(0, close + 1);
    std::istringstream rest(stat.substr(close + 2));
    rest >> p.state >> p.ppid >> p.pgrp;
    out.push_back(p);
  }
  return out;
}

// Processes that browsers with these leader pids could have left: children of ours
// (zombies included: we must reap them) and live members of their process groups. Helpers
// that died after their browser belong to init, which reaps them (or, in containers whose
// first process does not reap, keeps them as zombies that hold nothing).
std::vector<std::string> leftovers(const std::set<pid_t>& leaders) {
  std::vector<std::string> out;
  for (const auto& p : processes()) {
    // Any child of the test process counts, browser or not, so other helpers must have ended
    // before this runs.
    bool ours = p.ppid == ::getpid() || leaders.count(p.pid) > 0;
    // With leader 500, a sleeping helper 512 in group 500 is reported even when its parent is
    // init; as a zombie under init it is not.
    bool group = leaders.count(p.pgrp) > 0 && p.state != 'Z';
    if (ours || group) {
      out.push_back(p.name + " " + p.state + " parent " + std::to_string(p.ppid) + " group " +
                    std::to_string(p.pgrp));
    }
  }
  return out;
}

struct Trace {
  std::set<pid_t> pids;
  std::vector<std::string> profiles;

  // Copies the values, so the Trace stays usable after the browser object is gone.
  void note(const Browser& b) {
    pids.insert(b.pid());
    profiles.push_back(b.profile_dir());
  }

  void expect_clean() const {
    EXPECT_EQ(leftovers(pids), std::vector<std::string>{});
    for (const auto& p : profiles) {
      // The profile is a subfolder of the browser's own folder; checking the parent proves that
      // the error log beside it went too.
      EXPECT_FALSE(fs::exists(fs::path(p).parent_path())) << p;
    }
  }
};

// The browser is held by reference and must outlive the coroutine. Context and page are not closed
// here; their destructors do it when the coroutine ends.
Task<void> one_page_session(Browser& browser) {
  ContextOptions options;
  options.user_agent = "BrimletTest/1.0";
  options.viewport = Viewport{};
  auto context = co_await browser.new_context(std::move(options));
  auto page = co_await context->new_page();
  co_await page->navigate("data:text/html,<title>t</title>", LoadState::load);
  Json seen = co_await page->evaluate("[navigator.userAgent, innerWidth, innerHeight]");
  // Width and height are the defaults of Viewport, so changing those breaks this line.
  EXPECT_EQ(seen, Json::array({"BrimletTest/1.0", 1366, 900}));
}

TEST(BrowserTest, LaunchReportsTheHeadlessShellAndItsVersion) {
  asio::io_context io;
  auto browser = testkit::run_sync(io, Browser::launch());
  EXPECT_EQ(browser->executable(), "/usr/lib/chromium/chromium-headless-shell");
  // Searching backwards from position 0 can only match at the start, so 0 means the version begins
  // with this prefix.
  EXPECT_EQ(browser->version().rfind("HeadlessChrome/", 0), 0u) << browser->version();
  EXPECT_TRUE(browser->is_connected());
  EXPECT_TRUE(fs::is_directory(browser->profile_dir()));
  testkit::run_sync(io, one_page_session(*browser));
  testkit::run_sync(io, browser->close());
  EXPECT_FALSE(browser->is_connected());
  testkit::run_sync(io, browser->close());  // a second close does nothing
}

TEST(BrowserTest, ChannelChromiumRunsTheFullBuildHeadless) {
  asio::io_context io;
  LaunchOptions options;
  options.channel = "chromium";
  auto browser = testkit::run_sync(io, Browser::launch(options));
  EXPECT_EQ(browser->executable(), "/usr/lib/chromium/chromium");
  EXPECT_EQ(browser->version().rfind("Chrome/", 0), 0u) << browser->version();
  testkit::run_sync(io, one_page_session(*browser));
  Trace trace;
  trace.note(*browser);
  testkit::run_sync(io, browser->close());
  trace.expect_clean();
}

TEST(BrowserTest, RepeatedLaunchAndCloseLeavesNothingBehind) {
  asio::io_context io;
  Trace trace;
  // The coroutine reaches trace through the lambda object, a temporary that lives until run_sync
  // returns.
  testkit::run_sync(io, [&]() -> Task<void> {
    for (int i = 0; i < 20; ++i) {
      auto browser = co_await Browser::launch();
      trace.note(*browser);
      auto context = co_await browser->new_context();
      auto page = co_await context->new_page();
      co_await page->navigate("about:blank");
      // Closes the browser while its page and context still exist; their destructors then run
      // against a closed browser.
      co_await browser->close();
    }
  }());
  // A set drops duplicates, so 20 also shows that no two launches reported the same pid.
  EXPECT_EQ(trace.pids.size(), 20u);
  trace.expect_clean();
}

TEST(BrowserTest, ErrorsDestructionAndCancellationStillTearDown) {
  asio::io_context io;
  Trace trace;

  // An error in the middle of a session unwinds through the browser's destructor.
  EXPECT_THROW(testkit::run_sync(io,
                                 [&]() -> Task<void> {
                                   auto browser = co_await Browser::launch();
                                   trace.note(*browser);
                                   auto context = co_await browser->new_context();
                                   auto page = co_await context->new_page();
                                   co_await page->evaluate("throw new Error('x')", "bad.js");
                                 }()),
               EvaluationError);

  // Destroyed without close.
  auto browser = testkit::run_sync(io, Browser::launch());
  trace.note(*browser);
  browser.reset();

  // Cancelled while waiting: the session's evaluation waits for a promise that never
  // settles, and loses a race against a task that ends once the page's script has run
  // (the script's request reached the fixture server).
  testkit::FixtureServer site;
  site.get("/page", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<title>p</title>", "text/html");
  });
  site.get("/in-wait", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  site.start();
  bool ended_by_time_limit = false;
  using namespace asio::experimental::awaitable_operators;
  testkit::run_sync(io, [&]() -> Task<void> {
    // Kept in a named variable because the coroutine uses the lambda's captures until the race
    // below is over.
    auto session = [&]() -> Task<void> {
      auto b = co_await Browser::launch();
      trace.note(*b);
      auto context = co_await b->new_context();
      auto page = co_await context->new_page();
      co_await page->navigate(site.url("/page"));
      try {
        co_await page->evaluate("new Promise(() => { fetch('/in-wait'); })", "forever.js", 60s);
      } catch (const TimeoutError&) {
        // Tells an expired limit from a cancellation, which would otherwise both just end the
        // session.
        ended_by_time_limit = true;
        throw;
      }
    };
    auto evaluation_waits = [&]() -> Task<void> {
      asio::steady_timer tick(co_await asio::this_coro::executor);
      for (int i = 0; site.requests_to("/in-wait").empty(); ++i) {
        // 6000 rounds of 10 ms give the script at least 60 s before the test gives up.
        if (i == 6000) throw std::runtime_error("the page's script never ran");
        tick.expires_after(10ms);
        co_await tick.async_wait(asio::use_awaitable);
      }
    };
    // The first side to succeed wins and the other is cancelled; the result arrives only once both
    // have ended, so the session's browser is already destroyed. Index 1 is the right-hand side.
    auto winner = co_await (session() || evaluation_waits());
    EXPECT_EQ(winner.index(), 1u);
  }());
  EXPECT_FALSE(ended_by_time_limit) << "the cancellation did not reach the evaluation";

  // One browser each for the error, the destruction and the cancellation.
  EXPECT_EQ(trace.pids.size(), 3u);
  trace.expect_clean();
}

TEST(BrowserTest, OperationsOnAClosedBrowserFailAtOnce) {
  asio::io_context io;
  testkit::run_sync(io, [&]() -> Task<void> {
    auto browser = co_await Browser::launch();
    auto context = co_await browser->new_context();
    auto page = co_await context->new_page();
    int closed = 0;
    page->on_close([&] { ++closed; });
    // The browser process dies under the page (as when it crashes).
    ::kill(browser->pid(), SIGKILL);
    try {
      co_await page->evaluate("new Promise(() => {})", "wait.js", 30s);
      ADD_FAILURE() << "evaluation finished";
    } catch (const TimeoutError&) {
      // This handler stands first so that an expired limit is not taken for the expected failure.
      ADD_FAILURE() << "ran into the time limit";
    } catch (const BrowserError& e) {
      EXPECT_NE(e.message().find("page.evaluate: "), std::string::npos) << e.message();
    }
    // The listener must have run, exactly once, by the time the failed evaluation resumes this
    // coroutine.
    EXPECT_EQ(closed, 1);
    EXPECT_FALSE(browser->is_connected());
    EXPECT_THROW(co_await browser->new_context(), BrowserError);
    co_await browser->close();
  }());
}

TEST(BrowserTest, HeadedLaunchOpensAWindowOnTheDisplay) {
  asio::io_context io;
  LaunchOptions options;
  options.headless = false;
  Trace trace;
  {
    // Scoped so that the display server ends before expect_clean, which would count it if it were
    // still a child.
    testkit::Xvfb x;
    if (!x.running()) GTEST_SKIP() << "Xvfb could not start";
    options.env = {{"DISPLAY", x.display()}};
    testkit::run_sync(io, [&]() -> Task<void> {
      auto browser = co_await Browser::launch(options);
      trace.note(*browser);
      EXPECT_EQ(browser->executable(), "/usr/lib/chromium/chromium");
      EXPECT_EQ(browser->version().rfind("Chrome/", 0), 0u) << browser->version();
      auto context = co_await browser->new_context();  // no viewport: the window's size
      auto page = co_await context->new_page();
      co_await page->navigate("data:text/html,<button onclick='window.hit=1'>b</button>");
      co_await page->click("button");
      Json seen = co_await page->evaluate("[window.hit, innerWidth > 0, document.hasFocus()]");
      EXPECT_EQ(seen, Json::array({1, true, true}));
      co_await browser->close();
    }());
  }
  trace.expect_clean();

  // Without a display the headed launch fails, and says why.
  options.env = {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
  // Bounds the wait for a browser that neither answers nor exits; the limit applies per executable
  // tried.
  options.timeout = 10s;
  try {
    testkit::run_sync(io, Browser::launch(options));
    ADD_FAILURE() << "launched without a display";
  } catch (const BrowserError& e) {
    EXPECT_NE(e.message().find("/usr/lib/chromium/chromium: "), std::string::npos) << e.message();
  }
}

}  // namespace
}  // namespace brimlet::automation
