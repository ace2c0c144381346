#pragma once
// A small public-office website on 127.0.0.1 for collection tests and the demo: a board
// paged by query string, a news list paged by a "다음" link, press releases paged by a
// JavaScript function, a feed that grows on scroll, a members' list behind a session
// cookie, and a JSON list API (GET and POST, with a total).
//
//   /board/list.do?page=N   table.board_list, 10 rows a page, pages 1-3 (later: no rows)
//   /news/list?p=N          ul.news_list > li, 10 a page, a.next on pages 1-2 only
//   /spa/                   div.item rows; goPage(n) draws page n from /spa/data?page=n
//   /feed/                  article.post, 10 at first and 10 more (up to 30) at the bottom
//   /member/list            li.member rows only with the cookie sid=member-ok
//   /api/items              {"data": {"list": [...], "total": 25}}; page/size from the
//                           query (GET) or the JSON body (POST), 10 a page by default

#include <string>

#include "testkit/fixture_server.hpp"

namespace brimlet::testkit {

inline constexpr int SITE_ROWS_PER_PAGE = 10;
inline constexpr int SITE_PAGES = 3;
inline constexpr int SITE_API_TOTAL = 25;
inline constexpr const char* SITE_MEMBER_COOKIE = "sid=member-ok";

// A recipe for the board: title, link and date of each row, the item key from the link's
// nttId, pages by the query string, 3 pages.
inline constexpr const char* SITE_BOARD_RECIPE = R"({
  "row": "table.board_list tbody tr",
  "fields": [
    {"name": "title", "selector": "td.subject a"},
    {"name": "link", "selector": "td.subject a", "attr": "href"},
    {"name": "date", "selector": "td.date"}
  ],
  "map": {"title": "title", "url": "link", "published": "date"},
  "key_rule": {"mode": 1, "params": ["nttId"]},
  "pagination": {"type": "url", "url_pattern": "?page={page}", "max_pages": 3}
})";

// The title of row `index` (0-based over the whole listing) of the board.
std::string board_title(int index);

class FixtureSite {
 public:
  FixtureSite();
  FixtureServer& server() { return server_; }
  std::string url(std::string_view path) const { return server_.url(path); }

 private:
  FixtureServer server_;
};

}  // namespace brimlet::testkit
