// HTML recipe execution against real headless Chromium and the fixture site.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <utility>

#include "agent/collect/html.hpp"
#include "automation/errors.hpp"
#include "base/text.hpp"
#include "core/analyzer.hpp"
#include "core/recipe.hpp"
#include "testkit/dev_loopback.hpp"
#include "testkit/fixture_site.hpp"
#include "testkit/run_sync.hpp"
#include "testkit/scoped_env.hpp"
#include "testkit/xvfb.hpp"

namespace brimlet::collect::html {
namespace {

std::string failure_of(const std::function<void()>& action) {
  try {
    action();
    return "no error";
  } catch (const std::exception& e) {
    return describe(e);
  }
}

using core::recipe::RawRow;
using testkit::run_sync;

// Short pauses keep multi-page tests quick; the floor of real recipes is tested apart.
constexpr browser::DelayRange QUICK{0.01, 0.02};

const char* BOARD = testkit::SITE_BOARD_RECIPE;

core::recipe::Recipe recipe_of(const char* text, const char* pagination = nullptr) {
  Json doc = Json::parse(text);
  if (pagination) doc["pagination"] = Json::parse(pagination);
  return core::recipe::from_dict(doc);
}

std::vector<std::string> titles(const std::vector<RawRow>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows)
    out.push_back(row.value("title", ""));
  return out;
}

class CollectBrowser : public ::testing::Test {
 protected:
  // The fixture site is on loopback, which the URL gate lets through only in development.
  testkit::DevLoopback loopback;
  testkit::FixtureSite site;
  boost::asio::io_context io;

  std::vector<RawRow> extract(std::string path, const core::recipe::Recipe& recipe,
                              std::int64_t pages, Progress progress = {},
                              std::optional<Json> storage = {}) {
    return run_sync(io, _extract(site.url(path), recipe, std::move(storage), pages, QUICK,
                                 std::move(progress)))
        .rows;
  }
};

TEST_F(CollectBrowser, UrlPaginationReadsEachPageAndReportsProgress) {
  std::vector<std::array<std::int64_t, 3>> calls;
  Progress progress = [&](std::int64_t page, std::int64_t max, std::size_t items) {
    calls.push_back({page, max, static_cast<std::int64_t>(items)});
    throw std::runtime_error("a broken observer");  // must not disturb the collection
  };
  const auto rows = extract("/board/list.do", recipe_of(BOARD), 3, progress);
  ASSERT_EQ(rows.size(), 30u);
  EXPECT_EQ(rows[0]["title"], testkit::board_title(0));
  EXPECT_EQ(rows[29]["title"], testkit::board_title(29));
  // Links come back absolute, resolved against the page they were read on.
  EXPECT_EQ(rows[10]["link"], site.url("/board/view.do?nttId=4990&page=2"));
  EXPECT_EQ(calls, (std::vector<std::array<std::int64_t, 3>>{{1, 3, 10}, {2, 3, 20}, {3, 3, 30}}));
  // The site URL is page 1; the pattern gives pages 2 and 3.
  std::vector<std::string> pages;
  for (const auto& r : site.server().requests_to("/board/list.do"))
    pages.push_back(r.params.count("page") ? r.params.find("page")->second : "-");
  EXPECT_EQ(pages, (std::vector<std::string>{"-", "2", "3"}));
}

TEST_F(CollectBrowser, NextControlStopsWhenTheListingEnds) {
  const auto recipe = recipe_of(
      R"({"row": "ul.news_list > li", "fields": [{"name": "title", "selector": "a.tit"}]})",
      R"({"type": "next", "selector": "a.next", "max_pages": 5})");
  const auto rows = extract("/news/list", recipe, 5);
  ASSERT_EQ(rows.size(), 30u);
  EXPECT_EQ(rows[29]["title"], "[속보] " + testkit::board_title(29));
  EXPECT_EQ(site.server().requests_to("/news/list").size(), 3u);
}

TEST_F(CollectBrowser, ScriptPaginationWaitsForTheNewRows) {
  const auto recipe =
      recipe_of(R"({"row": "#press .item", "fields": [{"name": "title", "selector": ".tit"}]})",
                R"js({"type": "js", "js_call": "goPage({page})", "max_pages": 3})js");
  const auto got = titles(extract("/spa/", recipe, 3));
  ASSERT_EQ(got.size(), 30u);
  EXPECT_EQ(got[0], "보도: " + testkit::board_title(0));
  EXPECT_EQ(got[10], "보도: " + testkit::board_title(10));
  EXPECT_EQ(got[29], "보도: " + testkit::board_title(29));
}

TEST_F(CollectBrowser, ScrollReturnsEarlierRowsAgainOnEveryPage) {
  const auto recipe =
      recipe_of(R"({"row": "article.post", "fields": [{"name": "title", "selector": "a"}]})",
                R"({"type": "scroll", "max_pages": 3})");
  const auto rows = extract("/feed/", recipe, 3);
  // 10 rows, then 20, then 30: each page returns everything present so far.
  EXPECT_EQ(rows.size(), 10u + 20u + 30u);
}

TEST_F(CollectBrowser, StoredSessionCookiesReachTheSite) {
  const auto recipe =
      recipe_of(R"({"row": "li.member", "fields": [{"name": "title", "selector": "a"}]})");
  EXPECT_TRUE(extract("/member/list", recipe, 1).empty()) << "no session, no rows";
  Json storage =
      Json::parse(R"({"cookies": [{"name": "sid", "value": "member-ok", "domain": "127.0.0.1",
      "path": "/", "expires": -1, "httpOnly": true, "secure": false, "sameSite": "Lax"}], "origins": []})");
  const auto rows = extract("/member/list", recipe, 1, {}, storage);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0]["title"], "회원 전용 자료 1");
}

TEST_F(CollectBrowser, FailuresEndTheLoopWithTheirError) {
  // A row selector that is not CSS: the extraction script's error, named.
  try {
    extract("/board/list.do", recipe_of(R"({"row": "tr[", "fields": [{"name": "t"}]})"), 1);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "EvaluationError");
    EXPECT_NE(e.message().find("extract.js"), std::string::npos) << e.message();
  }
  // A page that cannot be loaded.
  const std::string closed = "http://127.0.0.1:" + std::to_string(testkit::unused_port()) + "/";
  EXPECT_THROW(run_sync(io, _extract(closed, recipe_of(BOARD), {}, 1, QUICK)),
               automation::NavigationError);
  // A selector that matches nothing is no failure.
  EXPECT_TRUE(
      extract("/board/list.do", recipe_of(R"({"row": "div.none", "fields": [{"name": "t"}]})"), 2)
          .empty());
}

TEST_F(CollectBrowser, CollectPreparedDryRunReadsOnePageWithoutPausing) {
  Json doc = Json::parse(BOARD);
  doc["politeness"] = Json::parse(R"({"delay_min": 30, "delay_max": 60})");  // a pause would show
  const auto started = std::chrono::steady_clock::now();
  const Timestamp now = *base::make_utc(2024, 6, 1);
  const auto items = run_sync(io, collect_prepared(site.url("/board/list.do"), doc, {}, true, now));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  ASSERT_EQ(items.size(), 10u);
  EXPECT_EQ(items[0].item_key, "5000");
  EXPECT_EQ(items[0].title, testkit::board_title(0));
  EXPECT_EQ(items[0].published_at, base::make_utc(2024, 1, 1));
  EXPECT_EQ(site.server().requests_to("/board/list.do").size(), 1u);
}

TEST_F(CollectBrowser, CollectPreparedRoutesApiRecipesWithoutABrowser) {
  const testkit::DevLoopback loopback;  // the API is the fixture site on 127.0.0.1
  Json doc = Json::parse(R"({"source": "api", "method": "GET", "list_path": "data.list",
      "fields": [{"name": "title", "path": "title"}, {"name": "id", "path": "id"}],
      "map": {"title": "title"}, "key": {"paths": ["id"]},
      "pagination": {"page_path": "page", "total_path": "data.total", "max_pages": 50}})");
  doc["url"] = site.url("/api/items");
  // Visible is asked for, but API recipes never open a browser (there is no display here,
  // and none to be found), while an HTML recipe with the same options must look for one.
  const testkit::ScopedEnv no_display("DISPLAY", std::nullopt);
  const browser::BrowserOptions nowhere{.locator = automation::BrowserLocator{}};
  const auto items = run_sync(io, collect_prepared("", doc, {}, true, {}, {}, true, nowhere));
  EXPECT_TRUE(failure_of([&] {
                run_sync(io, collect_prepared(site.url("/board/list.do"), Json::parse(BOARD), {},
                                              true, {}, {}, false, nowhere));
              }).starts_with("BrowserError: "));
  ASSERT_EQ(items.size(), 10u);
  EXPECT_EQ(items[3].item_key, "7003");
  EXPECT_EQ(site.server().requests_to("/api/items").size(), 1u) << "a dry run reads one page";
}

TEST_F(CollectBrowser, InvalidDocumentsFailBeforeAnyBrowserOpens) {
  try {
    run_sync(io, collect_prepared(site.url("/board/list.do"), Json::object()));
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(describe(e), "RecipeError: recipe.row (행 셀렉터) is required");
  }
  EXPECT_TRUE(site.server().requests().empty());
}

TEST_F(CollectBrowser, SampleRecipeShowsTheFirstPage) {
  const Json sample =
      run_sync(io, sample_recipe(site.url("/board/list.do"), recipe_of(BOARD), {}, {}, 3));
  EXPECT_EQ(sample["total"], 10);
  ASSERT_EQ(sample["sample"].size(), 3u);
  EXPECT_EQ(sample["sample"][2]["item_key"], "4998");
  EXPECT_EQ(sample["sample"][0]["published_at"], "2024-01-01T00:00:00+00:00");
}

TEST_F(CollectBrowser, VisibleSessionNeedsAWindowedBrowser) {
  // Only the headless shell: headless sessions work, visible ones fail with the message.
  automation::BrowserLocator shell;
  shell.headless_shells = {"/usr/lib/chromium/chromium-headless-shell"};
  const browser::BrowserOptions shell_only{.locator = shell};
  int pages = 0;
  browser::PageBody count = [&](automation::Page&) -> boost::asio::awaitable<void> {
    ++pages;
    co_return;
  };
  run_sync(io, browser::browser_page({}, false, count, shell_only));
  EXPECT_EQ(pages, 1);
  try {
    run_sync(io, browser::browser_page({}, true, count, shell_only));
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(describe(e), "RuntimeError: 보면서 수집은 Edge 또는 Chrome 이 설치돼 있어야 해요");
  }
  EXPECT_EQ(pages, 1);
}

// A visible window stays up for the closing pause even when the caller fails, and the
// caller's error arrives after it.
TEST_F(CollectBrowser, VisibleSessionPausesBeforeClosingAndKeepsTheCallersError) {
  testkit::Xvfb x;
  if (!x.running()) GTEST_SKIP() << "Xvfb could not start";
  const testkit::ScopedEnv display("DISPLAY", x.display());
  std::string seen_title;
  browser::PageBody fail = [&](automation::Page& page) -> boost::asio::awaitable<void> {
    co_await page.navigate(site.url("/board/list.do"), automation::LoadState::domcontentloaded);
    seen_title = co_await page.title();
    throw ValueError("the caller's own failure");
  };
  const auto started = std::chrono::steady_clock::now();
  try {
    run_sync(io, browser::browser_page({}, true, fail));
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(e.message(), "the caller's own failure");
  }
  EXPECT_GE(std::chrono::steady_clock::now() - started, browser::CLOSING_PAUSE);
  EXPECT_EQ(seen_title, "브림시청");
}

// ---- the URL gate, bounds and texts the database cannot hold ---------------------------

const std::string SCHEME_REFUSED = "UnsafeUrlError: 지원하지 않는 주소 형식입니다: ";
const std::string INTERNAL_REFUSED = "UnsafeUrlError: 내부/비공개 주소로는 수집할 수 없습니다.";

// Pages of our own beside the fixture site: listings whose pagination leads off the web,
// one with thousands of rows, and rows holding U+0000.
class GuardedBrowser : public CollectBrowser {
 protected:
  GuardedBrowser() {
    pages.get("/next-file", [](const httplib::Request&, httplib::Response& res) {
      page(res, rows_html(3) + R"html(<a class="next" href="file:///etc/passwd">다음</a>)html");
    });
    // A "next" link that runs the page's own script, which draws the next rows.
    pages.get("/next-script", [](const httplib::Request&, httplib::Response& res) {
      page(res, R"html(<ul id="list"></ul><a class="next" href="javascript:more()">다음</a>
<script>
let shown = 0;
function more() {
  for (let i = 0; i < 3; i++, shown++) {
    document.getElementById('list').insertAdjacentHTML('beforeend',
        '<li class="row"><a href="/v?id=' + shown + '">글 ' + shown + '</a></li>');
  }
}
more();
</script>)html");
    });
    pages.get("/blank",
              [](const httplib::Request&, httplib::Response& res) { page(res, rows_html(3)); });
    // One row telling what the tab's window.name was when the page loaded; then names it.
    // A name survives the loads of one site in one tab, never a fresh tab.
    // The same with a "next" link to itself.
    for (const std::string next : {"", R"html(<a class="next" href="?p=2">다음</a>)html"}) {
      const std::string body = R"html(<ul><li class="row"><a id="seen" href="/v?id=1"></a></li></ul>
<script>
document.getElementById('seen').textContent = 'name:' + window.name;
window.name = 'earlier page';
</script>)html" + next;
      pages.get(next.empty() ? "/named" : "/named-next",
                [body](const httplib::Request&, httplib::Response& res) { page(res, body); });
    }
    pages.get("/many", [](const httplib::Request&, httplib::Response& res) {
      page(res, rows_html(core::analyzer::EXTRACT_MAX_ROWS + 1000));
    });
    // Rows whose texts a script fills with MARK: U+0000 on one page, U+FFFD on the other.
    const std::string marked = R"html(<ul id="list"></ul>
<script>
for (let i = 0; i < 3; i++) {
  const li = document.createElement('li');
  li.className = 'row';
  const a = document.createElement('a');
  a.href = '/v?id=' + i;
  a.textContent = '공지MARK' + i;
  const note = document.createElement('span');
  note.className = 'note';
  note.textContent = 'MARK';
  li.append(a, note);
  document.getElementById('list').append(li);
}
</script>)html";
    for (const auto& [path, mark] : {std::pair{"/nul", "\\u0000"}, std::pair{"/fffd", "\\ufffd"}}) {
      const std::string body = base::replace_all(marked, "MARK", mark);
      pages.get(path, [body](const httplib::Request&, httplib::Response& res) { page(res, body); });
    }
    pages.start();
  }

  static std::string rows_html(std::size_t count) {
    std::string rows = "<ul>";
    for (std::size_t i = 0; i < count; ++i) {
      rows += "<li class=\"row\"><a href=\"/v?id=" + std::to_string(i) + "\">글 " +
              std::to_string(i) + "</a></li>";
    }
    return rows + "</ul>";
  }

  static void page(httplib::Response& res, const std::string& body) {
    res.set_content("<!DOCTYPE html><html lang=\"ko\"><head><meta charset=\"utf-8\"></head><body>" +
                        body + "</body></html>",
                    "text/html; charset=utf-8");
  }

  static core::recipe::Recipe rows_recipe(const char* pagination) {
    return recipe_of(R"({"row": "li.row", "fields": [{"name": "title", "selector": "a"},
        {"name": "link", "selector": "a", "attr": "href"}], "map": {"title": "title", "url": "link"}})",
                     pagination);
  }

  std::vector<RawRow> extract_at(const std::string& path, const core::recipe::Recipe& recipe,
                                 std::int64_t max_pages, Progress progress = {}) {
    return run_sync(io,
                    _extract(pages.url(path), recipe, {}, max_pages, QUICK, std::move(progress)))
        .rows;
  }

  testkit::FixtureServer pages;
};

// Addresses the gate refuses never reach a browser: with no browser to be found at all,
// the refusal is what comes back, for a collection and for a sample alike.
TEST_F(GuardedBrowser, RefusedSitesFailBeforeAnyBrowserStarts) {
  const browser::BrowserOptions nowhere{.locator = automation::BrowserLocator{}};
  const struct {
    std::string site;
    std::string error;
  } cases[] = {
      {"file:///etc/passwd", SCHEME_REFUSED + "file"},
      {"http://169.254.169.254/latest/meta-data/", INTERNAL_REFUSED},
      {"javascript:alert(1)", SCHEME_REFUSED + "javascript"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.site);
    EXPECT_EQ(failure_of([&] {
                run_sync(io, _extract(c.site, recipe_of(BOARD), {}, 1, QUICK, {}, false, nowhere));
              }),
              c.error);
    EXPECT_EQ(failure_of([&] {
                run_sync(io, sample_recipe(c.site, recipe_of(BOARD), {}, {}, 10, nowhere));
              }),
              c.error);
  }
  // Without the development setting the fixture site on loopback is refused as well.
  const testkit::DevLoopback refused(false);
  EXPECT_EQ(failure_of([&] {
              run_sync(io, _extract(site.url("/board/list.do"), recipe_of(BOARD), {}, 1, QUICK, {},
                                    false, nowhere));
            }),
            INTERNAL_REFUSED);
  EXPECT_TRUE(site.server().requests().empty());
}

// Every page the loop moves to passes the gate before the browser opens it: a "url"
// pattern and the link of a "next" control that lead to a local file end the collection
// with the refusal. A "next" link that runs the page's script still pages.
TEST_F(GuardedBrowser, PaginationTargetsPassTheGate) {
  EXPECT_EQ(failure_of([&] {
              extract_at("/blank", rows_recipe(R"({"type": "url",
                  "url_pattern": "file:///etc/passwd?page={page}", "max_pages": 3})"),
                         3);
            }),
            SCHEME_REFUSED + "file");
  EXPECT_EQ(failure_of([&] {
              extract_at("/next-file",
                         rows_recipe(R"({"type": "next", "selector": "a.next", "max_pages": 3})"),
                         3);
            }),
            SCHEME_REFUSED + "file");
  // A page script that takes the page off the web: nothing is read there.
  EXPECT_EQ(failure_of([&] {
              extract_at("/blank", rows_recipe(R"js({"type": "js",
                  "js_call": "location.href = 'about:blank'", "max_pages": 2})js"),
                         2);
            }),
            SCHEME_REFUSED + "about");
  EXPECT_EQ(pages.requests_to("/blank").size(), 2u);
  EXPECT_EQ(pages.requests_to("/next-file").size(), 1u);

  const auto rows = extract_at(
      "/next-script", rows_recipe(R"({"type": "next", "selector": "a.next", "max_pages": 2})"), 2);
  ASSERT_EQ(rows.size(), 3u + 6u);
  EXPECT_EQ(rows.back()["title"], "글 5");
}

// A page gives at most EXTRACT_MAX_ROWS rows; a collection that reaches COLLECTION_ITEMS_MAX
// rows stops there and keeps them, with the cut, instead of gathering on.
TEST_F(GuardedBrowser, RowsArePagedWithinTheirBounds) {
  const auto per_page = static_cast<std::int64_t>(core::analyzer::EXTRACT_MAX_ROWS);
  std::vector<std::int64_t> seen;
  Progress progress = [&](std::int64_t, std::int64_t, std::size_t items) {
    seen.push_back(static_cast<std::int64_t>(items));
  };
  const auto recipe = rows_recipe(R"({"type": "url", "url_pattern": "?p={page}", "max_pages": 6})");
  const Gathered gathered =
      run_sync(io, _extract(pages.url("/many"), recipe, {}, 6, QUICK, std::move(progress)));
  ASSERT_TRUE(gathered.cut);
  EXPECT_EQ(base::dumps(gathered.cut->to_json()),
            R"({"bound": "items", "limit": 20000, "page": 5})");
  ASSERT_EQ(gathered.rows.size(), COLLECTION_ITEMS_MAX);
  EXPECT_EQ(gathered.rows.back()["title"], "글 " + std::to_string(per_page - 1));
  EXPECT_EQ(seen, (std::vector<std::int64_t>{per_page, 2 * per_page, 3 * per_page, 4 * per_page,
                                             4 * per_page}));
  EXPECT_EQ(pages.requests_to("/many").size(), 5u);
}

// Pages paged by address load each in a fresh tab of the job's context (none held while
// the job waits between them); pages paged by a "next" control stay in their one tab.
TEST_F(GuardedBrowser, AddressPagedPagesLoadInFreshTabs) {
  const std::vector<std::string> fresh(3, "name:");
  EXPECT_EQ(titles(extract_at("/named", rows_recipe(R"({"type": "url", "url_pattern": "?p={page}",
                                                       "max_pages": 3})"),
                              3)),
            fresh);
  // The same tab throughout for a click-paged listing: the next page is the page's own doing.
  EXPECT_EQ(titles(extract_at(
                "/named-next",
                rows_recipe(R"({"type": "next", "selector": "a.next", "max_pages": 2})"), 2)),
            (std::vector<std::string>{"name:", "name:earlier page"}));
}

// Texts holding U+0000 come out with U+FFFD, and their keys are those of the replaced text.
TEST_F(GuardedBrowser, NulInPageTextsBecomesTheReplacementCharacter) {
  Json doc = Json::parse(R"({"row": "li.row", "fields": [{"name": "title", "selector": "a"},
      {"name": "note", "selector": ".note"}], "map": {"title": "title"}})");
  const Timestamp now = *base::make_utc(2024, 6, 1);
  const auto with_nul = run_sync(io, collect_prepared(pages.url("/nul"), doc, {}, true, now));
  const auto replaced = run_sync(io, collect_prepared(pages.url("/fffd"), doc, {}, true, now));
  ASSERT_EQ(with_nul.size(), 3u);
  ASSERT_EQ(replaced.size(), 3u);
  const std::string fffd = "\xEF\xBF\xBD";
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(with_nul[i].title, "공지" + fffd + std::to_string(i));
    EXPECT_EQ(with_nul[i].data["note"], fffd);
    EXPECT_EQ(with_nul[i].item_key, replaced[i].item_key);
    EXPECT_EQ(base::dumps(_sample_view(with_nul[i])), base::dumps(_sample_view(replaced[i])));
  }
}

}  // namespace
}  // namespace brimlet::collect::html
