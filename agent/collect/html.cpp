#include "agent/collect/html.hpp"

#include <algorithm>
#include <cstdio>
#include <unordered_set>

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "agent/collect/api.hpp"
#include "agent/collect/dates.hpp"
#include "agent/collect/urlgate.hpp"
#include "base/async.hpp"
#include "base/http.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/analyzer.hpp"
#include "core/apirecipe.hpp"

namespace brimlet::collect::html {

namespace {

// The row's value for a role: no mapping, no such key, null and blank texts give nothing.
// Values are texts from the extraction script; anything else is read as its JSON text.
std::optional<std::string> role_value(const Json& row, const core::recipe::Recipe& recipe,
                                      std::string_view role) {
  const auto name = recipe.map_field(role);
  if (!name) return std::nullopt;
  const auto it = row.find(*name);
  if (it == row.end() || it->is_null()) return std::nullopt;
  std::string text = it->is_string() ? it->get<std::string>() : base::dumps(*it);
  if (base::is_blank(text)) return std::nullopt;
  // Blanks around the text are kept; only a wholly blank text counts as missing.
  return text;
}

}  // namespace

PreparedItem _to_item(const core::recipe::RawRow& row, const core::recipe::Recipe& recipe,
                      Timestamp now, base::RegexBudget* budget) {
  Json processed = recipe.apply_postprocess(_without_nul(row), budget);
  const auto url = role_value(processed, recipe, "url");
  const auto title = role_value(processed, recipe, "title");
  const auto thumbnail = role_value(processed, recipe, "thumbnail");
  const auto published = role_value(processed, recipe, "published");

  PreparedItem item;
  item.item_key = recipe.build_item_key(processed, url, budget);
  item.title = _trim(title, TITLE_MAX);
  item.source_url = _trim(_web_link(url), URL_MAX);
  item.published_at = dates::parse_published(published, now);
  item.thumbnail_url = _trim(_web_link(thumbnail), URL_MAX);
  item.data = std::move(processed);
  return item;
}

Task<std::vector<PreparedItem>> _to_items(std::vector<core::recipe::RawRow> rows,
                                          core::recipe::Recipe recipe, Timestamp now,
                                          std::string what, std::chrono::nanoseconds budget) {
  // The call owns everything it reads: nothing of the loop is touched from the pool.
  auto convert = [rows = std::move(rows), recipe = std::move(recipe), now, what = std::move(what),
                  budget] {
    base::RegexBudget spent(budget);
    std::vector<PreparedItem> items;
    items.reserve(rows.size());
    for (const auto& row : rows)
      items.push_back(_to_item(row, recipe, now, &spent));
    if (spent.exhausted()) {
      base::log::warn(
          "collect",
          fmt::format("{}: the recipe's expressions used up their {} ms "
                      "over {} rows; the rest counted as no match",
                      what, std::chrono::duration_cast<std::chrono::milliseconds>(budget).count(),
                      rows.size()));
    }
    return items;
  };
  co_return co_await base::run_blocking(std::move(convert));
}

namespace {

using automation::LoadState;
using automation::Page;
using namespace std::chrono_literals;

// How long a pagination script may keep the network busy before a fixed pause serves.
constexpr auto JS_IDLE_LIMIT = 8000ms;
// Added on top of JS_IDLE_LIMIT, so a page that never goes idle costs about 9.5 seconds per move
// besides the polite pause.
constexpr auto JS_FALLBACK_PAUSE = 1500ms;
constexpr auto SCROLL_PAUSE = 1200ms;

// An empty setting counts as missing, which sends _paginate on to its final false.
bool given(const std::optional<std::string>& text) {
  return text && !text->empty();
}

bool is_script_link(std::string_view href) {
  return base::starts_with_ci(base::trim_view(href), "javascript:");
}

// Where a "next" control leads when it is a link or a form's submit button: the absolute
// address as the page resolves it, or null.
constexpr std::string_view CONTROL_TARGET = R"js(e => {
  const link = e.closest('a[href], area[href]');
  if (link) return link.href;
  if (e.form && (e.type === 'submit' || e.type === 'image'))
    return e.hasAttribute('formaction') ? e.formAction : e.form.action;
  return null;
})js";

// What covers a control's centre once it is scrolled into view: a short description of the
// element that would take a pointer's click there ("div#consent.banner"), "" when nothing
// does, or null when the control cannot be clicked at all (not attached or not drawn).
constexpr std::string_view CONTROL_COVER = R"js(e => {
  if (!e.isConnected) return null;
  e.scrollIntoView({block: 'center', inline: 'center'});
  const r = e.getBoundingClientRect();
  if (r.width <= 0 || r.height <= 0) return null;
  const x = r.left + r.width / 2, y = r.top + r.height / 2;
  let hit = document.elementFromPoint(x, y);
  while (hit && hit.shadowRoot) {
    const inner = hit.shadowRoot.elementFromPoint(x, y);
    if (!inner || inner === hit) break;
    hit = inner;
  }
  if (!hit) return null;
  for (let n = hit; n; n = n.parentNode || n.host) if (n === e) return '';
  const id = hit.id ? '#' + hit.id : '';
  const classes = typeof hit.className === 'string' && hit.className.trim()
    ? '.' + hit.className.trim().split(/\s+/).slice(0, 3).join('.') : '';
  return (hit.localName + id + classes).slice(0, 120);
})js";

// How long a click waits for a control that something covers before it clicks through the
// page instead: covers such as consent banners do not go away on their own.
constexpr auto COVERED_CLICK_WAIT = 3000ms;

// The pause handed to _paginate when the caller has made it already.
constexpr browser::DelayRange NO_PAUSE{0.0, 0.0};

// A value of a row as the script bounds it: a text cut to EXTRACT_MAX_CHARS, anything else
// but null as its JSON text, cut alike.
Json bounded_value(const Json& value) {
  // Null stays null, so role_value still sees the field as absent and it adds nothing to the
  // page's character count.
  if (value.is_null()) return value;
  const std::string text = value.is_string() ? value.get<std::string>() : base::dumps(value);
  // The cut counts code points, not bytes, so a multi-byte character is never split.
  return std::string(base::code_point_prefix(text, core::analyzer::EXTRACT_MAX_CHARS));
}

void report(const Progress& on_progress, std::int64_t page, std::int64_t max_pages,
            std::size_t items) {
  if (!on_progress) return;
  try {
    on_progress(page, max_pages, items);
  } catch (...) {
    // A failing observer never disturbs the collection.
    base::log::debug_error("collect", "the progress display failed");
  }
}

// Waits for the page to settle after a script moved it: busy pages (polling, streams) never
// go idle, and get a fixed pause instead.
Task<void> settle_after_script(Page& page) {
  bool idle = true;
  try {
    co_await page.wait_for_load_state(LoadState::networkidle, JS_IDLE_LIMIT);
  } catch (const std::exception&) {
    idle = false;
  }
  if (!idle) co_await base::sleep_for(JS_FALLBACK_PAUSE);
}

// Whether CONTROL_COVER's answer names an element lying over the control.
bool is_covered(const Json& cover) {
  return cover.is_string() && !cover.get_ref<const std::string&>().empty();
}

// A printable, bounded text of what the page reported, for a log line.
std::string shown_cover(const Json& cover) {
  std::string text = cover.is_string() ? cover.get<std::string>() : "";
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return std::string(base::code_point_prefix(text, 120));
}

// Clicks the "next" control as a pointer would. When an element covers it (a consent
// banner, a sticky bar) and the click waits in vain, the control is activated through the
// page instead, which is what the member's click on the banner-free page would have done.
Task<void> click_next(Page& page, automation::ElementHandle& control) {
  const Json before = co_await control.evaluate(std::string(CONTROL_COVER), "next control");
  automation::ActionOptions options;
  if (is_covered(before)) {
    options.timeout = std::chrono::duration_cast<automation::Millis>(COVERED_CLICK_WAIT);
  }
  std::exception_ptr waited;
  try {
    co_await control.click(options);
  } catch (const TimeoutError&) {
    waited = std::current_exception();
  }
  if (waited) {
    // Only a control that something covers is clicked another way; one that is hidden,
    // moving or disabled fails as it did.
    const Json cover = co_await control.evaluate(std::string(CONTROL_COVER), "next control");
    if (!is_covered(cover)) {
      std::rethrow_exception(waited);
    }
    base::log::warn("collect", fmt::format("the next-page control is covered by {}; "
                                           "activated it through the page instead",
                                           shown_cover(cover)));
    co_await control.evaluate("e => { e.click(); }", "next control");
    co_await settle_after_script(page);
  }
  co_await page.wait_for_load_state(LoadState::domcontentloaded);
}

// Reads the rows of the page as it is now; its address passes the gate first, since
// redirects and page scripts may have moved it.
Task<Json> read_page(Page& page, const std::string& script) {
  std::string here = co_await page.url();
  co_await urlgate::assert_safe_url(std::move(here));
  co_return co_await page.evaluate(script, "extract.js");
}

}  // namespace

// The upper end is raised to the lower one, so the range is never inverted: a recipe asking for
// 0.5 to 1 second gets 1.5 to 1.5, and 3 to 2 gets 3 to 3.
browser::DelayRange _delay(const core::recipe::Recipe& recipe) {
  if (!recipe.politeness) return browser::DEFAULT_DELAY;
  const double lowest = std::max(recipe.politeness->delay_min, MIN_DELAY);
  return {lowest, std::max(recipe.politeness->delay_max, lowest)};
}

std::int64_t _max_pages(const core::recipe::Recipe& recipe) {
  std::int64_t pages = recipe.pagination.max_pages;
  // The politeness value wins even when it is the larger one: 5 pages with an override of 50
  // becomes 50, then 20 by the clamp. Zero or less becomes 1.
  if (recipe.politeness && recipe.politeness->max_pages) pages = *recipe.politeness->max_pages;
  return std::clamp<std::int64_t>(pages, 1, MAX_PAGES_CAP);
}

Json extraction_payload(const core::recipe::Recipe& recipe) {
  Json fields = Json::array();
  for (const auto& field : recipe.fields) {
    Json entry = Json::object();
    entry["name"] = field.name;
    entry["selector"] = field.selector;
    // A missing attr goes out as an explicit null, so each entry has the same three keys.
    entry["attr"] = field.attr ? Json(*field.attr) : Json(nullptr);
    fields.push_back(std::move(entry));
  }
  Json payload = Json::object();
  payload["row"] = recipe.row;
  payload["fields"] = std::move(fields);
  return payload;
}

std::vector<core::recipe::RawRow> _page_rows(const Json& result) {
  std::vector<core::recipe::RawRow> rows;
  if (!result.is_object()) return rows;
  const auto it = result.find("rows");
  if (it == result.end() || !it->is_array()) return rows;
  std::size_t page_chars = 0;
  for (const Json& row : *it) {
    if (rows.size() >= core::analyzer::EXTRACT_MAX_ROWS) break;
    // Skipped entries do not count towards the row limit.
    if (!row.is_object()) continue;
    core::recipe::RawRow bounded = Json::object();
    std::size_t chars = 0;
    for (auto field = row.begin(); field != row.end(); ++field) {
      Json value = bounded_value(field.value());
      // After bounding, a value is either a text or null, so this counts all that is kept except
      // the field names.
      if (value.is_string()) chars += base::code_point_length(value.get_ref<const std::string&>());
      bounded[field.key()] = std::move(value);
    }
    page_chars += chars;
    // The row that crosses the limit is dropped whole and ends the page, even if later rows would
    // fit. With a limit of 100 and rows of 60, 30 and 20 characters, the first two are kept.
    if (page_chars > core::analyzer::EXTRACT_MAX_PAGE_CHARS) break;
    rows.push_back(std::move(bounded));
  }
  return rows;
}

std::string page_url(std::string_view site_url, std::string_view pattern, std::int64_t page) {
  std::string target = base::replace_all(pattern, "{page}", std::to_string(page));
  const std::string escaped_target = base::http::escape_url(target);
  const auto reference = boost::urls::parse_uri_reference(escaped_target);
  if (!reference || reference->has_scheme()) return target;  // absolute: used as written
  const std::string escaped_site = base::http::escape_url(site_url);
  const auto base = boost::urls::parse_uri(escaped_site);
  if (!base) return target;
  boost::urls::url resolved;
  if (!boost::urls::resolve(*base, *reference, resolved)) return target;
  return std::string(resolved.buffer());
}

Task<bool> _paginate(Page& page, const core::recipe::Recipe& recipe, std::string site_url,
                     std::int64_t pageno, browser::DelayRange delay,
                     const decltype(browser::BrowserOptions::before_load)& before_load) {
  co_await browser::polite_delay(delay);
  const auto& pagination = recipe.pagination;
  const std::string number = std::to_string(pageno + 1);  // the site URL itself is page 1

  if (pagination.type == "url" && given(pagination.url_pattern)) {
    std::string target = page_url(site_url, *pagination.url_pattern, pageno + 1);
    co_await urlgate::assert_safe_url(target);
    if (before_load) co_await before_load(target);
    co_await page.navigate(std::move(target), LoadState::domcontentloaded);
    co_return true;
  }
  if (before_load && pagination.type != "none") co_await before_load(site_url);
  if (pagination.type == "next" && given(pagination.selector)) {
    std::optional<automation::ElementHandle> control =
        co_await page.query_selector(*pagination.selector);
    if (!control) co_return false;
    // A control that leads to an address: the address passes the gate before the click. A
    // "javascript:" link runs the page's own script; wherever that takes the page is
    // checked before the page is read.
    const Json target = co_await control->evaluate(std::string(CONTROL_TARGET), "next control");
    if (target.is_string() && !is_script_link(target.get<std::string>())) {
      co_await urlgate::assert_safe_url(target.get<std::string>());
    }
    co_await click_next(page, *control);
    co_return true;
  }
  if (pagination.type == "js" && given(pagination.js_call)) {
    co_await page.evaluate(base::replace_all(*pagination.js_call, "{page}", number),
                           "pagination.js_call");
    co_await settle_after_script(page);
    co_return true;
  }
  if (pagination.type == "scroll") {
    co_await page.evaluate("window.scrollTo(0, document.body.scrollHeight)", "scroll");
    co_await base::sleep_for(SCROLL_PAUSE);
    co_return true;
  }
  co_return false;
}

Task<Gathered> _extract(std::string site_url, core::recipe::Recipe recipe,
                        std::optional<Json> storage, std::int64_t max_pages,
                        browser::DelayRange delay, Progress on_progress, bool visible,
                        browser::BrowserOptions browser_options) {
  const std::string script = core::analyzer::extract_js(extraction_payload(recipe));
  // Refused before any browser starts.
  co_await urlgate::assert_safe_url(site_url);
  std::vector<core::recipe::RawRow> rows;
  Budget budget;
  const auto before_load = browser_options.before_load;
  // Each page of an address-paged listing is a load of its own that needs nothing of the
  // page before, so between loads a headless job holds no page: the renderer's memory goes
  // back for the polite pause, which is most of such a job's time.
  const bool fresh_loads =
      !visible && recipe.pagination.type == "url" && given(recipe.pagination.url_pattern);
  browser::SlotBody read_pages = [&](browser::PageSlot& slot) -> Task<void> {
    Page* page = co_await slot.page();
    if (before_load) co_await before_load(site_url);
    co_await page->navigate(site_url, LoadState::domcontentloaded);
    for (std::int64_t i = 0; i < max_pages && !budget.cut(); ++i) {
      if (i > 0) {
        browser::DelayRange pause = delay;
        if (fresh_loads) {
          co_await slot.put_away();
          co_await browser::polite_delay(delay);
          pause = NO_PAUSE;  // made already, without a page
          page = co_await slot.page();
        }
        if (!co_await _paginate(*page, recipe, site_url, i, pause, before_load)) break;
      }
      const Json result = co_await read_page(*page, script);
      for (auto& row : _page_rows(result)) {
        if (!budget.add(row, i + 1)) break;
        rows.push_back(std::move(row));
      }
      report(on_progress, i + 1, max_pages, rows.size());
    }
  };
  co_await browser::browser_pages(std::move(storage), visible, std::move(read_pages),
                                  std::move(browser_options));
  co_return Gathered{std::move(rows), budget.cut()};
}

Task<std::vector<PreparedItem>> collect_prepared(std::string site_url, Json recipe_dict,
                                                 std::optional<Json> storage, bool dry_run,
                                                 std::optional<Timestamp> now, Progress on_progress,
                                                 bool visible,
                                                 browser::BrowserOptions browser_options) {
  const Timestamp reference = now.value_or(base::now_utc());
  std::vector<PreparedItem> items;
  if (core::apirecipe::is_api(recipe_dict)) {
    const auto recipe = core::apirecipe::from_dict(recipe_dict);
    const std::int64_t limit =
        dry_run ? 1 : std::clamp<std::int64_t>(recipe.pagination.max_pages, 1, MAX_PAGES_CAP);
    // The channel's secret headers stay with the service: none are sent from here.
    api::Headers no_headers;
    const Gathered raws =
        co_await api::_fetch_all(recipe, std::move(no_headers), limit, on_progress);
    if (raws.cut) log_cut(site_url, *raws.cut, raws.rows.size());
    items.reserve(raws.rows.size());
    for (const Json& raw : raws.rows)
      items.push_back(api::_to_item(raw, recipe, reference));
    co_return items;
  }
  core::recipe::Recipe recipe = core::recipe::from_dict(recipe_dict);
  const std::int64_t limit = dry_run ? 1 : _max_pages(recipe);
  const browser::DelayRange delay = _delay(recipe);
  std::string what = site_url;
  Gathered gathered =
      co_await _extract(std::move(site_url), recipe, std::move(storage), limit, delay,
                        std::move(on_progress), visible, std::move(browser_options));
  if (gathered.cut) log_cut(what, *gathered.cut, gathered.rows.size());
  co_return co_await _to_items(std::move(gathered.rows), std::move(recipe), reference,
                               std::move(what));
}

Task<Json> _next_control_report(Page& page, const core::recipe::Recipe& recipe) {
  const auto& pagination = recipe.pagination;
  if (pagination.type != "next" || !given(pagination.selector)) co_return nullptr;
  Json report = Json::object();
  std::optional<automation::ElementHandle> control =
      co_await page.query_selector(*pagination.selector);
  Json cover = nullptr;  // (no co_await inside ?: — GCC 12 miscompiles it)
  if (control) cover = co_await control->evaluate(std::string(CONTROL_COVER), "next control");
  const bool covered = is_covered(cover);
  report["found"] = control.has_value();
  report["clickable"] = cover.is_string() && !covered;
  report["covered_by"] = covered ? Json(shown_cover(cover)) : Json(nullptr);
  co_return report;
}

Task<Json> sample_recipe(std::string site_url, core::recipe::Recipe recipe,
                         std::optional<Json> storage, std::optional<Timestamp> now,
                         std::size_t limit, browser::BrowserOptions browser_options) {
  const Timestamp reference = now.value_or(base::now_utc());
  const std::string script = core::analyzer::extract_js(extraction_payload(recipe));
  // Refused before any browser starts.
  co_await urlgate::assert_safe_url(site_url);
  std::vector<core::recipe::RawRow> rows;
  Json next_control = nullptr;
  browser::PageBody read_first_page = [&](Page& page) -> Task<void> {
    co_await page.navigate(site_url, LoadState::domcontentloaded);
    rows = _page_rows(co_await read_page(page, script));
    next_control = co_await _next_control_report(page, recipe);
  };
  co_await browser::browser_page(std::move(storage), false, std::move(read_first_page),
                                 std::move(browser_options));
  std::string what = site_url;
  const std::size_t total = rows.size();
  if (rows.size() > limit) rows.resize(limit);
  const std::vector<PreparedItem> items =
      co_await _to_items(std::move(rows), std::move(recipe), reference, std::move(what));
  Json sample = Json::array();
  for (const PreparedItem& item : items)
    sample.push_back(_sample_view(item));
  Json out = Json::object();
  out["total"] = total;
  out["sample"] = std::move(sample);
  out["next_control"] = std::move(next_control);
  co_return out;
}

}  // namespace brimlet::collect::html
