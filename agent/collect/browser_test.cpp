#include "agent/collect/browser.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace brimlet::collect::browser {
namespace {

struct Spread {
  double lowest = std::numeric_limits<double>::infinity();
  double highest = -std::numeric_limits<double>::infinity();
};

Spread draw_many(DelayRange range, int n = 5000) {
  Spread s;
  for (int i = 0; i < n; ++i) {
    const double d = draw_delay(range);
    s.lowest = std::min(s.lowest, d);
    s.highest = std::max(s.highest, d);
  }
  return s;
}

// Draws stay inside the range and cover it: with 5000 draws, both outer tenths are hit
// (a uniform draw misses one of them 5000 times in a row with probability 0.9^5000).
TEST(PoliteDelay, DrawsCoverTheRangeAndStayInside) {
  const struct {
    DelayRange range;
    double low, high;
  } cases[] = {
      {DEFAULT_DELAY, 1.5, 3.0},
      {{2.0, 10.0}, 2.0, 10.0},
      {{3.0, 1.5}, 1.5, 3.0},  // reversed
      {{-1.0, 0.5}, 0.0, 0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.range.lowest << " to " << c.range.highest);
    const Spread s = draw_many(c.range);
    const double tenth = (c.high - c.low) / 10;
    EXPECT_GE(s.lowest, c.low);
    EXPECT_LE(s.highest, c.high);
    EXPECT_LT(s.lowest, c.low + tenth);
    EXPECT_GT(s.highest, c.high - tenth);
  }
  EXPECT_EQ(draw_delay({1.5, 1.5}), 1.5);
  EXPECT_EQ(draw_delay({std::nan(""), 0.0}), 0.0);
  EXPECT_LE(draw_delay({1.0, std::numeric_limits<double>::infinity()}), 1.0);
}

// The pause suspends only its own task: the other task runs to its end meanwhile.
TEST(PoliteDelay, PausesOnlyTheCallingTask) {
  boost::asio::io_context loop;
  std::vector<int> order;
  boost::asio::co_spawn(
      loop,
      [&]() -> boost::asio::awaitable<void> {
        co_await polite_delay({0.02, 0.03});
        order.push_back(1);
      },
      boost::asio::detached);
  boost::asio::co_spawn(
      loop,
      [&]() -> boost::asio::awaitable<void> {
        order.push_back(2);
        co_return;
      },
      boost::asio::detached);
  loop.run();
  EXPECT_EQ(order, (std::vector<int>{2, 1}));
}

}  // namespace
}  // namespace brimlet::collect::browser
