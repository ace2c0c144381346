// Pages in real headless Chromium against fixture pages served on 127.0.0.1.

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "automation/browser.hpp"
#include "automation/page_state.hpp"
#include "base/json.hpp"
#include "testkit/fixture_server.hpp"
#include "testkit/run_sync.hpp"

namespace brimlet::automation {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testkit::FixtureServer;

// This process's peak resident set (VmHWM) in KiB; the browser runs in processes of its own.
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  // Lines look like "VmHWM:     5120 kB". rfind with position 0 tests for the prefix, substr(6)
  // drops it, and stol skips the blanks and stops before the unit, giving 5120.
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  // The -1 would pass a check for an upper limit, so the failure is recorded here.
  ADD_FAILURE() << "no VmHWM in /proc/self/status";
  return -1;
}

// Lowers the peak resident set to the present one.
void reset_peak_rss() {
  // Linux takes a 5 written to this file as the order to reset the peak. The temporary stream is
  // flushed and closed at the end of the statement, so the reset is done on return.
  std::ofstream("/proc/self/clear_refs") << "5";
}

// Shares one event loop, one fixture server and one browser among the tests of the suite, because
// starting Chromium for each would be slow. Isolation comes from contexts: with_page opens a fresh
// one for its body, and run leaves that to the test. The server's request log is shared too, so a
// test that looks at it clears it first.
class PageTest : public ::testing::Test {
 protected:
  // The routes are added before the server starts. The suite owns the raw pointers from here on,
  // including the browser released from its smart pointer, until TearDownTestSuite deletes them.
  static void SetUpTestSuite() {
    io_ = new asio::io_context();
    site_ = new FixtureServer(BRIMLET_TESTDATA_DIR "/automation");
    add_routes(*site_);
    site_->start();
    browser_ = testkit::run_sync(*io_, Browser::launch()).release();
  }

  // Closing the browser is a coroutine and needs the event loop, so it comes first and the loop is
  // deleted last.
  static void TearDownTestSuite() {
    testkit::run_sync(*io_, browser_->close());
    delete browser_;
    delete site_;
    delete io_;
  }

  // Answers that plain files under the testdata directory cannot give: chosen statuses, delays,
  // redirects, and an echo of what was posted.
  static void add_routes(FixtureServer& site) {
    site.get("/status/404", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("<title>Missing</title>", "text/html");
    });
    // A browser that gets a 204 for a navigation keeps the document it has.
    site.get("/status/204",
             [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    site.get("/redirect", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/index.html");
    });
    // Slow enough to be still in flight well after the load event of a page that fetches it, which
    // is what the network idle test relies on.
    site.get("/api/late", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(300ms);
      res.set_content(R"({"late": true})", "application/json");
    });
    // The delay keeps the old document in place for a while after the navigation was asked for, so
    // a wait that looked at the old one would be caught.
    site.get("/slow.html", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(300ms);
      res.set_content("<title>Slow</title>", "text/html");
    });
    site.get("/api/items", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"items": [{"id": 1}, {"id": 2}, {"id": 3}]})", "application/json");
    });
    // Sends back the body and content type the server received, so a test can tell what really
    // went over the wire.
    site.post("/api/echo", [](const httplib::Request& req, httplib::Response& res) {
      Json answer{{"body", req.body}, {"type", req.get_header_value("Content-Type")}};
      res.set_content(answer.dump(), "application/json; charset=utf-8");
    });
    site.get("/result", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<title>Result</title><p>done</p>", "text/html");
    });
    // The inline script stops at alert and then at confirm, so the paragraph after it is parsed
    // only once both dialogs have been answered. window.answer keeps what confirm returned.
    site.get("/dialogs.html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "<!doctype html><title>D</title><script>alert('hi'); window.answer = confirm('ok?');"
          "</script><p>after</p>",
          "text/html");
    });
    // Fetches every 100 ms, so the network does not stay quiet long enough to count as idle.
    site.get("/poll.html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<script>setInterval(() => fetch('/api/items'), 100)</script>", "text/html");
    });
  }

  // Runs a test body with a fresh context and page.
  template <class F>
  void with_page(F body, ContextOptions options = {}) {
    // The coroutine uses the lambda's captures by reference. The lambda is a temporary that lives
    // to the end of this statement, and run_sync drives the coroutine to its end within it.
    testkit::run_sync(*io_, [&]() -> Task<void> {
      auto context = co_await browser_->new_context(std::move(options));
      auto page = co_await context->new_page();
      // Shorter than the 30 s a page starts with, so that a wait that hangs fails the test sooner.
      page->set_default_timeout(10s);
      // Bodies are coroutines, where the plain return inside the ASSERT macros does not compile.
      // They use EXPECT, or ADD_FAILURE followed by co_return where going on makes no sense.
      co_await body(*page);
      co_await context->close();
    }());
  }

  // For tests that need more than one page or their own setup of the context; the body opens and
  // closes its contexts itself.
  template <class F>
  void run(F body) {
    testkit::run_sync(*io_, body());
  }

  static std::string url(std::string_view path) { return site_->url(path); }

  static asio::io_context* io_;
  static FixtureServer* site_;
  static Browser* browser_;
};

asio::io_context* PageTest::io_ = nullptr;
FixtureServer* PageTest::site_ = nullptr;
Browser* PageTest::browser_ = nullptr;

// One page goes through the cases in order, and the order matters: the last case is a change
// within the same document only because the one before it left /index.html?q=1 open.
TEST_F(PageTest, NavigationAnswersTheMainResponseStatus) {
  struct Case {
    std::string path;
    LoadState until;
    std::optional<int> status;
    std::string final_path;
  };
  // A 404 is an answer like others and gives its number, not an error. For /redirect the status is
  // that of the page it ends at, 200, and the address is the final one too.
  const Case cases[] = {
      {"/index.html", LoadState::load, 200, "/index.html"},
      {"/status/404", LoadState::domcontentloaded, 404, "/status/404"},
      {"/redirect", LoadState::load, 200, "/index.html"},
      {"/index.html?q=1", LoadState::networkidle, 200, "/index.html?q=1"},
      // A fragment change on the same document loads nothing and has no response.
      {"/index.html?q=1#part", LoadState::load, std::nullopt, "/index.html?q=1#part"},
  };
  with_page([&](Page& page) -> Task<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path);
      auto status = co_await page.navigate(url(c.path), c.until);
      EXPECT_EQ(status, c.status);
      EXPECT_EQ(co_await page.url(), url(c.final_path));
    }
    // The fragment change kept the document, so the title is still that of the case before.
    EXPECT_EQ(co_await page.title(), "Fixture index");
  });
}

// Nothing listens on the chosen port, so the connection is refused before any document arrives.
// navigate turns the error text in the browser's answer into a NavigationError that also carries
// the address asked for.
TEST_F(PageTest, RefusedConnectionFailsWithTheNetworkError) {
  std::string target = "http://127.0.0.1:" + std::to_string(testkit::unused_port()) + "/";
  with_page([&](Page& page) -> Task<void> {
    try {
      co_await page.navigate(target);
      // Recorded by hand, since a navigation that returned normally would otherwise leave the test
      // without a single check. Other tests here use the same pattern.
      ADD_FAILURE() << "navigation succeeded";
    } catch (const NavigationError& e) {
      EXPECT_EQ(e.error_text(), "net::ERR_CONNECTION_REFUSED");
      EXPECT_EQ(e.url(), target);
      EXPECT_EQ(e.kind(), "NavigationError");
    }
  });
}

// Had navigate returned at the load event, window.late would not be set yet, as the page assigns
// it from the slow answer.
TEST_F(PageTest, NetworkIdleWaitsForRequestsAfterTheLoadEvent) {
  with_page([&](Page& page) -> Task<void> {
    co_await page.navigate(url("/late.html"), LoadState::networkidle);
    // The fetch starts 100 ms after load and takes 300 ms: idle means it has finished.
    Json late = co_await page.evaluate("window.late");
    EXPECT_EQ(late, Json({{"late", true}}));
    // The document already reached every state; waiting again returns at once.
    co_await page.wait_for_load_state(LoadState::networkidle, 1ms);
  });
}

TEST_F(PageTest, LoadStateWaitsFollowANavigationAScriptStarted) {
  with_page([&](Page& page) -> Task<void> {
    co_await page.navigate(url("/index.html"));
    // The new document takes a while to arrive; the wait is for it, not for the old one.
    co_await page.evaluate("location.href = '/slow.html'; 1");
    // wait_state first lets the pending navigation finish and only then looks at the load flags.
    // Without that step the flags of /index.html, already set, would end the wait and the title
    // would be the old one.
    co_await page.wait_for_load_state(LoadState::domcontentloaded);
    EXPECT_EQ(co_await page.evaluate("document.title"), "Slow");
  });
}

// A page's console messages and thrown errors come as events nobody reads: huge ones cost
// the agent next to nothing, and the page goes on working. Run alone (as ctest runs each
// test), so that what earlier tests left behind does not count.
TEST_F(PageTest, HugeConsoleMessagesDoNotInflateTheAgent) {
  with_page([&](Page& page) -> Task<void> {
    // Building and moving strings of this size can take longer than the 10 s that with_page sets.
    page.set_default_timeout(120s);
    co_await page.navigate(url("/index.html"));
    reset_peak_rss();
    // Printed for comparison only; the check below is against a fixed limit.
    const long before = peak_rss_kib();
    // Each text has 200 * 1024 * 1024 = 209715200 characters, about 800 MiB for the three messages
    // and the error. The throw sits in a timer so that it is uncaught in the page and does not
    // fail this evaluation, whose own value is the small 1.
    co_await page.evaluate(
        "for (let i = 0; i < 3; ++i) console.log('x'.repeat(200 * 1024 * 1024));"
        "setTimeout(() => { throw new Error('y'.repeat(200 * 1024 * 1024)); });"
        "1");
    // The thrown error's event comes before this answer.
    EXPECT_EQ(
        co_await page.evaluate("new Promise(done => setTimeout(() => done(document.title), 1000))"),
        "Fixture index");
    // A fresh navigation and evaluation show that the session still works after the flood.
    co_await page.navigate(url("/result"));
    EXPECT_EQ(co_await page.evaluate("document.querySelector('p').textContent"), "done");
    const long peak = peak_rss_kib();
    std::printf("agent peak RSS: %ld KiB before, %ld KiB after\n", before, peak);
    // The figures are in KiB, so the limit is 100 MiB. Holding even one of the 200 MiB messages in
    // full would exceed it.
    EXPECT_LT(peak, 100 * 1024);
  });
}

// The two messages differ in their brackets. The load state wait also says what it was waiting
// for, the text wait_state leaves in op.waiting, while an evaluation has just the script's name to
// give.
TEST_F(PageTest, TimeoutsNameTheOperationAndTheLimit) {
  with_page([&](Page& page) -> Task<void> {
    co_await page.navigate(url("/poll.html"));
    try {
      co_await page.wait_for_load_state(LoadState::networkidle, 700ms);
      ADD_FAILURE() << "a polling page went idle";
    } catch (const TimeoutError& e) {
      EXPECT_EQ(e.message(),
                "page.wait_for_load_state: timed out after 700 ms (networkidle; waiting for "
                "\"networkidle\")");
    }
    try {
      // The promise stays unsettled, and as evaluations await promises, the time limit is what
      // ends this one.
      co_await page.evaluate("new Promise(() => {})", "never.js", 200ms);
      ADD_FAILURE() << "evaluation finished";
    } catch (const TimeoutError& e) {
      EXPECT_EQ(e.message(), "page.evaluate: timed out after 200 ms (never.js)");
    }
  });
}

// Runs on the blank page of a new tab, as the expressions need no document of their own.
TEST_F(PageTest, EvaluateAnswersJsonByValue) {
  struct Case {
    std::string expression;
    std::string json;
  };
  // The texts are compared as dumped, so the object case also pins the order of the keys, b before
  // a as the script wrote them, and the Korean case that such text is not escaped. undefined and
  // NaN both end as null.
  const Case cases[] = {
      {"1 + 1", "2"},
      {"'a' + 'b'", "\"ab\""},
      {"({b: 1, a: [true, null, 'x']})", R"({"b": 1, "a": [true, null, "x"]})"},
      {"Promise.resolve(42)", "42"},
      {"new Promise(r => setTimeout(() => r('later'), 30))", "\"later\""},
      {"undefined", "null"},
      {"NaN", "null"},
      {"'한국어'", "\"한국어\""},
      {"[1.5, -0.25]", "[1.5, -0.25]"},
  };
  with_page([&](Page& page) -> Task<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.expression);
      EXPECT_EQ(base::dumps(co_await page.evaluate(c.expression)), c.json);
    }
  });
}

TEST_F(PageTest, ThrownExceptionsBecomeEvaluationErrorsNamingTheScript) {
  struct Case {
    std::string expression;
    std::string message;
  };
  // An Error is reported by the first line of its description, without the stack. The thrown
  // string has no description, so its value stands in for it. A rejected promise reads the same as
  // a throw.
  const Case cases[] = {
      {"throw new Error('boom')", "extract.js: Error: boom"},
      {"Promise.reject(new TypeError('bad row'))", "extract.js: TypeError: bad row"},
      {"throw 'plain text'", "extract.js: plain text"},
      {"(() => { null.x })()",
       "extract.js: TypeError: Cannot read properties of null (reading 'x')"},
  };
  with_page([&](Page& page) -> Task<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.expression);
      try {
        co_await page.evaluate(c.expression, "extract.js");
        ADD_FAILURE() << "no error";
      } catch (const EvaluationError& e) {
        EXPECT_EQ(e.kind(), "EvaluationError");
        EXPECT_EQ(e.message(), c.message);
      }
    }
  });
}

TEST_F(PageTest, DialogsAreDismissedAndContentIsTheMarkup) {
  with_page([&](Page& page) -> Task<void> {
    // An alert nobody answers would block the page; it is dismissed.
    co_await page.navigate(url("/dialogs.html"));
    // Dismissing a confirm dialog answers false, where accepting it would give true.
    EXPECT_EQ(co_await page.evaluate("window.answer"), false);
    std::string html = co_await page.content();
    // The markup is written out from the parsed document, so it has an upper-case doctype and the
    // html and head elements that the source left out. rfind with position 0 answers 0 only if the
    // text starts this way.
    EXPECT_EQ(html.rfind("<!DOCTYPE html><html><head><title>D</title>", 0), 0u) << html;
    EXPECT_NE(html.find("<p>after</p>"), std::string::npos) << html;
  });
}

TEST_F(PageTest, SelectorsWithHasTextMatchNormalisedTextIgnoringCase) {
  struct Case {
    std::string selector;
    std::vector<std::string> ids;
  };
  // The pseudo-class has to work with both kinds of quotes, inside a comma list and ahead of a
  // descendant, as in the case ending in " b". Text inside a script element does not count, which
  // is why one case expects no match. The last case is a plain CSS selector.
  const Case cases[] = {
      {"li:has-text(\"banana\")", {"banana"}},
      {"li:has-text('third cherry pie')", {"cherry"}},
      {"button:has-text('검색')", {"search"}},
      {"a:has-text('검색')", {"results"}},
      {"button:has-text(\"조회\")", {"lookup"}},
      {"#outer:has-text(\"HELLO world\")", {"outer"}},
      {"ul > li:has-text('apple'), button:has-text('조회')", {"apple", "lookup"}},
      {"ul li.item:has-text('split') b", {"bold"}},
      {"li:has-text('apple in a script')", {}},
      {"li.item", {"apple", "banana", "cherry"}},
  };
  with_page([&](Page& page) -> Task<void> {
    co_await page.navigate(url("/text.html"));
    for (const auto& c : cases) {
      SCOPED_TRACE(c.selector);
      std::vector<std::string> ids;
      // The ids are read one element at a time through its handle and compared as a vector, so the
      // order of the matches counts as well.
      for (auto& el : co_await page.query_selector_all(c.selector)) {
        ids.push_back((co_await el.evaluate("e => e.id")).get<std::string>());
      }
      EXPECT_EQ(ids, c.ids);
      // exists has to agree with the list for the same selector, the empty one included.
      EXPECT_EQ(co_await page.exists(c.selector), !c.ids.empty());
    }
    // Ancestors contain the text too.
    EXPECT_EQ((co_await page.query_selector_all("*:has-text('first apple')")).size(), 4u);
    try {
      // The missing bracket has to come out as an error that names the operation, not as a plain
      // "no such element".
      co_await page.exists("li:has-text(");
      ADD_FAILURE() << "a broken selector matched";
    } catch (const BrowserError& e) {
      EXPECT_NE(e.message().find("page.exists"), std::string::npos) << e.message();
    }
  });
}

TEST_F(PageTest, TextLookupFindsTheSmallestElementsContainingTheText) {
  struct Case {
    std::string text;
    std::vector<std::string> ids;
  };
  // "banana" lies wholly within the inner element bold, so the list item around it is not
  // reported. "BANANA split" reaches beyond bold, and the item banana becomes the smallest element
  // that holds it. That case also has extra blanks and capitals, which are ignored, and a text
  // found nowhere gives an empty list.
  const Case cases[] = {
      {"hello world", {"outer"}},        {"banana", {"bold"}},
      {"  BANANA   split ", {"banana"}}, {"go search", {"go"}},
      {"검색", {"search", "results"}},   {"not on the page", {}},
  };
  with_page([&](Page& page) -> Task<void> {
    co_await page.navigate(url("/text.html"));
    for (const auto& c : cases) {
      SCOPED_TRACE(c.text);
      std::vector<std::string> ids;
      for (auto& el : co_await page.find_by_text(c.text)) {
        ids.push_back((co_await el.evaluate("e => e.id")).get<std::string>());
      }
      EXPECT_EQ(ids, c.ids);
    }
  });
}

TEST_F(PageTest, VisibilityFollowsLayoutAndStyle) {
  struct Case {
    std::string selector;
    bool visible;
  };
  // Full transparency still counts as visible, while an element without a size does not. A
  // selector that matches nothing answers false instead of failing.
  const Case cases[] = {
      {"#shown", true},       {"#none", false},    {"#invisible", false}, {"#empty", false},
      {"#transparent", true}, {"#contents", true}, {"#missing", false},
  };
  with_page([&](Page& page) -> Task<void> {
    co_await page.navigate(url("/text.html"));
    for (const auto& c : cases) {
      SCOPED_TRACE(c.selector);
      EXPECT_EQ(co_await page.is_visible(c.selector), c.visible);
    }
  });
}

TEST_F(PageTest, ClickOnALinkWaitsUntilTheNewDocumentCommits) {
  with_page([&](Page& page) -> Task<void> {
    co_await page.navigate(url("/index.html"));
    co_await page.click("#next");
    // The click returns once the new document has committed, which is before it has been parsed;
    // the title below needs the parsed document.
    co_await page.wait_for_load_state(LoadState::domcontentloaded);
    EXPECT_EQ(co_await page.url(), url("/form.html"));
    EXPECT_EQ(co_await page.title(), "Form");
  });
}

TEST_F(PageTest, ClicksThatLoadNoNewDocumentReturnWithoutWaiting) {
  with_page([&](Page& page) -> Task<void> {
    co_await page.navigate(url("/links.html"));
    // Script links, fragments, empty answers, new tabs and cancelled clicks leave this
    // document in place; none of them may hold the click until its time limit.
    for (const char* link : {"#js", "#hash", "#nowhere", "#blank", "#prevented"}) {
      SCOPED_TRACE(link);
      // A click that waited for a document that does not come would run into these 5 s and throw,
      // failing the test.
      co_await page.click(link, ActionOptions{.timeout = 5s});
    }
    Json seen = co_await page.evaluate(
        "[document.getElementById('out').textContent, location.hash, window.prevented]");
    // Shows that the clicks had their effects on the page and did not merely return.
    EXPECT_EQ(seen, Json::array({"page 2", "#section", true}));
    EXPECT_EQ(co_await page.url(), url("/links.html#section"));
  });
}

TEST_F(PageTest, ClickWaitsForAnOverlayToGoAndScrollsFarElementsIntoView) {
  with_page([&](Page& page) -> Task<void> {
    co_await page.navigate(url("/overlay.html"));
    co_await page.click("#target");
    co_await page.click("#far");
    {
      Json got = co_await page.evaluate("window.clicks");
      // The overlay's count of 0 shows that no click landed on it: the click on the target held
      // back until the overlay was gone.
      EXPECT_EQ(got, Json({{"target", 1}, {"overlay", 0}, {"far", 1}}));
    }
    // Finds the button by its text whatever the case, and brings the target's count from 1 to 2.
    co_await page.click_text("press ME");
    EXPECT_EQ(co_await page.evaluate("window.clicks.target"), 2);
    try {
      // An element that is not ready is tried again until the limit, and the reason of the latest
      // attempt ends up in the message.
      co_await page.click("#hidden", ActionOptions{.timeout = 300ms});
      ADD_FAILURE() << "clicked a hidden button";
    } catch (const TimeoutError& e) {
      EXPECT_EQ(e.message(),
                "page.click: timed out after 300 ms (#hidden; element is not visible)");
    }
  });
}

TEST_F(PageTest, FormFillSelectCheckAndEnterSubmit) {
  with_page([&](Page& page) -> Task<void> {
    co_await page.navigate(url("/form.html"));
    co_await page.fill("#name", "홍길동 kim");
    co_await page.fill("#note", "");
    co_await page.fill("#when", "2024-05-06");
    co_await page.select_option("#color", "Green");  // by label
    {
      Json got = co_await page.evaluate("window.changes");
      // Chosen by its label "Green", the option reports its value "g", and the single entry shows
      // that one change event was fired.
      EXPECT_EQ(got, Json::array({"g"}));
    }
    co_await page.select_option("#color", "b");  // by value
    co_await page.check("#agree");
    co_await page.check("#agree");  // already ticked: stays ticked
    {
      Json got = co_await page.evaluate(
          "['name', 'note', 'when', 'color'].map(id => document.getElementById(id).value)"
          ".concat(document.getElementById('agree').checked)");
      EXPECT_EQ(got, Json::array({"홍길동 kim", "", "2024-05-06", "b", true}));
    }

    // A file input and a select element cannot be filled with text; the error has to name the
    // operation.
    for (const char* wrong : {"#file", "#color"}) {
      SCOPED_TRACE(wrong);
      try {
        co_await page.fill(wrong, "x");
        ADD_FAILURE() << "filled";
      } catch (const BrowserError& e) {
        EXPECT_NE(e.message().find("page.fill: "), std::string::npos) << e.message();
      }
    }
    try {
      // A missing option counts as not there yet, so the lookup is repeated until the 200 ms are
      // used up and ends as a timeout that gives the reason.
      co_await page.select_option("#color", "Purple", ActionOptions{.timeout = 200ms});
      ADD_FAILURE() << "selected a missing option";
    } catch (const TimeoutError& e) {
      EXPECT_NE(e.message().find("no option"), std::string::npos) << e.what();
    }

    // The server's log is shared by the suite, and another test requests /result as well.
    site_->clear_log();
    // Enter in a text field submits the form. The wait that follows is for the result page to
    // load.
    co_await page.press("#name", "Enter");
    co_await page.wait_for_load_state(LoadState::load);
    EXPECT_EQ(co_await page.title(), "Result");
    auto hits = site_->requests_to("/result");
    // Checked before hits[0] is touched; two entries would mean that the form was sent twice.
    if (hits.size() == 1) {
      const auto& params = hits[0].params;
      auto param = [&](const std::string& key) {
        auto it = params.find(key);
        // Keeps a field that was not sent apart from one that was sent empty.
        return it == params.end() ? std::string("(absent)") : it->second;
      };
      // These are the values as the server decoded them, so the Korean name has survived the
      // form's encoding.
      EXPECT_EQ(param("name"), "홍길동 kim");
      EXPECT_EQ(param("color"), "b");
      EXPECT_EQ(param("agree"), "yes");
    } else {
      ADD_FAILURE() << hits.size() << " requests to /result";
    }
  });
}

// A hidden field cannot take focus or keys: an ordinary fill waits for it to show, a
// forced one sets its value and tells the page's listeners. Force does not skip the wait
// for a disabled field, and a visible field is still typed into.
TEST_F(PageTest, ForcedFillSetsHiddenFieldsAndStillTypesIntoVisibleOnes) {
  with_page([&](Page& page) -> Task<void> {
    co_await page.navigate(url("/form.html"));
    // Adds an input and a textarea inside a box with display none, then has each field of the page
    // log its input and change events as "id:event" in window.seen.
    co_await page.evaluate(
        "const box = document.createElement('div'); box.style.display = 'none';"
        "box.innerHTML = '<input id=mail type=email><textarea id=memo></textarea>';"
        "document.body.append(box); window.seen = [];"
        "for (const el of document.querySelectorAll('input, textarea'))"
        "  for (const type of ['input', 'change'])"
        "    el.addEventListener(type, e => seen.push(e.target.id + ':' + type));"
        "1");
    // Options are named: GCC 12 mishandles brace initializers inside co_await expressions.
    ActionOptions quick;
    quick.timeout = 200ms;
    ActionOptions forced;
    forced.force = true;
    // A copy of quick, so it keeps the 200 ms and adds force.
    ActionOptions forced_quick = quick;
    forced_quick.force = true;
    for (const char* hidden : {"#mail", "#memo"}) {
      SCOPED_TRACE(hidden);
      try {
        co_await page.fill(hidden, "x", quick);
        ADD_FAILURE() << "filled a hidden field without force";
      } catch (const TimeoutError& e) {
        EXPECT_NE(e.message().find("element is not visible"), std::string::npos) << e.message();
      }
    }
    co_await page.fill("#mail", "kim@example.com", forced);
    auto memo = co_await page.query_selector("#memo");
    if (!memo) {
      ADD_FAILURE() << "no #memo";
      co_return;
    }
    // Goes through an element handle, so that force is covered on both ways to fill a field.
    co_await memo->fill("메모 한 줄", forced);
    co_await page.fill("#name", "typed", forced);
    const Json values = co_await page.evaluate(
        "['mail', 'memo', 'name'].map(id => document.getElementById(id).value)");
    EXPECT_EQ(values, Json::array({"kim@example.com", "메모 한 줄", "typed"}));
    const Json seen = co_await page.evaluate("seen");
    // The hidden fields report input and change. #name reports input alone, because a typed field
    // fires change when it loses focus, and the next check shows that it still has it.
    EXPECT_EQ(seen, Json::array(
                        {"mail:input", "mail:change", "memo:input", "memo:change", "name:input"}));
    EXPECT_EQ(co_await page.evaluate("document.activeElement.id"), "name");
    // Starts as true, so a fill that returns normally leaves it set and fails the check after the
    // block.
    bool filled_disabled = true;
    try {
      co_await page.fill("#locked", "x", forced_quick);
    } catch (const TimeoutError& e) {
      filled_disabled = false;
      EXPECT_NE(e.message().find("element is not enabled"), std::string::npos) << e.message();
    }
    EXPECT_FALSE(filled_disabled);
  });
}

TEST_F(PageTest, ElementHandlesActOnTheirElementAndGoStaleAfterNavigation) {
  with_page([&](Page& page) -> Task<void> {
    co_await page.navigate(url("/form.html"));
    auto inputs = co_await page.query_selector_all("input[type=text], input:not([type])");
    // Guards the inputs[0] below, which would be out of range for an empty list.
    if (inputs.size() != 2u) {
      ADD_FAILURE() << inputs.size() << " text inputs";
      co_return;
    }
    EXPECT_TRUE(co_await inputs[0].is_visible());
    co_await inputs[0].fill("by handle");
    EXPECT_EQ(co_await page.evaluate("document.getElementById('name').value"), "by handle");
    auto missing = co_await page.query_selector("#nothing");
    EXPECT_FALSE(missing.has_value());
    // The new document replaces the one the handles belong to, so from here on their elements are
    // gone.
    co_await page.navigate(url("/index.html"));
    // A question about a stale element is answered with false, whereas an action on it fails: a
    // handle stands for one fixed element and is not looked up again in the new document.
    EXPECT_FALSE(co_await inputs[0].is_visible());
    EXPECT_THROW(co_await inputs[0].fill("stale"), BrowserError);
  });
}

TEST_F(PageTest, InitScriptsAndExposedFunctionsReachEveryDocument) {
  run([&]() -> Task<void> {
    auto context = co_await browser_->new_context();
    // Counts instead of just setting a flag, so a script that ran twice in one document would show
    // as 2.
    co_await context->add_init_script("window.__initRuns = (window.__initRuns || 0) + 1;");
    int calls = 0;
    // The function holds calls by reference, so calls has to outlive the context, which is closed
    // at the end of this body.
    co_await context->expose_function("brimletAdd", [&](const Json& args) -> Json {
      ++calls;
      return args.at(0).get<int>() + args.at(1).get<int>();
    });
    co_await context->expose_function("brimletFail",
                                      [](const Json&) -> Json { throw RuntimeError("refused"); });
    // Opened after the script and the functions were registered, so the page receives them while
    // it attaches.
    auto page = co_await context->new_page();
    // The second round loads a new document with a new window, where the count starts again and
    // everything has to be in place once more.
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      co_await page->navigate(url("/index.html"));
      // The init script ran once, before the page's own script.
      {
        Json got = co_await page->evaluate("[window.__initRuns, window.pageScriptSawInit]");
        EXPECT_EQ(got, Json::array({1, 1}));
      }
      EXPECT_EQ(co_await page->evaluate("brimletAdd(2, 3)"), 5);
      // An exception thrown in C++ rejects the promise in the page; its message is made of the
      // error's kind and text.
      EXPECT_EQ(co_await page->evaluate("brimletFail().catch(e => e.message)"),
                "RuntimeError: refused");
    }
    // One brimletAdd in each of the two rounds; brimletFail has no part in the count.
    EXPECT_EQ(calls, 2);
    // A page-level function arrives in the current document at once.
    co_await page->expose_function("brimletEcho", [](const Json& args) { return args; });
    {
      Json got = co_await page->evaluate("brimletEcho('x', {y: [1]})");
      // The arguments reach the function as one JSON array, which brimletEcho hands back
      // unchanged.
      EXPECT_EQ(got, Json::array({"x", Json({{"y", Json::array({1})}})}));
    }
    co_await context->close();
  });
}

TEST_F(PageTest, RequestAndResponseEventsCarryPostDataHeadersAndBodies) {
  with_page([&](Page& page) -> Task<void> {
    std::vector<Request> requests;
    std::vector<Response> responses;
    // The listeners are in place before the navigation, otherwise the request for the document
    // itself would be missed.
    page.on_request([&](const Request& r) { requests.push_back(r); });
    page.on_response([&](const Response& r) { responses.push_back(r); });
    // Waiting for network idle lets the fetch and the XHR finish before the lists are searched.
    co_await page.navigate(url("/network.html"), LoadState::networkidle);

    // Answers a pointer into requests, which a further request event could invalidate by growing
    // the vector. The pointers are used up before the next co_await, so no event can come in
    // between.
    auto find_request = [&](const std::string& type) -> const Request* {
      for (const auto& r : requests) {
        if (r.resource_type == type) return &r;
      }
      return nullptr;
    };
    const Request* document = find_request("document");
    const Request* fetch = find_request("fetch");
    const Request* xhr = find_request("xhr");
    if (!document || !fetch || !xhr) {
      ADD_FAILURE() << "missing request events";
      co_return;
    }
    EXPECT_TRUE(document->is_navigation);
    EXPECT_EQ(fetch->method, "POST");
    EXPECT_EQ(fetch->url, url("/api/echo"));
    EXPECT_EQ(fetch->post_data, "a=1&b=2");
    EXPECT_EQ(xhr->method, "GET");
    EXPECT_EQ(xhr->url, url("/api/items?page=1"));
    // A request without a body has no post data at all, which is kept apart from an empty body.
    EXPECT_EQ(xhr->post_data, std::nullopt);

    const Response* echo = nullptr;
    for (const auto& r : responses) {
      if (r.url == url("/api/echo")) echo = &r;
    }
    if (echo == nullptr) {
      ADD_FAILURE() << "no response event for /api/echo";
      co_return;
    }
    EXPECT_EQ(echo->status, 200);
    EXPECT_EQ(echo->request.resource_type, "fetch");
    // The name is written in capitals on purpose: header lookup ignores case.
    EXPECT_EQ(echo->header("CONTENT-TYPE"), "application/json; charset=utf-8");
    std::string body = co_await page.response_body(*echo);
    // The echo holds what the server received, so this checks the posted form and the reading of a
    // response body together.
    EXPECT_EQ(base::parse_json(body),
              Json({{"body", "a=1&b=2"}, {"type", "application/x-www-form-urlencoded"}}));
  });
}

// A page that sends requests without end: the page keeps the outcomes of the latest ones
// only, and a second end of the same request does not count twice.
TEST(PageRequests, OnlyTheLatestOutcomesAreKept) {
  using Requests = detail::PageState::Requests;
  // Works on the bare struct, without a browser or a page.
  Requests requests;
  requests.open["first"] = Request{};
  requests.finish("first", "net::ERR_ABORTED");
  // The second end replaces the outcome but must not add a second place in the order, or the
  // counts below would be off by one.
  requests.finish("first", "");
  EXPECT_FALSE(requests.open.count("first"));
  // Starts at 1: r1 to r9999 are 9999 outcomes, and with "first" the store holds exactly
  // MAX_FINISHED = 10000, so nothing has been dropped yet.
  for (std::size_t i = 1; i < Requests::MAX_FINISHED; ++i)
    requests.finish("r" + std::to_string(i), "");
  EXPECT_EQ(requests.finished.at("first"), "");
  requests.finish("last", "net::ERR_FAILED");
  // "last" is number 10001 and pushes out the oldest outcome, while r1, the next in line, stays.
  EXPECT_FALSE(requests.finished.count("first"));
  EXPECT_TRUE(requests.finished.count("r1"));
  EXPECT_EQ(requests.finished.at("last"), "net::ERR_FAILED");
  EXPECT_EQ(requests.finished.size(), Requests::MAX_FINISHED);
  EXPECT_EQ(requests.finished_order.size(), Requests::MAX_FINISHED);
}

TEST_F(PageTest, ABodyIsReadAfterItsRequestWasForgotten) {
  with_page([&](Page& page) -> Task<void> {
    std::optional<Response> echo;
    page.on_response([&](const Response& r) {
      // Copied, because the response is needed long after the listener has returned.
      if (r.url == url("/api/echo")) echo = r;
    });
    co_await page.navigate(url("/index.html"));
    // More finished requests than the page keeps, after the one whose body is read.
    std::string flood =
        "(async (count) => {"
        "  await (await fetch('/api/echo', {method: 'POST', body: 'first'})).text();"
        "  for (let i = 0; i < count; i += 250)"
        "    await Promise.all(Array.from({length: 250},"
        "      (_, k) => fetch('data:text/plain,' + (i + k)).then(r => r.text())));"
        "})";
    // 10000 + 1000 = 11000 requests, sent in 44 rounds of 250 that each finish before the next
    // begins. That is enough to push the echo request out of the kept outcomes.
    flood += "(" + std::to_string(detail::PageState::Requests::MAX_FINISHED + 1000) + ")";
    co_await page.evaluate(flood, "flood", Millis(120000));
    if (!echo) {
      ADD_FAILURE() << "no response event for /api/echo";
      co_return;
    }
    // The request is neither open nor among the finished ones, so response_body does not wait and
    // asks the browser, which still has the body.
    const std::string body = co_await page.response_body(*echo, Millis(5000));
    EXPECT_EQ(base::parse_json(body)["body"], "first");

    Response unknown = *echo;
    // An id the page does not know looks just like a forgotten one: there is no wait, and the
    // browser's refusal becomes the error.
    unknown.request.id = "no-such-request";
    bool refused = false;
    try {
      co_await page.response_body(unknown, Millis(5000));
    } catch (const TimeoutError&) {
      ADD_FAILURE() << "a request the page never had was waited for";
    } catch (const BrowserError&) {
      refused = true;
    }
    EXPECT_TRUE(refused);
  });
}

TEST_F(PageTest, StorageStateExportedFromOneContextRestoresAnother) {
  // Both names reach the same server, but they are two origins, each with its own local storage.
  std::string a = site_->url("/index.html");
  std::string b = site_->url_on("localhost", "/index.html");
  // Filled by the coroutine and checked after it, in the plain test body where ASSERT can be used.
  Json state;
  run([&]() -> Task<void> {
    auto context = co_await browser_->new_context();
    auto page = co_await context->new_page();
    co_await page->navigate(a);
    // sid has a lifetime and pref has none, which makes pref a session cookie; the two differ in
    // expires below.
    co_await page->evaluate(
        "document.cookie = 'sid=abc123; path=/; max-age=3600';"
        "document.cookie = 'pref=dark; path=/';"
        "localStorage.setItem('token', 't-1'); localStorage.setItem('이름', '값')");
    co_await page->navigate(b);
    co_await page->evaluate("localStorage.setItem('other', 'o-2')");
    co_await page->navigate(a);  // origin b is no longer open
    state = co_await context->storage_state();
    co_await context->close();
  });
  ASSERT_TRUE(state["cookies"].is_array());
  // Keyed by name, so the checks do not depend on the order in which the browser lists the
  // cookies.
  std::map<std::string, Json> cookies;
  for (const auto& c : state["cookies"])
    cookies[c["name"].get<std::string>()] = c;
  ASSERT_EQ(cookies.size(), 2u);
  EXPECT_EQ(cookies["sid"]["value"], "abc123");
  EXPECT_EQ(cookies["sid"]["domain"], "127.0.0.1");
  EXPECT_GT(cookies["sid"]["expires"].get<double>(), 0);
  // -1 marks a session cookie, as opposed to the positive time of sid.
  EXPECT_EQ(cookies["pref"]["expires"], -1);
  EXPECT_EQ(cookies["pref"]["sameSite"], "Lax");
  std::vector<std::string> keys;
  // Pins the names of the fields and also their order.
  for (auto it = cookies["sid"].begin(); it != cookies["sid"].end(); ++it)
    keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "value", "domain", "path", "expires",
                                            "httpOnly", "secure", "sameSite"}));
  // Entries come in the browser's order; compare them as sets.
  for (auto& origin : state["origins"]) {
    auto& items = origin["localStorage"];
    // Sorted by name, byte by byte: "token" comes before the Korean key, as ASCII sorts ahead of
    // other characters in UTF-8.
    std::sort(items.begin(), items.end(),
              [](const Json& x, const Json& y) { return x["name"] < y["name"]; });
  }
  std::string origin_a = site_->url("");
  std::string origin_b = site_->url_on("localhost", "");
  EXPECT_EQ(
      state["origins"],
      Json::array(
          {Json({{"origin", origin_a},
                 {"localStorage", Json::array({Json({{"name", "token"}, {"value", "t-1"}}),
                                               Json({{"name", "이름"}, {"value", "값"}})})}}),
           Json({{"origin", origin_b},
                 {"localStorage", Json::array({Json({{"name", "other"}, {"value", "o-2"}})})}})}))
      << base::dumps(state["origins"]);

  // Leaves in the log just the requests of the restored context, so the first hit below is its
  // first navigation.
  site_->clear_log();
  with_page(
      [&](Page& page) -> Task<void> {
        co_await page.navigate(a);
        {
          Json got = co_await page.evaluate(
              "[localStorage.getItem('token'), localStorage.getItem('이름')]");
          EXPECT_EQ(got, Json::array({"t-1", "값"}));
        }
        co_await page.navigate(b);
        // Local storage is restored for each origin, not just for the first one opened.
        EXPECT_EQ(co_await page.evaluate("localStorage.getItem('other')"), "o-2");
      },
      ContextOptions{.user_agent = {}, .viewport = {}, .storage_state = state});
  auto hits = site_->requests_to("/index.html");
  ASSERT_FALSE(hits.empty());
  // Looks at the very first request: the cookies must be in place before the page loads anything,
  // not be added afterwards.
  std::string cookie = hits.front().header("Cookie");
  EXPECT_NE(cookie.find("sid=abc123"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("pref=dark"), std::string::npos) << cookie;
}

TEST_F(PageTest, ClosingThePageFromOutsideEndsWaitsAndTellsListeners) {
  run([&]() -> Task<void> {
    auto context = co_await browser_->new_context();
    auto page = co_await context->new_page();
    co_await page->navigate(url("/index.html"));
    int closed = 0;
    // Counts the calls, as the listener must be told exactly once.
    page->on_close([&] { ++closed; });
    auto executor = co_await asio::this_coro::executor;
    // Close the tab as a user would, while an evaluation waits for a promise that never
    // settles: the evaluation fails at once instead of running into its limit.
    asio::co_spawn(
        executor,
        [&]() -> Task<void> {
          Json params{{"targetId", page->target_id()}};
          // Sent through the browser and not through the page, so the page learns of its end from
          // events alone.
          co_await browser_->send("Target.closeTarget", std::move(params));
        },
        asio::detached);
    try {
      // The 20 s are far more than the closing takes; reaching them would mean that the close did
      // not wake the wait.
      co_await page->evaluate("new Promise(() => {})", "wait.js", 20s);
      ADD_FAILURE() << "evaluation finished";
    } catch (const TimeoutError&) {
      ADD_FAILURE() << "ran into the limit";
    } catch (const BrowserError& e) {
      // PageState::call rewords a failure that arrives once the page is marked closed, so the
      // message speaks of the closing.
      EXPECT_NE(e.message().find("closed"), std::string::npos) << e.message();
    }
    EXPECT_TRUE(page->is_closed());
    EXPECT_EQ(closed, 1);
    // A call on a closed page fails before anything is sent to the browser.
    EXPECT_THROW(co_await page->navigate(url("/index.html")), BrowserError);
    // The context outlives its page and is still closed in the normal way.
    co_await context->close();
  });
}

}  // namespace
}  // namespace brimlet::automation
