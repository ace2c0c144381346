#include "agent/collect/credential.hpp"

#include <cctype>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "agent/collect/browser.hpp"
#include "agent/collect/urlgate.hpp"
#include "automation/storage.hpp"
#include "base/error.hpp"
#include "base/text.hpp"
#include "core/urlsafe.hpp"

namespace brimlet::collect::credential {

namespace {

bool starts_scheme(std::string_view text, std::size_t& after) {
  // RFC 3986 scheme followed by "://"
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  std::size_t i = 1;
  while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '+' ||
                             text[i] == '-' || text[i] == '.')) {
    ++i;
  }
  if (text.substr(i, 3) != "://") return false;
  after = i + 3;
  return true;
}

// A bracketed IPv6 literal or a dotted IPv4 one, as an origin writes them.
bool is_ip_host(std::string_view host) {
  if (host.starts_with('[')) return true;
  return !host.empty() && host.find_first_not_of("0123456789.") == std::string_view::npos;
}

// site_host_key of an origin's host (already lower-case, without user info or port).
std::string key_of_host(std::string_view host) {
  if (host.starts_with("www.")) host.remove_prefix(4);
  return std::string(host);
}

using automation::Browser;
using automation::Context;
using automation::ElementHandle;
using automation::LoadState;
using automation::Page;
template <class T>
using Task = boost::asio::awaitable<T>;

// Ordered from most to least specific. The bare "button" matches any button at all, so it has to
// stay last or it would hide the better matches.
constexpr std::string_view SUBMIT_SELECTORS[] = {"button[type=submit]", "input[type=submit]",
                                                 "button:has-text('로그인')",
                                                 "a:has-text('로그인')", "button"};

// Leaves ok false and storage_state unset, so a failed result carries no session. Without
// final_url, the attempt ended before submission or by an error.
LoginResult failure(std::string_view error, std::optional<std::string> final_url = {}) {
  LoginResult result;
  result.error = std::string(error);
  result.final_url = std::move(final_url);
  return result;
}

// The kind of the error in flight, never its message (which may quote page content);
// call only inside a catch block.
std::string current_kind() {
  // The bare throw raises the handled exception again so that its type can be matched here. With
  // none in flight it would call std::terminate.
  try {
    throw;
  } catch (const Error& e) {
    return e.kind();
  } catch (...) {
    return "Error";  // as describe() names foreign exceptions
  }
}

// Tells an aborted operation from a real failure, so that login() can pass the abort on instead of
// reporting it as a failed login.
bool is_cancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

bool still_on_login(const std::string& url) {
  const std::string lower = base::ascii_lower(url);
  // The whole address is searched, host, path and query alike, and one matching fragment is
  // enough.
  for (auto marker : STILL_LOGIN) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  return false;
}

// Enter in the password field; when that does not settle (a page that keeps polling, a
// key the page does not take), the submit control as well.
Task<void> submit(Page& page, ElementHandle& password_input) {
  // A flag carries the outcome out of the try block, because the click below must be awaited and
  // co_await is not allowed in a handler.
  bool settled = false;
  try {
    co_await password_input.press("Enter");
    co_await page.wait_for_load_state(LoadState::networkidle, SUBMIT_IDLE_LIMIT);
    settled = true;
  } catch (const Error&) {
  }
  if (settled) co_return;
  std::optional<ElementHandle> control = co_await _find_submit(page);
  // With no control to click, Enter was the only submission; attempt() still judges the address
  // and cookies.
  if (!control) co_return;
  co_await control->click();
  // Not caught here: an error from this second wait ends the attempt. The two idle waits together
  // can take up to 8 + 8 = 16 s.
  co_await page.wait_for_load_state(LoadState::networkidle, SUBMIT_IDLE_LIMIT);
}

// Everything after the page is open; any error ends it and is judged by the caller.
Task<LoginResult> attempt(Page& page, Context& context, const std::string& login_url,
                          const std::string& username, const std::string& password) {
  co_await urlgate::assert_safe_url(login_url);
  co_await page.navigate(login_url, LoadState::domcontentloaded);
  std::optional<ElementHandle> password_input =
      co_await page.query_selector("input[type=password]");
  if (!password_input) co_return failure(NO_PASSWORD_INPUT);
  std::optional<ElementHandle> id_input = co_await _find_id_input(page);
  if (!id_input) co_return failure(NO_ID_INPUT);

  // The heuristic may pick an e-mail field that the page keeps hidden; it is filled all
  // the same.
  automation::ActionOptions hidden_too;
  hidden_too.force = true;
  // The credentials are for the login URL's site only, and a redirect or a script may have
  // taken the page elsewhere: checked before each field. A move after a check makes the
  // fill fail, since the handles belong to the document they were found in.
  std::string here = co_await page.url();
  if (!_same_login_site(login_url, here))
    co_return failure(left_site_text(core::urlsafe::origin_of(here)));
  co_await id_input->fill(username, hidden_too);
  here = co_await page.url();
  if (!_same_login_site(login_url, here))
    co_return failure(left_site_text(core::urlsafe::origin_of(here)));
  co_await password_input->fill(password);
  co_await submit(page, *password_input);

  std::string final_url = co_await page.url();
  if (still_on_login(final_url)) co_return failure(NOT_COMPLETED, std::move(final_url));
  Json state = co_await context.storage_state();
  if (!automation::has_cookies(state)) co_return failure(NO_COOKIES, std::move(final_url));
  LoginResult done;
  done.ok = true;
  done.storage_state = std::move(state);
  done.final_url = std::move(final_url);
  co_return done;
}

}  // namespace

std::string error_text(std::string_view kind) {
  return "로그인 처리 중 오류(" + std::string(kind) + ")";
}

std::string left_site_text(std::string_view origin) {
  return "로그인 페이지가 다른 사이트(" + std::string(origin.empty() ? "알 수 없는 주소" : origin) +
         ")로 넘어가서 아이디/비밀번호를 입력하지 않았어요.";
}

std::string site_host_key(std::string_view url) {
  std::string_view location = url;
  std::size_t after = 0;
  if (starts_scheme(url, after) || (url.starts_with("//") && (after = 2))) {
    std::string_view rest = url.substr(after);
    std::string_view netloc = rest.substr(0, rest.find_first_of("/?#"));
    if (!netloc.empty()) location = netloc;
  }
  std::string host = base::ascii_lower(location);
  if (auto at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);
  if (auto colon = host.find(':'); colon != std::string::npos) host.erase(colon);
  return key_of_host(host);
}

bool _same_login_site(std::string_view login_url, std::string_view page_url) {
  const auto login = core::urlsafe::origin_parts(login_url);
  const auto page = core::urlsafe::origin_parts(page_url);
  if (!login || !page) return false;
  if (login->scheme == page->scheme) {
    if (login->port != page->port) return false;
  } else if (login->scheme != "http" || page->scheme != "https" || !login->default_port() ||
             !page->default_port()) {
    return false;
  }
  if (is_ip_host(login->host) || is_ip_host(page->host)) return login->host == page->host;
  // The hosts as the browser parsed them; the key is taken from them rather than from the
  // raw texts, so that user info or odd separators cannot choose the host.
  const std::string login_key = key_of_host(login->host);
  const std::string page_key = key_of_host(page->host);
  return page_key == login_key ||
         (page_key.size() > login_key.size() && page_key.ends_with(login_key) &&
          page_key[page_key.size() - login_key.size() - 1] == '.');
}

Json LoginResult::to_json() const {
  Json out = Json::object();
  out["ok"] = ok;
  out["storage_state"] = storage_state ? *storage_state : Json(nullptr);
  out["error"] = error ? Json(*error) : Json(nullptr);
  out["final_url"] = final_url ? Json(*final_url) : Json(nullptr);
  return out;
}

Task<LoginResult> login(std::string login_url, std::string username, std::string password,
                        bool headless, browser::BrowserOptions browser_options) {
  const base::WipeOnExit wipe_username(username);
  const base::WipeOnExit wipe_password(password);

  std::unique_ptr<Browser> browser =
      co_await browser::_launch_chromium(headless, std::move(browser_options));
  std::unique_ptr<Context> context;
  std::unique_ptr<Page> page;
  std::exception_ptr raised;  // reaches the caller after the browser is closed
  try {
    automation::ContextOptions options;
    options.user_agent = std::string(browser::UA);
    options.viewport = automation::Viewport{browser::VIEWPORT_WIDTH, browser::VIEWPORT_HEIGHT};
    context = co_await browser->new_context(std::move(options));
    page = co_await context->new_page();
    page->set_default_timeout(automation::Millis{browser::PAGE_TIMEOUT_MS});
  } catch (...) {
    raised = std::current_exception();
  }

  LoginResult result;
  if (!raised) {
    try {
      result = co_await attempt(*page, *context, login_url, username, password);
    } catch (...) {
      if (is_cancellation(std::current_exception())) {
        raised = std::current_exception();
      } else {
        result = failure(error_text(current_kind()));
      }
    }
  }

  // Closing happens outside the handlers: a coroutine cannot suspend inside one.
  page.reset();
  if (context) co_await context->close();
  co_await browser->close();
  if (raised) std::rethrow_exception(raised);
  co_return result;
}

Task<std::optional<ElementHandle>> _find_id_input(Page& page) {
  std::optional<ElementHandle> email = co_await page.query_selector("input[type=email]");
  if (email) co_return email;
  // An input without a type attribute is a text field in HTML, so it is a candidate too.
  std::vector<ElementHandle> candidates =
      co_await page.query_selector_all("input[type=text], input[type=email], input:not([type])");
  for (auto& candidate : candidates) {
    bool shown = false;
    try {
      shown = co_await candidate.is_visible();
    } catch (const Error&) {
      continue;  // cannot tell: not this one
    }
    if (shown) co_return candidate;
  }
  if (candidates.empty()) co_return std::nullopt;
  // A hidden field is still usable, since attempt() forces the fill of this one.
  co_return candidates.front();
}

Task<std::optional<ElementHandle>> _find_submit(Page& page) {
  // Queried one by one because a single comma-separated selector would return the first match in
  // document order, losing the preference.
  for (auto selector : SUBMIT_SELECTORS) {
    std::optional<ElementHandle> found = co_await page.query_selector(std::string(selector));
    if (found) co_return found;
  }
  co_return std::nullopt;
}

}  // namespace brimlet::collect::credential
