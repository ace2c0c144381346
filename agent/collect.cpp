#include "agent/collect.hpp"

#include "agent/dates.hpp"
#include "base/text.hpp"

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

PreparedItem _to_item(const core::recipe::RawRow& row, const core::recipe::Recipe& recipe,
                      Timestamp now) {
  Json processed = recipe.apply_postprocess(row);
  const auto url = role_value(processed, recipe, "url");
  const auto title = role_value(processed, recipe, "title");
  const auto thumbnail = role_value(processed, recipe, "thumbnail");
  const auto published = role_value(processed, recipe, "published");

  PreparedItem item;
  item.item_key = recipe.build_item_key(processed, url);
  item.title = _trim(title, TITLE_MAX);
  item.source_url = _trim(url, URL_MAX);
  item.published_at = dates::parse_published(published, now);
  item.thumbnail_url = _trim(thumbnail, URL_MAX);
  item.data = std::move(processed);
  return item;
}

}  // namespace brimlet::agent::collect
