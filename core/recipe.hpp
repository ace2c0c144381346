#pragma once
// The HTML recipe: the declarative document that says which elements of a listing page
// are rows, which values each row carries, which roles they play, how values are split,
// how further pages are reached and how an item key is formed. `from_dict` validates a
// parsed document into a `Recipe`; the item builder calls the three operations of
// `Recipe` for every collected row.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/regex.hpp"
#include "core/itemkey.hpp"

namespace brimlet::core::recipe {

class RecipeError : public ValueError {
 public:
  explicit RecipeError(std::string message) : ValueError("RecipeError", std::move(message)) {}
};

// Bounds of a recipe document, far above what a listing needs (a row has a handful of
// fields, a rule splits one value into a few parts), so that a hostile document is refused
// at once instead of being carried through every row of every collection. Passing one
// fails with a ValueError.
inline constexpr std::size_t FIELDS_MAX = 200;
inline constexpr std::size_t POSTPROCESS_MAX = 500;
inline constexpr std::size_t INTO_MAX = 50;  // per rule
inline constexpr std::size_t MAP_MAX = 200;

// One row as the extraction script returns it: a JSON object of field name -> text or
// null, members in order.
using RawRow = Json;

struct Field {
  std::string name;
  std::string selector;             // relative to the row; "" is the row element itself
  std::optional<std::string> attr;  // null reads the element's text
  std::optional<std::string> type;
};

// Splits the value of field `src` by the capture groups of `regex` into the fields `into`.
struct PostRule {
  std::string src;
  std::string regex;
  std::vector<std::string> into;
};

struct Pagination {
  std::string type = "none";  // "none", "next", "url", "scroll" or "js"
  std::optional<std::string> selector, url_pattern, js_call;
  std::int64_t max_pages = 1;  // may be negative; the collector raises it to 1
};

struct KeyRule {
  itemkey::ItemKeyMode mode = itemkey::ItemKeyMode::FIELDS;
  std::vector<std::string> params;
  std::optional<std::string> regex;
  std::vector<std::string> fields;
};

struct Politeness {
  double delay_min = 1.5;
  double delay_max = 3.0;
  std::optional<std::int64_t> max_pages;
};

struct Recipe {
  std::string row;
  std::vector<Field> fields;
  // role -> field name or null, all entries in document order
  std::vector<std::pair<std::string, std::optional<std::string>>> map;
  std::vector<PostRule> postprocess;
  Pagination pagination;
  KeyRule key_rule;
  std::optional<Politeness> politeness;
  std::int64_t version = 1;

  // The field that plays `role`; null when the entry is absent, null or empty.
  std::optional<std::string> map_field(std::string_view role) const;

  // The row with the fields derived by the post-processing rules added. Matches are
  // charged to `budget` when one is given; past it a rule counts as not matching.
  RawRow apply_postprocess(const RawRow& row, base::RegexBudget* budget = nullptr) const;
  // The same, working on the given row.
  void apply_postprocess_in_place(RawRow& row, base::RegexBudget* budget = nullptr) const;

  // The item key of a post-processed row; `source_url` is the item's link as found. The
  // key expression's match is charged to `budget` as above.
  std::string build_item_key(const RawRow& row, const std::optional<std::string>& source_url,
                             base::RegexBudget* budget = nullptr) const;
};

// Validates a parsed recipe document, in time linear in its size. Fails with RecipeError
// for a recipe that breaks the rules, and with ValueError for values of the wrong JSON
// type or a document past the bounds above.
Recipe from_dict(const Json& document);

}  // namespace brimlet::core::recipe
