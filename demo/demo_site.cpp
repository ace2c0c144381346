// The demo's website: a small public office's board (paged by query string), a news list
// (paged by a "다음" link), a JSON list API and one-page department listings (/dept/N, a
// list of its own per number, for the benchmarks' many channels), served on 127.0.0.1.
// Prints its base URL, then serves until it is stopped.
//
//   brimlet-demo-site [PORT]      PORT 0 (the default): any free port

#include <httplib.h>

#include <array>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace {

// Board and news share 3 pages of 10 rows, row indexes 0 to 29. The API runs out sooner, at index
// 24, so its page 3 is a short one with 5 items.
constexpr int ROWS_PER_PAGE = 10;
constexpr int PAGES = 3;
constexpr int API_TOTAL = 25;

constexpr std::array<std::string_view, 10> TOPICS = {
    "청년 일자리 지원사업 참여자 모집",  "겨울철 한파 대비 안전점검 안내",
    "공공도서관 야간 개방 연장",         "지역 문화축제 자원봉사자 모집",
    "주민참여예산 제안사업 결과 발표",   "도로 보수 공사에 따른 교통 통제",
    "소상공인 경영안정자금 2차 접수",    "어린이집 입소 대기 방법 변경",
    "상수도 요금 고지서 발송 일정 변경", "전기차 충전소 설치 장소 의견 수렴"};

// The index must not be negative, since the cast would wrap it to a huge value. Topics repeat
// every 10 rows and the number keeps titles distinct: index 12 gives the third topic with "(13)".
std::string title(int index) {
  return std::string(TOPICS[static_cast<std::size_t>(index) % TOPICS.size()]) + " (" +
         std::to_string(index + 1) + ")";
}

// A page number from the query; 1 when absent or unreadable.
int number(const httplib::Request& req, const char* name, int fallback = 1) {
  if (!req.has_param(name)) return fallback;
  const std::string text = req.get_param_value(name);
  // Six digits at most keep std::stoi and the later multiplication by ROWS_PER_PAGE within int. A
  // sign is rejected, but "0" passes and comes back as 0, so callers check the lower bound
  // themselves.
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos)
    return fallback;
  return std::stoi(text);
}

void html(httplib::Response& res, const std::string& body) {
  // The body is inserted as it stands, so callers pass finished markup.
  res.set_content(
      "<!DOCTYPE html><html lang=\"ko\"><head><meta charset=\"utf-8\"><title>브림시청</title>"
      "</head><body><nav><a href=\"/board/list.do\">공지사항</a> <a href=\"/news/list\">뉴스</a>"
      "</nav>" +
          body + "</body></html>",
      "text/html; charset=utf-8");
}

void board(const httplib::Request& req, httplib::Response& res) {
  const int page = number(req, "page");
  std::string rows;
  // Page 2 covers indexes 10 to 19. The page test sits in the loop condition, so page 0, which
  // would start at -10, never reaches title().
  for (int i = (page - 1) * ROWS_PER_PAGE; page >= 1 && page <= PAGES && i < page * ROWS_PER_PAGE;
       ++i) {
    // Ids fall as the index rises: page 1 starts at 5000, page 2 at 4990. The day stays between 1
    // and 9, so the fixed "0" before it always gives two digits; index 11 is dated 2024.12.03.
    rows += "<tr><td class=\"subject\"><a href=\"view.do?nttId=" + std::to_string(5000 - i) +
            "&amp;page=" + std::to_string(page) + "\">" + title(i) +
            "</a></td><td class=\"date\">2024." + std::to_string(1 + i % 12) + ".0" +
            std::to_string(1 + i % 9) + "</td></tr>";
  }
  // A page out of range is still a normal answer with one placeholder row, not an error status.
  if (rows.empty()) rows = "<tr><td class=\"empty\">등록된 게시물이 없습니다.</td></tr>";
  std::string pager;
  for (int p = 1; p <= PAGES; ++p)
    pager += "<a href=\"?page=" + std::to_string(p) + "\">" + std::to_string(p) + "</a> ";
  html(res, "<main><h2>공지사항</h2><table class=\"board_list\"><tbody>" + rows +
                "</tbody></table><div class=\"paging\">" + pager + "</div></main>");
}

void news(const httplib::Request& req, httplib::Response& res) {
  const int page = number(req, "p");
  std::string items;
  for (int i = (page - 1) * ROWS_PER_PAGE; page >= 1 && page <= PAGES && i < page * ROWS_PER_PAGE;
       ++i) {
    items += "<li><a class=\"tit\" href=\"/news/article/" + std::to_string(9000 + i) + "\">" +
             title(i) + "</a></li>";
  }
  // The last page has no link, which is how a client following it knows to stop. The relative
  // address resolves against /news/list, so page 1 leads to /news/list?p=2.
  std::string next =
      page < PAGES ? "<a class=\"next\" href=\"list?p=" + std::to_string(page + 1) + "\">다음</a>"
                   : "";
  html(res, "<main><ul class=\"news_list\">" + items + "</ul><div class=\"paging\">" + next +
                "</div></main>");
}

// One department's notices on one page: ROWS_PER_PAGE rows of their own.
void department(const httplib::Request& req, httplib::Response& res) {
  const std::string digits = req.matches[1];
  const int dept = std::stoi(digits);  // at most six digits, by the route
  // The route's digits also admit 0, which is no department.
  if (dept < 1) {
    res.status = 404;
    return;
  }
  std::string rows;
  for (int i = 0; i < ROWS_PER_PAGE; ++i) {
    // Multiplying by 100 leaves room for the 10 rows, so ids never overlap between departments:
    // department 12 has 1200 to 1209.
    rows += "<li><a class=\"tit\" href=\"/dept/" + std::to_string(dept) +
            "/view?id=" + std::to_string(dept * 100 + i) + "\">" + title(dept + i) +
            "</a><span class=\"date\">2024." + std::to_string(1 + (dept + i) % 12) + ".1" +
            std::to_string(i) + "</span></li>";
  }
  html(res, "<main><h2>부서 " + std::to_string(dept) + " 알림</h2><ul class=\"dept_list\">" + rows +
                "</ul></main>");
}

void api_items(const httplib::Request& req, httplib::Response& res) {
  const int page = number(req, "page");
  nlohmann::json list = nlohmann::json::array();
  // API_TOTAL is the upper bound here instead of PAGES; page 4 would start at 30 and yields an
  // empty list.
  for (int i = (page - 1) * ROWS_PER_PAGE; page >= 1 && i < page * ROWS_PER_PAGE && i < API_TOTAL;
       ++i) {
    list.push_back({{"id", 7000 + i},
                    {"title", title(i)},
                    {"date", "2024-03-" + std::to_string(10 + i % 18) + " 09:30"}});
  }
  // The total counts the items of all pages, not of this one.
  nlohmann::json answer = {{"data", {{"list", list}, {"total", API_TOTAL}}}};
  res.set_content(answer.dump(), "application/json; charset=utf-8");
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number reads as 0 and so also picks a free port.
  const int port = argc > 1 ? std::atoi(argv[1]) : 0;
  httplib::Server server;
  server.Get("/board/list.do", board);
  server.Get("/news/list", news);
  server.Get("/api/items", api_items);
  server.Get(R"(/dept/(\d{1,6}))", department);
  // The two calls report differently, one with a bool and one with the port itself, so both are
  // brought to a port number or a value that is not positive.
  const int bound = port > 0 ? (server.bind_to_port("127.0.0.1", port) ? port : -1)
                             : server.bind_to_any_port("127.0.0.1");
  if (bound <= 0) {
    std::cerr << "brimlet-demo-site: cannot listen on 127.0.0.1" << std::endl;
    return 1;
  }
  // Printed only after binding, when the real port is known; std::endl flushes it at once for a
  // program reading through a pipe, before the next call blocks.
  std::cout << "http://127.0.0.1:" << bound << std::endl;
  return server.listen_after_bind() ? 0 : 1;
}
