// local_login through the bridge: a real headed Chromium on a private X display takes the
// session of a fixture site on 127.0.0.1, and the bridge stores it on the fake service.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "desktop/engine/local_login.hpp"
#include "desktop/engine/local_worker.hpp"
#include "desktop/shell/api.hpp"
#include "testkit/dev_loopback.hpp"
#include "testkit/fake_service.hpp"
#include "testkit/fixture_server.hpp"
#include "testkit/scoped_env.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/xvfb.hpp"

namespace brimlet::desktop::shell {
namespace {

namespace fs = std::filesystem;
namespace local_login = engine::local_login;
namespace local_worker = engine::local_worker;
using testkit::ScopedEnv;

// The one browser binary these tests run. A fixed path keeps whatever else is installed on the
// machine out of the result.
const char* CHROMIUM = "/usr/lib/chromium/chromium";

// Replaces just the Chromium candidates; the locator's remaining fields keep their defaults.
automation::BrowserLocator chromium_only() {
  automation::BrowserLocator locator;
  locator.chromium = {CHROMIUM};
  return locator;
}

// What the fixture site's visit leaves in the session.
bool holds_visit_cookie(const Json& storage_state) {
  // The type and the key are checked before the list is read, so a null or cookie-less state gives
  // false here and the caller's assertion can print the request body.
  if (!storage_state.is_object() || !storage_state.contains("cookies")) return false;
  for (const auto& c : storage_state["cookies"]) {
    if (c.value("name", "") == "visit" && c.value("value", "") == "1") return true;
  }
  return false;
}

// Gives each test its own home folder, fixture site and fake service, while one X display serves
// the whole suite. The constructor starts the servers, SetUp points DISPLAY at the shared display,
// and a test then builds its bridge with make_api, which writes the device configuration into the
// temporary home.
class ApiLogin : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. Whether the display really came up is asked
  // again in SetUp, so a failed start skips every test instead of failing it.
  static void SetUpTestSuite() { x_ = new testkit::Xvfb; }
  static void TearDownTestSuite() {
    delete x_;
    x_ = nullptr;
  }

  ApiLogin() {
    // HOME has to point at the temporary folder before make_api saves a configuration, or the test
    // would write into the real home.
    home_env_.emplace("HOME", dir_.path().string());
    // The visit sets exactly the cookie that holds_visit_cookie looks for, so finding it in an
    // upload proves that the browser really loaded this page.
    site_.get("/welcome", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Set-Cookie", "visit=1; Path=/");
      res.set_content("<!doctype html><title>어서 오세요</title><p>어서 오세요</p>",
                      "text/html; charset=utf-8");
    });
    site_.start();
    service_.set_key("k-1");
    service_.start();
  }

  void SetUp() override {
    // The skip sits in SetUp, as GTEST_SKIP returns from the enclosing function and cannot be used
    // in a constructor. Skipping here also keeps the test body from running.
    if (!x_->running()) GTEST_SKIP() << "Xvfb could not start";
    display_.emplace("DISPLAY", x_->display());
  }

  // A bridge registered with `server_url` whose capture runs in the real browser, taking
  // the session as soon as the page has loaded.
  std::unique_ptr<Api> make_api(const std::string& server_url,
                                local_login::Seams seams = {.locator = chromium_only(),
                                                            .user = {}}) {
    // Saved for the same address the hooks name, so the bridge counts the device as registered and
    // local_login gets past its registration check to the capture.
    local_worker::save_config(server_url, "k-1");
    ShellHooks hooks;
    hooks.server_url = server_url;
    hooks.notify = [this](const std::string& title, const std::string& message) {
      std::lock_guard lock(mutex_);
      toasts_.push_back(title + " | " + message);
    };
    // The hook owns its seams, so every login through this bridge uses the same locator and user
    // actions after make_api has returned.
    hooks.capture = [seams = std::move(seams)](const std::string& url) {
      return local_login::_capture(url, 60, true, seams);
    };
    return std::make_unique<Api>(std::move(hooks));
  }

  // Hands over the toasts and empties the list under one lock, so each case sees just the toasts
  // raised since the last call.
  std::vector<std::string> take_toasts() {
    std::lock_guard lock(mutex_);
    return std::exchange(toasts_, {});
  }

  static testkit::Xvfb* x_;
  // Declared first and so destroyed last: the folder outlives the servers and the environment
  // settings that refer to it.
  testkit::TempDir dir_{"brimlet-api-login"};
  ScopedEnv appdata_{"APPDATA", std::nullopt};
  std::optional<ScopedEnv> home_env_;
  std::optional<ScopedEnv> display_;
  const testkit::DevLoopback loopback_;
  testkit::FixtureServer site_;
  testkit::FakeService service_;
  std::mutex mutex_;
  std::vector<std::string> toasts_;
};

// Null outside the suite's run; set and cleared by the suite's set-up and tear-down.
testkit::Xvfb* ApiLogin::x_ = nullptr;

// The session goes to the service with the address unchanged and the site's name, or null;
// the toast names the site, or the host the service answered.
TEST_F(ApiLogin, StoresTheCapturedSessionOnTheService) {
  auto api = make_api(service_.base_url());
  const std::string url = site_.url("/welcome");
  // A name left out and an empty name must behave alike: both send null as site_name and put the
  // host in the toast. A given name goes into both places.
  const struct {
    Json args;
    Json site_name;
    std::string toast;
  } cases[] = {
      {Json::array({url}), nullptr, "Brimlet | 127.0.0.1 로그인 세션을 저장했어요."},
      {Json::array({url, ""}), nullptr, "Brimlet | 127.0.0.1 로그인 세션을 저장했어요."},
      {Json::array({url, "쇼핑몰"}), "쇼핑몰", "Brimlet | 쇼핑몰 로그인 세션을 저장했어요."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    // Cleared for each case, so the count of one below means one upload per login and not a
    // running total.
    service_.clear_log();
    EXPECT_EQ(api->call("local_login", c.args), (Json{{"ok", true}, {"host", "127.0.0.1"}}));
    const auto sent = service_.requests_to("/v1/agent/session");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer k-1");
    EXPECT_EQ(sent[0].json["login_url"], url);
    EXPECT_EQ(sent[0].json["site_name"], c.site_name);
    EXPECT_TRUE(holds_visit_cookie(sent[0].json["storage_state"])) << sent[0].body;
    EXPECT_THAT(take_toasts(), ::testing::ElementsAre(c.toast));
  }
}

// Covers the three ways an upload can go wrong once a session is captured: a refusal, an answer
// that cannot be read, and no connection. A 200 with an HTML body counts as a failure too,
// reported by the error's kind.
TEST_F(ApiLogin, RefusedOrLostUploadsSayWhy) {
  const struct {
    const char* what;
    int status;
    std::string body;
    std::string error;
  } cases[] = {
      {"refused with detail", 422, R"({"detail": "세션이 너무 커요"})", "세션이 너무 커요"},
      {"refused with a page", 502, "<html><body>Bad Gateway</body></html>",
       "서버 저장 실패(HTTP 502)"},
      {"unreadable answer", 200, "<html>ok</html>", "서버 연결 오류(ValueError)"},
  };
  auto api = make_api(service_.base_url());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    service_.answer_once("/v1/agent/session", c.status, c.body);
    EXPECT_EQ(api->local_login(site_.url("/welcome"), "쇼핑몰"),
              (Json{{"ok", false}, {"error", c.error}}));
    // The success toast must not appear when the service did not keep the session.
    EXPECT_TRUE(take_toasts().empty());
  }

  int closed_port = 0;
  {
    // Started just to be given a port. The block's end destroys the service, which leaves a port
    // number with nothing behind it.
    testkit::FakeService gone;
    gone.start();
    closed_port = gone.port();
  }
  // Saves the configuration again with the dead address, so the device is still registered for the
  // service in force and the failure comes from the upload itself.
  auto unreachable = make_api("http://127.0.0.1:" + std::to_string(closed_port));
  EXPECT_EQ(unreachable->local_login(site_.url("/welcome")),
            (Json{{"ok", false}, {"error", "서버 연결 오류(ConnectionError)"}}));
}

// A capture that gives a reason passes it on; one that fails names the error's kind. No
// session reaches the service either way.
TEST_F(ApiLogin, CaptureThatGetsNoSessionSaysWhy) {
  // A path inside the test's own empty folder, so the browser is certain to be missing.
  automation::BrowserLocator none;
  none.chromium = {(dir_.path() / "no-such-browser").string()};
  auto without_browser = make_api(service_.base_url(), {.locator = none, .user = {}});
  EXPECT_EQ(
      without_browser->local_login(site_.url("/welcome")),
      (Json{{"ok", false},
            {"error", "브라우저 창을 열 수 없어요. Edge 또는 Chrome 이 설치돼 있어야 합니다."}}));

  // The co_return after the throw is never reached but makes the lambda a coroutine. Without it
  // the exception would leave the plain call at once instead of surfacing when the result is
  // awaited.
  local_login::UserActions broken = [](automation::Browser&,
                                       automation::Page&) -> boost::asio::awaitable<void> {
    throw TimeoutError("the page never answered");
    co_return;
  };
  auto failing = make_api(service_.base_url(), {.locator = chromium_only(), .user = broken});
  EXPECT_EQ(failing->local_login(site_.url("/welcome")),
            (Json{{"ok", false}, {"error", "브라우저 오류(TimeoutError)"}}));
  // Checked once at the end, so it covers both failed logins above.
  EXPECT_TRUE(service_.requests_to("/v1/agent/session").empty());
  EXPECT_TRUE(take_toasts().empty());
}

}  // namespace
}  // namespace brimlet::desktop::shell
