// The fake service's download side, which the desktop's update tests rely on: files under
// /dl/, the request log, and a download broken off halfway.

#include "testkit/fake_service.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/error.hpp"
#include "base/http.hpp"

namespace brimlet::testkit {
namespace {

// Blocks until the whole response is in. An error status such as 404 or 503 comes out as a thrown
// HTTPError, so callers read the body without checking a status.
base::http::Response get(const std::string& url) {
  base::http::Request request;
  request.url = url;
  request.headers = {{"User-Agent", "BrimletDesktop/1.2.3"}};
  request.read_timeout = std::chrono::milliseconds(5000);
  return base::http::perform(request);
}

TEST(FakeServiceFiles, ServesRecordsAndCutsShort) {
  FakeService service;
  std::string installer(300000, '\0');
  // The pattern runs through all 256 byte values before repeating (index 37 gives 259, stored as
  // 3), so zero and non-ASCII bytes must survive the transfer too.
  for (std::size_t i = 0; i < installer.size(); ++i) installer[i] = static_cast<char>(i * 7);
  service.serve("/dl/latest.json", R"({"version": "1.2.4"})", "application/json");
  service.serve("/dl/Brimlet-1.2.4.exe", installer);
  service.start();

  EXPECT_EQ(get(service.base_url() + "/dl/latest.json").body, R"({"version": "1.2.4"})");
  EXPECT_EQ(get(service.base_url() + "/dl/Brimlet-1.2.4.exe").body, installer);
  try {
    get(service.base_url() + "/dl/none.exe");
    // Reached only if nothing was thrown; without it a missing 404 would pass unnoticed.
    ADD_FAILURE() << "no error";
  } catch (const HTTPError& e) {
    EXPECT_EQ(e.status(), 404);
  }

  service.cut_short("/dl/Brimlet-1.2.4.exe", 1000);
  EXPECT_THROW(get(service.base_url() + "/dl/Brimlet-1.2.4.exe"), Error);
  // Once only: the next download is whole again.
  EXPECT_EQ(get(service.base_url() + "/dl/Brimlet-1.2.4.exe").body, installer);

  const auto sent = service.requests_to("/dl/latest.json");
  // Fatal, because sent[0] below must exist.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].header("User-Agent"), "BrimletDesktop/1.2.3");
  // The whole, the broken-off and the repeated download; the 404 went to another path.
  EXPECT_EQ(service.requests_to("/dl/Brimlet-1.2.4.exe").size(), 3u);
}

TEST(FakeServiceFiles, CannedAnswerServesOnce) {
  FakeService service;
  service.serve("/dl/latest.json", "{}");
  // Takes precedence over the served file for one request, so the order of the two downloads below
  // matters.
  service.answer_once("/dl/latest.json", 503, "busy");
  service.start();
  EXPECT_THROW(get(service.base_url() + "/dl/latest.json"), HTTPError);
  EXPECT_EQ(get(service.base_url() + "/dl/latest.json").body, "{}");
}

}  // namespace
}  // namespace brimlet::testkit
