#include "agent/collect/prepared.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace brimlet::collect {

namespace {
Json text_or_null(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}
}  // namespace

std::optional<std::string> _trim(std::optional<std::string_view> text, std::size_t n) {
  if (!text) return std::nullopt;
  return std::string(base::code_point_prefix(*text, n));
}

Json _sample_view(const PreparedItem& item) {
  Json view = Json::object();
  view["item_key"] = item.item_key;
  view["title"] = text_or_null(item.title);
  view["source_url"] = text_or_null(item.source_url);
  view["published_at"] =
      item.published_at ? Json(base::iso8601(*item.published_at)) : Json(nullptr);
  view["thumbnail_url"] = text_or_null(item.thumbnail_url);
  view["data"] = item.data;
  return view;
}

std::vector<Json> sample_of(const std::vector<PreparedItem>& items) {
  std::vector<Json> sample;
  const std::size_t n = std::min(items.size(), SAMPLE_SIZE);
  sample.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    sample.push_back(_sample_view(items[i]));
  return sample;
}

CollectResult unstored_result(const std::vector<PreparedItem>& items) {
  CollectResult result;
  result.total = static_cast<std::int64_t>(items.size());
  result.sample = sample_of(items);
  return result;
}

Json CollectResult::to_json() const {
  Json out = Json::object();
  out["total"] = total;
  out["new"] = new_count;
  out["skipped"] = skipped;
  out["sample"] = Json::array();
  for (const auto& view : sample)
    out["sample"].push_back(view);
  return out;
}

}  // namespace brimlet::collect
