// The page scripts of core/js evaluated in real headless Chromium: on the fixture pages of
// testdata/pages against their recorded expectations, and on generated pages for quoting,
// failures and size.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "automation/browser.hpp"
#include "automation/errors.hpp"
#include "base/json.hpp"
#include "core/analyzer.hpp"
#include "testkit/fixture_server.hpp"
#include "testkit/run_sync.hpp"

namespace brimlet::collect {
namespace {

namespace analyzer = core::analyzer;
using testkit::run_sync;

// The generator and the checks share this count. It must stay above 1234, a row index read back
// below, and within EXTRACT_MAX_ROWS, since every row is expected to come back from one
// extraction.
constexpr int LARGE_ROWS = 3000;

// Reads the file byte for byte, so the Hangul in it reaches the parser unchanged. It needs no
// browser or server, which lets the plain coverage test call it as well as the suite setup.
Json read_expectations() {
  std::ifstream in(BRIMLET_TESTDATA_DIR "/pages/expectations.json", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return base::parse_json(text.str(), "expectations.json");
}

// Navigation, a sidebar and a footer around LARGE_ROWS table rows, so that size alone
// does not make the listing win: every list around it is a list of links too.
std::string large_page() {
  std::string html = R"(<!DOCTYPE html><html lang="ko"><head><meta charset="utf-8"></head><body>
<nav id="gnb"><ul>)";
  for (int i = 0; i < 40; ++i) {
    html += "<li><a href=\"/menu/" + std::to_string(i) + "\">메뉴 항목 " + std::to_string(i) +
            "</a></li>";
  }
  // The header row has only th cells. A selector such as "table.data_list tr" therefore matches
  // one row more than LARGE_ROWS, and that row has none of the td cells the extraction asks for.
  html += R"(</ul></nav><div id="contents"><table class="data_list"><thead><tr><th>번호</th>
<th>제목</th><th>등록일</th></tr></thead><tbody>)";
  for (int i = 0; i < LARGE_ROWS; ++i) {
    const std::string n = std::to_string(i);
    // The link is relative, so what it resolves to depends on the path the page is served under.
    // The day runs from 1 to 28 and is not padded: row 0 gets 2024-01-1, row 27 gets 2024-01-28
    // and row 28 starts again at 1.
    html += "<tr><td class=\"num\">" + n + "</td><td class=\"subject\"><a href=\"view?id=" + n +
            "\">자료 " + n + "번 게시물의 제목</a></td><td class=\"date\">2024-01-" +
            std::to_string(1 + i % 28) + "</td></tr>\n";
  }
  html += R"(</tbody></table></div><aside class="sidebar"><ul>)";
  for (int i = 0; i < 10; ++i) {
    html += "<li><a href=\"/popular/" + std::to_string(i) + "\">인기 글 " + std::to_string(i) +
            "</a></li>";
  }
  html += R"(</ul></aside><div id="footer"><ul><li><a href="/privacy">개인정보처리방침</a></li>
<li><a href="/terms">이용약관</a></li><li><a href="/map">찾아오시는 길</a></li></ul></div>
</body></html>)";
  return html;
}

// A larger list outside and a smaller one inside an area whose attribute value holds a
// backslash and Hangul: only a correctly quoted area selector finds the inner list.
std::string area_page() {
  std::string html = R"(<!DOCTYPE html><html lang="ko"><head><meta charset="utf-8"></head><body>
<div id="outside"><ul class="big">)";
  for (int i = 0; i < 20; ++i) {
    const std::string n = std::to_string(i);
    // The literal already ends in a zero, so the day must stay a single digit: i % 9 gives 01 to
    // 09, and row 9 is back at 01.
    html += "<li class=\"item\"><a href=\"/out/" + n + "\">바깥 목록의 " + n +
            "번째 글 제목</a><span class=\"date\">2024-02-0" + std::to_string(1 + i % 9) +
            "</span></li>";
  }
  // HTML has no backslash escapes, so the quote after the backslash ends the attribute and its
  // value is the Hangul syllable followed by one backslash.
  html += R"(</ul></div><div data-x="한\"><ul class="small">)";
  for (int i = 0; i < 5; ++i) {
    const std::string n = std::to_string(i);
    html += "<li class=\"entry\"><a href=\"/in/" + n + "\">영역 안 목록의 " + n +
            "번째 글 제목</a><span class=\"date\">2024-03-0" + std::to_string(1 + i) +
            "</span></li>";
  }
  return html + "</ul></div></body></html>";
}

// One browser page and the fixture server for all tests of a suite.
class PageScriptsBase : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so io, on which every browser call is run, goes last.
  // Keep it first.
  struct Shared {
    boost::asio::io_context io;
    testkit::FixtureServer server{BRIMLET_TESTDATA_DIR};
    std::unique_ptr<automation::Browser> browser;
    std::unique_ptr<automation::Context> context;
    std::unique_ptr<automation::Page> page;
    Json expectations;
  };
  // One pointer serves both suites built on this class. GoogleTest runs suites one after the
  // other, and each fills it in its setup and empties it in its teardown.
  static inline std::unique_ptr<Shared> shared_;

  // Routes are registered before the server starts, and the page is created last, from the
  // context, which comes from the browser. A non-null page therefore means that every earlier step
  // went through, which is what SetUp relies on.
  static void SetUpTestSuite() {
    shared_ = std::make_unique<Shared>();
    auto& s = *shared_;
    s.expectations = read_expectations();
    s.server.get("/generated/large.html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(large_page(), "text/html; charset=utf-8");
    });
    s.server.get("/generated/area.html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(area_page(), "text/html; charset=utf-8");
    });
    s.server.start();
    s.browser = run_sync(s.io, automation::Browser::launch());
    s.context = run_sync(s.io, s.browser->new_context());
    s.page = run_sync(s.io, s.context->new_page());
  }

  // Also copes with a setup that stopped half way, hence the checks for a missing shared state or
  // browser. The browser is closed while io can still run the call, then the objects go in the
  // reverse order of their creation, and the server stops once no page can be loading from it.
  static void TearDownTestSuite() {
    if (shared_ && shared_->browser) run_sync(shared_->io, shared_->browser->close());
    if (shared_) {
      shared_->page.reset();
      shared_->context.reset();
      shared_->browser.reset();
      shared_->server.stop();
    }
    shared_.reset();
  }

  // A fatal failure here makes GoogleTest skip the test body, so the bodies can use shared_ and
  // its page without checking them.
  void SetUp() override { ASSERT_TRUE(shared_ && shared_->page) << "no browser"; }

  // Loads a path of the fixture server into the one shared page, replacing whatever an earlier
  // test left there. The assertion returns from this helper only; a calling test body carries on,
  // with the failure recorded.
  static void open(std::string_view path) {
    auto& s = *shared_;
    const auto status = run_sync(s.io, s.page->navigate(s.server.url(path)));
    ASSERT_EQ(status, 200) << path;
  }

  // Runs a script in the page that is open now. The name is the label under which a failure is
  // reported, which the tests for broken selectors look for in the message.
  static Json evaluate(std::string script, std::string_view name) {
    return run_sync(shared_->io, shared_->page->evaluate(std::move(script), name));
  }

  // Whether two selectors match the very same elements, in the same order.
  static void expect_same_elements(const std::string& got, const std::string& want) {
    // Elements are compared by identity, so selectors with different text pass as long as they
    // reach the same nodes. Both lists come in document order. Two selectors that match nothing
    // also count as the same, so callers check a row count as well.
    const Json r = evaluate(
        "((a, b) => { const x = [...document.querySelectorAll(a)];"
        " const y = [...document.querySelectorAll(b)];"
        " return {got: x.length, want: y.length,"
        " same: x.length === y.length && x.every((e, i) => e === y[i])}; })(" +
            base::quote(got) + ", " + base::quote(want) + ")",
        "compare");
    EXPECT_TRUE(r.value("same", false))
        << "'" << got << "' matches " << r["got"] << ", '" << want << "' matches " << r["want"];
  }

  // References resolved against the current page; null, and values that start with a
  // scheme (https:, javascript:), stay as written.
  static Json resolve(const Json& refs) {
    // The page the references belong to must still be open, because location.href is the base. On
    // /generated/large.html, "view?id=7" becomes the server's /generated/view?id=7, while
    // "javascript:void(0)" is kept. The null test comes first because new URL would turn null into
    // a path named "null".
    return evaluate(
        "((refs) => refs.map((r) => r === null || /^[a-z][a-z0-9+.-]*:/i.test(r) ? r :"
        " new URL(r, location.href).href))(" +
            base::dumps(refs) + ")",
        "resolve");
  }
};

// ---- the fixture pages against expectations.json -----------------------------------------

const std::vector<std::string> FIXTURE_PAGES = {"board_table.html", "news_list.html",
                                                "card_grid.html", "search_results.html",
                                                "community_divs.html"};

// Runs each test once per fixture page, with that page already open and its recorded expectations
// in expected_.
class FixturePage : public PageScriptsBase, public ::testing::WithParamInterface<std::string> {
 protected:
  Json expected_;

  void SetUp() override {
    PageScriptsBase::SetUp();
    // The assertion in the base SetUp returns only from that function. Without this check the next
    // line would go on to use shared_ even when it is null.
    if (HasFatalFailure()) return;
    const Json& pages = shared_->expectations.at("pages");
    ASSERT_TRUE(pages.contains(GetParam())) << "no expectations for " << GetParam();
    expected_ = pages.at(GetParam());
    // A load that fails inside open still counts as a fatal failure of SetUp, so the test body
    // does not run on the wrong page.
    open("/pages/" + GetParam());
  }
};

// A page without expectations fails here, and so do expectations for a page that is not tested.
// Both lists are sorted because only their contents matter, not the order in which they are
// written.
TEST(PageScriptsExpectations, CoverEveryFixturePage) {
  const Json expectations = read_expectations();
  std::vector<std::string> listed;
  for (const auto& [name, value] : expectations.at("pages").items())
    listed.push_back(name);
  std::vector<std::string> tested = FIXTURE_PAGES;
  std::sort(listed.begin(), listed.end());
  std::sort(tested.begin(), tested.end());
  EXPECT_EQ(listed, tested);
}

TEST_P(FixturePage, PatternsRankTheListingFirst) {
  const Json result = evaluate(analyzer::patterns_js("body"), "patterns.js");
  ASSERT_TRUE(result.is_object()) << result;
  EXPECT_FALSE(result.contains("error")) << result["error"];
  const Json& patterns = result.at("patterns");
  ASSERT_FALSE(patterns.empty());
  const Json& first = patterns[0];
  const Json& rows = expected_.at("rows");
  ASSERT_TRUE(first["rowSelector"].is_string()) << first;
  // The script may word its selector differently from the recorded one, so the matched elements
  // are compared and not the text.
  expect_same_elements(first["rowSelector"], rows.at("selector"));
  EXPECT_EQ(first["rowCount"], rows.at("count"));
  // The default of 0 makes a missing colCount fail as well.
  EXPECT_GT(first.value("colCount", 0), 0);
}

TEST_P(FixturePage, ColumnsHaveTheirKinds) {
  const Json result = evaluate(
      analyzer::columns_js(expected_.at("rows").at("selector").get<std::string>()), "columns.js");
  ASSERT_TRUE(result.is_object()) << result;
  const Json& fields = result.at("fields");
  // Only the recorded columns have to be present; further columns found by the script do not fail
  // the test.
  for (const Json& want : expected_.at("columns")) {
    SCOPED_TRACE(want.dump());
    // The is_object check must come first, because value() throws on JSON that is not an object.
    const auto found = std::find_if(fields.begin(), fields.end(), [&](const Json& f) {
      return f.is_object() && f.value("name", "") == want.at("name");
    });
    ASSERT_NE(found, fields.end()) << "no such column among " << fields;
    EXPECT_EQ((*found)["kind"], want.at("kind"));
    if (want.contains("attr")) {
      EXPECT_EQ((*found)["attr"], want["attr"]);
    }
  }
}

TEST_P(FixturePage, RowUrlsStartWithTheDetailLinks) {
  const Json result = evaluate(
      analyzer::rowurls_js(expected_.at("rows").at("selector").get<std::string>()), "rowurls.js");
  ASSERT_TRUE(result.is_object()) << result;
  ASSERT_EQ(result["ok"], true) << result;
  // The expectations may hold links as written in the page, while the script returns them
  // resolved, so both sides are brought to the same form.
  const Json want = resolve(expected_.at("detailUrls"));
  const Json& urls = result.at("urls");
  // This has to be fatal: the next line takes the first want.size() entries and would run past the
  // end of a shorter list.
  ASSERT_GE(urls.size(), want.size()) << urls;
  // Only the start of the list is compared, in order. With 3 expected links and 10 found, the
  // first 3 must be equal and the other 7 are ignored.
  EXPECT_EQ(Json(std::vector<Json>(urls.begin(), urls.begin() + want.size())), want);
}

TEST_P(FixturePage, ExtractReadsEveryRowAndField) {
  const Json& want_extract = expected_.at("extract");
  const Json& payload = want_extract.at("payload");
  const Json result = evaluate(analyzer::extract_js(payload), "extract.js");
  ASSERT_TRUE(result.is_object()) << result;
  const Json& rows = result.at("rows");
  ASSERT_EQ(rows.size(), want_extract.at("count"));

  // Every row carries every field, in payload order, and nothing else.
  std::vector<std::string> names;
  for (const Json& f : payload.at("fields"))
    names.push_back(f.at("name"));
  for (const Json& row : rows) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : row.items()) {
      keys.push_back(key);
      EXPECT_TRUE(value.is_string() || value.is_null()) << key << ": " << value;
    }
    // Comparing the two vectors catches a missing key, an extra key and a wrong order in one step.
    ASSERT_EQ(keys, names) << row;
  }

  for (const Json& want : want_extract.at("rows")) {
    const std::size_t index = want.at("index");
    SCOPED_TRACE("row " + std::to_string(index));
    // A copy, because the link fields are overwritten below with their resolved form while the
    // expectations stay as recorded.
    Json values = want.at("values");
    // resolve works on a list, so each value is wrapped in an array of one and taken out again. A
    // recorded null stays null.
    for (const Json& field : want_extract.at("urlFields")) {
      values[field.get<std::string>()] =
          resolve(Json::array({values[field.get<std::string>()]}))[0];
    }
    for (const auto& [name, value] : values.items()) {
      EXPECT_EQ(rows[index][name], value) << name;
    }
  }
}

// GoogleTest allows only letters, digits and underscores in these names, so the extension is cut
// off: board_table.html runs as board_table. The TEST_P further down is covered too, since the
// tests are expanded when the program starts.
INSTANTIATE_TEST_SUITE_P(PageScripts, FixturePage, ::testing::ValuesIn(FIXTURE_PAGES),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return info.param.substr(0, info.param.find('.'));
                         });

// Each script as any user of core evaluates it: the file's text with its one placeholder,
// every occurrence, replaced by the argument's JSON text, and nothing else filled in.
TEST_P(FixturePage, ScriptsNeedOnlyTheirPlaceholder) {
  const std::string rows = expected_.at("rows").at("selector");
  const Json& payload = expected_.at("extract").at("payload");
  auto filled = [](const char* name, std::string_view token, const std::string& json) {
    std::string text = analyzer::_load(name);
    for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at)) {
      text.replace(at, token.size(), json);
      // Moves past the inserted text. Otherwise an argument that itself contains the placeholder
      // would be filled in again and the loop would not end.
      at += json.size();
    }
    return text;
  };
  struct Case {
    const char* name;
    std::string script;
    std::string producer;
    const char* list;
  };
  // The order counts: the row count check at the end of the test picks extract.js as cases[3].
  const Case cases[] = {
      {"patterns.js", filled("patterns.js", "__AREA__", base::quote("body", true)),
       analyzer::patterns_js("body"), "patterns"},
      {"columns.js", filled("columns.js", "__ROW__", base::quote(rows, true)),
       analyzer::columns_js(rows), "fields"},
      {"rowurls.js", filled("rowurls.js", "__ROW__", base::quote(rows, true)),
       analyzer::rowurls_js(rows), "urls"},
      {"extract.js", filled("extract.js", "__RECIPE__", base::dumps(payload)),
       analyzer::extract_js(payload), "rows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json result = evaluate(c.script, c.name);
    ASSERT_TRUE(result.is_object()) << result;
    ASSERT_TRUE(result.contains(c.list)) << result;
    EXPECT_FALSE(result.at(c.list).empty()) << result;
    // Both scripts run on the same loaded page, so a difference comes from how the placeholder was
    // filled in.
    EXPECT_EQ(result, evaluate(c.producer, c.name));
  }
  const Json extracted = evaluate(cases[3].script, "extract.js");
  EXPECT_EQ(extracted.at("rows").size(), expected_.at("extract").at("count"));
}

// ---- quoting, failures and size -----------------------------------------------------------

using PageScripts = PageScriptsBase;

TEST_F(PageScripts, AreaSelectorWithQuoteBackslashAndHangulFindsItsArea) {
  open("/generated/area.html");
  // Two layers of escaping: the C++ literal yields a selector with two backslashes inside the
  // quotes, and CSS reads those two as the single backslash in the attribute.
  const std::string area = "div[data-x=\"한\\\\\"]";
  const Json result = evaluate(analyzer::patterns_js(area), "patterns.js");
  ASSERT_TRUE(result.is_object()) << result;
  EXPECT_FALSE(result.contains("error")) << result["error"];
  const Json& patterns = result.at("patterns");
  ASSERT_FALSE(patterns.empty()) << "the area was not found";
  expect_same_elements(patterns[0].at("rowSelector"), "ul.small > li");
  EXPECT_EQ(patterns[0]["rowCount"], 5);
  // Nothing of the larger list outside the area is offered.
  for (const Json& c : patterns) {
    // Counts matches that do not lie inside the area, which has to be zero for every pattern
    // offered and not just the first.
    const Json outside = evaluate(
        "((sel, area) => { const a = document.querySelector(area);"
        " return [...document.querySelectorAll(sel)]"
        ".filter((e) => !a.contains(e)).length; })(" +
            base::quote(c.at("rowSelector").get<std::string>()) + ", " + base::quote(area) + ")",
        "outside");
    EXPECT_EQ(outside, 0) << c;
  }
}

TEST_F(PageScripts, ExtractKeysByFieldNamesAndFailsOnBrokenSelectors) {
  open("/pages/board_table.html");
  // The js delimiter is needed because the selectors contain a parenthesis followed by a quote,
  // which would end a plain raw string. The fields cover a name with quotes, an ordinary cell, a
  // selector without a match, an empty selector, which reads the row itself, and an empty attr.
  const Json payload = Json::parse(R"js({"row": "table.board_list tr:has(> td)", "fields": [
      {"name": "제목 \"본문\"", "selector": "td.subject a:not(.cate)", "attr": null},
      {"name": "등록일", "selector": "td.date", "attr": null},
      {"name": "없는칸", "selector": "td.nothing", "attr": null},
      {"name": "행", "selector": "", "attr": "data-none"},
      {"name": "빈 속성", "selector": "td.subject a:not(.cate)", "attr": ""}]})js");
  const Json result = evaluate(analyzer::extract_js(payload), "extract.js");
  const Json& rows = result.at("rows");
  ASSERT_EQ(rows.size(), 12u);
  // An empty attr names an attribute (one no element has), not the element's text.
  EXPECT_EQ(rows[2], Json::parse(R"({"제목 \"본문\"": "제15회 한빛구 신년 음악회 개최 안내",
      "등록일": "2024.01.05", "없는칸": null, "행": null, "빈 속성": null})"));

  // A row selector that matches nothing: no rows, no error.
  const Json none =
      evaluate(analyzer::extract_js(Json::parse(R"({"row": "div.no_such_row", "fields": [
          {"name": "제목", "selector": "a", "attr": null}]})")),
               "extract.js");
  EXPECT_EQ(none, Json::parse(R"({"rows": []})"));

  // A selector that is not CSS is a broken recipe, reported under the script's name.
  for (const char* text :
       {R"({"row": "tr[", "fields": [{"name": "제목", "selector": "a", "attr": null}]})",
        R"({"row": "tr", "fields": [{"name": "제목", "selector": "a[", "attr": null}]})"}) {
    SCOPED_TRACE(text);
    try {
      // The first text breaks the row selector, the second a field selector under a valid row, so
      // both places where a recipe can go wrong are reached.
      evaluate(analyzer::extract_js(Json::parse(text)), "extract.js");
      ADD_FAILURE() << "no error";
    } catch (const automation::EvaluationError& e) {
      EXPECT_NE(e.message().find("extract.js"), std::string::npos) << e.message();
    }
  }
}

// An area or row selector that is not CSS fails the script, under its name.
TEST_F(PageScripts, BrokenSelectorsThrow) {
  open("/pages/board_table.html");
  struct Case {
    const char* name;
    std::string script;
  };
  // The scripts are built here, outside the try block, so a broken selector has to pass through
  // the producers and fail only when the browser evaluates it.
  const Case cases[] = {{"patterns.js", analyzer::patterns_js("div[")},
                        {"columns.js", analyzer::columns_js("tr[")},
                        {"rowurls.js", analyzer::rowurls_js("tr[")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      evaluate(c.script, c.name);
      ADD_FAILURE() << "no error";
    } catch (const automation::EvaluationError& e) {
      EXPECT_NE(e.message().find(c.name), std::string::npos) << e.message();
      EXPECT_NE(e.message().find("is not a valid CSS selector"), std::string::npos) << e.message();
    }
  }
}

TEST_F(PageScripts, ThousandsOfRowsAreRankedFirstAndExtractedFully) {
  open("/generated/large.html");
  const Json result = evaluate(analyzer::patterns_js("body"), "patterns.js");
  ASSERT_FALSE(result.at("patterns").empty()) << result;
  const Json& first = result["patterns"][0];
  expect_same_elements(first.at("rowSelector"), "table.data_list tbody tr");
  EXPECT_EQ(first["rowCount"], LARGE_ROWS);

  const Json payload = Json::parse(R"({"row": "table.data_list tr", "fields": [
      {"name": "번호", "selector": "td.num", "attr": null},
      {"name": "링크", "selector": "td.subject a", "attr": "href"}]})");
  const Json rows = evaluate(analyzer::extract_js(payload), "extract.js").at("rows");
  // The selector also matches the header row, 3001 rows in all, but that row has neither field.
  // The count and the numbering from 0 both require it to be left out.
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(LARGE_ROWS));
  // The first row, one in the middle and the last, so a listing that is cut short or shifted shows
  // up.
  for (int i : {0, 1234, LARGE_ROWS - 1}) {
    EXPECT_EQ(rows[i]["번호"], std::to_string(i));
    EXPECT_EQ(rows[i]["링크"], shared_->server.url("/generated/view?id=" + std::to_string(i)));
  }
}

// What extract.js hands back from one page is bounded: values keep their first
// EXTRACT_MAX_CHARS code points without splitting a character outside the BMP, at most
// EXTRACT_MAX_ROWS rows come back, and rows are taken while their values fit in
// EXTRACT_MAX_PAGE_CHARS.
TEST_F(PageScripts, ExtractBoundsValuesRowsAndThePage) {
  open("/generated/area.html");
  const std::size_t max_chars = analyzer::EXTRACT_MAX_CHARS;
  const std::size_t max_rows = analyzer::EXTRACT_MAX_ROWS;
  const Json payload = Json::parse(R"({"row": "li.r", "fields": [
      {"name": "text", "selector": "", "attr": null},
      {"name": "data", "selector": "", "attr": "data-v"}]})");
  // `count` rows whose text and attribute are `value` and the row's number in four digits,
  // built in the page.
  auto rows_of = [&](std::size_t count, const std::string& value_js) {
    evaluate("(() => { const v = " + value_js +
                 "; const ul = document.createElement('ul');"
                 " for (let i = 0; i < " +
                 std::to_string(count) +
                 "; i++) {"
                 " const s = v + String(i).padStart(4, '0');"
                 " const li = document.createElement('li'); li.className = 'r';"
                 " li.textContent = s; li.setAttribute('data-v', s); ul.append(li); }"
                 " document.body.replaceChildren(ul); return 1; })()",
             "build");
    return evaluate(analyzer::extract_js(payload), "extract.js").at("rows");
  };

  // The cut falls right after a character outside the BMP, which stays whole.
  const std::string lead = std::to_string(max_chars - 1);
  // The letters fill all but one of the allowed code points, and the emoji is the last that fits.
  // It takes two UTF-16 units, so a cut by string length would split it. The "bbb" and the row
  // number fall away.
  const Json cut = rows_of(1, "'a'.repeat(" + lead + ") + '\\u{1F600}' + 'bbb'");
  ASSERT_EQ(cut.size(), 1u);
  const std::string expected = std::string(max_chars - 1, 'a') + "\xF0\x9F\x98\x80";
  EXPECT_EQ(cut[0]["text"], expected);
  EXPECT_EQ(cut[0]["data"], expected);

  const Json many = rows_of(max_rows + 7, "'행 '");
  ASSERT_EQ(many.size(), max_rows);
  // The page pads row numbers to four digits and to_string does not, so this comparison needs a
  // last index of at least 1000.
  EXPECT_EQ(many.back()["text"], "행 " + std::to_string(max_rows - 1));

  // Each row holds two values of 5000 characters: a whole number of rows fills the page.
  const std::size_t fit = analyzer::EXTRACT_MAX_PAGE_CHARS / 10000;
  const Json heavy = rows_of(fit + 20, "'x'.repeat(4996)");
  ASSERT_EQ(heavy.size(), fit);
  // size() counts bytes, which equals characters here because the value is plain ASCII. The last
  // row is whole: the page limit drops rows and does not shorten values.
  EXPECT_EQ(heavy.back()["data"].get_ref<const std::string&>().size(), 5000u);
}

}  // namespace
}  // namespace brimlet::collect
