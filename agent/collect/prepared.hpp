#pragma once
// The record every collected row becomes, whatever its source, and the outcome of one
// collection. Storing deduplicates items by `item_key`; devices upload the sample view.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/time.hpp"

namespace brimlet::collect {

inline constexpr std::size_t TITLE_MAX = 500;
inline constexpr std::size_t URL_MAX = 2000;
inline constexpr std::size_t SAMPLE_SIZE = 10;

struct PreparedItem {
  std::string item_key;
  std::optional<std::string> title;
  std::optional<std::string> source_url;
  std::optional<Timestamp> published_at;
  std::optional<std::string> thumbnail_url;
  Json data = Json::object();
};

struct CollectResult {
  std::int64_t total = 0;
  std::int64_t new_count = 0;  // "new" in the JSON form
  std::int64_t skipped = 0;
  std::vector<Json> sample;  // sample views of the first items

  Json to_json() const;
};

// The first `n` code points of the text; null stays null. Nothing else is changed.
std::optional<std::string> _trim(std::optional<std::string_view> text, std::size_t n);

// The JSON form of an item: the six keys in order, `published_at` as ISO-8601 text.
Json _sample_view(const PreparedItem& item);

// Sample views of the first SAMPLE_SIZE items.
std::vector<Json> sample_of(const std::vector<PreparedItem>& items);

// The result of a collection that stores nothing (a dry run, a device's collection): every
// item counted, none new, none skipped.
CollectResult unstored_result(const std::vector<PreparedItem>& items);

}  // namespace brimlet::collect
