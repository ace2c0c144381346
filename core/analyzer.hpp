#pragma once
// The analyzer's four page scripts (in core/js) with their argument filled in. Each is one
// JavaScript expression holding a placeholder token; the producers read the file afresh
// at every call, put the argument's JSON text in place of every occurrence of the token,
// and return the text that the caller evaluates in the page.
//
// Where the scripts live: base::settings::js_dir() (BRIMLET_JS_DIR, else installed beside
// the program, else, for a program in its build tree, the `js` folder next to this
// library's sources).

#include <cstddef>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace brimlet::core::analyzer {

// Repeated-row candidates inside the area; `__AREA__` becomes a JSON string with every
// non-ASCII character as a \u escape.
std::string patterns_js(std::string_view area_selector);
// The columns of the rows matched by `row_selector` (`__ROW__`, encoded as above).
std::string columns_js(std::string_view row_selector);
// One detail link per row (`__ROW__`, encoded as above).
std::string rowurls_js(std::string_view row_selector);
// What extract.js hands back from one page at most; the script cuts what goes beyond, so
// that a page cannot make one result grow without bound. The script holds these numbers
// as constants of its own (MAX_ROWS, MAX_CHARS, MAX_PAGE_CHARS), so that anyone who fills
// its one placeholder gets the same bounds; a test keeps the two equal.
//
// Rows: listings show tens of rows a page; a few thousand (a whole board drawn on one page)
// still come back whole.
inline constexpr std::size_t EXTRACT_MAX_ROWS = 5000;
// Code points of one value: titles and links are cut far shorter when items are built,
// and a long summary stays whole.
inline constexpr std::size_t EXTRACT_MAX_CHARS = 10000;
// Code points of all values of one page together (at most 8 MB of UTF-8, the size of the
// largest API page): rows are taken while their values together stay within it.
inline constexpr std::size_t EXTRACT_MAX_PAGE_CHARS = 2000000;

// Rows and field values of a recipe; `__RECIPE__` becomes the payload as JSON with
// non-ASCII as is and ", " / ": " separators. The payload is {row, fields: [{name,
// selector, attr}]}.
std::string extract_js(const Json& payload);

// The folder the scripts are read from.
std::string _js_dir();
// The UTF-8 text of js/<name>; a RuntimeError naming the path when it cannot be read.
std::string _load(std::string_view name);

}  // namespace brimlet::core::analyzer
