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

}  // namespace
}  // namespace brimlet::base
