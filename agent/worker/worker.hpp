#pragma once
// Jobs claimed from the queue, run to their end. Browser jobs (type 1) open one page in the
// guarded headless browser: an analysis, an analysis after form actions, a recipe trial or
// an API detection.

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"

namespace brimlet::worker {

// The browser tasks a job's payload may name in `action`; none or "" means "analyze".
inline constexpr std::string_view ACTION_ANALYZE = "analyze";
inline constexpr std::string_view ACTION_INTERACT = "interact";
inline constexpr std::string_view ACTION_SAMPLE = "sample";
inline constexpr std::string_view ACTION_DETECT_API = "detect_api";

// Runs the browser task of a job payload and answers what the task returns:
//   analyze    {url}             page analysis
//   interact   {url, actions}    page analysis after the actions (none: an empty list)
//   sample     {site_url, recipe} a one-page trial of a recipe document
//   detect_api {url}             API detection, search clicking on
// With `user_id`, analyze, interact and sample run with the member's stored session for
// the page's site; detect_api never uses one. An unknown action fails with ValueError
// "미지원 browser action: {action}"; a missing or mistyped member with ValueError naming it.
// U+0000 in the result (a page's text, an API's answer) becomes U+FFFD.
boost::asio::awaitable<Json> _run_browser_job(Json payload);

}  // namespace brimlet::worker
