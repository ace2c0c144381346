#pragma once
// Page analysis: the material the service's AI writes a channel's recipe from, taken from
// the live page without calling any AI. Candidate row patterns with their first rows'
// markup, the columns of the chosen rows, their detail links with a proposed item-key
// rule, the paging links with a guess at how paging works, the robots verdict and a coarse
// verdict on whether the page can be collected at all.
//
// Pages are opened only through the collection engine's guarded browser; the URL passes
// the URL gate before anything is opened.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agent/analyze/robots.hpp"
#include "agent/collect/browser.hpp"
#include "automation/browser.hpp"
#include "base/json.hpp"

namespace brimlet::analyze {

template <class T>
using Task = boost::asio::awaitable<T>;

// Opens `url` in a headless page (with `storage_state`, a browser session document, when
// given), waits for its content to load and analyses it. The result's keys, in order:
// url, final_url, page_title, http_status, robots_blocked, patterns, columns, rowurls,
// key_suggestion, pagination_hint, hint. Fails with UnsafeUrlError (nothing opened) when
// the gate refuses the URL, and with the error of a failed navigation or page script.
// `browser_options` choose the browser the page opens in (see
// collect::browser::browser_page).
Task<Json> analyze(std::string url, std::optional<Json> storage_state = {},
                   collect::browser::BrowserOptions browser_options = {});

// As analyze, but performs `actions` (a list of fill, select, check and click actions, or
// null) after the first load and lets the network settle before the analysis; the status
// reported is the first navigation's.
Task<Json> analyze_after(std::string url, Json actions, std::optional<Json> storage_state = {},
                         collect::browser::BrowserOptions browser_options = {});

// Actions performed at most: a search form needs a handful, and each may wait 30 s.
inline constexpr std::size_t MAX_ACTIONS = 50;

// Performs the actions in order (the first MAX_ACTIONS); one that fails for any reason
// (element missing, time limit, wrong kind of element, missing selector, unknown type) is
// skipped silently.
Task<void> _run_actions(automation::Page& page, const Json& actions);

// The analysis result for the page as it is now; `url` is the requested URL and `status`
// the first navigation's status.
Task<Json> _analyze_page(automation::Page& page, std::string url, std::optional<int> status);

// The paging script: one expression whose value is {links, guess}.
extern const std::string_view PAGING_JS;

// Looked for in the final URL's path and authority (lower case) after a redirect.
inline constexpr std::string_view LOGIN_MARK[] = {"login", "signin",  "nidlogin", "auth",
                                                  "sso",   "captcha", "join",     "member"};
// Looked for in the page title, case-sensitively.
inline constexpr std::string_view BLOCK_TITLE[] = {"로그인",   "회원가입", "captcha",    "보안문자",
                                                   "자동입력", "비정상",   "접근이 제한"};

// The collectability verdict: "blocked", "rate_limited", "login_or_blocked", "no_pattern"
// or "ok"; `patterns` is the full candidate list.
std::string _hint(std::string_view url, std::string_view final_url, std::string_view title,
                  std::optional<int> status, const Json& patterns);

}  // namespace brimlet::analyze
