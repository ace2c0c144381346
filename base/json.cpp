/*
 * Writes Json values as text, reads text into Json values, and converts single values to plain C++
 * types. Writing is one recursive walk that appends to a string, with strings and numbers each
 * formatted in one place. Reading feeds the events of nlohmann's SAX parser to a builder that
 * keeps a stack of open containers and places each value as it arrives. An integer too wide for 64
 * bits can travel as its decimal digits inside a binary value with a subtype of its own; the
 * writer, the conversions and the type names all recognise that form. Bad text or an unsuitable
 * value ends in a ValueError that names the input or field.
 */
#include "base/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/text.hpp"

namespace brimlet::base {

namespace {

void write_string(std::string& out, std::string_view text, bool ascii) {
  static constexpr char HEX[] = "0123456789abcdef";
  auto escape_unit = [&](unsigned unit) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
      out += HEX[(unit >> shift) & 0xF];
  };
  out += '"';
  // The loop has no step of its own: next_code_point moves pos past what it read, and start
  // remembers where that began.
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t start = pos;
    char32_t c = next_code_point(text, pos);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      default:
        break;
    }
    // Control characters without a short form. Those with one have already left through the
    // continue statements above, which go on with the for loop.
    if (c < 0x20) {
      escape_unit(c);
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (!ascii) {
      // Invalid bytes were read as U+FFFD; write that, never the raw bytes.
      if (c == REPLACEMENT_CHARACTER) {
        append_utf8(out, c);
      } else {
        out.append(text.substr(start, pos - start));
      }
    } else if (c > 0xFFFF) {
      char32_t v = c - 0x10000;
      escape_unit(0xD800 + (v >> 10));
      escape_unit(0xDC00 + (v & 0x3FF));
    } else {
      escape_unit(c);
    }
  }
  out += '"';
}

// Recurses once per nesting level. Members come out in the order the object holds them.
void write_value(std::string& out, const Json& value, const JsonStyle& style) {
  const char* comma = style.spaced ? ", " : ",";
  const char* colon = style.spaced ? ": " : ":";
  switch (value.type()) {
    case Json::value_t::null:
      out += "null";
      break;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::string:
      write_string(out, value.get_ref<const std::string&>(), style.ascii);
      break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      out += number_text(value);
      break;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += comma;
        first = false;
        write_value(out, element, style);
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += comma;
        first = false;
        write_string(out, key, style.ascii);
        out += colon;
        write_value(out, member, style);
      }
      out += '}';
      break;
    }
    case Json::value_t::binary:
      // A big integer is written as bare digits, so it reads as a number again. Other binary data
      // has no JSON form and becomes null.
      out += big_integer_digits(value).value_or("null");
      break;
    case Json::value_t::discarded:
      out += "null";
      break;
  }
}

}  // namespace

std::string dumps(const Json& value, JsonStyle style) {
  std::string out;
  write_value(out, value, style);
  return out;
}

// Uses the same routine as dumps, so a quoted text looks just as it would inside a dumped document
// with the same ascii setting.
std::string quote(std::string_view text, bool ascii) {
  std::string out;
  write_string(out, text, ascii);
  return out;
}

// Gives the shortest digits that read back as the same double, always with a point or an exponent,
// so that a float stays recognisable as one: 1.0 gives "1.0", not "1".
std::string float_text(double value) {
  // JSON has no NaN or infinity, and jsonb refuses them; null keeps the text storable.
  if (!std::isfinite(value)) return "null";
  char buf[64];
  // Without a precision, to_chars picks the shortest form that round-trips. In scientific notation
  // that is at most 24 characters, well within buf.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  // sci is "[-]d[.ddd]e[+-]xx": split into sign, digits and the decimal exponent.
  std::string sign;
  if (sci.front() == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // from_chars accepts a minus sign but no plus sign.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  while (digits.size() > 1 && digits.back() == '0')
    digits.pop_back();

  const int point = exponent + 1;  // digits are 0.d1d2... x 10^point
  // Very small and very large values keep an exponent of at least two digits. 0.00001 has exponent
  // -5, so point is -4 and the result is "1e-05"; 1e16 has point 17 and gives "1e+16", while 1e15
  // has point 16 and is written out in full.
  if (point <= -4 || point > 16) {
    std::string mantissa = digits.substr(0, 1);
    if (digits.size() > 1) mantissa += "." + digits.substr(1);
    return fmt::format("{}{}e{}{:02d}", sign, mantissa, exponent < 0 ? '-' : '+',
                       std::abs(exponent));
  }
  // 0.0001 has point -3: three zeros after "0." and then the digit.
  if (point <= 0) return sign + "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  const auto p = static_cast<std::size_t>(point);
  // The digits end at or before the decimal point, so zeros fill the gap: 1200 has digits "12" and
  // point 4, which gives "1200.0". Otherwise the point falls inside them: "12345" with point 4
  // gives "1234.5".
  if (digits.size() <= p) return sign + digits + std::string(p - digits.size(), '0') + ".0";
  return sign + digits.substr(0, p) + "." + digits.substr(p);
}

// Expects a number or a big integer. The big integer is tested first because its type is binary,
// not number.
std::string number_text(const Json& number) {
  if (const auto digits = big_integer_digits(number)) return std::string(*digits);
  // nlohmann's is_number_integer is also true for unsigned values. Without the second test, those
  // above the int64 maximum would come out negative.
  if (number.is_number_integer() && !number.is_number_unsigned())
    return std::to_string(number.get<std::int64_t>());
  if (number.is_number_unsigned()) return std::to_string(number.get<std::uint64_t>());
  return float_text(number.get<double>());
}

// Stores the characters as they come, a leading minus included, without checking them; the caller
// passes integer text.
Json big_integer(std::string_view digits) {
  return Json::binary(Json::binary_t::container_type(digits.begin(), digits.end()),
                      BIG_INTEGER_SUBTYPE);
}

// The view points into the value's own bytes, so it holds only while that value lives unchanged.
// The subtype tells a big integer from other binary data.
std::optional<std::string_view> big_integer_digits(const Json& value) noexcept {
  if (!value.is_binary()) return std::nullopt;
  const auto& bytes = value.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != BIG_INTEGER_SUBTYPE) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

namespace {

// An optional minus and at least one digit. A point or an exponent makes it false, so "1e30" stays
// a double even in exact mode.
bool is_integer_text(std::string_view text) {
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Builds the value like nlohmann's own parser, with three differences: a member is placed
// without searching the object's earlier members one by one (which makes reading a large
// object take quadratic time), nesting deeper than JSON_MAX_DEPTH stops the reading, and
// in exact mode integers too large for 64 bits, which the lexer hands over as doubles, are
// kept by their text.
class Builder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit Builder(bool exact) : exact_(exact) {}

  bool null() { return put(Json(nullptr)) != nullptr; }
  bool boolean(bool v) { return put(Json(v)) != nullptr; }
  bool number_integer(number_integer_t v) { return put(Json(v)) != nullptr; }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)) != nullptr; }
  // 18446744073709551616 is 2^64, one too many for an unsigned 64-bit integer, so it arrives here.
  // Exact mode keeps those digits; otherwise it becomes the nearest double.
  bool number_float(number_float_t v, const string_t& text) {
    return put(exact_ && is_integer_text(text) ? big_integer(text) : Json(v)) != nullptr;
  }
  bool string(string_t& v) { return put(Json(std::move(v))) != nullptr; }
  bool binary(binary_t&) { return false; }  // JSON text has none
  bool start_object(std::size_t) { return open(Json::object()); }
  // The name waits in key_ until its value arrives. If that value is a container, open places it
  // at once, before an inner key can overwrite key_.
  bool key(string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }
  // Returning false makes sax_parse stop and return false; parse then reads the message kept here.
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e) {
    error_ = e.what();
    return false;
  }

  Json& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  // Objects up to this size are searched member by member; larger ones get an index.
  static constexpr std::size_t LINEAR_MEMBERS = 16;

  using Members = Json::object_t::Container;

  struct Container {
    // Points into the tree under root_, where the container was placed; it is not owned here.
    Json* value;
    // Member name → position, kept once the object has more than LINEAR_MEMBERS members.
    // A tree rather than a hash table: a peer can choose names that collide in a hash.
    std::map<std::string, std::size_t, std::less<>> index;
  };

  // Only the innermost open container grows, so the pointers to its ancestors stay valid.
  Json* put(Json value) {
    // Nothing is open, so this is the document's outermost value.
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Container& top = open_.back();
    if (top.value->is_array()) {
      top.value->push_back(std::move(value));
      return &top.value->back();
    }
    return put_member(top, std::move(value));
  }

  // A repeated name keeps its first place and takes the last value.
  Json* put_member(Container& object, Json value) {
    // The vector under the ordered map: its own lookups and appends search every member.
    Members& members = object.value->get_ref<Json::object_t&>();
    if (const auto at = position(object, members)) {
      members[*at].second = std::move(value);
      return &members[*at].second;
    }
    // The index is built when a 17th distinct name arrives: the first 16 members are entered, then
    // the new one at position 16. From then on each new member must be entered too, since position
    // trusts a non-empty index alone.
    if (!object.index.empty() || members.size() == LINEAR_MEMBERS) {
      if (object.index.empty()) {
        for (std::size_t i = 0; i < members.size(); ++i)
          object.index.emplace(members[i].first, i);
      }
      // Must come before key_ is moved into the member below. The current size is the position the
      // new member is about to take.
      object.index.emplace(key_, members.size());
    }
    members.emplace_back(std::move(key_), std::move(value));
    return &members.back().second;
  }

  std::optional<std::size_t> position(const Container& object, const Members& members) const {
    if (!object.index.empty()) {
      const auto it = object.index.find(key_);
      if (it == object.index.end()) return std::nullopt;
      return it->second;
    }
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (members[i].first == key_) return i;
    }
    return std::nullopt;
  }

  bool open(Json container) {
    // The check runs before the new level is added, so exactly JSON_MAX_DEPTH levels are accepted.
    // The parser reports no error of its own when a handler stops it, hence the message set here.
    if (open_.size() >= JSON_MAX_DEPTH) {
      error_ = fmt::format("lists and objects nested deeper than {} levels", JSON_MAX_DEPTH);
      return false;
    }
    // The empty container goes into its parent first and is filled in place through the pointer,
    // so closing it only has to pop the stack.
    Json* placed = put(std::move(container));
    open_.push_back({placed, {}});
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  bool exact_;
  Json root_;
  std::vector<Container> open_;
  std::string key_;
  std::string error_;
};

Json parse(std::string_view text, std::string_view what, bool exact) {
  // nlohmann stops reading at a NUL byte as if the text ended there; JSON holds none.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    throw ValueError(fmt::format("{} is not valid JSON (NUL byte at {})", what, nul));
  }
  Builder builder(exact);
  // sax_parse is strict by default, so anything but whitespace after the first value is an error,
  // as is empty text.
  if (!Json::sax_parse(text.begin(), text.end(), &builder)) {
    throw ValueError(fmt::format("{} is not valid JSON ({})", what, builder.error()));
  }
  return std::move(builder.root());
}

}  // namespace

Json parse_json(std::string_view text, std::string_view what) {
  return parse(text, what, /*exact=*/false);
}

Json parse_json_exact(std::string_view text, std::string_view what) {
  return parse(text, what, /*exact=*/true);
}

// Zero, empty text, empty containers and null are false. The text "0" is true, because only its
// length counts.
bool truthy(const Json& value) noexcept {
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return value.get<double>() != 0.0;
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !value.empty();
    case Json::value_t::binary:
      // An integer that had to be kept by its digits is too large to be zero.
      return big_integer_digits(value).has_value();
    default:  // null, and the parser's discarded value
      return false;
  }
}

// Words for error messages. A big integer is called an integer, so its binary storage does not
// show. The views refer to string literals and stay valid.
std::string_view type_name(const Json& value) noexcept {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "true/false";
    case Json::value_t::string:
      return "text";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer";
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::array:
      return "list";
    case Json::value_t::object:
      return "object";
    case Json::value_t::binary:
      return big_integer_digits(value) ? "integer" : "binary";
    default:
      return "binary";
  }
}

namespace {

// The whole text must be used up: "4.5" stops at the point and gives nothing, and so does a number
// beyond 64 bits. A leading plus is removed by hand because from_chars refuses it.
std::optional<std::int64_t> parse_int_text(std::string_view text) {
  std::string_view t = trim_view(text);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty() || t.front() == '+') return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

std::optional<double> parse_float_text(std::string_view text) {
  std::string_view t = trim_view(text);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty() || t.front() == '+') return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  // from_chars also reads "inf" and "nan"; the isfinite test turns those away.
  if (ec != std::errc() || end != t.data() + t.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace

// Floats lose their fraction toward zero, 3.9 to 3 and -3.9 to -3, while text must be a whole
// number already. Numbers that do not fit fall through to the range error at the end; booleans,
// null and containers get the type error.
std::int64_t to_int(const Json& value, std::string_view field) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(u);
    }
  } else if (value.is_number_float()) {
    double d = std::trunc(value.get<double>());
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    if (std::isfinite(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      return static_cast<std::int64_t>(d);
    }
  } else if (value.is_string()) {
    if (auto v = parse_int_text(value.get_ref<const std::string&>())) return *v;
    throw ValueError(fmt::format("{} must be an integer, got the text {}", field,
                                 quote(value.get_ref<const std::string&>())));
  }
  // Reached by unsigned values above the int64 maximum, floats outside the range and big integers.
  if (value.is_number() || big_integer_digits(value))
    throw ValueError(fmt::format("{} is out of range: {}", field, number_text(value)));
  throw ValueError(fmt::format("{} must be an integer, got {}", field, type_name(value)));
}

double to_float(const Json& value, std::string_view field) {
  // Covers integers too; beyond 2^53 they may be rounded to the nearest double.
  if (value.is_number()) return value.get<double>();
  if (const auto digits = big_integer_digits(value)) return std::stod(std::string(*digits));
  if (value.is_string()) {
    if (auto v = parse_float_text(value.get_ref<const std::string&>())) return *v;
    throw ValueError(fmt::format("{} must be a number, got the text {}", field,
                                 quote(value.get_ref<const std::string&>())));
  }
  throw ValueError(fmt::format("{} must be a number, got {}", field, type_name(value)));
}

// A missing key, a null member and a value that is no object all give nullopt, while an empty text
// is returned as such. Any other type throws rather than being converted.
std::optional<std::string> optional_text(const Json& object, std::string_view key,
                                         std::string_view field) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string())
    throw ValueError(fmt::format("{} must be a text, got {}", field, type_name(*it)));
  return it->get<std::string>();
}

}  // namespace brimlet::base
