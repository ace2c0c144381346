/*
 * Checks the exact text of formatted instants, including both ends of the supported range, and the
 * refusal of impossible dates.
 */
#include "base/time.hpp"

#include <gtest/gtest.h>

namespace brimlet::base {
namespace {

using namespace std::chrono;

TEST(Time, Iso8601ShowsFractionOnlyWhenPresent) {
  auto t = *make_utc(2024, 1, 5);
  EXPECT_EQ(iso8601(t), "2024-01-05T00:00:00+00:00");
  // 1500 microseconds must keep their leading zeros: ".001500", not ".1500".
  EXPECT_EQ(iso8601(t + microseconds{1500}), "2024-01-05T00:00:00.001500+00:00");
  EXPECT_EQ(iso8601(*make_utc(1, 1, 1)), "0001-01-01T00:00:00+00:00");
  EXPECT_EQ(iso8601(MAX_TIMESTAMP), "9999-12-31T23:59:59.999999+00:00");
}

TEST(Time, MakeUtcRefusesDatesThatDoNotExist) {
  EXPECT_FALSE(make_utc(2024, 2, 30));
  // Paired with the next line: 29 February exists in 2024 but not in 2023.
  EXPECT_FALSE(make_utc(2023, 2, 29));
  EXPECT_TRUE(make_utc(2024, 2, 29));
  EXPECT_FALSE(make_utc(2024, 13, 1));
  EXPECT_FALSE(make_utc(2024, 1, 1, 24, 0));
  EXPECT_FALSE(make_utc(0, 1, 1));
  EXPECT_FALSE(make_utc(10000, 1, 1));
}

}  // namespace
}  // namespace brimlet::base
