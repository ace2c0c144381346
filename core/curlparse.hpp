#pragma once
// Reads a request pasted as a curl command (as browsers copy it for the Windows command
// prompt or for POSIX shells) into a request description. Credential headers are set apart
// so that they can be stored sealed instead of inside a recipe.

#include <array>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace brimlet::core::curlparse {

// Header names (lower case) that carry credentials.
inline constexpr std::array<std::string_view, 4> SECRET_HEADERS = {"cookie", "authorization",
                                                                   "sc-userid", "x-csrf-token"};

// The request description, an object with the keys in this order:
//   url             text, or null when the command names none
//   method          the -X value in upper case; else "POST" with a data option, "GET" without
//   headers         ordinary headers, name → value, in command order, names as written
//   secret_headers  credential headers, likewise
//   cookies         the -b value as written, or null
//   body            the data value decoded as JSON when it is JSON, else the text; null
//                   without a data option. Text whose numbers JSON cannot hold exactly (an
//                   integer beyond 64 bits, a number out of double range) stays text.
// A recognised option standing last without its value fails with ValueError naming it.
// Text that is not UTF-8 is read with U+FFFD for the bad bytes.
Json parse(std::string_view curl_text);

// Prepares pasted text for tokenizing: trims it, turns caret and backslash line
// continuations into blanks, undoes caret escapes ("^^" → "^", "^x" → "x", a final caret
// stays) and folds every run of white space holding a line feed into one blank.
std::string _normalize(std::string_view text);

// Sorts one "Name: value" line into `headers` or `secret_headers` (both JSON objects; a null
// becomes an empty object). Lines without ":" are ignored; name and value are trimmed; a
// repeated name replaces the earlier value in its place.
void _add_header(std::string_view raw, Json& headers, Json& secret_headers);

}  // namespace brimlet::core::curlparse
