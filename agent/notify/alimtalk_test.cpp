/*
 * Runs _send_alimtalk against a local HTTP server that plays the provider. The fixture points the
 * settings at that server and lets each test choose the status, body and delay of the reply. Its
 * send helper captures standard output, so a test can check the result, the log line and the
 * recorded requests together. The handler runs on the server's threads, so the reply's values are
 * shared under a mutex. The tests cover the exact request, the replies, the time limit, missing
 * input and the rule against plain http.
 */
#include "agent/notify/alimtalk.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/base64.hpp"
#include "testkit/dev_loopback.hpp"
#include "testkit/fixture_server.hpp"
#include "testkit/scoped_env.hpp"

namespace brimlet::notify {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testkit::ScopedEnv;

// Holds a hyphen, which must survive: hyphens are taken out of the phone and the date but not out
// of the token.
const std::string TOKEN = "Ab-_0123456789abcdefghijklmnopqrstuvwxyzABC";
// The euro sign takes three bytes in UTF-8, which makes 12 bytes in all and 16 base64 characters
// without padding. The + in the encoded form belongs to the standard alphabet, not the URL one.
const std::string KEY = "k€y-secret";
const std::string KEY_BASE64 = "a+KCrHktc2VjcmV0";

// A payload with everything a report needs. total_new and view_url are extras that must not turn
// up in the request.
Json report_payload() {
  Json payload = Json::object();
  payload["kind"] = "report";
  payload["report_name"] = "IT 뉴스";
  payload["total_new"] = 4;
  payload["view_url"] = "https://brimlet.example/r/" + TOKEN;
  payload["view_token"] = TOKEN;
  payload["member_name"] = "홍길동";
  payload["requested_date"] = "2026-03-01";
  return payload;
}

// Of these fields _send_alimtalk reads only the phone and the payload, so the tests vary just
// those two.
Pending report_for(std::optional<std::string> phone, Json payload = report_payload()) {
  return Pending{11, 5, "member@example.com", std::move(phone), std::move(payload)};
}

// The provider's endpoint on loopback, answering as the test says, and the settings that
// point at it.
class AlimtalkTest : public ::testing::Test {
 protected:
  AlimtalkTest() {
    server_.post("/api/v2/send/", [this](const httplib::Request&, httplib::Response& res) {
      // The reply is set under the lock, but the sleep comes after the unlock, so a slow reply
      // does not block a test calling answer or delay.
      std::unique_lock lock(mutex_);
      const auto delay = delay_;
      res.status = status_;
      res.set_content(answer_, "application/json");
      lock.unlock();
      if (delay.count() > 0) std::this_thread::sleep_for(delay);
    });
    server_.start();
    // The address is known only once the server has started, so this setting cannot join the
    // others in env_'s initializer. Its trailing slash also exercises the trimming of the base
    // URL.
    env_.push_back(std::make_unique<ScopedEnv>("BRIMLET_ALIMTALK_URL", server_.url("/")));
  }
  ~AlimtalkTest() override {
    // Last set, first undone. A vector's own destructor promises no order, which would matter if a
    // variable were set twice.
    while (!env_.empty())
      env_.pop_back();
  }

  // Runs one delivery and gives back what it logged.
  std::string send(const Pending& pending, bool* result = nullptr) {
    ::testing::internal::CaptureStdout();
    bool sent = false;
    try {
      sent = _send_alimtalk(pending, "the message text");
    } catch (...) {
      ::testing::internal::GetCapturedStdout();
      // The capture has to end on this path too, as GoogleTest allows only one stdout capture at a
      // time. The text is dropped and result stays untouched.
      throw;
    }
    if (result) *result = sent;
    return ::testing::internal::GetCapturedStdout();
  }

  void answer(int status, std::string body) {
    std::lock_guard lock(mutex_);
    status_ = status;
    answer_ = std::move(body);
  }
  void delay(std::chrono::milliseconds pause) {
    std::lock_guard lock(mutex_);
    delay_ = pause;
  }

  // What the provider answers, read on the server's threads: declared before the server,
  // which stops first, so that they outlive a handler still sleeping when a test ends.
  std::mutex mutex_;
  // By default the provider accepts, so a test that sets no reply of its own expects a sent
  // report.
  int status_ = 200;
  std::string answer_ = R"({"code": 200, "success": 1, "message": "OK"})";
  std::chrono::milliseconds delay_{0};
  testkit::DevLoopback loopback_;
  testkit::FixtureServer server_;
  // Filled by a lambda because an initializer list copies its elements and unique_ptr cannot be
  // copied.
  std::vector<std::unique_ptr<ScopedEnv>> env_ = [] {
    std::vector<std::unique_ptr<ScopedEnv>> env;
    env.push_back(std::make_unique<ScopedEnv>("BRIMLET_ALIMTALK_KEY", KEY));
    env.push_back(std::make_unique<ScopedEnv>("BRIMLET_ALIMTALK_TPL_REPORT", "TPL_REPORT_01"));
    env.push_back(std::make_unique<ScopedEnv>("BRIMLET_ALIMTALK_CALLBACK", "0212345678"));
    // One second, which the slow-provider test relies on to be cut off before its reply comes.
    env.push_back(std::make_unique<ScopedEnv>("BRIMLET_NOTIFY_TIMEOUT", "1"));
    env.push_back(std::make_unique<ScopedEnv>("BRIMLET_SERVER_URL", "https://brimlet.example"));
    return env;
  }();
};

TEST_F(AlimtalkTest, TheRequestByteForByte) {
  bool sent = false;
  // The phone has hyphens and a trailing blank, and both must be gone in the body below. The empty
  // string means that a successful delivery logs nothing.
  EXPECT_EQ(send(report_for("010-1234-5678 "), &sent), "");
  EXPECT_TRUE(sent);
  const auto requests = server_.requests_to("/api/v2/send/");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/v2/send/");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json;charset=UTF-8");
  EXPECT_EQ(requests[0].header("AUTH"), KEY_BASE64);
  // Compared as text, so the order of the members, the blanks after colons and commas and the
  // unescaped Korean all count. The date has lost its hyphens and the token stands twice.
  EXPECT_EQ(
      requests[0].body,
      R"({"templateCode": "TPL_REPORT_01", "reSend": "N", "resendCallback": "0212345678", )"
      R"("list": [{"phone": "01012345678", "templateParam": ["홍길동", "20260301", "IT 뉴스", ")" +
          TOKEN + R"(", ")" + TOKEN + R"("]}]})");
}

TEST_F(AlimtalkTest, AnswersOfTheProvider) {
  struct Case {
    std::string name;
    int status;
    std::string answer;
    bool sent;
    std::string log;  // the start of the one line logged
  };
  // The HTTP 500 row carries a body that would be accepted, so the status alone must fail it. The
  // text "200" is refused though its log reads code=200. The message with a line break must come
  // out with the break escaped, so that a reply cannot start a log line of its own.
  const std::vector<Case> cases = {
      {"accepted", 200, R"({"code": 200, "success": 1, "message": "OK"})", true, ""},
      {"accepted, more than one", 200, R"({"success": 2, "code": 200})", true, ""},
      {"success 0", 200, R"({"code": 200, "success": 0, "message": "template mismatch"})", false,
       "[notify] alimtalk rejected: code=200 msg=template mismatch\n"},
      {"success absent", 200, R"({"code": 200, "message": "?"})", false,
       "[notify] alimtalk rejected: code=200 msg=?\n"},
      {"another code", 200, R"({"code": 401, "success": 1, "message": "인증 실패"})", false,
       "[notify] alimtalk rejected: code=401 msg=인증 실패\n"},
      {"code as text", 200, R"({"code": "200", "success": 1})", false,
       "[notify] alimtalk rejected: code=200 msg=None\n"},
      {"message with a line break", 200, R"({"code": 500, "message": "a\n[worker] forged"})", false,
       "[notify] alimtalk rejected: code=500 msg=a\\n[worker] forged\n"},
      {"HTTP error", 500, R"({"code": 200, "success": 1})", false,
       "[notify] alimtalk http error: HTTPError: HTTP 500\n"},
      {"not JSON", 200, "<html>busy</html>", false,
       "[notify] alimtalk http error: ValueError: the AlimTalk answer is not valid JSON"},
      {"not UTF-8", 200, "{\"code\": 200, \"success\": 1, \"message\": \"\xff\"}", false,
       "[notify] alimtalk http error: ValueError: the AlimTalk answer is not valid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.status, c.answer);
    // Starts as the opposite of what is expected, so a result that was never written fails the
    // check.
    bool sent = !c.sent;
    const std::string log = send(report_for("01012345678"), &sent);
    EXPECT_EQ(sent, c.sent);
    if (c.log.empty()) {
      EXPECT_EQ(log, "");
    } else {
      // Only the start is compared, as a parse error may add details after it. The count below
      // still holds the log to a single line.
      EXPECT_THAT(log, ::testing::StartsWith(c.log));
      EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    }
    // Neither the key nor its encoded form may show up in the log, whatever the reply was.
    EXPECT_THAT(log, Not(HasSubstr(KEY)));
    EXPECT_THAT(log, Not(HasSubstr(KEY_BASE64)));
  }
  // One request for each case: no failure is tried again, not even the HTTP 500.
  EXPECT_EQ(server_.requests_to("/api/v2/send/").size(), cases.size());
}

TEST_F(AlimtalkTest, AnAnswerThatIsJsonButNoObjectIsAnError) {
  // An array parses as JSON, so the error comes after the exchange and is thrown to the caller,
  // not logged as an http error.
  answer(200, "[200]");
  EXPECT_THROW(send(report_for("01012345678")), ValueError);
}

TEST_F(AlimtalkTest, ASlowProviderIsCutOffAtTheTimeLimit) {
  delay(std::chrono::milliseconds(2500));
  const auto started = std::chrono::steady_clock::now();
  bool sent = true;
  const std::string log = send(report_for("01012345678"), &sent);
  EXPECT_FALSE(sent);
  EXPECT_THAT(log, ::testing::StartsWith("[notify] alimtalk http error: TimeoutError: "));
  // The bound is below the 2500 ms delay, so it holds only if the call gave up before the reply.
  // With a limit of 1 s there is ample room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2400));
}

TEST_F(AlimtalkTest, NothingIsSentWhenAnythingIsMissing) {
  struct Case {
    std::string name;
    std::optional<std::string> phone = "010-1234-5678";
    std::function<void(Json&)> change_payload = [](Json&) {};
    // The default sets the timeout to the value it already has, so a case that names no setting
    // changes nothing.
    std::pair<std::string, std::optional<std::string>> setting{"BRIMLET_NOTIFY_TIMEOUT", "1"};
  };
  std::vector<Case> cases = {
      {"no phone", std::nullopt},
      {"empty phone", ""},
      {"phone of hyphens and blanks", " - "},
      {"new-items payload", "010-1234-5678",
       [](Json& p) {
         // Replaces the whole payload, so "kind" is gone along with the report's members.
         p = {{"channel_name", "c"}, {"new", 1}};
       }},
      {"broken payload", "010-1234-5678", [](Json& p) { p["kind"] = "broken"; }},
      {"report text without the kind", "010-1234-5678", [](Json& p) { p.erase("kind"); }},
  };
  // Absent, empty and null must all count as missing. With the six cases above, these twelve and
  // the eight for settings below, 26 run.
  for (const std::string member : {"member_name", "requested_date", "report_name", "view_token"}) {
    cases.push_back({member + " missing", "010-1234-5678", [member](Json& p) { p.erase(member); }});
    cases.push_back({member + " empty", "010-1234-5678", [member](Json& p) { p[member] = ""; }});
    cases.push_back(
        {member + " null", "010-1234-5678", [member](Json& p) { p[member] = nullptr; }});
  }
  for (const std::string setting : {"BRIMLET_ALIMTALK_KEY", "BRIMLET_ALIMTALK_TPL_REPORT",
                                    "BRIMLET_ALIMTALK_CALLBACK", "BRIMLET_ALIMTALK_URL"}) {
    cases.push_back({setting + " unset", "010-1234-5678", [](Json&) {}, {setting, std::nullopt}});
    cases.push_back({setting + " empty", "010-1234-5678", [](Json&) {}, {setting, ""}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json payload = report_payload();
    c.change_payload(payload);
    // Lives for one round of the loop, so a setting taken away in one case is not missing in the
    // next.
    const ScopedEnv setting(c.setting.first, c.setting.second);
    bool sent = true;
    // Missing input is no error: the result is false and nothing is logged.
    EXPECT_EQ(send(report_for(c.phone, payload), &sent), "");
    EXPECT_FALSE(sent);
  }
  // Looks at requests to any path, after all cases, so a single one sent by any case fails the
  // test.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(AlimtalkTest, PlainHttpOnlyUnderTheDevelopmentSetting) {
  // Overrides the fixture's loopback_ for this test, while the URL setting still names the http
  // server.
  const testkit::DevLoopback off(false);
  bool sent = true;
  // The refusal is thrown inside the delivery's try block, so it shows as a log line and false
  // rather than as an exception, and the server sees no request.
  EXPECT_EQ(send(report_for("01012345678"), &sent),
            "[notify] alimtalk http error: ValueError: BRIMLET_ALIMTALK_URL must be an https "
            "address\n");
  EXPECT_FALSE(sent);
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace brimlet::notify
