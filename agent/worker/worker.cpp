#include "agent/worker/worker.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "agent/analyze/analyze.hpp"
#include "agent/analyze/netcapture.hpp"
#include "agent/collect/html.hpp"
#include "agent/collect/prepared.hpp"
#include "agent/store/credstore.hpp"
#include "base/error.hpp"
#include "core/recipe.hpp"

namespace brimlet::worker {
namespace {

// A text member of the payload; ValueError naming it when absent or not a text.
std::string text_member(const Json& payload, const std::string& action, const char* name) {
  auto it = payload.find(name);
  if (it == payload.end() || !it->is_string())
    throw ValueError(action + " job payload." + name + " 없음");
  return it->get<std::string>();
}

std::optional<std::int64_t> user_of(const Json& payload, const std::string& action) {
  auto it = payload.find("user_id");
  if (it == payload.end() || it->is_null()) return std::nullopt;
  if (!it->is_number_integer()) throw ValueError(action + " job payload.user_id 가 정수가 아님");
  return it->get<std::int64_t>();
}

boost::asio::awaitable<Json> run_task(Json payload) {
  if (!payload.is_object()) throw ValueError("browser job payload 가 객체가 아님");
  std::string action(ACTION_ANALYZE);
  if (auto it = payload.find("action"); it != payload.end() && !it->is_null()) {
    if (!it->is_string()) throw ValueError("미지원 browser action: " + it->dump());
    if (!it->get_ref<const std::string&>().empty()) action = it->get<std::string>();
  }
  const std::optional<std::int64_t> user = user_of(payload, action);
  // The member's session for the site of `address`; none without a member.
  auto session_for = [&](const std::string& address) -> std::optional<Json> {
    if (!user) return std::nullopt;
    return store::credstore::get_session(*user, address);
  };

  if (action == ACTION_ANALYZE) {
    std::string url = text_member(payload, action, "url");
    std::optional<Json> session = session_for(url);
    co_return co_await analyze::analyze(std::move(url), std::move(session));
  }
  if (action == ACTION_INTERACT) {
    std::string url = text_member(payload, action, "url");
    Json actions = payload.value("actions", Json::array());
    if (actions.is_null()) actions = Json::array();
    if (!actions.is_array()) throw ValueError(action + " job payload.actions 가 목록이 아님");
    std::optional<Json> session = session_for(url);
    co_return co_await analyze::analyze_after(std::move(url), std::move(actions),
                                              std::move(session));
  }
  if (action == ACTION_SAMPLE) {
    std::string site_url = text_member(payload, action, "site_url");
    auto recipe_doc = payload.find("recipe");
    if (recipe_doc == payload.end()) throw ValueError(action + " job payload.recipe 없음");
    core::recipe::Recipe recipe = core::recipe::from_dict(*recipe_doc);
    std::optional<Json> session = session_for(site_url);
    co_return co_await collect::html::sample_recipe(std::move(site_url), std::move(recipe),
                                                    std::move(session));
  }
  if (action == ACTION_DETECT_API) {
    // Never with a member's session: the candidates carry the page's request headers,
    // cookies included, into the job's result.
    std::string url = text_member(payload, action, "url");
    co_return co_await analyze::netcapture::capture(std::move(url));
  }
  throw ValueError("미지원 browser action: " + action);
}

}  // namespace

boost::asio::awaitable<Json> _run_browser_job(Json payload) {
  // Pages and their answers may hold U+0000, which the job's stored result cannot.
  co_return collect::_without_nul(co_await run_task(std::move(payload)));
}

}  // namespace brimlet::worker
