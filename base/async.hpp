#pragma once
// Coroutine helpers on Boost.Asio: the process-wide pool for blocking work, awaiting a
// blocking call from a coroutine, and pausing a coroutine without blocking its thread.
//
// Include this only where coroutines are written; headers that merely return an
// awaitable need <boost/asio/awaitable.hpp> alone.

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brimlet::base {

// The one pool on which blocking work (HTTP requests, name lookups, waits on other
// processes) runs while event loops go on with other tasks. Created on first use with
// max(4, hardware threads) threads: the work is mostly waiting on the network, so more
// threads than cores is right. It lives until the end of the process, when its
// destructor lets running work finish and joins the threads.
boost::asio::thread_pool& shared_pool();

// Runs `f()` on the shared pool and resumes the calling coroutine on its own executor
// with the result, or with the exception that `f` threw. `f` is moved to the pool and must
// own or share everything it touches: the awaiting frame may be destroyed (its loop shut
// down) while `f` still runs.
//
// GCC 12 destroys lambda closures and other aggregates that are created as temporaries
// inside a co_await expression twice. A lambda with captures of its own must therefore
// be named first: `auto call = [...] {...}; co_await run_blocking(std::move(call));`.
// The same holds for every coroutine call in this code base.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F f) {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_reference_v<R>, "run_blocking hands results over by value");
  using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  // The waiting loop keeps work while `f` runs, and the work travels back with the
  // outcome, so the loop may finish and be destroyed as soon as the outcome is handled.
  // Asio's scheduler wakes a waiting loop thread after unlocking its own mutex, so post()
  // may still touch the loop when the outcome could already run there: the outcome waits
  // at a gate of its own that the pool thread holds until post() has returned.
  auto initiate = [](auto handler, F call) {
    auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    auto run = [handler = std::move(handler), work = std::move(work),
                call = std::move(call)]() mutable {
      std::exception_ptr error;
      std::optional<Value> value;
      try {
        if constexpr (std::is_void_v<R>) {
          call();
          value.emplace();
        } else {
          value.emplace(call());
        }
      } catch (...) {
        error = std::current_exception();
      }
      auto loop = work.get_executor();
      auto gate = std::make_shared<std::mutex>();
      auto hand_back = [handler = std::move(handler), work = std::move(work),
                        error = std::move(error), value = std::move(value), gate]() mutable {
        { std::lock_guard passed(*gate); }
        work.reset();
        std::move(handler)(error, std::move(value));
      };
      std::lock_guard posting(*gate);
      boost::asio::post(loop, std::move(hand_back));
    };
    boost::asio::post(shared_pool(), std::move(run));
  };
  // Named: see the note on GCC 12 above.
  auto waiting = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>,
                                             void(std::exception_ptr, std::optional<Value>)>(
      std::move(initiate), boost::asio::use_awaitable, std::move(f));
  std::optional<Value> outcome = co_await std::move(waiting);
  if constexpr (!std::is_void_v<R>) co_return std::move(*outcome);
}

// Suspends the calling coroutine for `duration` on its own executor (a steady timer);
// other tasks of the loop run meanwhile.
boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

}  // namespace brimlet::base
