// Page analysis in real headless Chromium on small pages shaped like the lists of real
// software: rows whose classes name their category and format, a list split into days,
// a card grid split into lines, dates written for machines, and an article page beside a
// sidebar and a related-posts list (no list of items at all).

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <string>
#include <vector>

#include "agent/analyze/analyze.hpp"
#include "testkit/dev_loopback.hpp"
#include "testkit/fixture_server.hpp"
#include "testkit/run_sync.hpp"

namespace brimlet::analyze {
namespace {

std::string page(const std::string& body) {
  return "<!DOCTYPE html><html lang=\"ko\"><head><meta charset=\"utf-8\"><title>목록</title>"
         "</head><body><nav class=\"sidebar\"><ul>"
         "<li><a href=\"/cat/1\">공지</a></li><li><a href=\"/cat/2\">소식</a></li>"
         "<li><a href=\"/cat/3\">생활</a></li><li><a href=\"/cat/4\">기술</a></li>"
         "<li><a href=\"/cat/5\">행사</a></li><li><a href=\"/cat/6\">자료</a></li></ul></nav>"
         "<main>" +
         body + "</main></body></html>";
}

// One post of a list: a short title (short link texts score low), a category link and a
// machine date; its classes name its number, format and category.
std::string post(int n, const std::string& tag = "article") {
  static const char* const formats[] = {"standard", "aside", "gallery", "link"};
  const std::string id = std::to_string(100 + n);
  return "<" + tag + " class=\"post-" + id + " post format-" + formats[n % 4] + " category-" +
         std::to_string(n % 3 + 1) + "\"><h2><a href=\"/?p=" + id + "\">글 " + id +
         "</a></h2><time datetime=\"2024-03-" + std::to_string(10 + n) + "T09:00:00+09:00\">3월 " +
         std::to_string(10 + n) + "일</time><a class=\"cat\" href=\"/cat/1\">공지</a></" + tag +
         ">";
}

std::string posts(int from, int to, const std::string& tag = "article") {
  std::string out;
  for (int n = from; n < to; ++n)
    out += post(n, tag);
  return out;
}

class ListShapes : public ::testing::Test {
 protected:
  ListShapes() {
    const std::string paragraph =
        "<p>이 글은 지역 주민을 위한 안내입니다. 자세한 일정과 장소는 아래 내용을 참고해 "
        "주세요. 문의 사항은 담당 부서로 연락 주시기 바랍니다. 신청은 선착순으로 마감되며 "
        "준비물은 따로 없습니다. 행사 당일에는 주차가 어려우니 대중교통을 이용해 주세요.</p>";
    pages_ = {
        {"/posts", page("<h1>소식</h1>" + posts(0, 12))},
        {"/days", page("<h1>날짜별</h1><h3>3월 12일</h3><ul class=\"day\">" + posts(0, 9, "li") +
                       "</ul><h3>3월 11일</h3><ul class=\"day\">" + posts(9, 13, "li") +
                       "</ul><h3>3월 10일</h3><ul class=\"day\">" + posts(13, 15, "li") + "</ul>")},
        {"/grid", page("<div class=\"grid\"><div class=\"line\">" + posts(0, 4, "div") +
                       "</div><div class=\"line\">" + posts(4, 8, "div") +
                       "</div><div class=\"line\">" + posts(8, 12, "div") +
                       "</div><div class=\"line\">" + posts(12, 16, "div") + "</div></div>")},
        {"/article", page("<article class=\"entry\"><header><h1>겨울철 난방비 절약 안내</h1>"
                          "<time datetime=\"2024-01-05\">1월 5일</time></header>" +
                          paragraph + paragraph + paragraph +
                          "</article><section class=\"related\"><h2>관련 글</h2><ul>" +
                          posts(0, 4, "li") + "</ul></section>")},
    };
    for (const auto& [path, html] : pages_) {
      site.get(path, [html = html](const httplib::Request&, httplib::Response& res) {
        res.set_content(html, "text/html; charset=utf-8");
      });
    }
    site.start();
  }

  Json analyze_path(const std::string& path) {
    return testkit::run_sync(io, analyze(site.url(path)));
  }

  std::vector<std::pair<std::string, std::string>> pages_;
  testkit::FixtureServer site;
  testkit::DevLoopback loopback;
  boost::asio::io_context io;
};

TEST_F(ListShapes, TheWholeListWithItsDetailLinksAndMachineDates) {
  struct Case {
    std::string path;
    int rows;
  };
  for (const Case& c : {Case{"/posts", 12}, Case{"/days", 15}, Case{"/grid", 16}}) {
    SCOPED_TRACE(c.path);
    const Json result = analyze_path(c.path);
    EXPECT_EQ(result["hint"], "ok");
    const Json& best = result["patterns"][0];
    EXPECT_EQ(best["rowCount"], c.rows) << best.dump();
    const std::string selector = best["rowSelector"].get<std::string>();
    for (const char* variant : {"category-", "format-", "post-1"})
      EXPECT_EQ(selector.find(variant), std::string::npos) << selector;

    // Every row links to ?p=ID although its classes carry the word "category".
    ASSERT_TRUE(result["key_suggestion"].is_object()) << result["rowurls"].dump();
    EXPECT_EQ(result["key_suggestion"]["mode"], 1) << result["key_suggestion"].dump();
    EXPECT_EQ(result["key_suggestion"]["param"], "p");
    EXPECT_EQ(result["key_suggestion"]["sample"], "100");

    bool machine_date = false;
    for (const Json& field : result["columns"]) {
      if (field["attr"] == "datetime") {
        machine_date = true;
        EXPECT_EQ(field["kind"], "Date");
        EXPECT_EQ(field["role"], "published");
        EXPECT_EQ(field["sample"], "2024-03-10T09:00:00+09:00");
      }
    }
    EXPECT_TRUE(machine_date) << result["columns"].dump();
  }
}

TEST_F(ListShapes, AnArticlePageHasNoList) {
  const Json result = analyze_path("/article");
  EXPECT_EQ(result["patterns"], Json::array()) << result["patterns"].dump();
  EXPECT_EQ(result["hint"], "no_pattern");
}

}  // namespace
}  // namespace brimlet::analyze
