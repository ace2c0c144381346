#pragma once
// A channel's collection as the agent runs it: the channel read from the database, its
// recipe run by the engine (HTML in a browser, API over HTTP) with the channel's stored
// session or API secrets, an expired stored session renewed once by replay login, and the
// items stored by persist.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agent/collect/api.hpp"
#include "agent/collect/browser.hpp"
#include "agent/collect/prepared.hpp"
#include "base/http.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "core/apirecipe.hpp"

namespace brimlet::store::channel {

template <class T>
using Task = boost::asio::awaitable<T>;
using collect::CollectResult;

inline constexpr std::string_view CODE_RECIPE_MESSAGE =
    "코드형 레시피는 샌드박스 완성 전까지 실행 금지 (recipe_level=2)";
inline constexpr std::string_view NO_RECIPE_MESSAGE = "채널에 recipe 가 없습니다 (분석 미완료)";
inline constexpr std::int64_t CODE_RECIPE_LEVEL = 2;

struct ChannelView {
  std::int64_t id = 0;
  std::int64_t owner_user_id = 0;
  std::string site_url;
  Json recipe;  // null while not analysed
  std::optional<std::int64_t> recipe_level;
  std::optional<std::string> session_state_enc;
  std::optional<std::string> secret_enc;
};

// ValueError "channel {id} not found" when there is none.
ChannelView _load_channel(std::int64_t channel_id);

// The application key, read anew on each call.
std::string _app_key();

// The API channel's secret headers: member "headers" of its sealed secrets; none when the
// channel has no secrets. A payload the key cannot open fails with the secret box's error.
base::http::Headers _channel_secret_headers(const ChannelView& channel);

// A channel's collection as the worker runs it: API recipes through collect_api, HTML
// recipes through collect (with `browser_options`). Stored unless `dry_run`. A collection
// that a bound cut short (see collect::Budget, API_MAX_PAGES) is no failure: what it read
// is stored, the result's `cut` says where it stopped, and a warning names the channel.
Task<CollectResult> collect_channel(std::int64_t channel_id, bool dry_run = false,
                                    std::optional<Timestamp> now = {},
                                    collect::browser::BrowserOptions browser_options = {});

// The HTML road: the channel's recipe run with its own session or the owner's stored one
// (renewed once by replay login when nothing came back), then stored. The pages are read
// in the browser `browser_options` choose; the replay login, in one of its own.
Task<CollectResult> collect(std::int64_t channel_id, bool dry_run = false,
                            std::optional<Timestamp> now = {},
                            collect::browser::BrowserOptions browser_options = {});

// The API road: up to the recipe's `pagination.max_pages` pages as validated (one for a dry
// run; below 1 requests nothing), every raw item turned into a prepared item against the
// reference time `now` (the current time when absent), then stored with persist::_persist
// unless `dry_run`. Storing needs both ids (ValueError otherwise). `pause` (tests) replaces
// the polite pause between pages; `before_request` is awaited before each request (the
// worker's pacing of the site, which collect_channel hands on from its browser options).
Task<CollectResult> collect_api(core::apirecipe::ApiRecipe recipe,
                                std::optional<std::int64_t> channel_id = {},
                                std::optional<std::int64_t> owner_user_id = {},
                                std::optional<base::http::Headers> extra_headers = {},
                                bool dry_run = false, std::optional<Timestamp> now = {},
                                collect::api::Pause pause = {},
                                collect::api::BeforeRequest before_request = {});

}  // namespace brimlet::store::channel
