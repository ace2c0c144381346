// Browser jobs as the worker runs them: the member's stored session goes to the page for
// analysis, form actions and recipe trials, never to API detection, in real Chromium
// against the fixture site, with sessions stored in the real database.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <string>

#include "agent/store/credstore.hpp"
#include "agent/worker/worker.hpp"
#include "base/error.hpp"
#include "core/recipe.hpp"
#include "core/urlsafe.hpp"
#include "testkit/dev_loopback.hpp"
#include "testkit/fixture_server.hpp"
#include "testkit/fixture_site.hpp"
#include "testkit/pg_database.hpp"
#include "testkit/run_sync.hpp"

namespace brimlet::worker {
namespace {

using testkit::run_sync;

// SetUp inserts the same id as a literal 5 in its SQL text, so the two must change together.
constexpr std::int64_t MEMBER = 5;

// Both fields read the same anchor of a row: without "attr" the field takes its text, with "attr"
// the href. The map then renames "link" to "url", while "title" keeps its name and is the key the
// trial below reads from its sample.
constexpr const char* MEMBER_RECIPE = R"({
  "row": "li.member",
  "fields": [{"name": "title", "selector": "a"}, {"name": "link", "selector": "a", "attr": "href"}],
  "map": {"title": "title", "url": "link"}
})";

class BrowserJobs : public ::testing::Test {
 protected:
  // Lets the address gate accept the fixture site on 127.0.0.1. It is declared ahead of the site,
  // so it is in force before the site is built and until after it is destroyed.
  testkit::DevLoopback loopback;
  testkit::FixtureSite site;
  boost::asio::io_context io;

  void SetUp() override {
    testkit::private_database();
    // Rows of an earlier test are cleared first, and the user row goes in before the session that
    // is stored for it.
    testkit::reset_tables();
    testkit::run_sql("INSERT INTO brimlet_user (id) VALUES (5)");
    // The member's session for the fixture site: the cookie its members' list asks for.
    Json state = {
        {"cookies",
         {{{"name", "sid"}, {"value", "member-ok"}, {"domain", "127.0.0.1"}, {"path", "/"}}}},
        {"origins", Json::array()}};
    // The session is saved under /login while the jobs open /member/list, so the tests also depend
    // on the lookup matching more widely than the exact address.
    store::credstore::save_session(MEMBER, site.url("/login"), state);
  }

  // Drives the coroutine to its end on the fixture's io_context and lets its exception out, which
  // the EXPECT_THROW checks and the catch block below rely on.
  Json run(Json payload) { return run_sync(io, _run_browser_job(std::move(payload))); }

  // Requests for `path` that carried the member's cookie, and all requests for it.
  std::pair<int, int> cookie_requests(const std::string& path) {
    int with = 0, all = 0;
    for (const auto& request : site.server().requests_to(path)) {
      ++all;
      // Searched as a substring, since one Cookie header can carry several pairs.
      if (request.header("Cookie").find(testkit::SITE_MEMBER_COOKIE) != std::string::npos) ++with;
    }
    return {with, all};
  }
};

TEST_F(BrowserJobs, TheMembersSessionOpensTheMembersListForAnalysisAndTrials) {
  const std::string list = site.url("/member/list");

  // Whether the analysis found the members' rows (the page's menus are rows too).
  auto found_members = [](const Json& result) {
    for (const Json& pattern : result["patterns"]) {
      const Json& html = pattern["rowHtml"];
      // The type is tested first because get<std::string>() throws on a value that is not a
      // string; such a pattern is passed over.
      if (html.is_string() &&
          html.get<std::string>().find("/member/view?no=300") != std::string::npos)
        return true;
    }
    return false;
  };

  // A payload with only a url runs as an analysis, and without user_id no session is looked up.
  Json plain = run({{"url", list}});
  EXPECT_FALSE(found_members(plain)) << "without the session the page holds a login notice";

  Json analysed = run({{"action", "analyze"}, {"url", list}, {"user_id", MEMBER}});
  ASSERT_TRUE(found_members(analysed)) << analysed.dump();
  EXPECT_NE(analysed.dump().find("회원 전용 자료 1"), std::string::npos);

  Json interacted = run({{"action", "interact"}, {"url", list}, {"user_id", MEMBER}});
  EXPECT_TRUE(found_members(interacted)) << "no actions: the page is analysed as it stands";

  Json tried = run({{"action", "sample"},
                    {"site_url", list},
                    {"user_id", MEMBER},
                    {"recipe", Json::parse(MEMBER_RECIPE)}});
  EXPECT_EQ(tried["total"], 5);
  // An assertion rather than an expectation, because the next line indexes the first element.
  ASSERT_FALSE(tried["sample"].empty());
  EXPECT_EQ(tried["sample"][0]["title"], "회원 전용 자료 1");

  // The same recipe without user_id meets the login notice, which has no li.member row, so the
  // total is 0 and the job still succeeds.
  Json anonymous =
      run({{"action", "sample"}, {"site_url", list}, {"recipe", Json::parse(MEMBER_RECIPE)}});
  EXPECT_EQ(anonymous["total"], 0);

  auto [with, all] = cookie_requests("/member/list");
  // Five jobs ran and each loaded the list once: plain, analysed, interacted, tried and anonymous.
  // The three that named user_id carried the cookie, which gives 3 of 5.
  EXPECT_EQ(all, 5);
  EXPECT_EQ(with, 3);
}

TEST_F(BrowserJobs, ApiDetectionNeverCarriesTheMembersSession) {
  Json found =
      run({{"action", "detect_api"}, {"url", site.url("/member/list")}, {"user_id", MEMBER}});
  EXPECT_EQ(found["url"], site.url("/member/list"));
  EXPECT_EQ(found["api_found"], false);
  auto [with, all] = cookie_requests("/member/list");
  // Checking that one request did arrive gives the zero below its meaning: the page was opened,
  // and without the cookie.
  EXPECT_EQ(all, 1);
  EXPECT_EQ(with, 0);
}

TEST_F(BrowserJobs, NulCharactersOfAPagesAnswersLeaveTheResultAsReplacementCharacters) {
  testkit::FixtureServer api;
  api.get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        "<!doctype html><title>목록</title><ul id=list></ul><script>"
        "fetch('/api/list').then(r => r.json());</script>",
        "text/html; charset=utf-8");
  });
  api.get("/api/list", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"rows": [{"ti\u0000tle": "a\u0000"}, {"x": 1}, {"x": 2}]})",
                    "application/json");
  });
  api.start();
  Json found = run({{"action", "detect_api"}, {"url", api.url("/")}});
  ASSERT_EQ(found["candidates"].size(), 1u) << found.dump();
  // EF BF BD is U+FFFD in UTF-8. The hex escape ends at the following "t", which is not a hex
  // digit, so the literal needs no split.
  EXPECT_EQ(found["candidates"][0]["list_candidates"][0]["keys"],
            Json::array({"ti\xEF\xBF\xBDtle"}));
  EXPECT_EQ(found.dump().find("\\u0000"), std::string::npos) << found.dump();
}

TEST_F(BrowserJobs, PayloadsThatNameNoTaskOrLackWhatItNeedsFailBeforeAnyBrowserStarts) {
  struct Case {
    const char* payload;
    const char* kind;
    const char* message;
  };
  // The cases pin down the reading rules: action names are case-sensitive, a missing or empty
  // action means analyze, a url of the wrong type counts as missing, and user_id must be an
  // integer, so "5" in quotes fails.
  const Case cases[] = {
      {R"({"action": "export", "url": "http://127.0.0.1/"})", "ValueError",
       "미지원 browser action: export"},
      {R"({"action": "ANALYZE", "url": "http://127.0.0.1/"})", "ValueError",
       "미지원 browser action: ANALYZE"},
      {R"({"action": 7})", "ValueError", "미지원 browser action: 7"},
      {R"({})", "ValueError", "analyze job payload.url 없음"},
      {R"({"action": "", "url": 3})", "ValueError", "analyze job payload.url 없음"},
      {R"({"action": "sample", "recipe": {}})", "ValueError", "sample job payload.site_url 없음"},
      {R"({"action": "sample", "site_url": "http://127.0.0.1/"})", "ValueError",
       "sample job payload.recipe 없음"},
      {R"({"action": "interact", "url": "http://127.0.0.1/", "actions": {}})", "ValueError",
       "interact job payload.actions 가 목록이 아님"},
      {R"({"action": "analyze", "url": "http://127.0.0.1/", "user_id": "5"})", "ValueError",
       "analyze job payload.user_id 가 정수가 아님"},
  };
  for (const Case& c : cases) {
    try {
      run(Json::parse(c.payload));
      // Records the failure without throwing, so the remaining cases still run.
      ADD_FAILURE() << c.payload << " did not fail";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.payload;
      EXPECT_EQ(e.message(), c.message) << c.payload;
    }
  }
  // A recipe document that is not valid fails with the recipe's own error.
  EXPECT_THROW(run({{"action", "sample"},
                    {"site_url", site.url("/member/list")},
                    {"recipe", {{"fields", Json::array()}}}}),
               core::recipe::RecipeError);
  EXPECT_TRUE(site.server().requests().empty()) << "no browser reached the site";
}

TEST_F(BrowserJobs, AnAddressTheGateRefusesOpensNothing) {
  // Built after the fixture's own loopback setting, so refusal holds for the rest of this body;
  // the same address that the other tests open is now turned down.
  testkit::DevLoopback refuse(false);
  for (const char* action : {"analyze", "interact", "detect_api"}) {
    EXPECT_THROW(run({{"action", action}, {"url", site.url("/member/list")}}),
                 core::urlsafe::UnsafeUrlError)
        << action;
  }
  EXPECT_THROW(run({{"action", "sample"},
                    {"site_url", site.url("/member/list")},
                    {"recipe", Json::parse(MEMBER_RECIPE)}}),
               core::urlsafe::UnsafeUrlError);
  // The site's empty request log shows that the refusal came before any page load, for the three
  // url actions and for the recipe trial alike.
  EXPECT_TRUE(site.server().requests().empty());
}

}  // namespace
}  // namespace brimlet::worker
