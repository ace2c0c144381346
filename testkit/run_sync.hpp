#pragma once
// Runs one coroutine to its end on an io_context, for tests. Other work on the context
// (a browser's pipe reader, say) keeps running meanwhile and stays queued afterwards,
// so one context can serve several calls in a row. The coroutine's exception reaches the
// caller; a coroutine that still waits when the context has nothing left to run is an
// error of its own, since it would never finish.

#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace brimlet::testkit {

template <class T>
T run_sync(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::exception_ptr error;
  bool done = false;
  auto run = [&] {
    io.restart();
    while (!done && io.run_one() > 0) {
    }
    if (!done) throw std::logic_error("run_sync: the task waits for work that will never come");
    if (error) std::rethrow_exception(error);
  };
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
      error = e;
      done = true;
    });
    run();
  } else {
    std::optional<T> value;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
      error = e;
      if (!e) value.emplace(std::move(v));
      done = true;
    });
    run();
    return std::move(*value);
  }
}

// The same on a context of its own, for a task that needs nothing else of a loop. Before
// the context goes, it runs until no work is left on it: a pool thread that handed a result
// back may still hold work on the context just after the task ended.
template <class T>
T run_sync(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  struct Drain {
    boost::asio::io_context& io;
    ~Drain() {
      io.restart();
      io.run();
    }
  } drain{io};
  return run_sync(io, std::move(task));
}

}  // namespace brimlet::testkit
