/*
 * Builds the pages and JSON of a small website from row numbers alone, so the same request gets
 * the same answer each time. A handler reads the page number, turns it into a range of indexes and
 * formats each index into a title, id and date. Paths without a route here come from the mounted
 * folder. The site is already serving when its constructor returns.
 */
#include "testkit/fixture_site.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <string_view>

namespace brimlet::testkit {

namespace {

constexpr std::array<std::string_view, 10> TOPICS = {
    "청년 일자리 지원사업 참여자 모집",  "겨울철 한파 대비 안전점검 안내",
    "공공도서관 야간 개방 연장",         "지역 문화축제 자원봉사자 모집",
    "주민참여예산 제안사업 결과 발표",   "도로 보수 공사에 따른 교통 통제",
    "소상공인 경영안정자금 2차 접수",    "어린이집 입소 대기 방법 변경",
    "상수도 요금 고지서 발송 일정 변경", "전기차 충전소 설치 장소 의견 수렴"};

// A missing, non-numeric or out-of-range value gives 1. Zero and negative numbers pass through, so
// callers must cope with them; rows_of and items_of answer those with nothing.
int page_of(const httplib::Request& req, const char* name) {
  if (!req.has_param(name)) return 1;
  try {
    return std::stoi(req.get_param_value(name));
  } catch (...) {
    return 1;
  }
}

// Rows of one page, as (index over the listing) pairs; none past the last page.
std::pair<int, int> rows_of(int page) {
  if (page < 1 || page > SITE_PAGES) return {0, 0};
  // The end is exclusive: page 2 gives 10 to 20, which is rows 10 to 19.
  const int first = (page - 1) * SITE_ROWS_PER_PAGE;
  return {first, first + SITE_ROWS_PER_PAGE};
}

std::string board_date(int index) {
  return "2024." + std::to_string(1 + index % 12) + ".0" + std::to_string(1 + index % 9);
}

const char* HEAD =
    "<!DOCTYPE html><html lang=\"ko\"><head><meta "
    "charset=\"utf-8\"><title>브림시청</title></head><body>"
    "<header><nav class=\"gnb\"><a href=\"/\">홈</a> <a href=\"/board/list.do\">공지사항</a> "
    "<a href=\"/news/list\">뉴스</a> <a href=\"/spa/\">보도자료</a> <a "
    "href=\"/feed/\">소식</a></nav></header>";
const char* TAIL =
    "<footer><a href=\"/privacy\">개인정보처리방침</a> <a "
    "href=\"/terms\">이용약관</a></footer></body></html>";

// HEAD leaves body open and TAIL closes it, so the two belong together. Their links surround every
// list, and a selector for plain links would pick them up as well.
void html(httplib::Response& res, const std::string& body) {
  res.set_content(std::string(HEAD) + body + TAIL, "text/html; charset=utf-8");
}

void board(const httplib::Request& req, httplib::Response& res) {
  const int page = page_of(req, "page");
  std::string rows;
  auto [first, last] = rows_of(page);
  for (int i = first; i < last; ++i) {
    // Ids and row numbers fall as the index rises, as on a board with the newest post first: index
    // 0 is number 30 with nttId 5000, index 29 is number 1 with nttId 4971.
    const int id = 5000 - i;
    rows += "<tr><td class=\"num\">" + std::to_string(SITE_ROWS_PER_PAGE * SITE_PAGES - i) +
            "</td><td class=\"subject\"><a href=\"view.do?nttId=" + std::to_string(id) +
            "&amp;page=" + std::to_string(page) + "\">" + board_title(i) +
            "</a></td><td class=\"writer\">총무과</td>" + "<td class=\"date\">" + board_date(i) +
            "</td><td class=\"hit\">" + std::to_string(100 + i * 7) + "</td></tr>";
  }
  // The placeholder is itself a tr in the tbody, so a row selector still finds one row past the
  // last page, but one without a td.subject.
  if (rows.empty())
    rows = "<tr><td colspan=\"5\" class=\"empty\">등록된 게시물이 없습니다.</td></tr>";
  std::string pager;
  for (int p = 1; p <= SITE_PAGES; ++p)
    pager += "<a href=\"?page=" + std::to_string(p) + "\">" + std::to_string(p) + "</a> ";
  html(res,
       "<main><h2>공지사항</h2><table class=\"board_list\"><thead><tr><th>번호</th><th>제목</th>"
       "<th>작성자</th><th>등록일</th><th>조회</th></tr></thead><tbody>" +
           rows + "</tbody></table><div class=\"paging\">" + pager + "</div></main>");
}

void news(const httplib::Request& req, httplib::Response& res) {
  const int page = page_of(req, "p");
  std::string items;
  auto [first, last] = rows_of(page);
  for (int i = first; i < last; ++i) {
    items += "<li><a class=\"tit\" href=\"/news/article/" + std::to_string(9000 + i) +
             "\">[속보] " + board_title(i) + "</a><span class=\"date\">" +
             std::to_string(1 + i % 23) + "시간 전</span></li>";
  }
  // The link is relative to /news/list, so page 1 leads to /news/list?p=2. Page 3 has no link,
  // which is how a crawler learns that the list has ended.
  std::string next =
      page < SITE_PAGES
          ? "<a class=\"next\" href=\"list?p=" + std::to_string(page + 1) + "\">다음</a>"
          : "";
  html(res, "<main><ul class=\"news_list\">" + items + "</ul><div class=\"paging\">" + next +
                "</div></main>");
}

nlohmann::json items_of(int page, int size, const char* prefix, int total) {
  // Starts as an array so that an empty page is written as [] and not null.
  nlohmann::json items = nlohmann::json::array();
  if (page < 1 || size < 1) return items;
  const int first = (page - 1) * size;
  // Stops at total as well as at the page's end: page 3 of size 10 with a total of 25 gives
  // indexes 20 to 24, five items.
  for (int i = first; i < first + size && i < total; ++i) {
    items.push_back({{"id", 7000 + i},
                     {"title", std::string(prefix) + board_title(i)},
                     {"date", "2024-03-" + std::to_string(10 + i % 18) + " 09:30"}});
  }
  return items;
}

void json(httplib::Response& res, const nlohmann::json& value) {
  res.set_content(value.dump(), "application/json; charset=utf-8");
}

void api_items(const httplib::Request& req, httplib::Response& res) {
  int page = page_of(req, "page");
  int size = req.has_param("size") ? page_of(req, "size") : SITE_ROWS_PER_PAGE;
  if (req.method == "POST") {
    const auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_object()) {
      // A JSON object replaces both values, and a key it lacks falls back to the default, not to
      // the query. Any other body leaves the query's values in force.
      page = body.value("page", 1);
      size = body.value("size", SITE_ROWS_PER_PAGE);
    }
  }
  json(res,
       {{"data", {{"list", items_of(page, size, "", SITE_API_TOTAL)}, {"total", SITE_API_TOTAL}}}});
}

void member_list(const httplib::Request& req, httplib::Response& res) {
  // Looks for name and value together anywhere in the header, so other cookies may come before it.
  // A sid with the login pages' value does not open this list.
  const bool member = req.get_header_value("Cookie").find(SITE_MEMBER_COOKIE) != std::string::npos;
  std::string rows;
  for (int i = 0; member && i < 5; ++i) {
    rows += "<li class=\"member\"><a href=\"/member/view?no=" + std::to_string(300 + i) +
            "\">회원 전용 자료 " + std::to_string(i + 1) + "</a></li>";
  }
  // Both answers go out with status 200, so a caller has to tell them apart by content.
  html(res, member ? "<ul class=\"member_list\">" + rows + "</ul>"
                   : "<p class=\"notice\">로그인이 필요합니다.</p>");
}

}  // namespace

// Topics repeat every ten rows, and the number keeps titles distinct: index 10 has the topic of
// index 0 but ends in (11).
std::string board_title(int index) {
  return std::string(TOPICS[static_cast<std::size_t>(index) % TOPICS.size()]) + " (" +
         std::to_string(index + 1) + ")";
}

FixtureSite::FixtureSite() : server_(BRIMLET_TESTKIT_SITE_DIR) {
  server_.get("/board/list.do", board);
  server_.get("/news/list", news);
  server_.get("/spa/data", [](const httplib::Request& req, httplib::Response& res) {
    json(res, {{"items", items_of(page_of(req, "page"), SITE_ROWS_PER_PAGE,
                                  "보도: ", SITE_ROWS_PER_PAGE * SITE_PAGES)}});
  });
  server_.get("/feed/more", [](const httplib::Request& req, httplib::Response& res) {
    // The default is 0 here because an offset counts items already shown. It is rounded down to a
    // whole page: offset 20 gives page 3, indexes 20 to 29, and offset 30 gives an empty list.
    const int offset = req.has_param("offset") ? page_of(req, "offset") : 0;
    json(res, {{"items", items_of(offset / SITE_ROWS_PER_PAGE + 1, SITE_ROWS_PER_PAGE,
                                  "소식: ", SITE_ROWS_PER_PAGE * SITE_PAGES)}});
  });
  server_.get("/member/list", member_list);
  server_.get("/api/items", api_items);
  server_.post("/api/items", api_items);
  // Comes last because routes have to be in place before the server thread starts to read them.
  server_.start();
}

}  // namespace brimlet::testkit
