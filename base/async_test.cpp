#include "base/async.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "base/error.hpp"
#include "testkit/run_sync.hpp"

namespace brimlet::base {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The blocking part runs on a pool thread; the coroutine comes back to its loop's thread
// with the result.
TEST(RunBlocking, RunsOnThePoolAndResumesOnTheLoop) {
  const auto loop_thread = std::this_thread::get_id();
  std::thread::id worker, resumed;
  std::string result;
  testkit::run_sync([&]() -> asio::awaitable<void> {
    result = co_await run_blocking([&] {
      worker = std::this_thread::get_id();
      return std::string("답") + "변";
    });
    resumed = std::this_thread::get_id();
  }());
  EXPECT_EQ(result, "답변");
  EXPECT_NE(worker, loop_thread);
  EXPECT_EQ(resumed, loop_thread);
}

// A loop may end and be destroyed as soon as its result is back: the pool thread must
// hold nothing of it by then (AddressSanitizer and ThreadSanitizer report it otherwise).
TEST(RunBlocking, TheLoopMayGoAwayAsSoonAsTheResultIsBack) {
  int sum = 0;
  for (int i = 0; i < 2000; ++i) {
    auto io = std::make_unique<asio::io_context>();
    sum += testkit::run_sync(*io, run_blocking([i] { return i % 2; }));
    io.reset();
  }
  EXPECT_EQ(sum, 1000);
}

// Exceptions keep their type and message across the hop; void callables work too, and so
// do results that cannot be default-constructed or copied.
TEST(RunBlocking, CarriesExceptionsVoidAndMoveOnlyResults) {
  struct NoDefault {
    explicit NoDefault(int v) : value(v) {}
    std::unique_ptr<int> value_holder;
    int value;
  };
  int side_effect = 0;
  int moved_value = 0;
  std::string caught;
  auto task = [&]() -> asio::awaitable<void> {
    try {
      co_await run_blocking([]() -> int { throw TimeoutError("too slow"); });
    } catch (const TimeoutError& e) {
      caught = describe(e);
    }
    co_await run_blocking([&] { side_effect = 7; });
    NoDefault v = co_await run_blocking([] { return NoDefault(42); });
    moved_value = v.value;
    co_await run_blocking([] { throw ValueError("escapes"); });
  };
  EXPECT_THROW(testkit::run_sync(task()), ValueError);
  EXPECT_EQ(caught, "TimeoutError: too slow");
  EXPECT_EQ(side_effect, 7);
  EXPECT_EQ(moved_value, 42);
}

// While one task waits for its blocking call, the loop serves another task, which here is
// the very thing the blocking call waits for. A blocked loop would never release it.
TEST(RunBlocking, LeavesTheLoopFreeForOtherTasks) {
  asio::io_context loop;
  std::promise<int> release;
  auto released = release.get_future().share();
  int got = 0;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        auto wait = [released] {
          if (released.wait_for(10s) != std::future_status::ready) return -1;
          return released.get();
        };
        got = co_await run_blocking(std::move(wait));
      },
      asio::detached);
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        release.set_value(5);
        co_return;
      },
      asio::detached);
  loop.run();
  EXPECT_EQ(got, 5);
}

TEST(RunBlocking, SharedPoolIsOneInstance) {
  EXPECT_EQ(&shared_pool(), &shared_pool());
}

// A sleeping task lets the others run first; a zero pause still suspends and resumes.
TEST(SleepFor, SuspendsOnlyTheCallingTask) {
  asio::io_context loop;
  std::vector<std::string> events;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        events.push_back("a starts");
        co_await sleep_for(20ms);
        events.push_back("a wakes");
      },
      asio::detached);
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        events.push_back("b starts");
        co_await sleep_for(0ms);
        events.push_back("b wakes");
      },
      asio::detached);
  loop.run();
  EXPECT_EQ(events, (std::vector<std::string>{"a starts", "b starts", "b wakes", "a wakes"}));
}

}  // namespace
}  // namespace brimlet::base
