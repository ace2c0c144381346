/*
 * Checks the "{kind}: {message}" text for built-in, derived and foreign exceptions, both passed
 * directly and in flight.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

namespace brimlet {
namespace {

// Passes its own kind through ValueError's protected constructor, as a derived error does.
class SampleError : public ValueError {
 public:
  explicit SampleError(std::string m) : ValueError("SampleError", std::move(m)) {}
};

TEST(Error, DescribeGivesKindColonMessage) {
  EXPECT_EQ(describe(ValueError("bad")), "ValueError: bad");
  EXPECT_EQ(describe(SampleError("recipe.row (행 셀렉터) is required")),
            "SampleError: recipe.row (행 셀렉터) is required");
  EXPECT_EQ(describe(TimeoutError("page.goto took longer than 30000 ms")),
            "TimeoutError: page.goto took longer than 30000 ms");
  // A standard exception has no kind, so "Error" stands in.
  EXPECT_EQ(describe(std::out_of_range("idx")), "Error: idx");
  HTTPError http(502, "upstream");
  EXPECT_EQ(describe(http), "HTTPError: HTTP 502");
  EXPECT_EQ(http.body(), "upstream");
  try {
    // Thrown for real because describe_current needs an active exception.
    throw SampleError("x");
  } catch (...) {
    EXPECT_EQ(describe_current(), "SampleError: x");
  }
  // Derived kinds are still caught as value errors.
  EXPECT_THROW(throw SampleError("x"), ValueError);
}

}  // namespace
}  // namespace brimlet
