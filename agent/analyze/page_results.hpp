#pragma once
// Reading what the page scripts hand back. A page runs scripts of its own next to ours and
// may have tampered with what ours return, so nothing is taken on trust: a result of the
// wrong shape counts as empty, and lists, texts and nesting are cut to sizes that real
// pages never reach, which keeps the analysis small for the service's AI.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace brimlet::analyze {

// Candidates read from the patterns script (it reports at most 8).
inline constexpr std::size_t MAX_CANDIDATES = 50;
// Columns read from the columns script (it reports at most 30).
inline constexpr std::size_t MAX_COLUMNS = 50;
// Row URLs read from the row-URL script (it reads at most 500 rows).
inline constexpr std::size_t MAX_ROW_URLS = 1000;
// A longer link or row selector is no real one: it is left out rather than cut.
inline constexpr std::size_t MAX_URL_CHARS = 8192;
inline constexpr std::size_t MAX_SELECTOR_CHARS = 2000;
// Code points of everything one candidate or column carries together (its keys, texts and
// one for each value); a real one holds a few hundred.
inline constexpr std::size_t ENTRY_BUDGET = 8000;
// Nesting below a candidate or column, and the longest single text inside one.
inline constexpr int ENTRY_MAX_DEPTH = 6;
inline constexpr std::size_t ENTRY_MAX_TEXT = 2000;
// The page title as reported (it decides the verdict whole).
inline constexpr std::size_t MAX_TITLE_CHARS = 1000;
// Pagination records: the paging script's own cuts, and the href, which it keeps as written
// up to this length.
inline constexpr std::size_t PAGING_MAX_LINKS = 10;
inline constexpr std::size_t PAGING_TEXT_UNITS = 6;
inline constexpr std::size_t PAGING_ONCLICK_UNITS = 120;
inline constexpr std::size_t PAGING_HREF_UNITS = 2000;
// Row markup, in UTF-16 code units.
inline constexpr std::size_t ROW_HTML_UNITS = 1200;

// `value` within the budget: texts (and member names) cut, lists and objects ended when
// the budget runs out, values nested deeper than `depth` levels replaced by null.
Json _bounded(const Json& value, std::size_t& budget, int depth = ENTRY_MAX_DEPTH);

// The candidates of a patterns result, in its order: objects whose `rowSelector` is a
// usable text, each bounded. Empty for any other result.
Json _candidates(const Json& result);
// The `colCount` of a candidate when it is a number, else 0.
double _col_count(const Json& candidate);
// The `fields` of a columns result: objects, each bounded. Empty for any other result.
Json _columns(const Json& result);

struct RowUrls {
  Json selector;                  // as the script gave it: a text (bounded) or null
  std::vector<std::string> urls;  // the texts of `urls`, in order
};
// A row-URL result whose `ok` is true and whose `urls` is a list; nullopt otherwise.
std::optional<RowUrls> _row_urls(const Json& result);

// The paging result as {links, guess}: at most 10 records of text, href and onclick with
// their cuts; a guess other than "url", "js" or "none" counts as "none".
Json _paging(const Json& result);

// Row markup: a text cut to ROW_HTML_UNITS, anything else null.
Json _row_html(const Json& result);

}  // namespace brimlet::analyze
