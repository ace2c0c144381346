#pragma once
// JSON values keep their members in the order written. The writers here produce the
// text forms the contracts use: ", " and ": " separators, non-ASCII as is or escaped,
// and numbers written as the shortest text that reads back to the same value.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace brimlet {
using Json = nlohmann::ordered_json;
}

namespace brimlet::base {

struct JsonStyle {
  bool ascii = false;  // non-ASCII characters as \u escapes (surrogate pairs beyond the BMP)
  bool spaced = true;  // ", " and ": " between elements; "," and ":" when false
};

std::string dumps(const Json& value, JsonStyle style = {});

// A JSON string literal of `text` (with its quotes).
std::string quote(std::string_view text, bool ascii = false);

// The text form of a JSON number: integers exactly, floats as the shortest decimal that
// reads back to the same double, in the forms 100.0, 0.0001, 1e-05, 1e+16.
std::string number_text(const Json& number);
std::string float_text(double value);

// The deepest nesting of lists and objects read. Copying, writing and comparing values
// recurse once per level, so a document from a peer must not choose the depth. Real
// documents stay within a few dozen levels; 512 leaves room for the levels the system
// wraps around values it read, and writing such a value takes at most a quarter of a
// megabyte of stack (a few megabytes under AddressSanitizer) of a thread's eight.
inline constexpr std::size_t JSON_MAX_DEPTH = 512;

// Parses JSON text; fails with ValueError naming `what` when the text is not JSON or nests
// deeper than JSON_MAX_DEPTH. A repeated member name keeps its first place and takes the
// last value. Reading takes time linear in the text, however many members an object has.
Json parse_json(std::string_view text, std::string_view what = "JSON text");

// Integers beyond 64 bits. nlohmann reads them as doubles and loses digits; where the exact
// digits matter (values taken from API responses become item keys) they are kept as their
// decimal text, in a binary value of this subtype. dumps and number_text write the digits
// back as a JSON number; type_name calls them "integer"; to_int finds them out of range.
inline constexpr std::uint64_t BIG_INTEGER_SUBTYPE = 0xB16;

// A big integer from its decimal text: an optional "-" and digits.
Json big_integer(std::string_view digits);
// The decimal text of a big integer; nullopt for every other value.
std::optional<std::string_view> big_integer_digits(const Json& value) noexcept;

// parse_json, keeping every number written without fraction and exponent exact: up to 64
// bits as an integer, beyond as a big integer. A number too large even for a double
// (over about 309 digits) makes the text fail as not JSON.
Json parse_json_exact(std::string_view text, std::string_view what = "JSON text");

// Lenient numbers of documents: integers as they are, fractions cut toward zero, texts
// that hold an integer. Anything else fails with a ValueError naming `field`.
std::int64_t to_int(const Json& value, std::string_view field);
// Numbers, and texts that hold a decimal number. Anything else fails with a ValueError.
double to_float(const Json& value, std::string_view field);

// A JSON value taken as a boolean the way a script would: false, null, 0, "" and empty
// lists and objects are false; a big integer is true.
bool truthy(const Json& value) noexcept;

// A short name of a JSON value's type for error texts ("text", "list", ...).
std::string_view type_name(const Json& value) noexcept;

// Text members of documents: absent and null give nullopt; a text gives itself; any
// other type fails with a ValueError naming `field`.
std::optional<std::string> optional_text(const Json& object, std::string_view key,
                                         std::string_view field);

}  // namespace brimlet::base
