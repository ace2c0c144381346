#pragma once
// The DevTools protocol over a pipe pair: NUL-terminated JSON messages, commands with
// ids answered out of order, events routed by session id ("" = the browser itself).
// Everything runs on one executor's thread; nothing here is thread-safe.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#ifdef _WIN32
#include <boost/asio/windows/stream_handle.hpp>
#else
#include <boost/asio/posix/stream_descriptor.hpp>
#endif
#include <boost/asio/steady_timer.hpp>

#include "automation/process.hpp"
#include "base/json.hpp"

namespace brimlet::automation::detail {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
#ifdef _WIN32
using PipeStream = asio::windows::stream_handle;
#else
using PipeStream = asio::posix::stream_descriptor;
#endif

// Thrown inside the library when a deadline passes; each public operation turns it into a
// TimeoutError that names the operation and its limit.
struct DeadlineExpired {};

// Fails with asio's operation_aborted when the calling coroutine has been cancelled.
asio::awaitable<void> throw_if_cancelled();

// A wake-up point for coroutines of one thread: notify() makes every waiter re-check its
// condition, like a condition variable without a lock.
class Signal {
 public:
  explicit Signal(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  void notify();
  // Waits until `ready()` holds; throws DeadlineExpired when the deadline passes first.
  asio::awaitable<void> wait(const std::function<bool()>& ready, Clock::time_point deadline);

 private:
  asio::any_io_executor executor_;
  std::vector<asio::steady_timer*> waiters_;
};

// Sleeps until `until` (or the deadline, whichever comes first); honours cancellation.
asio::awaitable<void> sleep_until(Clock::time_point until);

// JavaScript strings may hold lone UTF-16 surrogates, and Chromium writes them into its
// messages as \uD800-style escapes, which JSON readers refuse: the message would be lost and
// the command it answers would wait until its time limit. Each lone surrogate escape of the
// JSON text becomes \uFFFD; pairs and everything else stay as they are.
std::string replace_lone_surrogates(std::string_view json_text);

// The largest message the browser may send. A reply is held whole, then parsed where it
// lies, so this bounds what one browser can make us hold. Chromium's own DevTools server buffers as
// much for a client; full-page screenshots and large evaluation results stay well below it.
inline constexpr std::size_t MAX_MESSAGE_BYTES = std::size_t{256} << 20;
// The largest event kept. Events come unasked and pages choose the size of some (console
// messages, thrown errors, which nothing here reads); a longer one is dropped while it
// arrives, never held whole. What is read of events (navigations, requests, binding calls)
// stays far below it.
inline constexpr std::size_t MAX_EVENT_BYTES = std::size_t{4} << 20;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using EventHandler = std::function<void(std::string_view method, Json& params)>;

  // One command in flight.
  struct Pending {
    explicit Pending(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    std::int64_t id = 0;
    std::string method;
    std::string session;
    bool done = false;
    Json result;
    std::string error;  // protocol error text; empty on success
  };

  // Takes ownership of both descriptors. A message from the browser longer than
  // `max_message` bytes closes the connection (failing every command in flight); an event
  // longer than `max_event` bytes is dropped.
  Connection(asio::any_io_executor executor, NativePipe write_end, NativePipe read_end,
             std::size_t max_message = MAX_MESSAGE_BYTES, std::size_t max_event = MAX_EVENT_BYTES);
  ~Connection();

  void start();
  // Closes the pipe; commands in flight fail and no more events arrive.
  void close(const std::string& why = "browser connection closed");
  bool closed() const { return closed_; }
  const std::string& close_reason() const { return close_reason_; }

  // Sends a command; `wait` then yields its result. Protocol errors fail with
  // BrowserError("{method}: {message}"); a passed deadline with DeadlineExpired.
  std::shared_ptr<Pending> start_call(std::string method, Json params,
                                      const std::string& session = {});
  asio::awaitable<Json> wait(std::shared_ptr<Pending> call, Clock::time_point deadline);
  asio::awaitable<Json> call(std::string method, Json params, const std::string& session,
                             Clock::time_point deadline);
  // Sends a command whose answer nobody waits for.
  void post(std::string method, Json params, const std::string& session = {});

  void set_handler(const std::string& session, EventHandler handler);
  void remove_handler(const std::string& session);
  // Called once when the pipe closes (browser gone or close()).
  void on_close(std::function<void()> callback) { close_callbacks_.push_back(std::move(callback)); }

 private:
  void write(std::string message);
  void write_next();
  void read_next();
  void take(std::string_view bytes);
  void dispatch(std::string_view text);
  void close_oversized();
  void fail_session(const std::string& session, const std::string& why);

  asio::any_io_executor executor_;
  PipeStream out_;
  PipeStream in_;
  std::string outbox_;   // messages waiting for the write in progress to end
  std::string sending_;  // the write in progress
  bool writing_ = false;
  std::string inbox_;  // bytes read, not yet dispatched
  std::size_t scanned_ = 0;
  std::size_t max_message_;
  std::size_t max_event_;
  bool skipping_ = false;  // the rest of an oversized event is read and dropped
  std::vector<char> read_buffer_;
  std::int64_t next_id_ = 1;
  std::unordered_map<std::int64_t, std::shared_ptr<Pending>> pending_;
  std::unordered_map<std::string, std::shared_ptr<EventHandler>> handlers_;
  std::vector<std::function<void()>> close_callbacks_;
  bool closed_ = false;
  std::string close_reason_;
};

}  // namespace brimlet::automation::detail
