#pragma once
// Natural keys in item links: the value of a query parameter (view.php?isn=12345) or a
// numeric path segment (/article/12345). `extract` applies a key rule to one link;
// `suggest` proposes a key rule from the detail links of a page's rows.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/regex.hpp"
#include "core/itemkey.hpp"

namespace brimlet::core::urlkey {

// A proposed key rule. `sample` is the key found in the first link ("" when none).
struct Suggestion {
  itemkey::ItemKeyMode mode = itemkey::ItemKeyMode::FIELDS;
  std::optional<std::string> param;
  std::optional<std::string> regex;
  std::string sample;

  bool operator==(const Suggestion&) const = default;
};

// The links give no usable key.
extern const Suggestion NO_KEY;

// Conventional key-parameter names, most telling first; a name's bonus in `suggest` is
// 100 minus its position.
inline constexpr std::array<std::string_view, 17> KNOWN_NAMES = {
    "isn",       "idx",        "id",    "no",     "num",   "seq",      "sn",      "wr_id", "bo_idx",
    "articleid", "article_id", "nttid", "ntt_id", "bbsid", "board_id", "post_id", "pid"};

// The percent-decoded value of the first query parameter called `name` (letter case
// ignored); null when there is none or its value is blank. Never fails on odd links.
std::optional<std::string> query_value(std::string_view url, std::string_view name);

// The natural key of one link under a key rule; null tells the caller to use the fields.
// The expression's match is charged to `budget` when one is given (see base/regex.hpp).
std::optional<std::string> extract(std::optional<std::string_view> url, itemkey::ItemKeyMode mode,
                                   std::optional<std::string_view> param,
                                   std::optional<std::string_view> regex,
                                   base::RegexBudget* budget = nullptr);

// Proposes a key rule from the detail links of several rows.
Suggestion suggest(const std::vector<std::optional<std::string>>& urls);

// The non-empty path segments of a link, not percent-decoded.
std::vector<std::string> _path_segments(std::string_view url);
// The digits of a segment like "12345" or "12345.html"; "" for any other segment.
std::string _numeric_part(std::string_view segment);

}  // namespace brimlet::core::urlkey
