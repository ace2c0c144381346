// The collectability verdict: each rule, their order, and what counts as a redirect.

#include "agent/analyze/analyze.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "agent/analyze/url_parts.hpp"

namespace brimlet::analyze {
namespace {

// Runs tables of inputs through `_hint` and `_split_url`, with no browser or network involved.
// `_hint` turns the requested address, the address arrived at, the title, the status and the
// patterns into one verdict word, and most rows vary one of these while the others stay harmless.
// The `_split_url` table pins the scheme, authority and path pieces that the redirect rows speak
// of. `ROWS` and `NONE` are shared read-only inputs for a page with and without a found list.
const Json ROWS = Json::parse(R"([{"rowSelector": "table.board_list tr", "colCount": 5}])");
const Json NONE = Json::array();

// Rows are filled by position, so a new or moved field shifts every row; swapping the two
// addresses would still compile.
struct HintCase {
  const char* why;
  std::string url;
  std::string final_url;
  std::string title;
  // Empty means no status is known, which by itself refuses nothing: such a row still goes on to
  // the pattern check.
  std::optional<int> status;
  Json patterns;
  std::string hint;
};

// Rows carry conflicting evidence on purpose. The 403 row also has a login redirect, a login title
// and patterns, yet expects "blocked". Together they fix the order: blocked, rate_limited,
// login_or_blocked, no_pattern, ok.
TEST(Hint, FirstRuleThatHoldsDecides) {
  const std::string list = "https://www.hanbit.go.kr/board/list.do";
  const std::string login = "https://www.hanbit.go.kr/member/login.do?returnUrl=%2Fboard";
  // In the `in.example.com` row neither part holds a mark alone, but path plus authority reads
  // "/signin.example.com". In the port row only ":8080" disappears, which is enough for a
  // redirect, and the mark is then found in the unchanged path.
  const HintCase cases[] = {
      {"refusals win over everything", list, login, "로그인", 403, ROWS, "blocked"},
      {"401", list, list, "", 401, ROWS, "blocked"},
      {"418", list, list, "", 418, NONE, "blocked"},
      {"slow down before the login checks", list, login, "로그인", 429, ROWS, "rate_limited"},
      {"other error statuses decide nothing", list, list, "공지사항", 500, ROWS, "ok"},
      {"no status", list, list, "공지사항", std::nullopt, NONE, "no_pattern"},
      {"redirected to a login path", list, login, "한빛구청", 200, ROWS, "login_or_blocked"},
      {"the login page asked for is judged by its title", login, login, "한빛구청", 200, ROWS,
       "ok"},
      {"title anywhere", list, list, "공지사항 - 로그인 필요", 200, ROWS, "login_or_blocked"},
      {"each title mark", list, list, "접근이 제한되었습니다", 200, ROWS, "login_or_blocked"},
      {"title marks compare case-sensitively", list, list, "CAPTCHA", 200, ROWS, "ok"},
      {"lower-case captcha", list, list, "captcha check", 200, ROWS, "login_or_blocked"},
      {"login before no_pattern", list, login, "", 200, NONE, "login_or_blocked"},
      {"no rows", list, list, "공지사항", 200, NONE, "no_pattern"},
      {"patterns that are no list count as none", list, list, "", 200, Json::object(),
       "no_pattern"},
      // What counts as a redirect: path or authority as written.
      {"a redirect without a mark", list, "https://www.hanbit.go.kr/board/list2.do", "", 200, ROWS,
       "ok"},
      {"marks in the new path are found in any case", list, "https://www.hanbit.go.kr/SSO/Gate.do",
       "", 200, ROWS, "login_or_blocked"},
      {"marks in the new authority", "https://shop.example.com/list",
       "https://auth.example.com/list", "", 200, ROWS, "login_or_blocked"},
      {"a port is part of the authority", "http://example.com:8080/auth/list",
       "http://example.com/auth/list", "", 200, ROWS, "login_or_blocked"},
      {"path followed directly by authority", "https://in.example.com/list",
       "https://in.example.com/sign", "", 200, ROWS, "login_or_blocked"},
      {"user information is part of the authority", "http://example.com/sso/list",
       "http://user@example.com/sso/list", "", 200, ROWS, "login_or_blocked"},
      {"a case change of the path is a redirect", "https://example.com/Auth/list",
       "https://example.com/auth/list", "", 200, ROWS, "login_or_blocked"},
      {"so is one of the host", "https://Member.Example.com/", "https://member.example.com/", "",
       200, ROWS, "login_or_blocked"},
      {"a scheme change is no redirect", "http://www.example.com/member/list",
       "https://www.example.com/member/list", "", 200, ROWS, "ok"},
      {"a query change is no redirect", "https://example.com/login?next=1",
       "https://example.com/login?next=2", "", 200, ROWS, "ok"},
      {"a fragment change is no redirect", "https://example.com/auth/news",
       "https://example.com/auth/news#top", "", 200, ROWS, "ok"},
      {"host only, then the root path: redirected", "https://member.example.com",
       "https://member.example.com/", "", 200, ROWS, "login_or_blocked"},
      {"host only without a mark", "https://news.example.com", "https://news.example.com/", "", 200,
       NONE, "no_pattern"},
  };
  for (const auto& c : cases) {
    // All rows share one expectation line, so a failure is told apart only by this text.
    SCOPED_TRACE(c.why);
    EXPECT_EQ(_hint(c.url, c.final_url, c.title, c.status, c.patterns), c.hint);
  }
}

// Loops over the lists `_hint` is tested against, so a mark added there is covered without a new
// row.
TEST(Hint, EveryLoginMarkCounts) {
  for (std::string_view mark : LOGIN_MARK) {
    SCOPED_TRACE(mark);
    const std::string to = "https://example.com/x/" + std::string(mark) + "/y";
    EXPECT_EQ(_hint("https://example.com/list", to, "", 200, ROWS), "login_or_blocked");
    // Same address on both sides: without a redirect, a mark in the path must not count.
    EXPECT_EQ(_hint(to, to, "", 200, ROWS), "ok");
  }
  for (std::string_view mark : BLOCK_TITLE) {
    SCOPED_TRACE(mark);
    // Equal addresses and present patterns leave the title as the only possible cause; the
    // brackets show that a mark is found inside longer text.
    EXPECT_EQ(_hint("https://example.com/", "https://example.com/", "[" + std::string(mark) + "]",
                    200, ROWS),
              "login_or_blocked");
  }
}

TEST(UrlParts, SplitsAsWritten) {
  struct Case {
    std::string url, scheme;
    std::optional<std::string> authority;
    std::string path;
  } cases[] = {
      {"HTTPS://User@Example.COM:8443/A/b?q=1#f", "HTTPS", "User@Example.COM:8443", "/A/b"},
      {"http://example.com", "http", "example.com", ""},
      {"http://example.com?x=/y", "http", "example.com", ""},
      {"http://[::1]:80/p#x?y", "http", "[::1]:80", "/p"},
      {"http:///path", "http", "", "/path"},
      {"mailto:someone@example.com", "mailto", std::nullopt, "someone@example.com"},
      {"/relative/path?x", "", std::nullopt, "/relative/path"},
      {"1http://x/y", "", std::nullopt, "1http://x/y"},
      {"//example.com/p", "", "example.com", "/p"},
      {"", "", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const UrlParts parts = _split_url(c.url);
    EXPECT_EQ(parts.scheme, c.scheme);
    EXPECT_EQ(parts.authority, c.authority);
    EXPECT_EQ(parts.path, c.path);
  }
}

}  // namespace
}  // namespace brimlet::analyze
