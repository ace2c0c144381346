/*
 * Provides a lazily created thread pool and a timer-based pause for coroutines.
 */
#include "base/async.hpp"

#include <algorithm>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace brimlet::base {

boost::asio::thread_pool& shared_pool() {
  // hardware_concurrency() may return 0 when the count is unknown; the minimum covers that.
  static boost::asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
  return pool;
}

boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace brimlet::base
