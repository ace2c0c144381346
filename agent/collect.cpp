/*
 * Collects the items of a channel, by reading listing pages in a browser or by calling an API, and
 * stores the new ones. For a page recipe, a generated script runs on each page, its rows are
 * gathered across pages, and each row is turned into a prepared item whose key identifies it
 * within the channel. _persist then compares those keys with the stored ones and writes items, run
 * and counters in one transaction. Dry runs read one page and stop before that step. Each
 * collection uses a single reference time for all its items.
 */
#include "agent/collect.hpp"

#include <algorithm>
#include <cstdio>
#include <unordered_set>

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "agent/api_collect.hpp"
#include "agent/appkey.hpp"
#include "agent/credstore.hpp"
#include "agent/db.hpp"
#include "agent/dates.hpp"
#include "base/async.hpp"
#include "base/http.hpp"
#include "base/text.hpp"
#include "core/analyzer.hpp"
#include "core/apirecipe.hpp"

namespace brimlet::agent::collect {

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
  return text;
}

}  // namespace

// Post-processing comes first, so the roles and the key are read from the cleaned values.
PreparedItem _to_item(const core::recipe::RawRow& row, const core::recipe::Recipe& recipe,
                      Timestamp now) {
  Json processed = recipe.apply_postprocess(row);
  const auto url = role_value(processed, recipe, "url");
  const auto title = role_value(processed, recipe, "title");
  const auto thumbnail = role_value(processed, recipe, "thumbnail");
  const auto published = role_value(processed, recipe, "published");

  PreparedItem item;
  // The key is built from the full URL, before _trim shortens it, so two long URLs that differ
  // only near the end are not merged by the cut.
  item.item_key = recipe.build_item_key(processed, url);
  item.title = _trim(title, TITLE_MAX);
  item.source_url = _trim(url, URL_MAX);
  item.published_at = dates::parse_published(published, now);
  item.thumbnail_url = _trim(thumbnail, URL_MAX);
  // The row is moved out last, because the key above still reads it.
  item.data = std::move(processed);
  return item;
}

namespace {

using automation::LoadState;
using automation::Page;
using namespace std::chrono_literals;

// How long a pagination script may keep the network busy before a fixed pause serves.
constexpr auto JS_IDLE_LIMIT = 8000ms;
constexpr auto JS_FALLBACK_PAUSE = 1500ms;
// Scrolling starts no navigation, so there is no load event to wait for and a fixed pause stands
// in.
constexpr auto SCROLL_PAUSE = 1200ms;

bool given(const std::optional<std::string>& text) {
  return text && !text->empty();
}

// A result of another shape adds nothing and raises no error, so one odd page leaves the rows of
// earlier pages intact.
void append_rows(const Json& result, std::vector<core::recipe::RawRow>& rows) {
  if (!result.is_object()) return;
  const auto it = result.find("rows");
  if (it == result.end() || !it->is_array()) return;
  for (const Json& row : *it) {
    if (row.is_object()) rows.push_back(row);
  }
}

void report(const Progress& on_progress, std::int64_t page, std::int64_t max_pages,
            std::size_t items) {
  if (!on_progress) return;
  try {
    on_progress(page, max_pages, items);
  } catch (...) {
    // A failing observer never disturbs the collection.
  }
}

}  // namespace

browser::DelayRange _delay(const core::recipe::Recipe& recipe) {
  if (!recipe.politeness) return browser::DEFAULT_DELAY;
  // The floor applies to both ends. A minimum of 5 with a maximum of 2 gives 5 to 5, as long as
  // MIN_DELAY is not higher, so the returned range is never reversed.
  const double lowest = std::max(recipe.politeness->delay_min, MIN_DELAY);
  return {lowest, std::max(recipe.politeness->delay_max, lowest)};
}

std::int64_t _max_pages(const core::recipe::Recipe& recipe) {
  std::int64_t pages = recipe.pagination.max_pages;
  // The politeness limit replaces the pagination one even when it is larger; the clamp below then
  // holds either to MAX_PAGES_CAP. Zero and negative numbers become 1, so the first page is always
  // read.
  if (recipe.politeness && recipe.politeness->max_pages) pages = *recipe.politeness->max_pages;
  return std::clamp<std::int64_t>(pages, 1, MAX_PAGES_CAP);
}

Json extraction_payload(const core::recipe::Recipe& recipe) {
  Json fields = Json::array();
  for (const auto& field : recipe.fields) {
    Json entry = Json::object();
    entry["name"] = field.name;
    entry["selector"] = field.selector;
    // A field without an attribute still carries the member, as null, so every entry has the same
    // three members.
    entry["attr"] = field.attr ? Json(*field.attr) : Json(nullptr);
    fields.push_back(std::move(entry));
  }
  Json payload = Json::object();
  payload["row"] = recipe.row;
  payload["fields"] = std::move(fields);
  return payload;
}

std::string page_url(std::string_view site_url, std::string_view pattern, std::int64_t page) {
  std::string target = base::replace_all(pattern, "{page}", std::to_string(page));
  // The parser accepts only valid URL characters, so text such as Hangul must be percent-escaped
  // before it is parsed. Only a resolved result carries these escapes.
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

// Moves the page on to the next part of the listing. False means there is nothing further and ends
// the reading loop; errors from navigation, clicks and scripts pass through to the caller. The
// pause comes before anything is asked of the site, so no two page requests follow each other
// directly.
Task<bool> _paginate(Page& page, const core::recipe::Recipe& recipe, std::string site_url,
                     std::int64_t pageno, browser::DelayRange delay) {
  co_await browser::polite_delay(delay);
  const auto& pagination = recipe.pagination;
  // pageno is the number of pages already read: after the first one it is 1, and "2" is filled in.
  const std::string number = std::to_string(pageno + 1);  // the site URL itself is page 1

  if (pagination.type == "url" && given(pagination.url_pattern)) {
    std::string target = page_url(site_url, *pagination.url_pattern, pageno + 1);
    co_await page.navigate(std::move(target), LoadState::domcontentloaded);
    co_return true;
  }
  if (pagination.type == "next" && given(pagination.selector)) {
    std::optional<automation::ElementHandle> control =
        co_await page.query_selector(*pagination.selector);
    // A missing control is how the last page shows itself, so this is a normal end and not an
    // error.
    if (!control) co_return false;
    co_await control->click();
    co_await page.wait_for_load_state(LoadState::domcontentloaded);
    co_return true;
  }
  if (pagination.type == "js" && given(pagination.js_call)) {
    co_await page.evaluate(base::replace_all(*pagination.js_call, "{page}", number),
                           "pagination.js_call");
    // A catch block cannot contain co_await, so the failure is only noted there and the fallback
    // pause runs after it.
    bool idle = true;
    try {
      co_await page.wait_for_load_state(LoadState::networkidle, JS_IDLE_LIMIT);
    } catch (const std::exception&) {
      idle = false;  // busy pages (polling, streams) never go idle
    }
    if (!idle) co_await base::sleep_for(JS_FALLBACK_PAUSE);
    co_return true;
  }
  if (pagination.type == "scroll") {
    co_await page.evaluate("window.scrollTo(0, document.body.scrollHeight)", "scroll");
    co_await base::sleep_for(SCROLL_PAUSE);
    // Scrolling never reports an end, so only the page limit stops it. A listing that grows in
    // place yields its earlier rows again on each reading; _persist drops those repeats by key.
    co_return true;
  }
  // Reached when the recipe has no paging, and also when its type lacks the pattern, selector or
  // call it needs.
  co_return false;
}

Task<std::vector<core::recipe::RawRow>> _extract(
    std::string site_url, core::recipe::Recipe recipe, std::optional<Json> storage,
    std::int64_t max_pages, browser::DelayRange delay, Progress on_progress, bool visible,
    std::optional<automation::BrowserLocator> locator) {
  // The script depends only on the recipe, so it is built once and run unchanged on each page.
  const std::string script = core::analyzer::extract_js(extraction_payload(recipe));
  std::vector<core::recipe::RawRow> rows;
  // The lambda refers to this coroutine's parameters and locals. They stay alive because
  // browser_page is awaited here before the function returns.
  browser::PageBody read_pages = [&](Page& page) -> Task<void> {
    co_await page.navigate(site_url, LoadState::domcontentloaded);
    for (std::int64_t i = 0; i < max_pages; ++i) {
      // The first page is already open after navigate, so paging starts with the second round.
      // Leaving the loop keeps the rows read so far.
      if (i > 0 && !co_await _paginate(page, recipe, site_url, i, delay)) break;
      const Json result = co_await page.evaluate(script, "extract.js");
      append_rows(result, rows);
      // The count is the running total over all pages so far, not that of this page.
      report(on_progress, i + 1, max_pages, rows.size());
    }
  };
  co_await browser::browser_page(std::move(storage), visible, std::move(read_pages),
                                 std::move(locator));
  co_return rows;
}

// Takes the recipe and session from the caller and stores nothing, so the items can be saved
// elsewhere or later through persist_items.
Task<std::vector<PreparedItem>> collect_prepared(std::string site_url, Json recipe_dict,
                                                 std::optional<Json> storage, bool dry_run,
                                                 std::optional<Timestamp> now, Progress on_progress,
                                                 bool visible) {
  // Taken once before the slow part, so every item is dated against the same instant however long
  // the reading lasts.
  const Timestamp reference = now.value_or(base::now_utc());
  std::vector<PreparedItem> items;
  if (core::apirecipe::is_api(recipe_dict)) {
    const auto recipe = core::apirecipe::from_dict(recipe_dict);
    // An API recipe takes its limit from pagination alone, held to the same range as in
    // _max_pages.
    const std::int64_t limit =
        dry_run ? 1 : std::clamp<std::int64_t>(recipe.pagination.max_pages, 1, MAX_PAGES_CAP);
    // The channel's secret headers stay with the service: none are sent from here.
    api_collect::Headers no_headers;
    const std::vector<Json> raws =
        co_await api_collect::_fetch_all(recipe, std::move(no_headers), limit, on_progress);
    items.reserve(raws.size());
    for (const Json& raw : raws)
      items.push_back(api_collect::_to_item(raw, recipe, reference));
    co_return items;
  }
  core::recipe::Recipe recipe = core::recipe::from_dict(recipe_dict);
  const std::int64_t limit = dry_run ? 1 : _max_pages(recipe);
  const browser::DelayRange delay = _delay(recipe);
  const std::vector<core::recipe::RawRow> rows =
      co_await _extract(std::move(site_url), recipe, std::move(storage), limit, delay,
                        std::move(on_progress), visible);
  items.reserve(rows.size());
  for (const auto& row : rows)
    items.push_back(_to_item(row, recipe, reference));
  co_return items;
}

// Tries a recipe on the first page only. The total counts all rows found there, while the sample
// stops at limit: 12 rows with a limit of 5 give a total of 12 and five views.
Task<Json> sample_recipe(std::string site_url, core::recipe::Recipe recipe,
                         std::optional<Json> storage, std::optional<Timestamp> now,
                         std::size_t limit) {
  const Timestamp reference = now.value_or(base::now_utc());
  // With a single page _paginate is never called, so the delay passed here has no effect.
  const std::vector<core::recipe::RawRow> rows =
      co_await _extract(std::move(site_url), recipe, std::move(storage), 1, browser::DEFAULT_DELAY);
  Json sample = Json::array();
  for (std::size_t i = 0; i < rows.size() && i < limit; ++i) {
    sample.push_back(_sample_view(_to_item(rows[i], recipe, reference)));
  }
  Json out = Json::object();
  out["total"] = rows.size();
  out["sample"] = std::move(sample);
  co_return out;
}


// ---- channels from the database ------------------------------------------------------------

namespace {

// These numbers are written to the status column and compared with stored rows, so changing one
// would change the meaning of runs already recorded.
constexpr std::int64_t RUN_RUNNING = 1;
constexpr std::int64_t RUN_DONE = 2;
constexpr std::int64_t RUN_FAILED = 3;
// Also the highest streak record_failed_run can return: 10 stands for ten or more.
constexpr std::int64_t FAILURE_WINDOW = 10;

// Null and an empty object, list or text count as empty. Numbers and booleans do not, not even 0
// and false.
bool empty_document(const Json& value) {
  return value.is_null() || (value.is_object() && value.empty()) ||
         (value.is_array() && value.empty()) || (value.is_string() && value.get_ref<const std::string&>().empty());
}

bool given_text(const std::optional<std::string>& text) { return text && !text->empty(); }

// "YYYY-MM-DD" of the instant's UTC calendar day.
std::string utc_date(Timestamp now) {
  // floor rounds towards the past, so an instant before 1970 also falls on its own day; a plain
  // cast would round it towards the epoch.
  auto day = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(now));
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(day.year()),
                static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
  return text;
}

// Fills only the total and the sample. _persist adds the new and skipped counts, which a dry run
// leaves at their defaults.
CollectResult unstored(const std::vector<PreparedItem>& items) {
  CollectResult result;
  result.total = static_cast<std::int64_t>(items.size());
  result.sample = sample_of(items);
  return result;
}

}  // namespace

// The columns are read by position, so the indexes below must follow the order of the SELECT list.
// The session and the secrets are returned still sealed and are opened only where they are needed.
ChannelView _load_channel(std::int64_t channel_id) {
  return db::transaction([&](db::Connection& c) {
    db::Result row = c.exec(
        "SELECT id, owner_user_id, site_url, recipe, recipe_level, session_state_enc, secret_enc "
        "FROM brimlet_channel WHERE id = $1",
        {channel_id});
    if (row.empty()) throw ValueError(fmt::format("channel {} not found", channel_id));
    ChannelView view;
    view.id = row.integer(0, 0);
    view.owner_user_id = row.integer(0, 1);
    view.site_url = std::string(row.text(0, 2));
    view.recipe = row.json(0, 3);
    view.recipe_level = row.opt_integer(0, 4);
    view.session_state_enc = row.opt_text(0, 5);
    view.secret_enc = row.opt_text(0, 6);
    return view;
  });
}

std::string _app_key() { return appkey::get_or_create(); }

base::http::Headers _channel_secret_headers(const ChannelView& channel) {
  if (!given_text(channel.secret_enc)) return {};
  Json secrets = credstore::open_sealed_json(*channel.secret_enc, "the channel's API secrets");
  // A secret document without a usable headers member means no extra headers, not an error.
  if (!secrets.is_object()) return {};
  auto headers = secrets.find("headers");
  if (headers == secrets.end() || empty_document(*headers)) return {};
  return api_collect::headers_from_json(*headers, "secret headers");
}

Task<CollectResult> collect_channel(std::int64_t channel_id, bool dry_run,
                                    std::optional<Timestamp> now) {
  ChannelView channel = _load_channel(channel_id);
  // A page recipe goes to collect, which loads the channel again by its id, so nothing read here
  // is carried over.
  if (!core::apirecipe::is_api(channel.recipe)) {
    co_return co_await collect(channel_id, dry_run, now);
  }
  core::apirecipe::ApiRecipe recipe = core::apirecipe::from_dict(channel.recipe);
  base::http::Headers headers = _channel_secret_headers(channel);
  std::optional<std::int64_t> id = channel.id;
  std::optional<std::int64_t> owner = channel.owner_user_id;
  co_return co_await api_collect::collect_api(std::move(recipe), id, owner, std::move(headers),
                                              dry_run, now);
}

namespace {

// The channel's own session, or the owner's stored one for the site.
struct ChosenSession {
  std::optional<Json> state;
  bool from_store = false;
};

// The channel's own session wins over the owner's stored one. from_store records the choice
// because only a stored session is renewed when the listing comes back empty.
ChosenSession choose_session(const ChannelView& channel) {
  if (given_text(channel.session_state_enc)) {
    return {credstore::open_sealed_json(*channel.session_state_enc, "the channel's stored session"),
            false};
  }
  return {credstore::get_session(channel.owner_user_id, channel.site_url), true};
}

}  // namespace

Task<CollectResult> collect(std::int64_t channel_id, bool dry_run, std::optional<Timestamp> now) {
  const Timestamp reference = now.value_or(base::now_utc());
  ChannelView channel = _load_channel(channel_id);
  // Checked before the empty recipe, so a channel at this level gets the message about code
  // recipes even if its recipe is empty too.
  if (channel.recipe_level == CODE_RECIPE_LEVEL) throw ValueError(std::string(CODE_RECIPE_MESSAGE));
  if (empty_document(channel.recipe)) throw ValueError(std::string(NO_RECIPE_MESSAGE));
  core::recipe::Recipe recipe = core::recipe::from_dict(channel.recipe);
  const browser::DelayRange delay = _delay(recipe);
  const std::int64_t max_pages = dry_run ? 1 : _max_pages(recipe);

  ChosenSession session = choose_session(channel);
  std::vector<core::recipe::RawRow> rows =
      co_await _extract(channel.site_url, recipe, session.state, max_pages, delay);

  // A stored session that no longer works shows as an empty listing: renew it once.
  bool used_session = session.state && !empty_document(*session.state);
  // An empty listing without a session, or with the channel's own one, is taken as it is. This
  // step also runs in a dry run, so a dry run can renew the stored session.
  if (rows.empty() && used_session && session.from_store) {
    std::string host = credstore::host_of(channel.site_url);
    bool renewed = co_await credstore::relogin(channel.owner_user_id, host);
    if (renewed) {
      // relogin only reports success, so the new state has to be read back from the store. If the
      // second reading is empty as well, that result stands.
      std::optional<Json> fresh = credstore::get_session(channel.owner_user_id, channel.site_url);
      rows = co_await _extract(channel.site_url, recipe, fresh, max_pages, delay);
    }
  }

  std::vector<PreparedItem> items;
  items.reserve(rows.size());
  for (const auto& row : rows) items.push_back(_to_item(row, recipe, reference));
  // Returning before _persist means that a dry run leaves no run row and no counters behind.
  if (dry_run) co_return unstored(items);
  co_return _persist(channel.id, channel.owner_user_id, items, reference);
}

CollectResult persist_items(std::int64_t channel_id, std::int64_t owner_user_id,
                            const std::vector<PreparedItem>& prepared,
                            std::optional<Timestamp> now) {
  return _persist(channel_id, owner_user_id, prepared, now.value_or(base::now_utc()));
}

// Everything happens in one transaction, so a failure undoes the run row together with the items.
// That is why record_failed_run writes a row of its own, and why other sessions see the run only
// once it is marked done.
CollectResult _persist(std::int64_t channel_id, std::int64_t owner_user_id,
                       const std::vector<PreparedItem>& prepared, Timestamp now) {
  return db::transaction([&](db::Connection& c) {
    const std::int64_t run_id =
        c.exec(
             "INSERT INTO brimlet_collection_run (channel_id, started_at, status, updated_at) "
             "VALUES ($1, $2, $3, $2) RETURNING id",
             {channel_id, now, RUN_RUNNING})
            .integer(0, 0);

    // One query tells which keys the channel already holds.
    std::unordered_set<std::string> seen;
    std::vector<std::string> keys;
    for (const auto& item : prepared) {
      // Here the set only removes repeats within the batch, so each key is asked about once.
      if (seen.insert(item.item_key).second) keys.push_back(item.item_key);
    }
    // The set changes its role from here on, to the keys already held. Without the clearing, every
    // prepared item would look stored and be skipped.
    seen.clear();
    if (!keys.empty()) {
      // A key that another transaction adds after this query is caught by the ON CONFLICT clause
      // below; otherwise the unique key would abort the whole run.
      db::Result held = c.exec(
          "SELECT item_key FROM brimlet_collected_item "
          "WHERE channel_id = $1 AND item_key = ANY($2::text[])",
          {channel_id, db::text_array(keys)});
      for (int r = 0; r < held.rows(); ++r) seen.emplace(held.text(r, 0));
    }

    // Each new item is its own insert; the pipeline sends them together with the closing
    // updates in one round trip.
    static constexpr std::string_view INSERT_ITEM =
        "INSERT INTO brimlet_collected_item (channel_id, run_id, item_key, title, source_url, "
        "published_at, thumbnail_url, data, status, created_at, updated_at) "
        "VALUES ($1, $2, $3, $4, $5, $6::timestamptz, $7, $8::jsonb, 0, $9, $9) "
        "ON CONFLICT (channel_id, item_key) DO NOTHING";
    std::vector<db::Statement> statements;
    std::int64_t fresh = 0;
    for (const auto& item : prepared) {
      // The insertion tests and marks the key in one step, so the first of several equal items
      // wins. For keys a, b, a with b already held, one item is new and two are skipped.
      if (!seen.insert(item.item_key).second) continue;
      ++fresh;
      statements.push_back({INSERT_ITEM,
                            {channel_id, run_id, item.item_key, item.title, item.source_url,
                             item.published_at, item.thumbnail_url, db::json_param(item.data),
                             now}});
    }
    const auto total = static_cast<std::int64_t>(prepared.size());
    statements.push_back(
        {"UPDATE brimlet_collection_run SET status = $2, finished_at = $3, item_total = $4, "
         "item_new = $5, updated_at = $3 WHERE id = $1",
         {run_id, RUN_DONE, now, total, fresh}});
    // The channel shows how many items were new in its last run, not how many were read.
    statements.push_back(
        {"UPDATE brimlet_channel SET last_collected_at = $2, last_collected_count = $3, "
         "updated_at = $2 WHERE id = $1",
         {channel_id, now, fresh}});
    // The day's row is created by the first run and added to by later ones: runs with 3 and 2 new
    // items leave 5. The day is the UTC one, whatever the user's time zone.
    statements.push_back(
        {"INSERT INTO brimlet_usage_daily (user_id, date, item_count, updated_at) "
         "VALUES ($1, $2::date, $3, $4) ON CONFLICT (user_id, date) DO UPDATE "
         "SET item_count = brimlet_usage_daily.item_count + EXCLUDED.item_count, "
         "updated_at = EXCLUDED.updated_at",
         {owner_user_id, utc_date(now), fresh, now}});
    c.pipeline(statements);

    CollectResult result = unstored(prepared);
    result.new_count = fresh;
    result.skipped = total - fresh;
    return result;
  });
}

// Stores a failed run and returns how many of the newest runs failed in a row, this one included.
std::int64_t record_failed_run(std::int64_t channel_id, std::optional<std::string_view> error) {
  std::string text = db::error_text(error.value_or(""));
  return db::transaction([&](db::Connection& c) {
    c.exec(
        "INSERT INTO brimlet_collection_run (channel_id, started_at, finished_at, status, "
        "error_message, updated_at) VALUES ($1, now(), now(), $2, $3, now())",
        {channel_id, RUN_FAILED, text});
    // The query sees the row just inserted, and ids descend, so the newest run comes first.
    db::Result recent = c.exec(
        "SELECT status FROM brimlet_collection_run WHERE channel_id = $1 "
        "ORDER BY id DESC LIMIT $2",
        {channel_id, FAILURE_WINDOW});
    std::int64_t streak = 0;
    // Counting stops at the first run that did not fail: statuses 3, 3, 2, 3 give 2. The size test
    // must come first, since a channel may have fewer runs than the window.
    while (streak < recent.rows() && recent.integer(static_cast<int>(streak), 0) == RUN_FAILED) {
      ++streak;
    }
    return streak;
  });
}

}  // namespace brimlet::agent::collect
