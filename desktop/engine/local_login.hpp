#pragma once
// Login capture in a visible browser window on the user's PC: the user logs in to a site
// as usual, presses the confirmation bar's button (or closes the page), and only the
// session document (cookies and per-origin storage) is taken. The password never passes
// through this program.
//
// The login address comes from the member and passes the URL gate before any window
// opens. The window itself is not held behind the guard proxy: it is the user's own
// browser, driven by the user, whose login commonly leads on to single sign-on and
// second-factor pages, sometimes on an intranet the user may well reach and the gate
// would refuse, or through the PC's own proxy, which the guard would take the place of.
// Beyond that first address the program opens nothing of its own.
//
// The window opens on the user's display (DISPLAY, from the environment). Edge, Chrome
// and Chromium are looked for where automation's locator looks, so a browsers folder set
// in PLAYWRIGHT_BROWSERS_PATH before the call is in force.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "automation/browser.hpp"
#include "base/json.hpp"

namespace brimlet::desktop::engine::local_login {

// The longest wait for the user, in seconds.
inline constexpr int LOGIN_TIMEOUT_SEC = 600;

// The confirmation bar's page script, a file of the page scripts folder
// (base::settings::js_dir()).
inline constexpr std::string_view BANNER_JS = "login_banner.js";

// How long the login page may take to reach DOMContentLoaded.
inline constexpr std::chrono::milliseconds PAGE_TIMEOUT{30000};

inline constexpr std::string_view NO_BROWSER =
    "브라우저 창을 열 수 없어요. Edge 또는 Chrome 이 설치돼 있어야 합니다.";
inline constexpr std::string_view TIMED_OUT = "시간이 초과됐어요(10분). 다시 시도해 주세요.";
inline constexpr std::string_view NO_SESSION =
    "로그인 세션을 받지 못했어요. 로그인한 뒤 [로그인 완료]를 눌러주세요.";

// "로그인 페이지를 열지 못했어요({kind})."
std::string page_failed(std::string_view kind);

// Exactly one of the two is present.
struct Result {
  std::optional<Json> session;
  std::optional<std::string> reason;
};

// The text of BANNER_JS; RuntimeError naming the path when it cannot be read.
std::string banner_script();

// Opens a window on `login_url` and waits up to `timeout_sec` for the user's confirmation
// (at once with `auto_done`). Blocks the calling thread, on an event loop of its own,
// until the window has been closed again. The failures above are results; any other
// failure of the browser (a context or page that cannot be opened) is raised.
Result capture(std::string login_url, int timeout_sec = LOGIN_TIMEOUT_SEC, bool auto_done = false);

// What the user does in the window, for tests.
using UserActions =
    std::function<boost::asio::awaitable<void>(automation::Browser&, automation::Page&)>;

// What tests put in place of the user and of the installed browsers.
struct Seams {
  // Where browsers are looked for; the environment's when absent.
  std::optional<automation::BrowserLocator> locator;
  // Acts as the user once the login page has loaded, beside the wait; the browser is
  // closed only after it has ended. Its failure is raised after the closing.
  UserActions user;
};

Result _capture(std::string login_url, int timeout_sec, bool auto_done, Seams seams);

}  // namespace brimlet::desktop::engine::local_login
