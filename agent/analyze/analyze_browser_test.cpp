// Page analysis in real headless Chromium against fixture pages on 127.0.0.1 that look like
// the web: what a recipe writer needs from each page, the verdicts, a search form worked
// through its actions, and pages that fail or fight back.

#include "agent/analyze/analyze.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "automation/errors.hpp"
#include "base/error.hpp"
#include "base/text.hpp"
#include "core/urlsafe.hpp"
#include "testkit/dev_loopback.hpp"
#include "testkit/fixture_server.hpp"
#include "testkit/run_sync.hpp"

namespace brimlet::analyze {
namespace {

using namespace std::chrono_literals;
using testkit::run_sync;

constexpr const char* SESSION_COOKIE = "JSESSIONID=member-ok";

std::string fixture(const std::string& name) {
  std::ifstream in(BRIMLET_TESTDATA_DIR "/analysis/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Bid notices of a region, as the list behind the search form shows them: six, of which
// the third and sixth are closed; none until a region is chosen.
std::string bid_list(const httplib::Request& req) {
  static const std::map<std::string, std::string> regions = {
      {"11", "서울"}, {"26", "부산"}, {"27", "대구"}};
  static const char* const works[] = {"도로 포장 공사",   "하수관로 정비 공사", "보도 정비 공사",
                                      "가로등 교체 공사", "청사 보수 공사",     "공원 조경 공사"};
  const std::string region = req.get_param_value("region");
  const std::string keyword = req.get_param_value("keyword");
  const bool open_only = req.get_param_value("open") == "Y";
  std::string body;
  const auto name = regions.find(region);
  if (name == regions.end()) {
    body = "<p class=\"empty\">조회 조건을 선택해 주세요.</p>";
  } else {
    body =
        "<table class=\"bid_list\"><thead><tr><th>공고번호</th><th>공고명</th><th>상태</th>"
        "<th>마감일</th></tr></thead><tbody>";
    for (int i = 0; i < 6; ++i) {
      const bool closed = i % 3 == 2;
      if (open_only && closed) continue;
      const std::string no = "2024" + region + "0" + std::to_string(i + 1);
      body += "<tr><td class=\"no\">" + no +
              "</td><td class=\"tit\"><a href=\"detail.do?bidNo=" + no + "\">[" + name->second +
              "] " + keyword + " " + works[i] + "</a></td><td class=\"state\">" +
              (closed ? "마감" : "진행") + "</td><td class=\"date\">2024-01-" +
              std::to_string(10 + i) + "</td></tr>";
    }
    body += "</tbody></table>";
  }
  return "<!DOCTYPE html><html lang=\"ko\"><head><meta charset=\"utf-8\"><title>입찰공고 목록"
         "</title></head><body><h2>입찰공고 목록</h2>" +
         body + "</body></html>";
}

class AnalyzeBrowser : public ::testing::Test {
 protected:
  AnalyzeBrowser() : site(BRIMLET_TESTDATA_DIR "/analysis") {
    // Members' alerts: the list with the session cookie, else the login page.
    site.get("/mypage/alerts.do", [](const httplib::Request& req, httplib::Response& res) {
      if (req.get_header_value("Cookie").find(SESSION_COOKIE) != std::string::npos) {
        res.set_content(fixture("member/notice.html"), "text/html; charset=utf-8");
        return;
      }
      res.set_redirect("/member/login.html?returnUrl=%2Fmypage%2Falerts.do");
    });
    site.get("/waf/list.do", [](const httplib::Request&, httplib::Response& res) {
      res.status = 403;
      res.set_content(fixture("denied.html"), "text/html; charset=utf-8");
    });
    site.get("/api-heavy/list.do", [](const httplib::Request&, httplib::Response& res) {
      res.status = 429;
      res.set_header("Retry-After", "120");
      res.set_content(fixture("busy.html"), "text/html; charset=utf-8");
    });
    site.get("/bid/list.do", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(bid_list(req), "text/html; charset=utf-8");
    });
    site.start();
  }

  Json analyze_path(const std::string& path, std::optional<Json> session = {}) {
    return run_sync(io, analyze(site.url(path), std::move(session)));
  }

  // The session document of a member who is logged in on the site.
  Json session() const {
    return Json::parse(R"({"cookies": [{"name": "JSESSIONID", "value": "member-ok",
        "domain": "127.0.0.1", "path": "/", "expires": -1, "httpOnly": true, "secure": false,
        "sameSite": "Lax"}], "origins": []})");
  }

  testkit::DevLoopback loopback;  // the site is on 127.0.0.1
  testkit::FixtureServer site;
  boost::asio::io_context io;
};

// The candidate whose selector fed the columns and row-URL scripts.
Json chosen(const Json& result) {
  for (const Json& candidate : result["patterns"]) {
    if (candidate.value("colCount", 0.0) > 0) return candidate;
  }
  return result["patterns"].empty() ? Json() : result["patterns"][0];
}

std::vector<std::string> names_of(const Json& columns) {
  std::vector<std::string> names;
  for (const Json& column : columns)
    names.push_back(column.value("name", ""));
  return names;
}

std::vector<std::string> texts_of(const Json& links) {
  std::vector<std::string> texts;
  for (const Json& link : links)
    texts.push_back(link["text"].get<std::string>());
  return texts;
}

const std::vector<std::string> KEYS = {
    "url",      "final_url", "page_title", "http_status",    "robots_blocked",
    "patterns", "columns",   "rowurls",    "key_suggestion", "pagination_hint",
    "hint"};

void expect_shape(const Json& result) {
  std::vector<std::string> keys;
  for (auto it = result.begin(); it != result.end(); ++it)
    keys.push_back(it.key());
  EXPECT_EQ(keys, KEYS);
  EXPECT_LE(result["patterns"].size(), 3u);
  for (const Json& candidate : result["patterns"]) {
    EXPECT_TRUE(candidate.contains("rowHtml")) << candidate.dump();
    if (candidate["rowHtml"].is_string()) {
      EXPECT_LE(base::utf16_length(candidate["rowHtml"].get<std::string>()), 1200u);
    }
  }
  if (!result["rowurls"].empty()) {
    EXPECT_LE(result["rowurls"]["sample"].size(), 5u);
  }
  EXPECT_EQ(result["key_suggestion"].is_null(), result["rowurls"].empty());
}

// Listing pages as the web has them: the rows, their fields and links, the key rule and
// how the list pages.
TEST_F(AnalyzeBrowser, ListingPages) {
  struct Listing {
    std::string path;
    std::string title;
    std::size_t rows;
    std::string first_row;  // in the first row's markup
    std::vector<std::string> columns;
    bool exact_columns;  // else: these among others
    std::vector<std::string> sample;
    std::string key;
    std::string guess;
    std::vector<std::string> links;
    bool robots_blocked;
  };
  const Listing listings[] = {
      {"/board.html",
       "공지사항 | 알림마당 | 한빛구청",
       10,
       "2024년 상반기 구청 청사 주차장 이용 안내",
       {"번호", "제목", "작성자", "등록일", "조회"},
       true,
       {"/view.do?nttId=20931&bbsId=BBSMSTR_000001&pageIndex=1",
        "/view.do?nttId=20877&bbsId=BBSMSTR_000001&pageIndex=1",
        "/view.do?nttId=21045&bbsId=BBSMSTR_000001&pageIndex=1",
        "/view.do?nttId=21039&bbsId=BBSMSTR_000001&pageIndex=1",
        "/view.do?nttId=21031&bbsId=BBSMSTR_000001&pageIndex=1"},
       R"({"mode": 1, "param": "nttid", "regex": null, "sample": "20931"})",
       "url",
       {"2", "3", "4", "5", "6", "7", "8", "9", "10", "다음"},
       false},
      {"/news/list.html",
       "경제 : 한빛뉴스",
       8,
       "반도체 수출 6개월 연속 증가",
       {"title", "date", "thumbnail"},
       false,
       {"/news/article/2024010500123", "/news/article/2024010500119", "/news/article/2024010500102",
        "/news/article/2024010500095", "/news/article/2024010500081"},
       R"j({"mode": 2, "param": null, "regex": "/article/(\\d+)", "sample": "2024010500123"})j",
       "url",
       {"다음 기사"},
       true},  // robots.txt forbids /news/
      {"/market/list.html",
       "중고거래 인기매물 | 한빛마켓",
       8,
       "무선 블루투스 이어폰 화이트",
       {"title", "price", "thumbnail"},
       false,
       {"/market/item.html?goodsNo=100234", "/market/item.html?goodsNo=100231",
        "/market/item.html?goodsNo=100227", "/market/item.html?goodsNo=100219",
        "/market/item.html?goodsNo=100214"},
       R"({"mode": 1, "param": "goodsno", "regex": null, "sample": "100234"})",
       "js",
       {"1", "2", "3", "4", "›"},
       false},
      // Rows without links: columns, but no row URLs and no key rule.
      {"/stats.html",
       "민원 처리 현황 | 정보공개 | 한빛구청",
       6,
       "2023년 7월",
       {"기간", "접수", "처리", "처리율"},
       true,
       {},
       "null",
       "none",
       {},
       false},
      // Links without a key in them; a "Next" button with a capital is no paging control.
      {"/events.html",
       "Events | Visit Hanbit",
       6,
       "Spring Book Fair",
       {"title", "date"},
       false,
       {"/events/2024-spring-book-fair", "/events/2024-river-cleanup-day",
        "/events/2024-night-market", "/events/2024-youth-coding-camp",
        "/events/2024-jazz-in-the-park"},
       R"({"mode": 0, "param": null, "regex": null, "sample": ""})",
       "none",
       {},
       false},
  };
  for (const auto& l : listings) {
    SCOPED_TRACE(l.path);
    const Json result = analyze_path(l.path);
    expect_shape(result);
    EXPECT_EQ(result["url"], site.url(l.path));
    EXPECT_EQ(result["final_url"], site.url(l.path));
    EXPECT_EQ(result["page_title"], l.title);
    EXPECT_EQ(result["http_status"], 200);
    EXPECT_EQ(result["robots_blocked"], l.robots_blocked);
    EXPECT_EQ(result["hint"], "ok");

    const Json rows = chosen(result);
    EXPECT_EQ(rows["rowCount"], l.rows) << rows.dump();
    EXPECT_NE(rows["rowHtml"].get<std::string>().find(l.first_row), std::string::npos);
    EXPECT_EQ(rows, result["patterns"][0]);  // the best candidate is the list itself

    const std::vector<std::string> names = names_of(result["columns"]);
    if (l.exact_columns) {
      EXPECT_EQ(names, l.columns);
    } else {
      for (const auto& name : l.columns)
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    }

    if (l.sample.empty()) {
      EXPECT_EQ(result["rowurls"], Json::object());
    } else {
      Json sample = Json::array();
      for (const auto& path : l.sample)
        sample.push_back(site.url(path));
      EXPECT_EQ(result["rowurls"]["sample"], sample);
      EXPECT_TRUE(result["rowurls"]["selector"].is_string());
    }
    EXPECT_EQ(result["key_suggestion"], Json::parse(l.key));
    EXPECT_EQ(result["pagination_hint"]["guess"], l.guess);
    EXPECT_EQ(texts_of(result["pagination_hint"]["links"]), l.links);
  }
}

// The verdicts: refusals by status, login walls by redirect or title, pages without rows.
TEST_F(AnalyzeBrowser, Verdicts) {
  struct Verdict {
    std::string path;
    bool with_session;
    std::string final_path;
    int status;
    std::string hint;
  };
  const Verdict verdicts[] = {
      {"/waf/list.do", false, "/waf/list.do", 403, "blocked"},  // with rows, still refused
      {"/api-heavy/list.do", false, "/api-heavy/list.do", 429, "rate_limited"},
      {"/mypage/alerts.do", false, "/member/login.html?returnUrl=%2Fmypage%2Falerts.do", 200,
       "login_or_blocked"},
      {"/mypage/alerts.do", true, "/mypage/alerts.do", 200, "ok"},  // the member's session
      {"/bbs/login.html", false, "/bbs/login.html", 200, "login_or_blocked"},  // by its title
      {"/member/notice.html", false, "/member/notice.html", 200, "ok"},  // asked for: no redirect
      {"/maintenance.html", false, "/maintenance.html", 200, "no_pattern"},
  };
  for (const auto& v : verdicts) {
    SCOPED_TRACE(v.path + (v.with_session ? " with a session" : ""));
    const Json result =
        analyze_path(v.path, v.with_session ? std::optional(session()) : std::nullopt);
    expect_shape(result);
    EXPECT_EQ(result["final_url"], site.url(v.final_path));
    EXPECT_EQ(result["http_status"], v.status);
    EXPECT_EQ(result["hint"], v.hint);
  }
  // A page without rows reports nothing of them.
  const Json empty = analyze_path("/maintenance.html");
  EXPECT_EQ(empty["patterns"], Json::array());
  EXPECT_EQ(empty["columns"], Json::array());
  EXPECT_EQ(empty["rowurls"], Json::object());
  EXPECT_EQ(empty["key_suggestion"], nullptr);
  EXPECT_EQ(empty["pagination_hint"], Json::parse(R"({"links": [], "guess": "none"})"));
}

// A list that shows only after a search: the form's GET gives a listing URL of its own,
// and every action counted (the region chosen, the words typed, the box ticked).
TEST_F(AnalyzeBrowser, SearchFormThenListing) {
  const std::string form = site.url("/bid/search.html");
  const Json before = run_sync(io, analyze(form));
  EXPECT_EQ(before["hint"], "no_pattern");

  const Json actions = Json::parse(R"([
    {"type": "select", "selector": "select#region", "value": "부산"},
    {"type": "fill", "selector": "#keyword", "value": "도로"},
    {"type": "check", "selector": "#open"},
    {"type": "click", "text": "검색"}
  ])");
  const Json result = run_sync(io, analyze_after(form, actions));
  expect_shape(result);
  EXPECT_EQ(result["url"], form);
  EXPECT_EQ(result["final_url"],
            site.url("/bid/list.do?region=26&keyword=%EB%8F%84%EB%A1%9C&open=Y"));
  EXPECT_EQ(result["page_title"], "입찰공고 목록");
  EXPECT_EQ(result["http_status"], 200);
  EXPECT_EQ(result["hint"], "ok");
  const Json rows = chosen(result);
  EXPECT_EQ(rows["rowCount"], 4);  // the two closed notices left out
  EXPECT_NE(rows["rowHtml"].get<std::string>().find("[부산] 도로 도로 포장 공사"),
            std::string::npos);
  EXPECT_EQ(names_of(result["columns"]),
            (std::vector<std::string>{"공고번호", "공고명", "상태", "마감일"}));
  EXPECT_EQ(result["key_suggestion"],
            Json::parse(R"({"mode": 1, "param": "bidno", "regex": null, "sample": "20242601"})"));

  // Only the first MAX_ACTIONS actions are performed.
  Json padded = Json::array();
  for (std::size_t i = 0; i < MAX_ACTIONS; ++i)
    padded.push_back(Json{{"type", "scroll"}});
  for (const Json& action : actions)
    padded.push_back(action);
  EXPECT_EQ(run_sync(io, analyze_after(form, padded))["final_url"], form);
}

// Nothing is opened for a refused URL (no browser could be found here, so a launch would
// fail otherwise); a page that cannot be loaded, a paging script that throws and a page
// whose markup breaks the pattern script end the analysis with their errors.
TEST_F(AnalyzeBrowser, RefusedAndFailingPages) {
  const collect::browser::BrowserOptions nowhere{.locator = automation::BrowserLocator{}};
  for (const char* url : {"http://10.0.0.1/board", "http://169.254.169.254/latest/meta-data/",
                          "file:///etc/passwd"}) {
    SCOPED_TRACE(url);
    EXPECT_THROW(run_sync(io, analyze(url, std::nullopt, nowhere)), core::urlsafe::UnsafeUrlError);
    EXPECT_THROW(run_sync(io, analyze_after(url, Json::array(), std::nullopt, nowhere)),
                 core::urlsafe::UnsafeUrlError);
  }

  const std::string closed = "http://127.0.0.1:" + std::to_string(testkit::unused_port()) + "/";
  EXPECT_THROW(run_sync(io, analyze(closed)), automation::NavigationError);

  struct Failing {
    const char* path;
    const char* script;
    const char* error;
  };
  for (const Failing& f : {Failing{"/rootless.html", "paging", "no elements for you"},
                           Failing{"/clobbered.html", "patterns.js", "toUpperCase"}}) {
    SCOPED_TRACE(f.path);
    try {
      analyze_path(f.path);
      ADD_FAILURE() << "no error";
    } catch (const automation::EvaluationError& e) {
      EXPECT_EQ(brimlet::describe(e).rfind("EvaluationError: ", 0), 0u) << brimlet::describe(e);
      EXPECT_NE(e.message().find(f.script), std::string::npos) << e.message();
      EXPECT_NE(e.message().find(f.error), std::string::npos) << e.message();
    }
  }
}

// A page that breaks the built-ins, makes everything huge and puts lone surrogates into its
// texts: the analysis still reads its rows, links and pages, and stays small.
TEST_F(AnalyzeBrowser, HostilePageNeitherBreaksNorBloatsTheAnalysis) {
  const auto started = std::chrono::steady_clock::now();
  const Json result = analyze_path("/hostile.html");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 25s);
  expect_shape(result);
  EXPECT_EQ(result["hint"], "ok");
  const std::string title = result["page_title"].get<std::string>();
  EXPECT_EQ(base::code_point_length(title), 1000u);
  EXPECT_TRUE(title.starts_with("자유게시판\uFFFD TTT")) << title.substr(0, 40);

  const Json rows = chosen(result);
  EXPECT_EQ(rows["rowCount"], 5);
  EXPECT_NE(rows["rowHtml"].get<std::string>().find("오늘 퇴근길"), std::string::npos);
  EXPECT_FALSE(result["columns"].empty());
  EXPECT_EQ(result["key_suggestion"],
            Json::parse(R"({"mode": 1, "param": "wr_id", "regex": null, "sample": "48231"})"));

  const Json& paging = result["pagination_hint"];
  EXPECT_EQ(paging["guess"], "url");
  ASSERT_EQ(paging["links"].size(), 10u);
  EXPECT_EQ(paging["links"][0]["text"], "1");
  for (const Json& link : paging["links"]) {
    EXPECT_EQ(base::utf16_length(link["onclick"].get<std::string>()), 120u);
    EXPECT_EQ(base::utf16_length(link["href"].get<std::string>()), 2000u);
  }
  EXPECT_LT(result.dump().size(), 150000u);
}

// An action without its selector and a click on a text that never appears are skipped (the
// click after its 30 s wait), and the actions after them still run.
TEST_F(AnalyzeBrowser, FailedActionsAreSkipped) {
  const Json actions = Json::parse(R"([
    {"type": "fill", "value": "도로"},
    {"type": "click", "text": "상세 조건 열기"},
    {"type": "press", "selector": "#keyword", "value": "Enter"},
    {"type": "select", "selector": "#region", "value": "11"},
    {"type": "click", "text": "검색"}
  ])");
  const Json result = run_sync(io, analyze_after(site.url("/bid/search.html"), actions));
  EXPECT_EQ(result["final_url"], site.url("/bid/list.do?region=11&keyword="));
  EXPECT_EQ(result["hint"], "ok");
  EXPECT_EQ(chosen(result)["rowCount"], 6);
}

}  // namespace
}  // namespace brimlet::analyze
