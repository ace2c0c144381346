#pragma once
// Collection of HTML channels: a recipe run against a live site in one browser session,
// page by page with polite pauses, and the rows turned into prepared items. API recipes
// that reach the storage-free entry (collect_prepared) go to the api unit. Nothing is
// stored here: store/channel runs a channel from the database and store/persist stores.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/collect/browser.hpp"
#include "agent/collect/prepared.hpp"
#include "base/http.hpp"
#include "base/regex.hpp"
#include "core/recipe.hpp"

namespace brimlet::collect::html {

template <class T>
using Task = boost::asio::awaitable<T>;

// No recipe makes the pause between two pages shorter than this (seconds).
inline constexpr double MIN_DELAY = 1.5;
// No collection through this unit reads more pages than this.
inline constexpr std::int64_t MAX_PAGES_CAP = 20;

// Called after each page with the page counted from 1, the page limit and the rows (or
// raw API items) so far. Whatever it throws is ignored. Pass a named callable when
// awaiting (GCC 12, see base/async.hpp).
using Progress = std::function<void(std::int64_t page, std::int64_t max_pages, std::size_t items)>;

// Matching time that the post-processing and key expressions of one collection may take
// together over all its rows. Ordinary recipes need a few milliseconds for thousands of
// rows; expressions that backtrack on every row would otherwise add up to minutes.
inline constexpr std::chrono::milliseconds EXPRESSION_BUDGET{3000};

// One extracted row to an item: post-processing, the four roles, the published date
// (read against the collection's reference time `now`) and the item key. The recipe's
// expressions are charged to `budget` when one is given (see base/regex.hpp).
PreparedItem _to_item(const core::recipe::RawRow& row, const core::recipe::Recipe& recipe,
                      Timestamp now, base::RegexBudget* budget = nullptr);

// Every row to an item as _to_item does, on the shared pool so that the caller's loop
// goes on meanwhile, all rows under one budget of `budget`: past it the remaining matches
// count as no match, and one warning naming `what` (the channel or site) says so.
Task<std::vector<PreparedItem>> _to_items(std::vector<core::recipe::RawRow> rows,
                                          core::recipe::Recipe recipe, Timestamp now,
                                          std::string what,
                                          std::chrono::nanoseconds budget = EXPRESSION_BUDGET);

// The pause range between pages: the recipe's politeness override, never below MIN_DELAY.
browser::DelayRange _delay(const core::recipe::Recipe& recipe);
// The page limit: pagination.max_pages, replaced by a politeness max_pages, within 1..20.
std::int64_t _max_pages(const core::recipe::Recipe& recipe);

// What extract.js receives: the row selector and every field's name, selector and attr.
Json extraction_payload(const core::recipe::Recipe& recipe);

// The rows of one extract.js result, within the bounds the script applies (see
// core/analyzer.hpp), applied again here since the script runs among the page's own
// scripts, which can change what it hands back: at most EXTRACT_MAX_ROWS objects, each
// value cut to EXTRACT_MAX_CHARS code points (one that is neither a text nor null as its
// JSON text), rows taken while their values stay within EXTRACT_MAX_PAGE_CHARS. A result of
// another shape gives no rows.
std::vector<core::recipe::RawRow> _page_rows(const Json& result);

// The "url" pagination target: `pattern` with "{page}" replaced, resolved against
// `site_url` as a relative reference.
std::string page_url(std::string_view site_url, std::string_view pattern, std::int64_t page);

// Moves the page to the listing's next page after a polite pause; false when there is
// none (or the recipe's pagination cannot move). `pageno` counts from 1 for the second page.
// A "url" target, and the address a "next" control links to (unless it is a javascript:
// link), pass the URL gate first: UnsafeUrlError, and nothing opened, when refused.
// `before_load`, when set, is awaited after the pause, right before the page moves, with
// the address it moves to ("url") or the site URL (the other kinds).
Task<bool> _paginate(automation::Page& page, const core::recipe::Recipe& recipe,
                     std::string site_url, std::int64_t pageno, browser::DelayRange delay,
                     const decltype(browser::BrowserOptions::before_load)& before_load = {});

// The rows of up to `max_pages` pages, in page order, read in one browser session (see
// browser::browser_page for `visible` and `browser_options`), `delay` apart. Headless, the
// pages of a "url" pagination each load in a fresh tab of the session's context, none open
// during the pauses. Any failure ends the whole loop: the rows read so far are dropped and
// the error goes on.
//
// The site URL passes the URL gate before any browser starts, and the page's address
// passes it again before each page is read (a redirect or a page script may have moved
// it); a refusal is an UnsafeUrlError. A row that would pass COLLECTION_ITEMS_MAX or
// COLLECTION_BYTES_MAX ends the loop instead: the rows before it come back, with the cut.
Task<Gathered> _extract(std::string site_url, core::recipe::Recipe recipe,
                        std::optional<Json> storage, std::int64_t max_pages,
                        browser::DelayRange delay, Progress on_progress = {}, bool visible = false,
                        browser::BrowserOptions browser_options = {});

// The storage-free collection of a channel's stored recipe (either kind): the items in
// row order, nothing deduplicated. A dry run reads one page. A collection cut by a bound
// keeps its items and logs the cut (log_cut, naming `site_url`). `browser_options` serve HTML
// recipes' pages (see _extract); API recipes open no browser.
Task<std::vector<PreparedItem>> collect_prepared(std::string site_url, Json recipe_dict,
                                                 std::optional<Json> storage = {},
                                                 bool dry_run = false,
                                                 std::optional<Timestamp> now = {},
                                                 Progress on_progress = {}, bool visible = false,
                                                 browser::BrowserOptions browser_options = {});

// Whether the recipe's "next" control would take a pointer's click on the page as it is
// now: {"found", "clickable", "covered_by": what lies over it (a short description such as
// "div#consent.banner") or null}; null when the recipe pages otherwise.
Task<Json> _next_control_report(automation::Page& page, const core::recipe::Recipe& recipe);

// A one-page trial, headless: {"total": items on the first page, "sample": the first
// `limit` views, "next_control": _next_control_report of that page}, so that a recipe's
// writer learns of a covered "next" control before a scheduled run meets it. A covered
// control does not stop collections (they activate it through the page, and log that).
Task<Json> sample_recipe(std::string site_url, core::recipe::Recipe recipe,
                         std::optional<Json> storage = {}, std::optional<Timestamp> now = {},
                         std::size_t limit = 10, browser::BrowserOptions browser_options = {});

}  // namespace brimlet::collect::html
