// A "next" control that something covers (a consent banner over the whole page): the
// collection still pages, and a sample says so beforehand. Real headless Chromium against
// pages served on 127.0.0.1.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <string>
#include <utility>

#include "agent/collect/html.hpp"
#include "core/recipe.hpp"
#include "testkit/dev_loopback.hpp"
#include "testkit/fixture_server.hpp"
#include "testkit/run_sync.hpp"

namespace brimlet::collect::html {
namespace {

using testkit::run_sync;

constexpr browser::DelayRange QUICK{0.01, 0.02};
constexpr int LAST_PAGE = 3;

// Three rows a page, pages 1 to 3, each but the last with a "next" link. `cover` is put
// over the page as it is.
std::string listing(int page, const std::string& cover) {
  std::string body = "<ul>";
  for (int i = 0; i < 3; ++i) {
    const std::string id = std::to_string(page) + "-" + std::to_string(i);
    body += "<li class=\"row\"><a href=\"/v?id=" + id + "\">글 " + id + "</a></li>";
  }
  body += "</ul>";
  if (page < LAST_PAGE) {
    body += "<a class=\"next\" href=\"?p=" + std::to_string(page + 1) + "\">다음</a>";
  }
  return "<!DOCTYPE html><html lang=\"ko\"><head><meta charset=\"utf-8\"></head><body>" + body +
         cover + "</body></html>";
}

int page_of(const httplib::Request& req) {
  return req.has_param("p") ? std::stoi(req.get_param_value("p")) : 1;
}

const std::string BANNER =
    R"html(<div id="consent" class="banner wide" style="position:fixed;inset:0;z-index:10;
background:rgba(0,0,0,.4)">쿠키 사용에 동의하십니까? <button>동의</button></div>)html";

class NextControl : public ::testing::Test {
 protected:
  NextControl() {
    using Route = std::pair<std::string, std::string>;
    for (const auto& [path, cover] : {Route{"/covered", BANNER}, Route{"/open", ""}}) {
      pages.get(path, [cover](const httplib::Request& req, httplib::Response& res) {
        res.set_content(listing(page_of(req), cover), "text/html; charset=utf-8");
      });
    }
    pages.get("/hidden-next", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "<ul><li class=\"row\"><a href=\"/v?id=1\">글</a></li></ul>"
          "<a class=\"next\" style=\"display:none\" href=\"?p=2\">다음</a>",
          "text/html; charset=utf-8");
    });
    pages.start();
  }

  static core::recipe::Recipe recipe() {
    return core::recipe::from_dict(Json::parse(R"({"row": "li.row",
        "fields": [{"name": "title", "selector": "a"}, {"name": "link", "selector": "a", "attr": "href"}],
        "map": {"title": "title", "url": "link"},
        "pagination": {"type": "next", "selector": "a.next", "max_pages": 5}})"));
  }

  testkit::DevLoopback loopback;
  testkit::FixtureServer pages;
  boost::asio::io_context io;
};

// Behind a banner that takes every click, each page's "next" link is activated through the
// page, the warning says what covered it, and all three pages are read.
TEST_F(NextControl, ACoveredControlIsActivatedThroughThePage) {
  testing::internal::CaptureStderr();
  const auto rows = run_sync(io, _extract(pages.url("/covered"), recipe(), {}, 5, QUICK)).rows;
  const std::string logged = testing::internal::GetCapturedStderr();
  ASSERT_EQ(rows.size(), 9u);
  EXPECT_EQ(rows.front()["title"], "글 1-0");
  EXPECT_EQ(rows.back()["title"], "글 3-2");
  EXPECT_NE(logged.find("[collect] the next-page control is covered by div#consent.banner.wide; "
                        "activated it through the page instead"),
            std::string::npos)
      << logged;
  EXPECT_EQ(pages.requests_to("/covered").size(), 3u);
}

// A sample reports what a scheduled run would meet: a clickable control, a covered one
// and what covers it, a control the page does not show, none found; no report for a
// recipe that pages otherwise.
TEST_F(NextControl, ASampleSaysWhetherTheControlTakesAClick) {
  const struct {
    std::string path;
    Json report;
  } cases[] = {
      {"/open", Json::parse(R"({"found": true, "clickable": true, "covered_by": null})")},
      {"/covered",
       Json::parse(
           R"({"found": true, "clickable": false, "covered_by": "div#consent.banner.wide"})")},
      {"/hidden-next", Json::parse(R"({"found": true, "clickable": false, "covered_by": null})")},
      {"/open?p=3", Json::parse(R"({"found": false, "clickable": false, "covered_by": null})")},
  };
  for (const auto& c : cases) {
    const Json sample = run_sync(io, sample_recipe(pages.url(c.path), recipe()));
    EXPECT_EQ(sample["next_control"], c.report) << c.path;
    EXPECT_GE(sample["total"].get<int>(), 1) << c.path;
  }
  core::recipe::Recipe by_url = recipe();
  by_url.pagination.type = "url";
  by_url.pagination.url_pattern = "?p={page}";
  const Json sample = run_sync(io, sample_recipe(pages.url("/covered"), by_url));
  EXPECT_TRUE(sample["next_control"].is_null());
}

}  // namespace
}  // namespace brimlet::collect::html
