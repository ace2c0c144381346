#include "base/json.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "base/error.hpp"

namespace brimlet::base {
namespace {

TEST(Json, FloatTextIsShortestRoundTrip) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {100.0, "100.0"},
      {0.0001, "0.0001"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1e-05, "1e-05"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {0.1, "0.1"},
      {1.5e300, "1.5e+300"},
      {-2.5, "-2.5"},
      {123.456, "123.456"},
      {5e-324, "5e-324"},
      {0.30000000000000004, "0.30000000000000004"},
      {12345678.9, "12345678.9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(float_text(c.value), c.text);
  }
  EXPECT_EQ(float_text(std::numeric_limits<double>::quiet_NaN()), "null");
}

TEST(Json, DumpsSeparatorsOrderAndEscapes) {
  Json v = parse_json(R"({"b": [1, 2.5, null, true], "a": "한\"\n", "e": "😀", "n": -7})");
  EXPECT_EQ(dumps(v),
            "{\"b\": [1, 2.5, null, true], \"a\": \"한\\\"\\n\", \"e\": \"😀\", \"n\": -7}");
  EXPECT_EQ(dumps(v, {.ascii = true, .spaced = false}),
            R"({"b":[1,2.5,null,true],"a":"\ud55c\"\n","e":"\ud83d\ude00","n":-7})");
  EXPECT_EQ(quote("\x01"), R"("\u0001")");
  EXPECT_EQ(dumps(Json(18446744073709551615ull)), "18446744073709551615");
  EXPECT_EQ(dumps(Json::object()), "{}");
}

TEST(Json, ParseErrorsAreValueErrors) {
  EXPECT_THROW(parse_json("{", "the answer"), ValueError);
  try {
    parse_json("nope", "the answer");
  } catch (const ValueError& e) {
    EXPECT_NE(e.message().find("the answer"), std::string::npos);
  }
}

// nlohmann's reader takes a NUL byte for the end of the text, which would accept what
// follows it unread; JSON never holds a raw NUL, so such a text is not JSON.
TEST(Json, TextAfterANulByteIsNotIgnored) {
  using namespace std::string_view_literals;
  for (const std::string_view text : {"{}\0{{{\"i"sv, "1\0"sv, "[1]\0]"sv, "\0"sv}) {
    EXPECT_THROW(parse_json(text), ValueError) << text.size();
    EXPECT_THROW(parse_json_exact(text), ValueError) << text.size();
  }
}

TEST(Json, LenientIntegers) {
  struct Ok {
    Json in;
    std::int64_t out;
  } ok[] = {
      {5, 5}, {2.9, 2}, {-2.9, -2}, {"5", 5}, {" -3 ", -3}, {"+7", 7}, {1e18, 1000000000000000000}};
  for (const auto& c : ok) {
    SCOPED_TRACE(dumps(c.in));
    EXPECT_EQ(to_int(c.in, "x"), c.out);
  }
  for (const Json& bad : {Json(nullptr), Json("2.5"), Json("abc"), Json(""), Json(true),
                          Json::array(), Json(1e300), Json("++1")}) {
    SCOPED_TRACE(dumps(bad));
    try {
      to_int(bad, "pagination.max_pages");
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_NE(e.message().find("pagination.max_pages"), std::string::npos) << e.message();
    }
  }
}

TEST(Json, LenientFloats) {
  EXPECT_DOUBLE_EQ(to_float(Json(2), "d"), 2.0);
  EXPECT_DOUBLE_EQ(to_float(Json("1.25"), "d"), 1.25);
  for (const Json& bad : {Json(nullptr), Json("x"), Json("nan"), Json(false)}) {
    EXPECT_THROW(to_float(bad, "d"), ValueError) << dumps(bad);
  }
}

// Integers keep every digit, whatever their size; numbers with a fraction or an exponent
// stay doubles, so 12000 and 12000.0 remain different.
TEST(Json, ExactParseKeepsIntegersOfAnySize) {
  const std::string text =
      R"([12000, 12000.0, -0, 18446744073709551615, 18446744073709551616, )"
      R"(-9223372036854775808, -9223372036854775809, 1e2, )"
      R"({"id": 123456789012345678901234567890, "id": -98765432109876543210987654321}])";
  const Json v = parse_json_exact(text, "answer");
  EXPECT_TRUE(v[0].is_number_integer());
  EXPECT_TRUE(v[1].is_number_float());
  EXPECT_TRUE(v[3].is_number_unsigned());
  EXPECT_EQ(big_integer_digits(v[4]), "18446744073709551616");
  EXPECT_EQ(big_integer_digits(v[5]), std::nullopt);
  EXPECT_EQ(big_integer_digits(v[6]), "-9223372036854775809");
  EXPECT_EQ(big_integer_digits(v[0]), std::nullopt);
  // A repeated member keeps its first place and its last value.
  EXPECT_EQ(dumps(v),
            "[12000, 12000.0, 0, 18446744073709551615, 18446744073709551616, "
            "-9223372036854775808, -9223372036854775809, 100.0, "
            "{\"id\": -98765432109876543210987654321}]");
  EXPECT_EQ(number_text(v[4]), "18446744073709551616");
  EXPECT_EQ(type_name(v[4]), "integer");
  EXPECT_THROW(to_int(v[4], "total"), ValueError);
  EXPECT_DOUBLE_EQ(to_float(v[4], "total"), 18446744073709551616.0);
  EXPECT_EQ(parse_json_exact("\xEF\xBB\xBF[1]"), Json::array({1}));  // a byte order mark
  // The ordinary parser is unchanged: the same text loses the digits there.
  EXPECT_TRUE(parse_json(text)[4].is_number_float());

  for (const char* bad : {"", "[1, 2", "{\"a\" 1}", "1e400", "[1] x", "\"\xff\""}) {
    SCOPED_TRACE(bad);
    try {
      parse_json_exact(bad, "the answer");
      ADD_FAILURE() << "parsed";
    } catch (const ValueError& e) {
      EXPECT_TRUE(e.message().starts_with("the answer is not valid JSON (")) << e.message();
    }
  }
}

using Parser = Json (*)(std::string_view, std::string_view);

struct NamedParser {
  const char* name;
  Parser parse;
};

constexpr NamedParser PARSERS[] = {{"parse_json", &parse_json},
                                   {"parse_json_exact", &parse_json_exact}};

std::string nested(std::size_t depth, std::string_view open, std::string_view inner,
                   std::string_view close) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i)
    text += open;
  text += inner;
  for (std::size_t i = 0; i < depth; ++i)
    text += close;
  return text;
}

// Levels of lists and objects, down the first element of each.
std::size_t depth_of(const Json& value) {
  std::size_t depth = 0;
  for (const Json* v = &value; v && v->is_structured(); v = v->empty() ? nullptr : &*v->begin())
    ++depth;
  return depth;
}

// Copying, writing and freeing recurse per level: a peer's document must not pick the depth.
TEST(Json, NestingBeyondTheLimitIsRefused) {
  const std::size_t huge = 400 * 1024;
  const std::string too_deep[] = {
      std::string(huge, '['),
      nested(huge / 5, R"({"a":)", "1", "}"),
      nested(JSON_MAX_DEPTH + 1, "[", "", "]"),
      nested(JSON_MAX_DEPTH, R"({"a":)", "{}", "}"),
  };
  for (const auto& [name, parse] : PARSERS) {
    SCOPED_TRACE(name);
    for (const std::string& text : too_deep) {
      SCOPED_TRACE(text.substr(0, 12) + "... " + std::to_string(text.size()) + " bytes");
      try {
        parse(text, "the answer");
        ADD_FAILURE() << "parsed";
      } catch (const ValueError& e) {
        EXPECT_EQ(e.message(),
                  "the answer is not valid JSON (lists and objects nested deeper than 512 levels)");
      }
    }
    // At the limit the document reads in full, and the value copies and writes back.
    for (const std::string& text : {nested(JSON_MAX_DEPTH, "[", "", "]"),
                                    nested(JSON_MAX_DEPTH - 1, R"({"a":)", "[7]", "}")}) {
      const Json value = parse(text, "the answer");
      const Json copy = value;
      EXPECT_EQ(dumps(copy, {.spaced = false}), text);
      EXPECT_EQ(depth_of(copy), JSON_MAX_DEPTH);
    }
  }
}

// Members keep the order they were first written in; a repeated name keeps its first place
// and takes the last value, in small objects and in large ones alike.
TEST(Json, ObjectsOfManyMembersReadInOrder) {
  const int count = 80000;
  std::string text = "{";
  for (int i = 0; i < count; ++i)
    text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  // Repeats of early and late names, of the first sixteen too, and an object of its own.
  text += R"("k3": "again", "k15": "again", "k79999": "again", "k40000": {"x": 1, "x": 2}, )";
  text += R"("k3": "last", "k0": null})";
  for (const auto& [name, parse] : PARSERS) {
    SCOPED_TRACE(name);
    const Json value = parse(text, "the answer");
    ASSERT_EQ(value.size(), static_cast<std::size_t>(count));
    int i = 0;
    for (const auto& [key, member] : value.items()) {
      ASSERT_EQ(key, "k" + std::to_string(i));
      ++i;
    }
    EXPECT_EQ(value["k0"], Json(nullptr));
    EXPECT_EQ(value["k1"], Json(1));
    EXPECT_EQ(value["k3"], Json("last"));
    EXPECT_EQ(value["k15"], Json("again"));
    EXPECT_EQ(value["k16"], Json(16));
    EXPECT_EQ(value["k79999"], Json("again"));
    EXPECT_EQ(dumps(value["k40000"]), R"({"x": 2})");
    EXPECT_EQ(value["k79998"], Json(79998));
  }
}

TEST(Json, TruthyAsAScriptReadsIt) {
  const struct {
    const char* text;
    bool truthy;
  } cases[] = {
      {"true", true},
      {"false", false},
      {"null", false},
      {"0", false},
      {"-0.0", false},
      {"0.0", false},
      {"1", true},
      {"-1", true},
      {"0.5", true},
      {"18446744073709551615", true},
      {"\"\"", false},
      {"\"0\"", true},
      {"\"false\"", true},
      {"[]", false},
      {"[0]", true},
      {"{}", false},
      {"{\"a\": null}", true},
      {"123456789012345678901234567890", true},  // a big integer when read exactly
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(truthy(parse_json(c.text)), c.truthy);
    EXPECT_EQ(truthy(parse_json_exact(c.text)), c.truthy);
  }
  EXPECT_TRUE(big_integer_digits(parse_json_exact("123456789012345678901234567890")));
  EXPECT_FALSE(truthy(Json()));
}

// The same texts read as nlohmann's own parser reads them, whatever the size of an object.
TEST(Json, RepeatedNamesAsNlohmannReadsThem) {
  for (int members : {3, 16, 17, 40}) {
    std::string text = "[{";
    for (int i = 0; i < members; ++i)
      text += "\"m" + std::to_string(i % 7 == 6 ? i / 2 : i) + "\": " + std::to_string(i) + ", ";
    text += R"("m0": {"a": [1, {"b": 2, "b": 3}], "a": 4}, "m1": 1.5}, {"m0": 1, "m0": 2}])";
    SCOPED_TRACE(text);
    for (const auto& [name, parse] : PARSERS) {
      SCOPED_TRACE(name);
      EXPECT_EQ(dumps(parse(text, "the answer")), dumps(Json::parse(text)));
    }
  }
}

}  // namespace
}  // namespace brimlet::base
