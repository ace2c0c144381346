/*
 * Checks the price lookup, the dollar and won costs, the rounding and the reading of the exchange
 * rate. The cost tables use cost_krw_at with a given rate, so they neither read the environment
 * nor fix the rate of the test process. usd_krw keeps its first valid rate for the whole process,
 * so its tests run in child processes that prepare the variable before the first call and report
 * through their exit code.
 */
#include "core/pricing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "base/error.hpp"

namespace brimlet::core::pricing {
namespace {

// The first row of PRICE_PER_MTOK found anywhere in the name decides, not the key that stands
// first in the name. "qwen3.7-turbo" misses both longer qwen keys and ends at "qwen".
TEST(PricingRate, FirstKeyInTableOrderWins) {
  struct Case {
    std::optional<std::string_view> model;
    std::pair<double, double> expected;
  };
  const Case cases[] = {
      {"claude-OPUS-4-1", {15.0, 75.0}},
      {"Claude-Sonnet-4", {3.0, 15.0}},
      {"claude-3-5-HAIKU", {1.0, 5.0}},
      {"qwen3.7-flash", {0.05, 0.4}},
      {"Qwen3.7-Flash-2025", {0.05, 0.4}},
      {"qwen3.7-plus", {0.4, 1.2}},
      {"qwen-max", {0.4, 1.2}},
      {"qwen3.7-turbo", {0.4, 1.2}},
      // The Claude keys are looked for before any qwen key.
      {"qwen3.7-flash-haiku-distill", {1.0, 5.0}},
      {"opus-vs-sonnet", {15.0, 75.0}},
      {"gpt-5", DEFAULT_PRICE},
      {"", DEFAULT_PRICE},
      {std::nullopt, DEFAULT_PRICE},
      // Non-ASCII letters are left alone and cannot form a key.
      {"ＯＰＵＳ", DEFAULT_PRICE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.model.value_or("<null>")));
    EXPECT_EQ(_rate(c.model), c.expected);
  }
}

TEST(PricingCost, DollarsAndWonAtDefaultRate) {
  struct Case {
    std::optional<std::string_view> model;
    std::int64_t input;
    std::int64_t output;
    double usd;
    double krw;
  };
  // For haiku: 12345 / 1e6 * 1 + 6789 / 1e6 * 5 = 0.012345 + 0.033945 = 0.04629 dollars; times
  // 1350 that is 62.4915 won, rounded to 62.49.
  const Case cases[] = {
      {"Claude-Opus", 1'000'000, 1'000'000, 90.0, 121500.0},
      {"unknown-model", 10'000, 2'000, 0.06, 81.0},
      {std::nullopt, 10'000, 2'000, 0.06, 81.0},
      {"qwen3.7-flash", 100'000, 20'000, 0.013, 17.55},
      {"haiku", 12'345, 6'789, 0.04629, 62.49},
      {"sonnet", 0, 0, 0.0, 0.0},
      // Negative counts are not refused.
      {"sonnet", -10'000, -2'000, -0.06, -81.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.model.value_or("<null>")));
    // Dollars are unrounded floating-point sums, so a few units in the last place are tolerated.
    // Won must match exactly, because rounding ends in the double nearest to the two-decimal
    // figure, as the literal does.
    EXPECT_DOUBLE_EQ(cost_usd(c.model, c.input, c.output), c.usd);
    EXPECT_EQ(cost_krw_at(DEFAULT_USD_KRW, c.model, c.input, c.output), c.krw);
  }
}

TEST(PricingCost, WonFollowsTheRate) {
  // 0.013 dollars: 18.2 won at 1400. 0.04629 dollars: 64.806 -> 64.81.
  EXPECT_EQ(cost_krw_at(1400.0, "qwen3.7-flash", 100'000, 20'000), 18.2);
  EXPECT_EQ(cost_krw_at(1400.0, "haiku", 12'345, 6'789), 64.81);
  EXPECT_EQ(cost_krw_at(1400.0, "opus", 1'000'000, 1'000'000), 126000.0);
}

// Besides ties, the table reaches the ends of the method: 1e300 is whole already and comes back as
// it is, 5e-324 needs a shift far beyond 106 bits and gives 0, and 22 is the largest `ndigits`
// accepted.
TEST(PricingRound, ByExactBinaryValueTiesToEven) {
  struct Case {
    double x;
    int ndigits;
    double expected;
  };
  // Each of these differs from rounding x * 10^n in floating point.
  const Case cases[] = {
      {2.675, 2, 2.67},  // 2.67499999999999982...
      {1.115, 2, 1.11},  // 1.11499999999999999...
      {0.015, 2, 0.01},  // 0.01499999999999999...
      {0.075, 2, 0.07},  // 0.07499999999999999...
      {0.005, 2, 0.01},  // 0.00500000000000000010...
      {0.125, 2, 0.12},  // an exact tie goes to the even hundredth
      {0.375, 2, 0.38},
      {-2.675, 2, -2.67},
      {123456789.125, 2, 123456789.12},
      {0.5, 0, 0.0},
      {1.5, 0, 2.0},
      {2.5, 0, 2.0},
      {-0.5, 0, -0.0},
      {1.0000000000000002, 15, 1.0},
      {62.49150000000001, 2, 62.49},
      {1e300, 2, 1e300},
      {5e-324, 2, 0.0},
      {0.1, 22, 0.1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << " to " << c.ndigits);
    const double got = round_half_even(c.x, c.ndigits);
    EXPECT_EQ(got, c.expected);
    // 0.0 and -0.0 compare equal, so the sign needs its own check: -0.5 must give -0.0.
    EXPECT_EQ(std::signbit(got), std::signbit(c.x));
  }
  EXPECT_TRUE(std::isnan(round_half_even(std::nan(""), 2)));
  EXPECT_EQ(round_half_even(-std::numeric_limits<double>::infinity(), 2),
            -std::numeric_limits<double>::infinity());
  EXPECT_THROW(round_half_even(1.0, 23), ValueError);
  EXPECT_THROW(round_half_even(1.0, -1), ValueError);
}

TEST(PricingExchangeRate, ParsesTheVariable) {
  EXPECT_EQ(parse_usd_krw(std::nullopt), 1350.0);
  EXPECT_EQ(parse_usd_krw("1400"), 1400.0);
  EXPECT_EQ(parse_usd_krw(" 1400.5\n"), 1400.5);
  EXPECT_EQ(parse_usd_krw("+1.35e3"), 1350.0);
  EXPECT_EQ(parse_usd_krw("1_400"), 1400.0);
  EXPECT_EQ(parse_usd_krw(".5"), 0.5);
  EXPECT_EQ(parse_usd_krw("7."), 7.0);
  // "0" and "-1350" are read as numbers and fail the test for above zero; the others fail as no
  // number, "1e999" and "1e-999" because they do not fit a double. An underscore must stand
  // between two digits, which rules out "1__400" and "_1".
  for (const char* bad : {"", "  ", "abc", "1400won", "1,400", "0x10", "1__400", "_1", "1e", ".",
                          "nan", "inf", "-inf", "1e999", "0", "-1350", "1e-999"}) {
    SCOPED_TRACE(bad);
    try {
      parse_usd_krw(bad);
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_NE(e.message().find("BRIMLET_USD_KRW"), std::string::npos) << e.message();
    }
  }
}

// The rate is read once per process, so these run in a fresh copy of the test binary.
class PricingExchangeRateProcess : public testing::Test {
 protected:
  // The "threadsafe" style starts the test binary anew for the child. A plain fork would copy a
  // rate that an earlier test in this process had already fixed.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(PricingExchangeRateProcess, ReadFromTheEnvironmentOnFirstUse) {
  EXPECT_EXIT(
      {
        setenv("BRIMLET_USD_KRW", "1400", 1);
        const bool first = usd_krw() == 1400.0 && cost_krw("haiku", 12'345, 6'789) == 64.81;
        setenv("BRIMLET_USD_KRW", "1500", 1);  // later changes take effect at the next start
        std::exit(first && usd_krw() == 1400.0 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        unsetenv("BRIMLET_USD_KRW");
        std::exit(usd_krw() == 1350.0 && cost_krw("opus", 1'000'000, 1'000'000) == 121500.0 ? 0
                                                                                            : 1);
      },
      testing::ExitedWithCode(0), "");
  // An empty value is no value, as with every setting.
  EXPECT_EXIT(
      {
        setenv("BRIMLET_USD_KRW", "", 1);
        std::exit(usd_krw() == 1350.0 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(PricingExchangeRateProcess, InvalidValueFailsOnUse) {
  // Exit code 0 means a ValueError that names the variable, 2 one that does not, and 1 that
  // nothing was thrown.
  EXPECT_EXIT(
      {
        setenv("BRIMLET_USD_KRW", "abc", 1);
        try {
          cost_krw("haiku", 1, 1);
        } catch (const ValueError& e) {
          std::exit(e.message().find("BRIMLET_USD_KRW") != std::string::npos ? 0 : 2);
        }
        std::exit(1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace brimlet::core::pricing
