// The login address passes the URL gate before any browser window opens.

#include "desktop/engine/local_login.hpp"

#include <gtest/gtest.h>

#include <string>

#include "testkit/dev_loopback.hpp"

namespace brimlet::desktop::engine::local_login {
namespace {

// No browser is installed anywhere: an address that got past the gate would end with the
// missing-browser text instead.
TEST(LocalLoginGate, RefusedAddressesNeverOpenAWindow) {
  const testkit::DevLoopback no_loopback(false);
  const struct {
    std::string url;
    std::string reason;
  } cases[] = {
      {"http://127.0.0.1:9/login", "로그인 페이지를 열지 못했어요(UnsafeUrlError)."},
      {"http://169.254.169.254/latest/meta-data/",
       "로그인 페이지를 열지 못했어요(UnsafeUrlError)."},
      {"file:///etc/passwd", "로그인 페이지를 열지 못했어요(UnsafeUrlError)."},
      {"javascript:alert(1)", "로그인 페이지를 열지 못했어요(UnsafeUrlError)."},
      {"http://[::1/login", "로그인 페이지를 열지 못했어요(ValueError)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const Result r =
        _capture(c.url, 60, true, Seams{.locator = automation::BrowserLocator{}, .user = {}});
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_FALSE(r.session);
  }
}

TEST(LocalLoginGate, AnAddressThatPassesMeetsTheMissingBrowser) {
  const testkit::DevLoopback loopback;
  const Result r = _capture("http://127.0.0.1:9/login", 60, true,
                            Seams{.locator = automation::BrowserLocator{}, .user = {}});
  EXPECT_EQ(r.reason, "브라우저 창을 열 수 없어요. Edge 또는 Chrome 이 설치돼 있어야 합니다.");
  EXPECT_FALSE(r.session);
}

}  // namespace
}  // namespace brimlet::desktop::engine::local_login
