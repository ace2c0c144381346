// Device calls against the fake service and against peers that misbehave, all on loopback.

#include "desktop/engine/device_api.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/error.hpp"
#include "base/http.hpp"
#include "testkit/fake_service.hpp"
#include "testkit/fixture_server.hpp"

namespace brimlet::desktop::engine::device_api {
namespace {

using namespace std::chrono_literals;

constexpr const char* KEY = "dk-secret-7f3a";

// The service knows the key before it starts, so each test can call it at once.
class DeviceCall : public ::testing::Test {
 protected:
  DeviceCall() {
    service.set_key(KEY);
    service.start();
  }
  testkit::FakeService service;
};

// Gives the error as describe() words it, with its kind in front, such as "ValueError: ...". An
// action that succeeds gives "no error", which fails the comparisons made with it.
std::string failure_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return describe(e);
  }
  return "no error";
}

TEST_F(DeviceCall, PostsJsonUnderTheKeyAndReadsTheAnswer) {
  // The base ends in extra slashes on purpose: the request must still arrive under exactly
  // "/v1/agent/session", the path looked up below.
  const Json answer = _call(service.base_url() + "//", "/v1/agent/session", KEY,
                            Json{{"login_url", "https://shop.example/login"},
                                 {"site_name", "쇼핑 몰"},
                                 {"storage_state", {{"cookies", Json::array()}}}});
  EXPECT_EQ(answer["host"], "shop.example");
  const auto sent = service.requests_to("/v1/agent/session");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].header("Authorization"), std::string("Bearer ") + KEY);
  // UTF-8 as it is, no \u escapes, members in the order given.
  EXPECT_NE(sent[0].body.find("\"site_name\": \"쇼핑 몰\""), std::string::npos) << sent[0].body;
  EXPECT_LT(sent[0].body.find("login_url"), sent[0].body.find("storage_state"));
}

TEST_F(DeviceCall, NoBodyIsAnEmptyObject) {
  // The two ways to have no body: an empty optional, and an optional that holds JSON null.
  for (const std::optional<Json>& body : {std::optional<Json>(), std::optional<Json>(Json())}) {
    // Cleared so that the count below is of this pass alone.
    service.clear_log();
    EXPECT_EQ(_call(service.base_url(), "/v1/agent/claim", KEY, body), (Json{{"job", nullptr}}));
    ASSERT_EQ(service.requests().size(), 1u);
    EXPECT_EQ(service.requests()[0].body, "{}");
  }
}

TEST_F(DeviceCall, StatusesOutside2xxAreHttpErrorsWithStatusAndBody) {
  struct Case {
    int status;
    std::string body;
  };
  // The bodies are JSON, plain text and nothing: an error's body is handed on as it came and never
  // parsed.
  const Case cases[] = {{401, R"({"detail": "invalid device key"})"},
                        {404, R"({"detail": "no such job"})"},
                        {500, "Internal Server Error"},
                        {304, ""}};
  for (const auto& c : cases) {
    service.answer_once("/v1/agent/collect", c.status, c.body);
    try {
      _call(service.base_url(), "/v1/agent/collect", KEY, Json{{"channel_id", 3}});
      // Does not end the test, so the remaining statuses are still tried.
      ADD_FAILURE() << c.status << ": no error";
    } catch (const HTTPError& e) {
      EXPECT_EQ(e.status(), c.status);
      EXPECT_EQ(e.body(), c.body);
    }
  }
  // A success that carries no JSON is no answer either.
  service.answer_once("/v1/agent/collect", 204, "");
  // 204 passes the status check, and parsing the empty body is what fails.
  EXPECT_TRUE(failure_of([&] {
                _call(service.base_url(), "/v1/agent/collect", KEY);
              }).starts_with("ValueError: "));
}

TEST_F(DeviceCall, WrongOrRevokedKeyIs401) {
  EXPECT_EQ(failure_of([&] { _call(service.base_url(), "/v1/agent/claim", "other"); }),
            "HTTPError: HTTP 401");
  // The key that was valid a moment ago must now fail just like an unknown one.
  service.revoke();
  EXPECT_EQ(failure_of([&] { _call(service.base_url(), "/v1/agent/claim", KEY); }),
            "HTTPError: HTTP 401");
}

// A service that misbehaves: redirects, answers that are not JSON, too large or too slow.
class RoguePeer : public ::testing::Test {
 protected:
  RoguePeer() {
    // Answers with valid JSON, so a redirect that was followed would look like a success and show
    // up in this server's log.
    elsewhere.post("/v1/agent/claim", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"job": null})", "application/json");
    });
    elsewhere.start();
    rogue.post("/redirect/(\\d+)", [this](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_header("Location", elsewhere.url("/v1/agent/claim"));
    });
    rogue.post("/html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html>login</html>", "text/html");
    });
    rogue.post("/huge", [](const httplib::Request&, httplib::Response& res) {
      // Two bytes over the limit, and still valid JSON, so only the size can make the call fail.
      res.set_content("[" + std::string(ANSWER_MAX_BYTES, ' ') + "]", "application/json");
    });
    rogue.post("/slow", [](const httplib::Request&, httplib::Response& res) {
      // Longer than the 1 s timeout its case passes. The total limit stays at 300 s there, so the
      // wait for data is what runs out.
      std::this_thread::sleep_for(std::chrono::milliseconds(4000));
      res.set_content("{}", "application/json");
    });
    rogue.start();
  }
  testkit::FixtureServer elsewhere;
  testkit::FixtureServer rogue;
};

TEST_F(RoguePeer, RedirectsAreAnswersNotFollowed) {
  // 307 and 308 matter most here, since a client that follows them repeats the POST with its body.
  for (int status : {301, 302, 303, 307, 308}) {
    try {
      _call(rogue.url("/"), "/redirect/" + std::to_string(status), KEY);
      ADD_FAILURE() << status << ": no error";
    } catch (const HTTPError& e) {
      EXPECT_EQ(e.status(), status);
    }
  }
  // The thrown status alone does not show that no second request was made; the empty log does.
  EXPECT_TRUE(elsewhere.requests().empty()) << "the key left for another host";
}

TEST_F(RoguePeer, FailuresNameNoKey) {
  struct Case {
    std::string base;
    std::string path;
    std::string kind;
    std::chrono::milliseconds timeout;
  };
  // One case for each stage that can fail: parsing, the size limit, waiting for data and
  // connecting. The large answer gets more time so that its size, not the clock, ends the call.
  const Case cases[] = {
      {rogue.url("/"), "/html", "ValueError", 10s},
      {rogue.url("/"), "/huge", "ConnectionError", 30s},
      {rogue.url("/"), "/slow", "TimeoutError", 1s},
      {"http://127.0.0.1:" + std::to_string(testkit::unused_port()), "/v1/agent/claim",
       "ConnectionError", 10s},
  };
  for (const auto& c : cases) {
    const std::string failure =
        failure_of([&] { _call(c.base, c.path, KEY, std::nullopt, c.timeout); });
    EXPECT_TRUE(failure.starts_with(c.kind + ": ")) << c.path << ": " << failure;
    // The key was sent in the header of these requests, so its absence is checked in the whole
    // text, not just the kind.
    EXPECT_EQ(failure.find(KEY), std::string::npos) << failure;
  }
}

}  // namespace
}  // namespace brimlet::desktop::engine::device_api
