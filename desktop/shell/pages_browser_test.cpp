// The shell's own pages in headless Chromium, served from 127.0.0.1. The collection-status
// page talks to a stand-in `brimlet` object (an init script over functions this test
// offers the page), which answers with snapshots the test controls, the way the window's
// bridge answers with the worker's.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio.hpp>

#include "automation/browser.hpp"
#include "base/error.hpp"
#include "base/settings.hpp"
#include "desktop/shell/monitor_page.hpp"
#include "desktop/shell/preparing_page.hpp"
#include "testkit/dev_loopback.hpp"
#include "testkit/fixture_server.hpp"
#include "testkit/run_sync.hpp"

namespace brimlet::desktop::shell {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using automation::Page;
using automation::Task;
using testkit::run_sync;
using namespace std::chrono_literals;

const std::string REFUSED = "기기가 연결되지 않았어요. 콘솔에서 로그인해 주세요.";

// The pages' bridge as the window gives it, with the calls routed to this test.
const std::string STAND_IN = R"js(
window.brimlet = {
  worker_log: (...args) => window.__testWorkerLog(...args),
  collect_now: (...args) => window.__testCollectNow(...args),
};
)js";

// A channel name long enough to need cutting at any window size.
std::string long_name(int i) {
  // The number stands near the end, where the cut hides it, so the tests tell rows apart by
  // data-id rather than by visible name.
  return "서울특별시 강남구 역삼동 아파트 실거래가 게시판 · 매물 알림 채널 번호 " +
         std::to_string(i) + " (아주 긴 이름)";
}

// A failure reason longer than any row.
std::string long_reason(int i) {
  std::string text = "채널 " + std::to_string(i) + ": ";
  for (int k = 0; k < 12; ++k)
    text += "페이지가 30초 안에 열리지 않았어요 (net::ERR_TIMED_OUT) ";
  return text;
}

Json snapshot(int channels, int log_lines) {
  static const char* statuses[] = {"queued", "collecting", "done", "error"};
  Json rows = Json::array();
  for (int i = 0; i < channels; ++i) {
    Json row = {{"id", 1000 + i}, {"name", long_name(i)}, {"status", statuses[i % 4]}};
    const int seconds = 86399 - i * 7;
    char at[9];
    std::snprintf(at, sizeof at, "%02d:%02d:%02d", seconds / 3600, seconds / 60 % 60, seconds % 60);
    row["last_at"] = at;
    if (i % 4 == 1) {
      row["page"] = 3;
      row["total_pages"] = 10;
      row["items_so_far"] = 57;
    } else {
      row["page"] = nullptr;
      row["total_pages"] = nullptr;
      row["items_so_far"] = nullptr;
    }
    if (i % 4 == 2) {
      row["last_new"] = 12;
      row["last_total"] = 480;
    }
    if (i % 4 == 3) row["error"] = long_reason(i);
    rows.push_back(std::move(row));
  }
  Json log = Json::array();
  for (int i = 0; i < log_lines; ++i) {
    const char* level = i % 5 == 4 ? "err" : i % 3 == 0 ? "ok" : "info";
    log.push_back({{"ts", "12:00:" + std::string(i % 60 < 10 ? "0" : "") + std::to_string(i % 60)},
                   {"channel", i % 4 == 0 ? Json(nullptr) : Json(long_name(i))},
                   {"level", level},
                   {"msg", "수집 기록 " + std::to_string(i) + " — 새 글 3건 (전체 40건 확인)"}});
  }
  return {{"running", true},
          {"current", channels > 1 ? Json(long_name(1)) : Json(nullptr)},
          {"done_count", 42},
          {"device", "데스크톱: BRIMLET-TEST-PC"},
          {"channels", std::move(rows)},
          {"log", std::move(log)},
          {"registered", true}};
}

// What the page's calls see and answer; read and changed across the browser's thread.
struct Bridge {
  std::mutex mutex;
  Json snapshot = Json::object();
  // When left empty, each collect_now call is answered with {"ok": true}.
  std::function<Json(const Json&)> collect;
  int failures_left = 0;  // worker_log calls that fail before answering again
  // Atomic because the refresh-rate test reads it without taking the mutex.
  std::atomic<int> log_calls = 0;
  std::vector<Json> collect_calls;

  // The page picks the new snapshot up at its next successful worker_log call, so a test has to
  // wait for the change to appear.
  void set(Json next) {
    std::lock_guard lock(mutex);
    snapshot = std::move(next);
  }
};

// Width and height from a PNG's header.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& png) {
  // Each byte goes through uint8_t first: where char is signed, a byte of 0x80 or more would
  // otherwise be sign-extended and spoil the higher bits.
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(png[at])) << 24) |
           (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(png[at + 2])) << 8) |
           std::uint32_t(std::uint8_t(png[at + 3]));
  };
  // Eight signature bytes, a four-byte length and the four letters of the chunk type put the width
  // at 16 and the height at 20, so 24 bytes are needed. Anything else yields {0, 0}, which fails
  // the size checks in screenshot().
  if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return {0, 0};
  return {be32(16), be32(20)};
}

// Serves both pages from a local server and drives them in one browser per test. A test normally
// fills the bridge, calls open(), waits for the page to show the data and then reads it with
// eval() or text(). run_sync() carries each browser task to its end, which keeps the test bodies
// sequential.
class ShellPages : public ::testing::Test {
 protected:
  void SetUp() override {
    site.get("/monitor.html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(monitor_page::load(), "text/html; charset=utf-8");
    });
    site.get("/preparing.html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(preparing_page::html()), "text/html; charset=utf-8");
    });
    site.start();
    browser = run_sync(io, automation::Browser::launch());
  }
  void TearDown() override {
    // Page and context go before the browser closes. They also have to be gone before the members
    // are destroyed, since bridge is declared last and so is destroyed first, while the exposed
    // functions refer to it.
    page.reset();
    context.reset();
    // TearDown runs even after a failed SetUp, when there may be no browser to close.
    if (browser) run_sync(io, browser->close());
  }

  // A fresh context of the window's size with the stand-in bridge, showing `path`.
  void open(const std::string& path, int width, int height) {
    page.reset();
    context.reset();
    run_sync(io, open_task(path, width, height));
  }

  Task<void> open_task(std::string path, int width, int height) {
    automation::ContextOptions options;
    options.viewport = automation::Viewport{width, height};
    context = co_await browser->new_context(options);
    co_await context->expose_function("__testWorkerLog", [this](const Json&) {
      // Counted ahead of the failure check, so calls that fail are included in the total.
      ++bridge.log_calls;
      std::lock_guard lock(bridge.mutex);
      if (bridge.failures_left > 0) {
        --bridge.failures_left;
        // The exception reaches the page as a rejected call carrying this text, which the
        // failed-snapshot test looks for in the page.
        throw RuntimeError("worker snapshot unavailable");
      }
      return bridge.snapshot;
    });
    co_await context->expose_function("__testCollectNow", [this](const Json& args) {
      std::lock_guard lock(bridge.mutex);
      bridge.collect_calls.push_back(args);
      // The handler runs with the mutex held, so it must not call bridge.set() or lock the mutex
      // itself; that would deadlock.
      return bridge.collect ? bridge.collect(args) : Json{{"ok", true}};
    });
    co_await context->add_init_script(STAND_IN);
    page = co_await context->new_page();
    co_await page->navigate(site.url(path));
  }

  Json eval(const std::string& expression) { return run_sync(io, page->evaluate(expression)); }

  // Polls until `expression` is true in the page; false after `limit`.
  bool wait_for(const std::string& expression, std::chrono::milliseconds limit = 10s) {
    return run_sync(io, wait_task(expression, limit));
  }
  Task<bool> wait_task(std::string expression, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (true) {
      // The expression is evaluated before the clock is checked, so it is tried at least once and
      // a result that turns true during the last pause still counts.
      const Json value = co_await page->evaluate(expression);
      // Only a JSON true ends the wait. A number or a non-empty string does not, which is why the
      // conditions are written as comparisons.
      if (value == true) co_return true;
      if (std::chrono::steady_clock::now() > end) co_return false;
      timer.expires_after(50ms);
      // Suspends the coroutine instead of blocking the thread, leaving the executor free for other
      // work between polls.
      co_await timer.async_wait(asio::use_awaitable);
    }
  }

  // Keeps a picture of the page beside this test program, for people to look at.
  void screenshot(const std::string& name, int width, int height) {
    const std::string png = run_sync(io, page->screenshot());
    // The picture has to match the viewport pixel for pixel, which holds at a device scale of one.
    const auto [w, h] = png_size(png);
    EXPECT_EQ(w, std::uint32_t(width));
    EXPECT_EQ(h, std::uint32_t(height));
    std::ofstream(base::settings::program_path().parent_path() / name, std::ios::binary) << png;
  }

  std::string text(const std::string& selector) {
    // The selector is pasted between single quotes without escaping, so it must not contain a
    // single quote itself.
    const Json t = eval("document.querySelector('" + selector + "').textContent");
    return t.is_string() ? t.get<std::string>() : std::string();
  }

  testkit::DevLoopback loopback;
  testkit::FixtureServer site;
  asio::io_context io;
  std::unique_ptr<automation::Browser> browser;
  std::unique_ptr<automation::Context> context;
  std::unique_ptr<Page> page;
  Bridge bridge;
};

// Nothing may stick out sideways: the document, and every row, name cell and button.
const std::string NO_SIDEWAYS_OVERFLOW = R"js((() => {
  const root = document.documentElement;
  if (root.scrollWidth > root.clientWidth) return "document " + root.scrollWidth;
  for (const el of document.querySelectorAll(".row, .log-line, .summary, header")) {
    if (el.scrollWidth > el.clientWidth + 1) return el.className + " " + el.scrollWidth;
    const r = el.getBoundingClientRect();
    if (r.right > innerWidth + 0.5) return el.className + " right " + r.right;
  }
  for (const b of document.querySelectorAll(".row button")) {
    const r = b.getBoundingClientRect();
    if (r.width === 0 || r.right > innerWidth + 0.5) return "button " + r.right;
  }
  return "";
})())js";

TEST_F(ShellPages, MonitorWithNoChannels) {
  bridge.set(snapshot(0, 0));
  open("/monitor.html", 560, 460);
  ASSERT_TRUE(wait_for("document.getElementById('state').textContent === '대기 중'"));
  EXPECT_EQ(text("#device"), "데스크톱: BRIMLET-TEST-PC");
  EXPECT_EQ(text("#done"), "42건");
  EXPECT_EQ(eval("document.querySelectorAll('.row').length"), 0);
  // offsetHeight is zero for an element that is not displayed, so this shows that the placeholder
  // is really drawn and not merely present in the document.
  EXPECT_EQ(eval("document.getElementById('channels-empty').offsetHeight > 0"), true);
  EXPECT_EQ(eval("document.getElementById('log-empty').offsetHeight > 0"), true);
  // The script returns empty text when everything fits, and otherwise the first offender with its
  // measure, so a failed comparison says what sticks out.
  EXPECT_EQ(eval(NO_SIDEWAYS_OVERFLOW), "");
}

TEST_F(ShellPages, MonitorWithFiveHundredLongNames) {
  bridge.set(snapshot(500, 120));
  struct Size {
    int width, height;
    const char* file;
  };
  for (const Size size :
       {Size{560, 460, "monitor-busy-560x460.png"}, Size{760, 640, "monitor-busy-760x640.png"}}) {
    SCOPED_TRACE(size.file);
    open("/monitor.html", size.width, size.height);
    ASSERT_TRUE(wait_for("document.querySelectorAll('.row').length === 500"));
    EXPECT_EQ(eval("document.querySelectorAll('.log-line').length"), 120);
    EXPECT_EQ(eval(NO_SIDEWAYS_OVERFLOW), "");
    // Rows in the snapshot's order; long names cut with an ellipsis, the whole name kept
    // as the tooltip.
    EXPECT_EQ(eval("document.querySelector('.row').dataset.id"), "1000");
    EXPECT_EQ(eval("document.querySelector('.row:last-child').dataset.id"), "1499");
    EXPECT_EQ(eval(R"js((() => {
      const n = document.querySelector('.row .name');
      return n.scrollWidth > n.clientWidth && getComputedStyle(n).textOverflow === 'ellipsis';
    })())js"),
              true);
    EXPECT_EQ(eval("document.querySelector('.row .name').title"), long_name(0));
    EXPECT_EQ(text("#state"), "수집 중");
    EXPECT_EQ(text("#current"), long_name(1));
    EXPECT_EQ(eval("document.querySelectorAll('.row')[1].querySelector('.progress').textContent"),
              "3/10쪽 · 57건");
    EXPECT_EQ(eval("document.querySelectorAll('.row')[2].querySelector('.last').textContent"),
              "새 12 / 전체 480");
    // A failed row's reason: one line under the row, cut, the whole text as the tooltip.
    EXPECT_EQ(eval("document.querySelectorAll('.row')[3].querySelector('.reason').title"),
              long_reason(3));
    EXPECT_EQ(eval(R"js((() => {
      const row = document.querySelectorAll('.row')[3];
      const r = row.querySelector('.reason');
      const name = row.querySelector('.name').getBoundingClientRect();
      const box = r.getBoundingClientRect();
      return r.scrollWidth > r.clientWidth && getComputedStyle(r).textOverflow === 'ellipsis' &&
             box.top >= name.bottom && box.height > 0 && box.height < 20 &&
             getComputedStyle(r).color === 'rgb(192, 57, 43)';
    })())js"),
              true);
    EXPECT_EQ(eval("[...document.querySelectorAll('.row')].filter((r) =>"
                   " r.querySelector('.reason').offsetHeight > 0).length"),
              125);
    screenshot(size.file, size.width, size.height);
  }
}

// A refresh changes rows in place: the same elements, new texts, new order.
TEST_F(ShellPages, MonitorUpdatesRowsInPlace) {
  bridge.set(snapshot(500, 10));
  open("/monitor.html", 760, 640);
  ASSERT_TRUE(wait_for("document.querySelectorAll('.row').length === 500"));
  // Marks the elements themselves with a property that is not part of the markup. A row rebuilt
  // from the new data would look the same but lack the mark.
  eval("document.querySelectorAll('.row').forEach((r) => { r.__kept = true; })");
  Json next = snapshot(500, 10);
  Json& rows = next["channels"];
  Json moved = rows[499];
  moved["status"] = "collecting";
  moved["last_at"] = "23:59:59";
  rows.erase(rows.size() - 1);
  rows.insert(rows.begin(), moved);
  // After the last row has moved to the front, every other row sits one place later, so index 250
  // holds the former row 249, with id 1249. That leaves 499 rows.
  rows.erase(rows.begin() + 250);  // a channel that is gone
  bridge.set(next);
  // The moved row at the top proves that the new snapshot has been drawn; checks made earlier
  // could still see the old rows.
  ASSERT_TRUE(wait_for("document.querySelector('.row').dataset.id === '1499'"));
  EXPECT_EQ(eval("document.querySelectorAll('.row').length"), 499);
  EXPECT_EQ(eval("[...document.querySelectorAll('.row')].every((r) => r.__kept)"), true);
  EXPECT_EQ(eval("document.querySelector('.row .badge').textContent"), "수집 중");
  EXPECT_EQ(eval("document.querySelector('[data-id=\"1249\"]')"), nullptr);
}

// A click opens the reason to its whole text and closes it again; the reason goes when the
// channel is no longer failed.
TEST_F(ShellPages, MonitorFailedRowReasonOpensAndGoes) {
  Json snap = snapshot(4, 0);
  bridge.set(snap);
  open("/monitor.html", 760, 640);
  ASSERT_TRUE(wait_for("document.querySelectorAll('.row').length === 4"));
  const std::string reason = "document.querySelector('[data-id=\"1003\"] .reason')";
  EXPECT_EQ(eval(reason + ".textContent"), long_reason(3));
  const Json shut = eval(reason + ".offsetHeight");
  run_sync(io, page->click("[data-id=\"1003\"] .reason"));
  EXPECT_EQ(eval(reason + ".scrollWidth <= " + reason + ".clientWidth"), true);
  EXPECT_GT(eval(reason + ".offsetHeight").get<double>(), 2 * shut.get<double>());
  EXPECT_EQ(eval(NO_SIDEWAYS_OVERFLOW), "");
  screenshot("monitor-failed-open-760x640.png", 760, 640);
  run_sync(io, page->click("[data-id=\"1003\"] .reason"));
  EXPECT_EQ(eval(reason + ".offsetHeight"), shut);

  // Collecting again: no reason, though the row still carries one.
  snap["channels"][3]["status"] = "collecting";
  bridge.set(snap);
  ASSERT_TRUE(wait_for(reason + ".offsetHeight === 0"));
  EXPECT_EQ(eval("document.querySelector('[data-id=\"1003\"]').className"), "row collecting");
}

// The log shows its newest line from the first snapshot on, and keeps doing so unless the
// member scrolled up; back at the end, it follows again.
TEST_F(ShellPages, MonitorLogFollowsTheNewestLineUnlessScrolledUp) {
  const std::string at_end = R"js((() => {
    const b = document.getElementById('log');
    return b.scrollHeight > b.clientHeight + 100 &&
           b.scrollHeight - b.scrollTop - b.clientHeight < 2;
  })())js";
  // Scrolls the log to `top` and answers once the page has seen the scroll.
  const auto scroll_to = [&](const std::string& top) {
    return eval(R"js(new Promise((done) => {
      const b = document.getElementById('log');
      b.addEventListener('scroll', () => done(b.scrollTop), {once: true});
      b.scrollTop = )js" +
                top + ";\n})");
  };
  const auto lines = [](int n) {
    return "document.querySelectorAll('.log-line').length === " + std::to_string(n);
  };
  bridge.set(snapshot(3, 60));
  open("/monitor.html", 560, 460);
  ASSERT_TRUE(wait_for(lines(60)));
  EXPECT_EQ(eval(at_end), true);
  bridge.set(snapshot(3, 70));
  ASSERT_TRUE(wait_for(lines(70)));
  EXPECT_EQ(eval(at_end), true);

  EXPECT_EQ(scroll_to("0"), 0);
  bridge.set(snapshot(3, 80));
  ASSERT_TRUE(wait_for(lines(80)));
  EXPECT_EQ(eval("document.getElementById('log').scrollTop"), 0);

  scroll_to("1e9");
  EXPECT_EQ(eval(at_end), true);
  bridge.set(snapshot(3, 90));
  ASSERT_TRUE(wait_for(lines(90)));
  EXPECT_EQ(eval(at_end), true);
  EXPECT_EQ(eval(R"js((() => {
    const b = document.getElementById('log').getBoundingClientRect();
    const last = document.querySelector('.log-line:last-child').getBoundingClientRect();
    return last.bottom <= b.bottom + 1 && last.top >= b.top;
  })())js"),
            true);
}

TEST_F(ShellPages, MonitorCollectButtonsAndRefusals) {
  bridge.set(snapshot(3, 0));
  // The arguments are the channel id and whether to collect in a visible window. The flag is
  // tested first, so a visible request is accepted for any channel; otherwise 1001 throws and the
  // rest are refused.
  bridge.collect = [](const Json& args) -> Json {
    if (args.at(1) == true) return {{"ok", true}};
    if (args.at(0) == 1001) throw RuntimeError("ConnectionError");
    return {{"ok", false}, {"error", REFUSED}};
  };
  open("/monitor.html", 560, 460);
  ASSERT_TRUE(wait_for("document.querySelectorAll('.row').length === 3"));

  // Refused: the answer's error shows.
  run_sync(io, page->click("[data-id=\"1000\"] button.now"));
  ASSERT_TRUE(
      wait_for("document.getElementById('notice').textContent.includes('" + REFUSED + "')"));
  EXPECT_EQ(eval("document.getElementById('notice').classList.contains('err')"), true);
  EXPECT_EQ(eval("document.getElementById('notice').offsetHeight > 0"), true);

  // Accepted, in a visible window.
  run_sync(io, page->click("[data-id=\"1002\"] button.watch"));
  ASSERT_TRUE(wait_for("document.getElementById('notice').textContent.includes('요청했어요')"));
  // The refusal before this one set the error look, so an accepted request has to remove it again.
  EXPECT_EQ(eval("document.getElementById('notice').classList.contains('err')"), false);

  // A call the bridge rejects shows the rejection's text.
  run_sync(io, page->click("[data-id=\"1001\"] button.now"));
  ASSERT_TRUE(
      wait_for("document.getElementById('notice').textContent.includes('ConnectionError')"));

  std::lock_guard lock(bridge.mutex);
  // Exactly three entries means that each click made one call, with neither repeats nor retries.
  ASSERT_EQ(bridge.collect_calls.size(), 3u);
  EXPECT_EQ(bridge.collect_calls[0], Json::parse("[1000, false]"));
  EXPECT_EQ(bridge.collect_calls[1], Json::parse("[1002, true]"));
  EXPECT_EQ(bridge.collect_calls[2], Json::parse("[1001, false]"));
}

TEST_F(ShellPages, MonitorKeepsRefreshingAfterFailedSnapshots) {
  bridge.set(snapshot(2, 0));
  open("/monitor.html", 560, 460);
  ASSERT_TRUE(wait_for("document.querySelectorAll('.row').length === 2"));
  {
    // The lock has to end with this block: worker_log takes the same mutex, so holding it during
    // the wait would keep the page from getting its answers.
    std::lock_guard lock(bridge.mutex);
    bridge.failures_left = 2;
  }
  ASSERT_TRUE(
      wait_for("document.getElementById('stale').textContent.includes("
               "'worker snapshot unavailable')"));
  // Five channels instead of two, so the row count tells a fresh snapshot from the rows kept on
  // screen during the failures.
  bridge.set(snapshot(5, 3));
  ASSERT_TRUE(wait_for("document.querySelectorAll('.row').length === 5"));
  EXPECT_EQ(eval("document.getElementById('stale').offsetHeight"), 0);
  EXPECT_EQ(eval("document.querySelectorAll('.log-line').length"), 3);
  // About once a second, not faster.
  const int before = bridge.log_calls;
  // The expression is never true, so this is simply a three-second pause during which the page
  // keeps refreshing.
  run_sync(io, wait_task("false", 3s));
  const int during = bridge.log_calls - before;
  // One call a second gives about three; the bounds allow one more or one fewer for calls that
  // fall near either end of the pause.
  EXPECT_GE(during, 2);
  EXPECT_LE(during, 4);
}

// Names and log lines are text, never markup.
TEST_F(ShellPages, MonitorShowsMarkupAsText) {
  // If this were parsed as HTML, the image would fail to load and its handler would set
  // window.__ran. The checks below therefore look both for created elements and for that flag.
  const std::string markup = "<img src=x onerror=\"window.__ran=1\"><b>굵게</b>";
  Json snap = snapshot(1, 0);
  snap["channels"][0]["name"] = markup;
  snap["log"] =
      Json::array({{{"ts", "01:02:03"}, {"channel", markup}, {"level", "err"}, {"msg", markup}}});
  snap["device"] = markup;
  bridge.set(snap);
  open("/monitor.html", 760, 640);
  ASSERT_TRUE(wait_for("document.querySelectorAll('.log-line').length === 1"));
  EXPECT_EQ(text(".row .name"), markup);
  EXPECT_EQ(text("#device"), markup);
  EXPECT_EQ(text(".log-line .ch"), markup);
  EXPECT_EQ(eval("document.querySelectorAll('img, .row b, .log-line b, .card b').length"), 0);
  EXPECT_EQ(eval("window.__ran === undefined"), true);
  // The error level is drawn in the error colour.
  EXPECT_EQ(eval("getComputedStyle(document.querySelector('.log-line .lv')).backgroundColor"),
            "rgb(192, 57, 43)");
}

TEST_F(ShellPages, PreparingPage) {
  open("/preparing.html", 940, 640);
  EXPECT_EQ(text("#log"), "연결 중…");
  EXPECT_EQ(eval("document.getElementById('log').className"), "log");
  EXPECT_EQ(text("h1"), "처음 실행 준비 중이에요");
  EXPECT_EQ(text(".logo"), "Brimlet");
  EXPECT_EQ(eval("getComputedStyle(document.body).backgroundColor"), "rgb(252, 250, 246)");
  // The box sits in the middle of the window.
  EXPECT_EQ(eval(R"js((() => {
    const r = document.querySelector('.box').getBoundingClientRect();
    return Math.abs(r.left + r.width / 2 - innerWidth / 2) < 2 &&
           Math.abs(r.top + r.height / 2 - innerHeight / 2) < 2;
  })())js"),
            true);
  // The bar slides endlessly, from just outside the left end to just outside the right.
  EXPECT_EQ(eval(R"js((() => {
    const s = getComputedStyle(document.querySelector('.bar'));
    return [s.animationDuration, s.animationTimingFunction, s.animationIterationCount].join(' ');
  })())js"),
            "1.4s ease-in-out infinite");
  // Looks the animation up by the name the bar really uses, so a renamed rule still passes.
  // keyText reports "from" as 0% and "to" as 100%, so either spelling in the style sheet matches.
  EXPECT_EQ(eval(R"js((() => {
    const name = getComputedStyle(document.querySelector('.bar')).animationName;
    for (const sheet of document.styleSheets)
      for (const rule of sheet.cssRules)
        if (rule.type === CSSRule.KEYFRAMES_RULE && rule.name === name)
          return [...rule.cssRules].map((k) => k.keyText + ' ' + k.style.left).join(', ');
    return null;
  })())js"),
            "0% -40%, 100% 100%");
  screenshot("preparing.png", 940, 640);

  // A long progress line stays on one line, cut with an ellipsis; the failure look.
  eval("document.getElementById('log').textContent = '설치 중 '.repeat(60)");
  // The text must be wider than its box, which proves that it is cut, and the height must stay
  // between 18 and 20 pixels, which a second line would exceed.
  EXPECT_EQ(eval(R"js((() => {
    const l = document.getElementById('log');
    return l.scrollWidth > l.clientWidth && l.offsetHeight <= 20 && l.offsetHeight >= 18;
  })())js"),
            true);
  // The class is set by hand, so this covers the page's style for a failure and not the script
  // that failure_script() builds.
  eval("document.getElementById('log').className = 'log err'");
  EXPECT_EQ(eval("getComputedStyle(document.getElementById('log')).color"), "rgb(192, 57, 43)");
  EXPECT_EQ(eval("getComputedStyle(document.getElementById('log')).fontWeight"), "700");
}

}  // namespace
}  // namespace brimlet::desktop::shell
