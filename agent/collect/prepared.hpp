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

// Bounds of one collection, on both roads: past either, the collection stops where it is
// and keeps what it has (see Budget and Cut) rather than hold more in memory and store it
// in one transaction. Single pages stay bounded on their own, well within these
// (extract.js's page bounds, api::RESPONSE_MAX_BYTES): a page too big still fails.
//
// Both follow from the heap one collection holds per item at its peak (the raw rows beside
// their prepared items, or the prepared items beside the column texts of the storing
// statement and libpq's copy of them), measured by bench/collection_memory with glibc's
// mallinfo2 over 20,000 items: 3.7 KB per row of a realistic board listing (268 B of text
// as Budget counts it), 4.5 KB per item of a realistic news API (731 B counted), and for
// text-heavy items 3.6 bytes per counted byte (items carrying a 4 KB body that the recipe
// maps). A collection may hold about 96 MiB, what one job's share of the worker's Chromium
// tree takes at the default concurrency (about 100 MiB of its 210): 96 MiB / 4.5 KB is
// 22,000 items, kept at 20,000; 96 MiB / 3.6 is 26 MiB of text, 24 MiB, which still exceeds
// the largest page either road reads. Ordinary listings stay far below: 20 pages of 50
// rows are 1000.
inline constexpr std::size_t COLLECTION_ITEMS_MAX = 20000;
inline constexpr std::size_t COLLECTION_BYTES_MAX = std::size_t{24} << 20;

// Where a collection stopped short of the pages its recipe asks for: which bound it
// reached ("items", "bytes", or "pages" for the API road's page cap), that bound, and the
// page (from 1) on which it stopped. What was read before the bound is kept.
struct Cut {
  std::string bound;
  std::int64_t limit = 0;
  std::int64_t page = 0;

  // {"bound": ..., "limit": ..., "page": ...}
  Json to_json() const;
};

// What a collection read: its rows (raw API items on the API road) in order, and where a
// bound cut it, if one did.
struct Gathered {
  std::vector<Json> rows;
  std::optional<Cut> cut;
};

// The operator's line about a cut collection of `what` ("channel 12", a site) that kept
// `kept` items: a warning saying which bound it reached, where, and what to change.
void log_cut(std::string_view what, const Cut& cut, std::size_t kept);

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
  std::optional<Cut> cut;    // set when a bound stopped the collection short
  std::int64_t pages = 0;    // pages read (for the agent's metrics; not in the JSON form)

  // total, new, skipped, sample, and "cut" (Cut::to_json) only when set.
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
  // Counts one more value, read on page `page` (from 1), and returns true; or, when it
  // would pass a bound, counts nothing, records the cut and returns false, as every later
  // call does.
  bool add(const Json& value, std::int64_t page);
  // The same for the elements of a list in order: how many of the first ones fit (all of
  // them unless the cut is reached). Elements past the items left are not read at all.
  std::size_t add_list(const Json& list, std::int64_t page);

  std::size_t items() const { return items_; }
  std::size_t bytes() const { return bytes_; }
  const std::optional<Cut>& cut() const { return cut_; }

 private:
  std::size_t items_ = 0;
  std::size_t bytes_ = 0;
  std::optional<Cut> cut_;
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
