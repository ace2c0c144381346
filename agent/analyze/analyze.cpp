#include "agent/analyze/analyze.hpp"

#include <chrono>
#include <utility>
#include <vector>

#include "agent/analyze/page_results.hpp"
#include "agent/analyze/url_parts.hpp"
#include "agent/collect/browser.hpp"
#include "agent/collect/urlgate.hpp"
#include "base/async.hpp"
#include "base/error.hpp"
#include "base/text.hpp"
#include "core/analyzer.hpp"
#include "core/urlkey.hpp"

namespace brimlet::analyze {

// Links and buttons labelled with a page number (one to three digits) or a "next" mark, in
// document order, ten at most; the guess: "url" as soon as one of them names a page
// parameter, otherwise the last one decides ("js" for an onclick, "url" for a real href).
// Texts are trimmed of the system's whitespace set, digits are any Unicode decimal digits,
// and cuts never split a surrogate pair. The marks are 다음, next, », ▶ and ›.
const std::string_view PAGING_JS = R"js((() => {
  'use strict';
  const LIMIT = 10;
  const EDGES = /^[\t-\r\x1c-\x20\x85\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+|[\t-\r\x1c-\x20\x85\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+$/g;
  const NUMBER = /^\p{Nd}{1,3}$/u;
  const NEXT = /\ub2e4\uc74c|next|\u00bb|\u25b6|\u203a/;
  const PAGED = /[?&]page=|[?&]p=|pageNo/i;
  const cut = (s, n) => {
    if (s.length <= n) return s;
    const last = s.charCodeAt(n - 1);
    return s.slice(0, last >= 0xd800 && last <= 0xdbff ? n - 1 : n);
  };
  const links = [];
  for (const e of document.querySelectorAll('a,button')) {
    const shown = typeof e.innerText === 'string' ? e.innerText : '';
    const text = shown.replace(EDGES, '');
    if (!NUMBER.test(text) && !NEXT.test(text)) continue;
    const href = e.getAttribute('href');
    links.push({text: cut(text, 6), href: href === null ? null : cut(href, 2000),
      onclick: cut(e.getAttribute('onclick') || '', 120)});
    if (links.length >= LIMIT) break;
  }
  let guess = 'none';
  for (const l of links) {
    if (PAGED.test(l.onclick + ' ' + (l.href === null ? '' : l.href))) { guess = 'url'; break; }
    if (l.onclick !== '') guess = 'js';
    else if (l.href && l.href !== '#' && l.href !== '#none') guess = 'url';
  }
  return {links, guess};
})())js";

namespace {

using automation::LoadState;
using automation::Page;
using namespace std::chrono_literals;

// How long the network may stay busy after the actions before a fixed pause serves.
constexpr auto SETTLE_LIMIT = 8000ms;
constexpr auto SETTLE_PAUSE = 1500ms;

// The outer markup of the first element a selector matches, cut to 1,200 UTF-16 code units
// without splitting a surrogate pair; null when nothing matches.
std::string row_html_js(const std::string& selector) {
  return "(() => {\n  const e = document.querySelector(" + base::quote(selector, true) +
         ");\n  if (!e) return null;\n  const h = e.outerHTML;\n"
         "  if (typeof h !== 'string' || h.length <= 1200) return h;\n"
         "  const last = h.charCodeAt(1199);\n"
         "  return h.slice(0, last >= 0xd800 && last <= 0xdbff ? 1199 : 1200);\n})()";
}

// Evaluates a script in the page's isolated world, where the page's own scripts cannot
// reach the built-ins ours rely on; in the main world only when the document has no root
// element to reach that world through.
Task<Json> evaluate_apart(Page& page, std::string expression, std::string_view name) {
  std::optional<automation::ElementHandle> root = co_await page.query_selector(":root");
  if (!root) co_return co_await page.evaluate(std::move(expression), name);
  co_return co_await root->evaluate("() => (" + expression + "\n)", name);
}

Task<Json> row_html(Page& page, std::string selector) {
  Json html;
  try {
    html = co_await evaluate_apart(page, row_html_js(selector), "row markup");
  } catch (const Error&) {
    html = nullptr;  // no markup rather than no analysis
  }
  co_return _row_html(html);
}

std::string chosen_selector(const Json& candidates) {
  for (const Json& candidate : candidates) {
    if (_col_count(candidate) > 0) return candidate["rowSelector"].get<std::string>();
  }
  return candidates.front()["rowSelector"].get<std::string>();
}

Json suggestion_json(const std::vector<std::string>& urls) {
  const std::vector<std::optional<std::string>> links(urls.begin(), urls.end());
  const core::urlkey::Suggestion suggestion = core::urlkey::suggest(links);
  Json out = Json::object();
  out["mode"] = static_cast<int>(suggestion.mode);
  out["param"] = suggestion.param ? Json(*suggestion.param) : Json(nullptr);
  out["regex"] = suggestion.regex ? Json(*suggestion.regex) : Json(nullptr);
  out["sample"] = suggestion.sample;
  return out;
}

// A text member of an action; absent and null give nullopt, other values their JSON text.
std::optional<std::string> action_text(const Json& action, std::string_view key) {
  const auto it = action.find(key);
  if (it == action.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  return base::dumps(*it);
}

Task<void> run_action(Page& page, const Json& action) {
  if (!action.is_object()) co_return;
  const std::string type = action_text(action, "type").value_or("");
  const std::optional<std::string> selector = action_text(action, "selector");
  const std::string value = action_text(action, "value").value_or("");
  const std::string text = action_text(action, "text").value_or("");
  const bool has_selector = selector && !selector->empty();
  if (type == "click" && !text.empty()) {
    co_await page.click_text(text);
  } else if (!has_selector) {
    co_return;
  } else if (type == "fill") {
    co_await page.fill(*selector, value);
  } else if (type == "select") {
    co_await page.select_option(*selector, value);
  } else if (type == "check") {
    co_await page.check(*selector);
  } else if (type == "click") {
    co_await page.click(*selector);
  }
}

// Lets the network settle after the actions: an idle network, or a fixed pause for pages
// that never go idle (polling, streams).
Task<void> settle(Page& page) {
  bool idle = true;
  try {
    co_await page.wait_for_load_state(LoadState::networkidle, SETTLE_LIMIT);
  } catch (const Error&) {
    idle = false;
  }
  if (!idle) co_await base::sleep_for(SETTLE_PAUSE);
}

// Opens `url` behind the gate, performs `actions` when given, and analyses the page.
Task<Json> open_and_analyze(std::string url, std::optional<Json> actions,
                            std::optional<Json> storage_state,
                            collect::browser::BrowserOptions browser_options) {
  co_await collect::urlgate::assert_safe_url(url);  // refused before any browser starts
  Json result;
  collect::browser::PageBody body = [&](Page& page) -> Task<void> {
    const std::optional<int> status = co_await page.navigate(url, LoadState::domcontentloaded);
    if (actions) {
      co_await _run_actions(page, *actions);
      co_await settle(page);
    }
    result = co_await _analyze_page(page, url, status);
  };
  co_await collect::browser::browser_page(std::move(storage_state), false, std::move(body),
                                          std::move(browser_options));
  co_return result;
}

}  // namespace

Task<Json> analyze(std::string url, std::optional<Json> storage_state,
                   collect::browser::BrowserOptions browser_options) {
  co_return co_await open_and_analyze(std::move(url), std::nullopt, std::move(storage_state),
                                      std::move(browser_options));
}

Task<Json> analyze_after(std::string url, Json actions, std::optional<Json> storage_state,
                         collect::browser::BrowserOptions browser_options) {
  co_return co_await open_and_analyze(std::move(url), std::move(actions), std::move(storage_state),
                                      std::move(browser_options));
}

Task<void> _run_actions(Page& page, const Json& actions) {
  if (!actions.is_array()) co_return;
  std::size_t performed = 0;
  for (const Json& action : actions) {
    if (performed++ == MAX_ACTIONS) break;
    try {
      co_await run_action(page, action);
    } catch (const Error&) {
      // A search form that lacks one field still gives a page worth analysing.
    }
  }
}

Task<Json> _analyze_page(Page& page, std::string url, std::optional<int> status) {
  const std::string final_url = co_await page.url();
  const std::string title = co_await page.title();

  const Json candidates = _candidates(
      co_await evaluate_apart(page, core::analyzer::patterns_js("body"), "patterns.js"));
  Json patterns = Json::array();
  Json columns = Json::array();
  Json rowurls = Json::object();
  Json key_suggestion = nullptr;
  if (!candidates.empty()) {
    const std::string selector = chosen_selector(candidates);
    for (std::size_t i = 0; i < candidates.size() && i < 3; ++i) {
      Json candidate = candidates[i];
      candidate["rowHtml"] = co_await row_html(page, candidate["rowSelector"].get<std::string>());
      patterns.push_back(std::move(candidate));
    }
    columns =
        _columns(co_await evaluate_apart(page, core::analyzer::columns_js(selector), "columns.js"));
    const std::optional<RowUrls> links = _row_urls(
        co_await evaluate_apart(page, core::analyzer::rowurls_js(selector), "rowurls.js"));
    if (links) {
      Json sample = Json::array();
      for (std::size_t i = 0; i < links->urls.size() && i < 5; ++i)
        sample.push_back(links->urls[i]);
      rowurls["selector"] = links->selector;
      rowurls["sample"] = std::move(sample);
      key_suggestion = suggestion_json(links->urls);
    }
  }
  Json pagination_hint = _paging(co_await evaluate_apart(page, std::string(PAGING_JS), "paging"));

  // The fetch blocks for up to its time limits; the loop serves other tasks meanwhile.
  auto robots = [final_url] { return _robots_blocked(final_url, "*"); };
  auto fetching = base::run_blocking(std::move(robots));
  const bool robots_blocked = co_await std::move(fetching);

  Json result = Json::object();
  result["url"] = url;
  result["final_url"] = final_url;
  result["page_title"] = std::string(base::code_point_prefix(title, MAX_TITLE_CHARS));
  result["http_status"] = status ? Json(*status) : Json(nullptr);
  result["robots_blocked"] = robots_blocked;
  result["patterns"] = std::move(patterns);
  result["columns"] = std::move(columns);
  result["rowurls"] = std::move(rowurls);
  result["key_suggestion"] = std::move(key_suggestion);
  result["pagination_hint"] = std::move(pagination_hint);
  result["hint"] = _hint(url, final_url, title, status, candidates);
  co_return result;
}

std::string _hint(std::string_view url, std::string_view final_url, std::string_view title,
                  std::optional<int> status, const Json& patterns) {
  if (status == 401 || status == 403 || status == 418) return "blocked";
  if (status == 429) return "rate_limited";
  const UrlParts asked = _split_url(url);
  const UrlParts landed = _split_url(final_url);
  const std::string_view landed_authority = landed.authority.value_or("");
  if (asked.path != landed.path || asked.authority.value_or("") != landed_authority) {
    const std::string where =
        base::ascii_lower(std::string(landed.path) + std::string(landed_authority));
    for (std::string_view mark : LOGIN_MARK) {
      if (where.find(mark) != std::string::npos) return "login_or_blocked";
    }
  }
  for (std::string_view mark : BLOCK_TITLE) {
    if (title.find(mark) != std::string_view::npos) return "login_or_blocked";
  }
  if (!patterns.is_array() || patterns.empty()) return "no_pattern";
  return "ok";
}

}  // namespace brimlet::analyze
