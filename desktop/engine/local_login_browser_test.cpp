// Login capture in a real headed Chromium on a private X display, against the fixture
// login pages on 127.0.0.1. The test stands in for the user through the same page the
// window shows: typing, real mouse clicks on the bar's button, closing the tab.

#include "desktop/engine/local_login.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "testkit/dev_loopback.hpp"
#include "testkit/fixture_login.hpp"
#include "testkit/fixture_server.hpp"
#include "testkit/scoped_env.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/xvfb.hpp"

namespace brimlet::desktop::engine::local_login {
namespace {

namespace fs = std::filesystem;
using automation::Browser;
using automation::Page;
using Clock = std::chrono::steady_clock;
using asio_task = boost::asio::awaitable<void>;

const testkit::LoginAccount ACCOUNT{"회원01", "pW7kQ2-비밀"};
// The Debian package's own binary, which wrapper scripts of ours can exec.
const char* CHROMIUM = "/usr/lib/chromium/chromium";

const std::string NO_BROWSER_TEXT =
    "브라우저 창을 열 수 없어요. Edge 또는 Chrome 이 설치돼 있어야 합니다.";
const std::string TIMEOUT_TEXT = "시간이 초과됐어요(10분). 다시 시도해 주세요.";
const std::string NO_SESSION_TEXT =
    "로그인 세션을 받지 못했어요. 로그인한 뒤 [로그인 완료]를 눌러주세요.";

// Neither Edge nor Chrome: the window is automation's own Chromium.
automation::BrowserLocator chromium_only() {
  automation::BrowserLocator locator;
  locator.chromium = {CHROMIUM};
  return locator;
}

// Browser executables that write their name to a log before becoming Chromium (or failing,
// without `real`), so that a test sees which were started and in what order.
class LoggedBrowsers {
 public:
  LoggedBrowsers() : log_(dir_.path() / "launches") {
    std::ofstream(log_).close();
    fs::permissions(log_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_write |
                              fs::perms::others_write);
  }

  std::string add(const std::string& name, const char* real) {
    const fs::path script = dir_.path() / name;
    std::ofstream out(script);
    out << "#!/bin/sh\necho " << name << " >> '" << log_.string() << "'\n";
    out << (real ? "exec '" + std::string(real) + "' \"$@\"\n" : std::string("exit 3\n"));
    out.close();
    fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    return script.string();
  }

  std::vector<std::string> launches() const {
    std::vector<std::string> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);)
      out.push_back(line);
    return out;
  }

 private:
  testkit::TempDir dir_{"brimlet-login", true};
  fs::path log_;
};

std::optional<std::string> cookie_value(const Result& r, const std::string& name) {
  if (!r.session) return std::nullopt;
  for (const auto& c : r.session->at("cookies")) {
    if (c.value("name", "") == name) return c.value("value", "");
  }
  return std::nullopt;
}

asio_task log_in(Page& page) {
  co_await page.fill("input[name=user_id]", ACCOUNT.username);
  co_await page.fill("input[name=user_pw]", ACCOUNT.password);
  // Enter, as the form's button lies under the bar. The form leads through /session to
  // /home, a new document with a bar of its own.
  co_await page.press("input[name=user_pw]", "Enter");
  co_await page.wait_for_selector("p:has-text(\"환영합니다\")", true);
  co_await page.wait_for_selector("#__brimlet_done", true);
}

// What the window held when the user acted, for checks after the capture.
struct Seen {
  std::string url;
  std::string bar_after_click;
  bool done_button_after_click = true;
};

asio_task press_done(Page& page, Seen& seen) {
  seen.url = co_await page.url();
  co_await page.click("#__brimlet_done");
  const Json after = co_await page.evaluate(
      "({text: document.getElementById('__brimlet_bar').textContent,"
      "  button: !!document.getElementById('__brimlet_done')})");
  seen.bar_after_click = after.value("text", "");
  seen.done_button_after_click = after.value("button", true);
}

// The way a user closes the tab: the browser closes the target, and the page learns of it
// only from the browser's event.
asio_task close_tab(Browser& browser, Page& page) {
  // Named: GCC 12 cannot build a braced JSON object inside co_await.
  Json target{{"targetId", page.target_id()}};
  co_await browser.send("Target.closeTarget", std::move(target));
}

class LocalLogin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { x_ = new testkit::Xvfb; }
  static void TearDownTestSuite() {
    delete x_;
    x_ = nullptr;
  }

  LocalLogin() {
    testkit::add_login_pages(site, ACCOUNT);
    // A visit cookie without any login.
    site.get("/welcome", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Set-Cookie", "visit=1; Path=/");
      res.set_content("<!doctype html><title>어서 오세요</title><p>어서 오세요</p>",
                      "text/html; charset=utf-8");
    });
    // The login form in a frame, under a fixed header of the page's own that covers the
    // top of the window.
    site.get("/framed", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "<!doctype html><html><head><meta charset=\"utf-8\"><title>회원</title></head><body>"
          "<div id=\"cover\" style=\"position: fixed; top: 0; left: 0; right: 0; height: 120px;"
          " z-index: 99999; background: #fff\">머리글</div>"
          "<iframe src=\"/login\" style=\"margin-top: 140px; width: 600px; height: 300px\">"
          "</iframe></body></html>",
          "text/html; charset=utf-8");
    });
    site.start();
  }

  void SetUp() override {
    if (!x_->running()) GTEST_SKIP() << "Xvfb could not start";
    display_.emplace("DISPLAY", x_->display());
  }

  Result capture_at(const std::string& path, UserActions user, int timeout_sec = 60,
                    bool auto_done = false, automation::BrowserLocator locator = chromium_only()) {
    Seams seams{.locator = std::move(locator), .user = std::move(user)};
    return _capture(site.url(path), timeout_sec, auto_done, std::move(seams));
  }

  static testkit::Xvfb* x_;
  std::optional<testkit::ScopedEnv> display_;
  const testkit::DevLoopback loopback_;  // the fixture site is on 127.0.0.1
  testkit::FixtureServer site;
};

testkit::Xvfb* LocalLogin::x_ = nullptr;

// The user logs in, the bar shows again on the landing page, and a real click on its button
// hands over the site's session: the session cookie and nothing of the password.
TEST_F(LocalLogin, LoggingInAndPressingTheBarHandsOverTheSession) {
  Seen seen;
  UserActions user = [&](Browser&, Page& page) -> asio_task {
    co_await log_in(page);
    co_await press_done(page, seen);
  };
  const Result r = capture_at("/login", user);
  ASSERT_TRUE(r.session) << r.reason.value_or("");
  EXPECT_FALSE(r.reason);
  EXPECT_EQ(cookie_value(r, testkit::LOGIN_COOKIE_NAME), testkit::LOGIN_COOKIE_VALUE);
  EXPECT_EQ(site.requests_to("/session").size(), 1u);
  EXPECT_EQ(seen.url, site.url("/home"));
  EXPECT_EQ(seen.bar_after_click, "확인 중…");
  EXPECT_FALSE(seen.done_button_after_click);
  EXPECT_EQ(r.session->dump().find("pW7kQ2"), std::string::npos) << "the password was taken";
}

// Closing the tab ends the wait at once; the session counts only when it holds cookies.
TEST_F(LocalLogin, ClosingThePageEndsTheCapture) {
  const struct {
    bool logs_in;
    std::optional<std::string> reason;
  } cases[] = {{true, std::nullopt}, {false, NO_SESSION_TEXT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logs_in ? "logged in" : "not logged in");
    UserActions user = [&](Browser& browser, Page& page) -> asio_task {
      if (c.logs_in) co_await log_in(page);
      co_await close_tab(browser, page);
    };
    const Result r = capture_at("/login", user, 30);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.session.has_value(), c.logs_in);
    if (c.logs_in) {
      EXPECT_EQ(cookie_value(r, testkit::LOGIN_COOKIE_NAME), testkit::LOGIN_COOKIE_VALUE);
    }
  }
}

// Without a confirmation the capture ends after timeout_sec with the ten-minute text.
TEST_F(LocalLogin, WithoutConfirmationItTimesOut) {
  const auto started = Clock::now();
  const Result r = capture_at("/login", {}, 1);
  const auto waited = Clock::now() - started;
  EXPECT_EQ(r.reason, TIMEOUT_TEXT);
  EXPECT_FALSE(r.session);
  EXPECT_GE(waited, std::chrono::seconds(1));
  EXPECT_LT(waited, std::chrono::seconds(30));
  EXPECT_EQ(site.requests_to("/login").size(), 1u);
}

// auto_done takes the session as soon as the page has loaded. Edge is tried first and fails;
// Chrome opens, and Chromium is never started.
TEST_F(LocalLogin, AutoDoneTakesTheSessionAtOnceInTheFirstBrowserThatStarts) {
  const struct {
    std::string path;
    std::optional<std::string> visit;
    std::optional<std::string> reason;
  } cases[] = {{"/welcome", "1", std::nullopt}, {"/home", std::nullopt, NO_SESSION_TEXT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    LoggedBrowsers browsers;
    automation::BrowserLocator locator;
    locator.msedge = {browsers.add("msedge", nullptr)};
    locator.chrome = {browsers.add("chrome", CHROMIUM)};
    locator.chromium = {browsers.add("chromium", CHROMIUM)};
    const Result r = capture_at(c.path, {}, 60, true, locator);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(cookie_value(r, "visit"), c.visit);
    EXPECT_EQ(browsers.launches(), (std::vector<std::string>{"msedge", "chrome"}));
    EXPECT_EQ(site.requests_to(c.path).size(), 1u);
  }
}

TEST_F(LocalLogin, LoginPageThatCannotBeOpenedNamesTheErrorKind) {
  int closed_port = 0;
  {
    testkit::FixtureServer gone;
    gone.start();
    closed_port = gone.port();
  }
  const Result r = _capture("http://127.0.0.1:" + std::to_string(closed_port) + "/login", 60, false,
                            Seams{.locator = chromium_only(), .user = {}});
  EXPECT_EQ(r.reason, "로그인 페이지를 열지 못했어요(NavigationError).");
  EXPECT_FALSE(r.session);
}

// Edge, Chrome and Chromium are tried in this order; when none starts, that is the result.
TEST_F(LocalLogin, NoBrowserThatStartsIsAResult) {
  const struct {
    const char* name;
    bool installed;
    std::vector<std::string> launches;
  } cases[] = {{"none installed", false, {}},
               {"none starting", true, {"msedge", "chrome", "chromium"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoggedBrowsers browsers;
    automation::BrowserLocator locator;
    if (c.installed) {
      locator.msedge = {browsers.add("msedge", nullptr)};
      locator.chrome = {browsers.add("chrome", nullptr)};
      locator.chromium = {browsers.add("chromium", nullptr)};
    }
    const Result r = capture_at("/login", {}, 60, false, locator);
    EXPECT_EQ(r.reason, NO_BROWSER_TEXT);
    EXPECT_FALSE(r.session);
    EXPECT_EQ(browsers.launches(), c.launches);
  }
  EXPECT_TRUE(site.requests().empty());
}

// What the window shows of the bar, once the framed login form has loaded.
const char* BAR_PROBE = R"js(new Promise((resolve) => {
  const frame = document.querySelector('iframe');
  const styles = (element, names) =>
    Object.fromEntries(names.map((n) => [n, getComputedStyle(element).getPropertyValue(n)]));
  const look = () => {
    const inner = frame.contentDocument;
    if (!inner || inner.readyState !== 'complete' || !inner.querySelector('input[name=user_pw]')) {
      setTimeout(look, 50);
      return;
    }
    const bar = document.getElementById('__brimlet_bar');
    const done = document.getElementById('__brimlet_done');
    const text = bar.firstElementChild;
    const box = bar.getBoundingClientRect();
    const textBox = text.getBoundingClientRect();
    const doneBox = done.getBoundingClientRect();
    const font = ['font-family', 'font-size', 'font-weight', 'line-height'];
    resolve({
      bars: document.querySelectorAll('#__brimlet_bar').length,
      buttons: document.querySelectorAll('#__brimlet_done').length,
      frame_bars: inner.querySelectorAll('#__brimlet_bar, #__brimlet_done').length,
      parent: bar.parentElement === document.body,
      children: Array.from(bar.children).map((e) => e.tagName),
      text: text.textContent,
      label: done.textContent,
      bar: styles(bar, ['position', 'top', 'left', 'right', 'z-index', 'background-color', 'color',
                        ...font, 'padding-top', 'padding-bottom', 'padding-left', 'padding-right',
                        'box-shadow', 'display', 'flex-direction', 'align-items', 'column-gap']),
      button: styles(done, ['background-color', 'color', 'border-top-style', 'border-top-width',
                            'border-top-left-radius', 'border-bottom-right-radius', 'padding-top',
                            'padding-bottom', 'padding-left', 'padding-right', 'cursor', ...font]),
      at_top: box.top === 0 && box.left === 0,
      full_width: Math.round(box.width) === document.documentElement.clientWidth,
      text_fills_row: Math.round(textBox.right + 12) === Math.round(doneBox.left) &&
                      Math.round(doneBox.right) === Math.round(box.right - 16) &&
                      Math.round(textBox.left) === Math.round(box.left + 16),
      above_page: bar.contains(document.elementFromPoint(box.left + 4, box.top + box.height / 2)),
    });
  };
  look();
}))js";

const char* FONT_FAMILY = "\"Malgun Gothic\", sans-serif";

// A login form inside a frame gets no bar of its own: the bar shows once, on the top page,
// as drawn, and above the page's own fixed header.
TEST_F(LocalLogin, FramedLoginFormShowsOneBarOnTheTopPage) {
  Json shown;
  Seen seen;
  UserActions user = [&](Browser&, Page& page) -> asio_task {
    co_await page.wait_for_selector("#__brimlet_done", true);
    shown = co_await page.evaluate(BAR_PROBE, "probe.js");
    co_await press_done(page, seen);
  };
  const Result r = capture_at("/framed", user);
  EXPECT_EQ(r.reason, NO_SESSION_TEXT);
  ASSERT_TRUE(shown.is_object()) << shown.dump();
  EXPECT_EQ(shown["bars"], 1);
  EXPECT_EQ(shown["buttons"], 1);
  EXPECT_EQ(shown["frame_bars"], 0);
  EXPECT_EQ(site.requests_to("/login").size(), 1u) << "the frame was loaded";
  EXPECT_EQ(shown["parent"], true);
  EXPECT_EQ(shown["children"], Json::parse(R"(["SPAN", "BUTTON"])"));
  EXPECT_EQ(shown["text"],
            "🔒 Brimlet — 이 창에서 평소처럼 로그인한 뒤 오른쪽 [로그인 완료] 를 눌러주세요. "
            "비밀번호는 저장되지 않습니다.");
  EXPECT_EQ(shown["label"], "로그인 완료");
  const Json bar{{"position", "fixed"},
                 {"top", "0px"},
                 {"left", "0px"},
                 {"right", "0px"},
                 {"z-index", "2147483647"},
                 {"background-color", "rgb(245, 162, 0)"},
                 {"color", "rgb(36, 29, 26)"},
                 {"font-family", FONT_FAMILY},
                 {"font-size", "14px"},
                 {"font-weight", "700"},
                 {"line-height", "19.6px"},
                 {"padding-top", "10px"},
                 {"padding-bottom", "10px"},
                 {"padding-left", "16px"},
                 {"padding-right", "16px"},
                 {"box-shadow", "rgba(0, 0, 0, 0.25) 0px 2px 10px 0px"},
                 {"display", "flex"},
                 {"flex-direction", "row"},
                 {"align-items", "center"},
                 {"column-gap", "12px"}};
  EXPECT_EQ(shown["bar"], bar);
  const Json button{{"background-color", "rgb(36, 29, 26)"},
                    {"color", "rgb(255, 255, 255)"},
                    {"border-top-style", "none"},
                    {"border-top-width", "0px"},
                    {"border-top-left-radius", "8px"},
                    {"border-bottom-right-radius", "8px"},
                    {"padding-top", "8px"},
                    {"padding-bottom", "8px"},
                    {"padding-left", "14px"},
                    {"padding-right", "14px"},
                    {"cursor", "pointer"},
                    {"font-family", FONT_FAMILY},
                    {"font-size", "14px"},
                    {"font-weight", "700"},
                    {"line-height", "19.6px"}};
  EXPECT_EQ(shown["button"], button);
  EXPECT_EQ(shown["at_top"], true);
  EXPECT_EQ(shown["full_width"], true);
  EXPECT_EQ(shown["text_fills_row"], true);
  EXPECT_EQ(shown["above_page"], true);
  EXPECT_EQ(seen.bar_after_click, "확인 중…");
}

}  // namespace
}  // namespace brimlet::desktop::engine::local_login
