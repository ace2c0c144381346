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

}  // namespace
}  // namespace brimlet::base
