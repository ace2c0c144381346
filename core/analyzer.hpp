#pragma once
// The four page scripts (core/js/*.js) with their argument filled in. Each script is one
// JavaScript expression holding a placeholder token; the producers read the file afresh
// at every call, put the argument's JSON text in place of every occurrence of the token,
// and return the text that the caller evaluates in the page.
//
// Where the scripts live: base::settings::js_dir() (BRIMLET_JS_DIR, else installed beside
// the program, else the `js` folder next to this library's sources).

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
// Rows and field values of a recipe; `__RECIPE__` becomes the payload as JSON with
// non-ASCII as is and ", " / ": " separators. The payload is {row, fields: [{name,
// selector, attr}]}.
std::string extract_js(const Json& payload);

// The folder the scripts are read from.
std::string _js_dir();
// The UTF-8 text of js/<name>; a RuntimeError naming the path when it cannot be read.
std::string _load(std::string_view name);

}  // namespace brimlet::core::analyzer
