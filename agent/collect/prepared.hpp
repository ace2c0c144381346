#pragma once
// The record every collected row becomes, whatever its source, and the outcome of one
// collection. Storing deduplicates items by `item_key`; devices upload the sample view.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/time.hpp"
#include "core/analyzer.hpp"

namespace brimlet::collect {

inline constexpr std::size_t TITLE_MAX = 500;
inline constexpr std::size_t URL_MAX = 2000;
inline constexpr std::size_t SAMPLE_SIZE = 10;

// Code points of one collected value: the extraction script cuts HTML values there (see
// core/analyzer.hpp), and API values are cut to the same length.
inline constexpr std::size_t VALUE_MAX = core::analyzer::EXTRACT_MAX_CHARS;

// Bounds of one collection, on both roads: more rows or raw items than this, or more than
// this many bytes of them (see Budget), fail the collection rather than hold it all in
// memory and store it in one transaction. Ordinary listings stay far below: 20 pages of 50
// rows are 1000.
inline constexpr std::size_t COLLECTION_ITEMS_MAX = 20000;
inline constexpr std::size_t COLLECTION_BYTES_MAX = std::size_t{64} << 20;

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

// A link role's value as the item keeps it: the text as it is when it is an absolute http
// or https address, else null. The scheme is read as browsers read it (leading controls
// and blanks skipped, tabs and line breaks inside ignored, any letter case), so that
// "java\tscript:" or " JavaScript:" is no link either. Relative references, which would
// point into the pages that show the item, are no link either.
std::optional<std::string> _web_link(std::optional<std::string> text);

// The value with U+0000, which PostgreSQL stores neither in text nor in jsonb, replaced by
// U+FFFD in every text and every member name, at any depth.
Json _without_nul(Json value);

// What one collection has gathered so far, against COLLECTION_ITEMS_MAX and
// COLLECTION_BYTES_MAX. The bytes of a value are those of its texts and member names in
// UTF-8, and 8 for every other scalar.
class Budget {
 public:
  // `what` names the things counted in the errors ("rows", "API items").
  explicit Budget(std::string what) : what_(std::move(what)) {}

  // Counts one more, read on page `page` (from 1); a RuntimeError saying which bound was
  // passed once one is.
  void add(const Json& value, std::int64_t page);
  // The same for every element of a list; a list longer than what is left fails at once.
  void add_list(const Json& list, std::int64_t page);

  std::size_t items() const { return items_; }
  std::size_t bytes() const { return bytes_; }

 private:
  void count(const Json& value);
  void check(std::int64_t page) const;

  std::string what_;
  std::size_t items_ = 0;
  std::size_t bytes_ = 0;
};

// The bytes of a value as Budget counts them.
std::size_t _text_bytes(const Json& value);

// The JSON form of an item: the six keys in order, `published_at` as ISO-8601 text.
Json _sample_view(const PreparedItem& item);

// Sample views of the first SAMPLE_SIZE items.
std::vector<Json> sample_of(const std::vector<PreparedItem>& items);

// The result of a collection that stores nothing (a dry run, a device's collection): every
// item counted, none new, none skipped.
CollectResult unstored_result(const std::vector<PreparedItem>& items);

}  // namespace brimlet::collect
