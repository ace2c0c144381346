#pragma once
// Dotted JSON paths ("data.items.0.title") with which API recipes point into responses,
// items and request bodies. Reading never fails; writing builds a new object.

#include <string_view>

#include "base/json.hpp"

namespace brimlet::core::jsonpath {

// The value at `path` inside `value`, or nullptr when the path leads nowhere or reaches a
// JSON null. The pointer refers into `value` and lives as long as it does.
//
// The path is split at every "." (the empty path is one empty part). Objects are stepped
// into by exact member name; lists by an index of an optional "-" and ASCII digits, negative
// indices counting from the end; texts, numbers and true/false lead nowhere. The empty path
// on a list is that list (on an object it is the member named "").
const Json* find_path(const Json& value, std::string_view path) noexcept;

// The value at `path` (a copy), or a JSON null when the path leads nowhere.
Json get_path(const Json& value, std::string_view path);

// A deep copy of `object` with `value` written at `path`; `object` itself is unchanged.
// Every part but the last names an object member: a missing member, or one that is not an
// object, becomes a new empty object. Lists are never indexed: "0" is a member name here.
//
// `object` must be a JSON object; a JSON null is taken as an empty object. Any other type
// (list, text, number, true/false) fails with ValueError rather than being thrown away.
Json set_path(const Json& object, std::string_view path, const Json& value);

}  // namespace brimlet::core::jsonpath
