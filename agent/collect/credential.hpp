#pragma once
// Replay login: types a member's user name and password for a site into the site's own
// login form, found by a fixed heuristic, and hands back the logged-in session.
//
// The user name and password are arguments only: they go into the page's input fields and
// nowhere else (no log line, no result, no error text). A login counts as done only when
// the browser left every login-like address and holds session cookies.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agent/collect/browser.hpp"
#include "automation/browser.hpp"
#include "base/json.hpp"

namespace brimlet::collect::credential {

struct LoginResult {
  bool ok = false;
  std::optional<Json> storage_state;  // the session; present only when ok
  std::optional<std::string> error;   // Korean text for the member; present when not ok
  // The address after submission; absent when the attempt ended before it or by an error.
  std::optional<std::string> final_url;

  // {"ok", "storage_state", "error", "final_url"}, absent values as null.
  Json to_json() const;
};

// Lower-cased address fragments that show the browser is still on a login page.
inline constexpr std::array<std::string_view, 7> STILL_LOGIN = {
    "login", "signin", "nidlogin", "auth", "sso", "member", "join"};

inline constexpr std::string_view NO_PASSWORD_INPUT = "로그인 폼(비밀번호 입력칸)을 찾지 못했어요.";
inline constexpr std::string_view NO_ID_INPUT = "아이디 입력칸을 찾지 못했어요.";
inline constexpr std::string_view NOT_COMPLETED =
    "로그인이 완료되지 않았어요(아이디/비밀번호를 확인하거나 2차 인증이 필요한 사이트일 수 "
    "있어요).";
inline constexpr std::string_view NO_COOKIES = "세션 쿠키를 받지 못했어요.";

// Each wait for the network to go quiet after submitting.
inline constexpr automation::Millis SUBMIT_IDLE_LIMIT{8000};

// "로그인 처리 중 오류({kind})": what an attempt that failed by an error reports, naming only
// the error's kind.
std::string error_text(std::string_view kind);

// What an attempt reports when the login page, by a redirect or its own script, ended up
// at another site than the login URL's, so that nothing was typed: names where it went.
std::string left_site_text(std::string_view origin);

// The site host key that credentials are stored under: the URL's network location (or the
// whole text when it has none), lower-cased, user info and port removed, one leading "www."
// removed.
std::string site_host_key(std::string_view url);

// Whether a page at `page_url` may receive the credentials meant for `login_url`. Both must
// be http or https; the page keeps the login URL's scheme and port, or is the https form of
// an http login URL on default ports (a site's own upgrade to TLS). The page's host must
// have the login host's site host key, or be a subdomain of that key (a sign-on host such
// as login.example.com for example.com); a parent or sibling of it never is, so two sites
// that only share a public suffix stay apart. An IP address matches only itself.
bool _same_login_site(std::string_view login_url, std::string_view page_url);

// One replay login in a fresh headless (or, with `headless` false, windowed) browser. A
// failure to start the browser, its context or its page reaches the caller as an error;
// every later failure is a result with `ok` false. The browser is closed on every path.
// The login URL passes the URL gate first (on the shared pool), and nothing is typed into
// a page that has left the login URL's site (_same_login_site): that attempt ends with
// left_site_text.
// The browser is always one of the call's own: only the locator of `browser_options` counts.
boost::asio::awaitable<LoginResult> login(std::string login_url, std::string username,
                                          std::string password, bool headless = true,
                                          browser::BrowserOptions browser_options = {});

// The user name field: the first e-mail input, shown or not; else the first text input
// that is visible (one whose visibility cannot be read is passed over); else the first
// text input at all.
boost::asio::awaitable<std::optional<automation::ElementHandle>> _find_id_input(
    automation::Page& page);

// The submit control: the first element of the first of these selectors that matches
// anything: a submit button, a submit input, a button or a link reading "로그인", any
// button.
boost::asio::awaitable<std::optional<automation::ElementHandle>> _find_submit(
    automation::Page& page);

}  // namespace brimlet::collect::credential
