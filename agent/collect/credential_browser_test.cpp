// Replay logins in real headless Chromium against the fixture login pages.

#include "agent/collect/credential.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/collect/browser.hpp"
#include "automation/errors.hpp"
#include "testkit/dev_loopback.hpp"
#include "testkit/fixture_login.hpp"
#include "testkit/run_sync.hpp"
#include "testkit/scoped_env.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/xvfb.hpp"

namespace brimlet::collect::credential {
namespace {

namespace fs = std::filesystem;
using testkit::run_sync;

// Distinctive secrets: their ASCII cores are searched for in everything the module puts
// out. Form encoding is exercised by the symbols and the Hangul.
const std::string USER_CORE = "uQ7zK3user";
const std::string PASSWORD_CORE = "pX9wM4pass";
const testkit::LoginAccount ACCOUNT{"회원." + USER_CORE, "P+&=%비번 " + PASSWORD_CORE};

// The headless shell itself, not a wrapper script, so that wrappers of ours can exec it.
const char* HEADLESS_SHELL = "/usr/lib/chromium/chromium-headless-shell";

std::string path_of(const std::string& url) {
  const auto scheme = url.find("://");
  const auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return slash == std::string::npos ? "/" : url.substr(slash);
}

class CredentialLogin : public ::testing::Test {
 protected:
  CredentialLogin() {
    testkit::add_login_pages(site, ACCOUNT);
    site.start();
  }

  LoginResult login_at(const std::string& url, const std::string& password = ACCOUNT.password,
                       browser::BrowserOptions browser_options = {}) {
    return run_sync(io, login(url, ACCOUNT.username, password, true, std::move(browser_options)));
  }

  std::size_t hits(const char* path) const { return site.requests_to(path).size(); }

  // The fixture site is on loopback, which the URL gate lets through only in development.
  testkit::DevLoopback loopback;
  testkit::FixtureServer site;
  boost::asio::io_context io;
};

void expect_failure(const LoginResult& r, std::string_view error,
                    const std::optional<std::string>& final_url) {
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.storage_state.has_value());
  EXPECT_EQ(r.error.value_or("<none>"), error);
  EXPECT_EQ(r.final_url.value_or("<none>"), final_url.value_or("<none>"));
}

TEST_F(CredentialLogin, EnterSendsTheFormAndTheSessionComesBack) {
  const LoginResult r = login_at(site.url("/login"));
  ASSERT_TRUE(r.ok) << r.error.value_or("");
  EXPECT_FALSE(r.error.has_value());
  EXPECT_EQ(r.final_url.value_or(""), site.url("/home"));
  ASSERT_TRUE(r.storage_state.has_value());
  const Json& cookies = (*r.storage_state)["cookies"];
  ASSERT_EQ(cookies.size(), 1u) << cookies.dump();
  EXPECT_EQ(cookies[0]["name"], testkit::LOGIN_COOKIE_NAME);
  EXPECT_EQ(cookies[0]["value"], testkit::LOGIN_COOKIE_VALUE);
  EXPECT_EQ(cookies[0]["domain"], "127.0.0.1");

  // The values went into their own fields, once, from a browser with the desktop identity.
  const auto posts = site.requests_to("/session");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].params.find("user_id")->second, ACCOUNT.username);
  EXPECT_EQ(posts[0].params.find("user_pw")->second, ACCOUNT.password);
  EXPECT_EQ(posts[0].header("User-Agent"), browser::UA);

  const Json doc = r.to_json();
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it)
    keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "storage_state", "error", "final_url"}));
  EXPECT_EQ(doc["ok"], true);
  EXPECT_TRUE(doc["error"].is_null());
  EXPECT_EQ(doc["storage_state"], *r.storage_state);
}

// The server accepts only the account's values in the user and password fields and an
// empty value everywhere else, so a success shows which field took the user name.
TEST_F(CredentialLogin, UserFieldHeuristicPicksTheRightField) {
  const struct {
    const char* path;
    const char* why;
  } cases[] = {
      {"/search/login", "a hidden search box comes first: the visible field is filled"},
      {"/email/login", "a hidden e-mail field is filled; the visible text field is not"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const LoginResult r = login_at(site.url(c.path));
    EXPECT_TRUE(r.ok) << r.error.value_or("") << " at " << r.final_url.value_or("-");
    EXPECT_EQ(r.final_url.value_or(""), site.url("/home"));
  }
  EXPECT_EQ(hits("/session"), 2u);
  EXPECT_EQ(hits("/search"), 0u);
}

TEST_F(CredentialLogin, FailuresAreReportedWithTheMembersMessage) {
  const std::string unreachable =
      "http://127.0.0.1:" + std::to_string(testkit::unused_port()) + "/login";
  const std::string auth_host = site.url_on("auth.localhost", "/home");
  const struct {
    std::string url;
    std::string password;
    std::string error;
    std::optional<std::string> final_url;
  } cases[] = {
      {site.url("/nopassword"), ACCOUNT.password, std::string(NO_PASSWORD_INPUT), {}},
      {site.url("/pin"), ACCOUNT.password, std::string(NO_ID_INPUT), {}},
      // The site turned the values down and shows its form again.
      {site.url("/login"), "wrong", std::string(NOT_COMPLETED), site.url("/login?error=1")},
      // Logged in, but the landing address looks like a login step still.
      {site.url("/login?next=/member/home"), ACCOUNT.password, std::string(NOT_COMPLETED),
       site.url("/member/home")},
      {site.url("/login?next=") + auth_host, ACCOUNT.password, std::string(NOT_COMPLETED),
       auth_host},
      {site.url("/login?next=/Account/SignIn"), ACCOUNT.password, std::string(NOT_COMPLETED),
       site.url("/Account/SignIn")},
      // Enter does nothing on a form without a form element and the page stays quiet: the
      // button is left alone and nothing counts as done.
      {site.url("/click/login"), ACCOUNT.password, std::string(NOT_COMPLETED),
       site.url("/click/login")},
      {site.url("/token/login"), ACCOUNT.password, std::string(NO_COOKIES), site.url("/app")},
      // Errors inside the attempt show their kind only.
      {site.url("/fragile/login"), ACCOUNT.password, error_text("BrowserError"), {}},
      {unreachable, ACCOUNT.password, error_text("NavigationError"), {}},
      {"http://[::1/login", ACCOUNT.password, error_text("ValueError"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " with " + c.password);
    expect_failure(login_at(c.url, c.password), c.error, c.final_url);
  }
  // Sent: the wrong password, the three logins that landed on login-like addresses, and
  // the token login; never the button-only form.
  EXPECT_EQ(hits("/session"), 4u);
  EXPECT_EQ(hits("/api/token"), 1u);
  EXPECT_EQ(hits("/api/session"), 0u);
}

// The credentials go only to the login URL's site: a login page that redirects to another
// origin (another host name for the same server, another port) gets nothing typed, so
// nothing reaches that origin's form handler; a redirect within the origin logs in.
TEST_F(CredentialLogin, NothingIsTypedIntoAPageThatLeftTheLoginSite) {
  testkit::FixtureServer other;
  testkit::add_login_pages(other, ACCOUNT);
  other.start();
  testkit::FixtureServer entry;
  testkit::add_login_pages(entry, ACCOUNT);
  std::mutex mutex;    // guards target, read on the server's thread
  std::string target;  // where /go redirects; set per case before the login
  entry.get("/go", [&](const httplib::Request&, httplib::Response& res) {
    const std::lock_guard lock(mutex);
    res.set_redirect(target, 302);
  });
  entry.start();

  const std::string entry_port = std::to_string(entry.port());
  const struct {
    std::string target;
    std::optional<std::string> left_for;  // the origin named when refused
  } cases[] = {
      {entry.url("/login"), std::nullopt},
      {entry.url_on("localhost", "/login"), "http://localhost:" + entry_port},
      {other.url("/login"), "http://127.0.0.1:" + std::to_string(other.port())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    {
      const std::lock_guard lock(mutex);
      target = c.target;
    }
    const LoginResult r = login_at(entry.url("/go"));
    if (!c.left_for) {
      EXPECT_TRUE(r.ok) << r.error.value_or("");
      continue;
    }
    expect_failure(r, left_site_text(*c.left_for), {});
  }
  // Only the same-origin case sent the form; the other origins saw the page and no more.
  EXPECT_EQ(entry.requests_to("/session").size(), 1u);
  EXPECT_EQ(entry.requests_to("/login").size(), 2u);
  EXPECT_EQ(other.requests_to("/login").size(), 1u);
  EXPECT_TRUE(other.requests_to("/session").empty());
}

std::vector<std::string> launches(const fs::path& log) {
  std::vector<std::string> out;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);)
    out.push_back(line);
  return out;
}

// A browser executable that notes its process id before becoming the headless shell (or
// failing, when `real` is null). Under root it runs as the unprivileged browser user, so
// everyone may run it and write the log.
fs::path write_browser(const fs::path& dir, const fs::path& log, const char* real) {
  std::ofstream(log).close();
  fs::permissions(log, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_write |
                           fs::perms::others_write);
  const fs::path script = dir / "browser.sh";
  std::ofstream out(script);
  out << "#!/bin/sh\necho $$ >> '" << log.string() << "'\n";
  if (real) {
    out << "exec '" << real << "' \"$@\"\n";
  } else {
    out << "exit 3\n";
  }
  out.close();
  fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  return script;
}

// A refused address ends the attempt through the guard: the browser was started for it and
// has ended again, and the site never saw a request.
TEST_F(CredentialLogin, RefusedAddressEndsTheAttemptAndTheBrowserIsClosed) {
  testkit::TempDir dir{"brimlet-cred", true};
  ASSERT_FALSE(dir.path().empty());
  const fs::path log = dir.path() / "launches";
  automation::BrowserLocator locator;
  locator.headless_shells = {write_browser(dir.path(), log, HEADLESS_SHELL).string()};

  const struct {
    std::string url;
    bool loopback_allowed;
  } cases[] = {
      {"file:///etc/passwd", true},
      {"http://169.254.169.254/login", true},
      {site.url("/login"), false},
  };
  std::size_t started = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const testkit::DevLoopback setting(c.loopback_allowed);
    expect_failure(login_at(c.url, ACCOUNT.password, {.locator = locator}),
                   error_text("UnsafeUrlError"), {});
    const auto pids = launches(log);
    ASSERT_EQ(pids.size(), ++started);
    const pid_t pid = std::stoi(pids.back());
    EXPECT_EQ(::kill(pid, 0), -1) << "browser " << pid << " still runs";
    EXPECT_EQ(errno, ESRCH);
  }
  EXPECT_TRUE(site.requests().empty());
}

// A browser that cannot be started is raised to the caller, after one more try with the
// full Chromium build; it is not a result.
TEST_F(CredentialLogin, BrowserThatCannotStartIsRaised) {
  testkit::TempDir dir{"brimlet-cred", true};
  ASSERT_FALSE(dir.path().empty());
  const fs::path log = dir.path() / "launches";
  automation::BrowserLocator broken;
  broken.chromium = {write_browser(dir.path(), log, nullptr).string()};
  EXPECT_THROW(login_at(site.url("/login"), ACCOUNT.password, {.locator = broken}),
               automation::BrowserError);
  EXPECT_EQ(launches(log).size(), 2u) << "the default build, then channel \"chromium\"";
  EXPECT_TRUE(site.requests().empty());
}

// Enter on a page that keeps polling never settles; the submit control found by the
// heuristic is clicked as well. The real button of /busy/login sits behind a help button
// and a help link that a looser search would pick.
TEST_F(CredentialLogin, PageThatNeverGoesQuietIsSubmittedByItsControlToo) {
  const LoginResult r = login_at(site.url("/busy/login"));
  ASSERT_TRUE(r.ok) << r.error.value_or("");
  EXPECT_EQ(r.final_url.value_or(""), site.url("/home"));
  EXPECT_EQ(hits("/api/session"), 1u);
  EXPECT_GT(hits("/busy/ping"), 10u);
}

// Logged in by Enter, but the landing page polls forever: its first submit candidate is
// clicked, and when the network still does not go quiet the attempt fails by the timeout.
TEST_F(CredentialLogin, FallbackThatStillNeverGoesQuietFailsByTheTimeout) {
  const LoginResult r = login_at(site.url("/busy/enter"));
  expect_failure(r, error_text("TimeoutError"), {});
  EXPECT_EQ(hits("/session"), 1u);
  EXPECT_EQ(hits("/busy/clicked"), 1u);
}

// Neither the user name nor the password shows up in a result, an error text, or anything
// written to standard output and standard error, whether the attempt fails or succeeds.
TEST_F(CredentialLogin, SecretsStayOutOfResultsErrorsAndOutput) {
  const std::string wrong = "Wr0ng-" + PASSWORD_CORE + "-typo";
  const struct {
    std::string url;
    std::string password;
    bool ok;
  } cases[] = {
      {site.url("/login"), ACCOUNT.password, true},
      {site.url("/login"), wrong, false},
      {site.url("/fragile/login"), ACCOUNT.password, false},
      {site.url("/token/login"), ACCOUNT.password, false},
      {site.url("/pin"), ACCOUNT.password, false},
      {"file:///etc/passwd", ACCOUNT.password, false},
  };
  std::vector<std::string> texts;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    const LoginResult r = login_at(c.url, c.password);
    EXPECT_EQ(r.ok, c.ok) << c.url;
    texts.push_back(base::dumps(r.to_json()));
    texts.push_back(r.error.value_or(""));
  }
  texts.push_back(::testing::internal::GetCapturedStdout());
  texts.push_back(::testing::internal::GetCapturedStderr());
  for (const auto& text : texts) {
    for (const std::string& secret : {USER_CORE, PASSWORD_CORE}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    }
  }
  // The typed values did reach the site, so the search above looked for the right thing.
  const auto posts = site.requests_to("/session");
  ASSERT_GE(posts.size(), 2u);
  EXPECT_EQ(posts[1].params.find("user_pw")->second, wrong);
}

// A windowed login, for watching a site's form: the same replay in a headed browser.
TEST_F(CredentialLogin, WindowedLoginWorksAlike) {
  testkit::Xvfb x;
  if (!x.running()) GTEST_SKIP() << "Xvfb could not start";
  const testkit::ScopedEnv display("DISPLAY", x.display());
  const LoginResult r =
      run_sync(io, login(site.url("/login"), ACCOUNT.username, ACCOUNT.password, false));
  EXPECT_TRUE(r.ok) << r.error.value_or("");
  EXPECT_EQ(path_of(r.final_url.value_or("")), "/home");
}

// The form heuristics on small documents: which element each one picks.
class FormHeuristics : public CredentialLogin {
 protected:
  using Finder =
      boost::asio::awaitable<std::optional<automation::ElementHandle>> (*)(automation::Page&);

  struct Case {
    const char* markup;
    const char* chosen;  // the id of the element picked; "" for none
  };

  void check(Finder finder, const std::vector<Case>& cases) {
    run_sync(io, [&]() -> boost::asio::awaitable<void> {
      auto browser = co_await automation::Browser::launch();
      auto context = co_await browser->new_context();
      auto page = co_await context->new_page();
      co_await page->navigate(site.url("/home"));
      for (const auto& c : cases) {
        SCOPED_TRACE(c.markup);
        Json markup = c.markup;
        co_await page->evaluate("document.body.innerHTML = " + markup.dump() + "; 1");
        std::optional<automation::ElementHandle> found = co_await finder(*page);
        std::string id;
        if (found) id = (co_await found->evaluate("e => e.id || '(no id)'")).get<std::string>();
        EXPECT_EQ(id, c.chosen);
      }
      co_await browser->close();
    }());
  }
};

TEST_F(FormHeuristics, UserFieldIsTheEmailFieldOrTheFirstVisibleTextField) {
  check(_find_id_input,
        {
            {"<input id=t type=text><input id=m type=email style='display:none'>", "m"},
            {"<input id=m1 type=email hidden><input id=m2 type=email>", "m1"},
            {"<div style='display:none'><input id=q type=text></div><input id=u type=text>", "u"},
            {"<input id=q style='visibility:hidden'><input id=u>", "u"},
            {"<input id=z type=text style='width:0;height:0;border:0;padding:0'>"
             "<input id=u type=TEXT>",
             "u"},
            {"<input id=a type=text hidden><input id=b hidden>", "a"},
            {"<input id=s type=search><input id=n type=number><input id=p type=password>"
             "<input id=h type=hidden value=x>",
             ""},
        });
}

TEST_F(FormHeuristics, SubmitControlFollowsTheSelectorOrder) {
  check(
      _find_submit,
      {
          {"<button id=x>취소</button><input id=i type=submit><button id=s type=submit>", "s"},
          {"<button id=x>취소</button><input id=i type=submit value=확인>", "i"},
          {"<a id=a href='#'>로그인</a><button id=x>닫기</button><button id=b>로그인 하기</button>",
           "b"},
          {"<button id=x>닫기</button><a id=a href='#'>간편 로그인</a>", "a"},
          {"<div><button id=x>검색</button><button id=y>더보기</button></div>", "x"},
          {"<p>버튼이 없어요</p><input type=text>", ""},
      });
}

}  // namespace
}  // namespace brimlet::collect::credential
