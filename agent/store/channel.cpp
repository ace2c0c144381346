#include "agent/store/channel.hpp"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent/collect/html.hpp"
#include "agent/store/appkey.hpp"
#include "agent/store/credstore.hpp"
#include "agent/store/db.hpp"
#include "agent/store/persist.hpp"
#include "base/async.hpp"
#include "core/recipe.hpp"

namespace brimlet::store::channel {

namespace {

using collect::PreparedItem;

// Null, {}, [] and "" count as empty; numbers and booleans do not, not even 0 or false.
bool empty_document(const Json& value) {
  return value.is_null() || (value.is_object() && value.empty()) ||
         (value.is_array() && value.empty()) ||
         (value.is_string() && value.get_ref<const std::string&>().empty());
}

bool given_text(const std::optional<std::string>& text) {
  return text && !text->empty();
}

}  // namespace

ChannelView _load_channel(std::int64_t channel_id) {
  return db::transaction([&](db::Connection& c) {
    // The numeric indexes below follow the order of this column list, so the two must change
    // together.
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

std::string _app_key() {
  return appkey::get_or_create();
}

base::http::Headers _channel_secret_headers(const ChannelView& channel) {
  // The headers sit under "headers" in the sealed document. No secret, a document that is not an
  // object, or an empty member each mean no extra headers, not an error.
  if (!given_text(channel.secret_enc)) return {};
  Json secrets = credstore::open_sealed_json(*channel.secret_enc, "the channel's API secrets");
  if (!secrets.is_object()) return {};
  auto headers = secrets.find("headers");
  if (headers == secrets.end() || empty_document(*headers)) return {};
  return collect::api::headers_from_json(*headers, "secret headers");
}

namespace {

// The channel read on the shared pool: its recipe, which may be megabytes of JSON, is
// fetched and parsed while the loop goes on.
Task<ChannelView> load_channel(std::int64_t channel_id) {
  auto load = [channel_id] { return _load_channel(channel_id); };
  co_return co_await base::run_blocking(std::move(load));
}

}  // namespace

Task<CollectResult> collect_channel(std::int64_t channel_id, bool dry_run,
                                    std::optional<Timestamp> now,
                                    collect::browser::BrowserOptions browser_options) {
  ChannelView channel = co_await load_channel(channel_id);
  if (!core::apirecipe::is_api(channel.recipe)) {
    co_return co_await collect(channel_id, dry_run, now, std::move(browser_options));
  }
  core::apirecipe::ApiRecipe recipe = core::apirecipe::from_dict(channel.recipe);
  base::http::Headers headers = _channel_secret_headers(channel);
  std::optional<std::int64_t> id = channel.id;
  std::optional<std::int64_t> owner = channel.owner_user_id;
  collect::api::Pause polite;
  collect::api::BeforeRequest paced = browser_options.before_load;
  co_return co_await collect_api(std::move(recipe), id, owner, std::move(headers), dry_run, now,
                                 std::move(polite), std::move(paced));
}

namespace {

// The channel's own session, or the owner's stored one for the site.
struct ChosenSession {
  std::optional<Json> state;
  // Tells collect whether a new login can help: only a session from the owner's store is renewed.
  bool from_store = false;
};

// The result of a collection that is stored (after check_yield) unless `dry_run`, with its
// cut.
CollectResult finish(std::int64_t channel_id, std::int64_t owner_user_id,
                     const std::vector<PreparedItem>& items, Timestamp now, bool dry_run,
                     std::optional<collect::Cut> cut, bool maps_title) {
  if (!dry_run) persist::check_yield(channel_id, items, maps_title);
  CollectResult result = dry_run ? collect::unstored_result(items)
                                 : persist::_persist(channel_id, owner_user_id, items, now);
  result.cut = std::move(cut);
  return result;
}

ChosenSession choose_session(const ChannelView& channel) {
  // The channel's own session wins whenever it is set, even if it opens to an empty document; the
  // store is not asked then.
  if (given_text(channel.session_state_enc)) {
    return {credstore::open_sealed_json(*channel.session_state_enc, "the channel's stored session"),
            false};
  }
  return {credstore::get_session(channel.owner_user_id, channel.site_url), true};
}

}  // namespace

Task<CollectResult> collect(std::int64_t channel_id, bool dry_run, std::optional<Timestamp> now,
                            collect::browser::BrowserOptions browser_options) {
  const Timestamp reference = now.value_or(base::now_utc());
  ChannelView channel = co_await load_channel(channel_id);
  if (channel.recipe_level == CODE_RECIPE_LEVEL) throw ValueError(std::string(CODE_RECIPE_MESSAGE));
  if (empty_document(channel.recipe)) throw ValueError(std::string(NO_RECIPE_MESSAGE));
  core::recipe::Recipe recipe = core::recipe::from_dict(channel.recipe);
  const collect::browser::DelayRange delay = collect::html::_delay(recipe);
  const std::int64_t max_pages = dry_run ? 1 : collect::html::_max_pages(recipe);

  ChosenSession session = choose_session(channel);
  std::int64_t pages = 0;
  collect::html::Progress count_pages = [&pages](std::int64_t page, std::int64_t, std::size_t) {
    pages = page;
  };
  collect::Gathered gathered =
      co_await collect::html::_extract(channel.site_url, recipe, session.state, max_pages, delay,
                                       count_pages, false, browser_options);

  // A stored session that no longer works shows as an empty listing: renew it once.
  bool used_session = session.state && !empty_document(*session.state);
  if (gathered.rows.empty() && used_session && session.from_store) {
    std::string host = credstore::host_of(channel.site_url);
    bool renewed = co_await credstore::relogin(channel.owner_user_id, host, browser_options);
    if (renewed) {
      std::optional<Json> fresh = credstore::get_session(channel.owner_user_id, channel.site_url);
      gathered = co_await collect::html::_extract(channel.site_url, recipe, fresh, max_pages, delay,
                                                  count_pages, false, browser_options);
    }
  }

  std::string what = fmt::format("channel {}", channel.id);
  if (gathered.cut) collect::log_cut(what, *gathered.cut, gathered.rows.size());
  const bool maps_title = recipe.map_field("title").has_value();
  std::vector<PreparedItem> items = co_await collect::html::_to_items(
      std::move(gathered.rows), std::move(recipe), reference, std::move(what));
  CollectResult result = finish(channel.id, channel.owner_user_id, items, reference, dry_run,
                                std::move(gathered.cut), maps_title);
  result.pages = pages;
  co_return result;
}

Task<CollectResult> collect_api(core::apirecipe::ApiRecipe recipe,
                                std::optional<std::int64_t> channel_id,
                                std::optional<std::int64_t> owner_user_id,
                                std::optional<base::http::Headers> extra_headers, bool dry_run,
                                std::optional<Timestamp> now, collect::api::Pause pause,
                                collect::api::BeforeRequest before_request) {
  const Timestamp reference = now.value_or(base::now_utc());
  if (!dry_run && (!channel_id || !owner_user_id)) {
    throw ValueError("collect_api needs the channel id and the owner's id to store items");
  }
  // No cap here: a stored API collection reads as many pages as its recipe asks for.
  const std::int64_t max_pages = dry_run ? 1 : recipe.pagination.max_pages;
  base::http::Headers headers = extra_headers.value_or(base::http::Headers{});
  std::int64_t pages = 0;
  collect::api::Progress count_pages = [&pages](std::int64_t page, std::int64_t, std::size_t) {
    pages = page;
  };
  collect::Gathered raw =
      co_await collect::api::_fetch_all(recipe, std::move(headers), max_pages, count_pages,
                                        std::move(pause), std::move(before_request));
  if (raw.cut) {
    collect::log_cut(channel_id ? fmt::format("channel {}", *channel_id) : "an API collection",
                     *raw.cut, raw.rows.size());
  }
  std::vector<PreparedItem> items;
  items.reserve(raw.rows.size());
  for (const auto& element : raw.rows)
    items.push_back(collect::api::_to_item(element, recipe, reference));
  // Storing has both ids (checked above).
  CollectResult result = finish(channel_id.value_or(0), owner_user_id.value_or(0), items, reference,
                                dry_run, std::move(raw.cut), recipe.map_field("title").has_value());
  result.pages = pages;
  co_return result;
}

}  // namespace brimlet::store::channel
