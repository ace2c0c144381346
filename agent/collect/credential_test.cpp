#include "agent/collect/credential.hpp"

#include <gtest/gtest.h>

namespace brimlet::collect::credential {
namespace {

// Which pages may receive the credentials meant for a login URL: the login host's site
// (its host key, or a subdomain of that key) on the same scheme and port, or the site's own
// upgrade to https; never a look-alike, a parent or a sibling sharing only a suffix.
TEST(LoginSite, TheLoginHostsSiteOrItsOwnUpgradeToHttps) {
  const struct {
    const char* login;
    const char* page;
    bool same;
  } cases[] = {
      {"https://shop.example.kr/login", "https://shop.example.kr/member/login?x=1", true},
      {"https://Shop.Example.KR/login", "https://shop.example.kr/login", true},
      {"http://shop.example.kr:80/login", "http://shop.example.kr/login", true},
      {"https://shop.example.kr:443/login", "https://shop.example.kr/login", true},
      {"http://127.0.0.1:8080/login", "http://127.0.0.1:8080/login#form", true},
      {"http://user@shop.example.kr/login", "http://shop.example.kr/login", true},
      {"http://[::1]:8080/login", "http://[::1]:8080/login", true},
      {"http://shop.example.kr/login", "https://shop.example.kr/login", true},
      {"https://example.com/login", "https://www.example.com/login", true},
      {"https://www.example.com/login", "https://example.com/login", true},
      {"https://WWW.Example.com/login", "https://www.example.com/signin", true},
      {"http://example.com/login", "https://www.example.com/login", true},
      {"https://shop.example.kr/login", "https://www.shop.example.kr/login", true},
      {"https://example.com/login", "https://login.example.com/sso", true},
      {"https://www.example.com/login", "https://sso.auth.example.com/sso", true},
      {"https://example.co.kr/login", "https://sub.example.co.kr/login", true},
      {"http://example.com/login", "https://login.example.com/sso", true},
      // Anything else is another site, however close.
      {"http://shop.example.kr:8080/login", "https://shop.example.kr/login", false},
      {"https://shop.example.kr/login", "http://shop.example.kr/login", false},
      {"https://example.com/login", "https://example.com.evil.net/login", false},
      {"https://example.com/login", "https://evilexample.com/login", false},
      {"https://example.com/login", "https://wwwexample.com/login", false},
      {"https://example.com/login", "https://www.evil.net/login", false},
      {"https://example.co.kr/login", "https://evil.co.kr/login", false},
      {"https://example.co.kr/login", "https://co.kr/login", false},
      {"https://login.example.com/login", "https://example.com/login", false},
      {"https://shop.example.com/login", "https://mall.example.com/login", false},
      {"https://example.com/login", "https://example.com:8443/login", false},
      {"http://example.com/login", "https://example.com:8443/login", false},
      {"https://example.com/login", "http://www.example.com/login", false},
      {"https://example.com/login", "http://login.example.com/login", false},
      {"http://example.com/login", "http://example.com@evil.net/login", false},
      {"http://example.com/login", "http://www.example.com@evil.net/login", false},
      {"http://example.com@evil.net/login", "http://example.com/login", false},
      {"http://10.0.0.1/login", "http://10.0.0.1/login", true},
      {"http://127.0.0.1/login", "http://1.127.0.0.1/login", false},
      {"http://[::1]:8080/login", "http://[::2]:8080/login", false},
      {"https://shop.example.kr/login", "https://shop.example.kr.evil.example/login", false},
      {"http://127.0.0.1:8080/login", "http://localhost:8080/login", false},
      {"http://127.0.0.1:8080/login", "http://127.0.0.1:8081/login", false},
      {"http://127.0.0.1:8080/login", "about:blank", false},
      {"http://127.0.0.1:8080/login", "data:text/html,<form>", false},
      {"http://127.0.0.1:8080/login", "chrome-error://chromewebdata/", false},
      {"not a url", "not a url", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.login) + " -> " + c.page);
    EXPECT_EQ(_same_login_site(c.login, c.page), c.same);
  }
}

TEST(LoginSite, TheMessageNamesWhereThePageWent) {
  EXPECT_EQ(left_site_text("http://localhost:9000"),
            "로그인 페이지가 다른 사이트(http://localhost:9000)로 넘어가서 아이디/비밀번호를 "
            "입력하지 않았어요.");
  EXPECT_EQ(left_site_text(""),
            "로그인 페이지가 다른 사이트(알 수 없는 주소)로 넘어가서 아이디/비밀번호를 입력하지 "
            "않았어요.");
}

}  // namespace
}  // namespace brimlet::collect::credential
