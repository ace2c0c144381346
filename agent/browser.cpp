/*
 * Turns a range of seconds into one random pause and suspends the calling coroutine for that long.
 */
#include "agent/browser.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "base/async.hpp"

namespace brimlet::agent::browser {

namespace {

double usable(double seconds) {
  return std::isfinite(seconds) ? std::max(0.0, seconds) : 0.0;
}

// Each thread has its own generator, seeded on first use, so draws need no lock.
std::mt19937_64& engine() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return generator;
}

}  // namespace

double draw_delay(DelayRange range) {
  const double a = usable(range.lowest);
  const double b = usable(range.highest);
  // The range {3, -1} becomes 0 to 3, since the distribution requires its lower bound first.
  const double lowest = std::min(a, b);
  const double highest = std::max(a, b);
  // The distribution leaves out its upper end; widening by one step takes it in.
  std::uniform_real_distribution<double> uniform(
      lowest, std::nextafter(highest, std::numeric_limits<double>::infinity()));
  // The widened range could yield a value just above highest.
  return std::min(uniform(engine()), highest);
}

boost::asio::awaitable<void> polite_delay(DelayRange range) {
  const std::chrono::duration<double> pause(draw_delay(range));
  co_await base::sleep_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(pause));
}

}  // namespace brimlet::agent::browser
