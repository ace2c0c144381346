/*
 * Talks to a browser over two pipes, with JSON messages that end in a NUL byte, and lets
 * coroutines wait for the answers. A command gets an id and an entry in pending_, and is queued
 * for writing; the read loop cuts incoming bytes into messages, and dispatch matches a reply to
 * its entry by id or hands an event to the handler of its session. A waiter sleeps on a timer set
 * to its deadline, and cancelling that timer is what wakes it early. Closing fails whatever is
 * still pending. Nothing here takes a lock, so calls and completions must not run concurrently.
 */
#include "automation/connection.hpp"

#include <algorithm>
#include <boost/asio.hpp>
#include <optional>

#include "automation/errors.hpp"
#include "base/log.hpp"

namespace brimlet::automation::detail {

namespace {

// The trace of the traffic, at debug level: methods, ids and sessions, never params or
// results, which hold cookies, form values and page content.
constexpr std::string_view TRACE_TAG = "devtools";

// " session=" and the first characters of `session`, enough to tell sessions apart;
// nothing for the browser's own.
std::string session_note(const std::string& session) {
  if (session.empty()) return {};
  return " session=" + session.substr(0, 8);
}

// Callers check debug_enabled() first, so the strings are not built when tracing is off.
void trace_command(std::int64_t id, const std::string& method, const std::string& session) {
  base::log::debug(TRACE_TAG, "-> " + std::to_string(id) + " " + method + session_note(session));
}

// "ok", or "error" and the protocol's error code.
void trace_reply(std::int64_t id, const Json& message) {
  // A refused command with id 7 and code -32000 is logged as "<- 7 error -32000"; a missing or
  // non-integer code leaves just "error".
  std::string outcome = "ok";
  if (auto err = message.find("error"); err != message.end()) {
    outcome = "error";
    if (err->is_object()) {
      if (auto code = err->find("code"); code != err->end() && code->is_number_integer())
        outcome += " " + std::to_string(code->get<std::int64_t>());
    }
  }
  base::log::debug(TRACE_TAG, "<- " + std::to_string(id) + " " + outcome);
}

// The bytes read from the pipe at a time.
constexpr std::size_t READ_CHUNK = std::size_t{1} << 16;

// Chromium writes an event's method first and a reply's id first, so the start of a message
// tells an event (and its method) without reading the message.
std::optional<std::string_view> event_method(std::string_view text) {
  // The match is exact, so a space after the brace or another first key gives nullopt and the
  // message counts as no event. The result is a view into `text` and must be used before that
  // buffer changes. A name without a closing quote within 100 characters comes back cut off.
  constexpr std::string_view HEAD = R"({"method":")";
  if (!text.starts_with(HEAD)) return std::nullopt;
  std::string_view rest = text.substr(HEAD.size(), 100);
  return rest.substr(0, rest.find('"'));
}

void trace_dropped(std::string_view method, std::size_t max_event) {
  base::log::debug(TRACE_TAG, "event " + std::string(method) + " dropped: longer than " +
                                  std::to_string(max_event) + " bytes");
}

}  // namespace

// The timer waits below swallow their error code, since a wake-up and a cancelled coroutine both
// end a wait with operation_aborted. Asking the coroutine's own cancellation state tells the two
// apart.
asio::awaitable<void> throw_if_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

// Cancelling a timer only queues its waiter's resumption, so waiters_ is not changed during this
// loop. Nothing is remembered: the state that ready() reads has to be changed before this call, or
// the waiters go back to sleep.
void Signal::notify() {
  for (auto* timer : waiters_)
    timer->cancel();
}

// Checks ready() before the deadline, so a condition that already holds succeeds even when the
// deadline has passed. After a wake-up it checks again, because a notify does not say which
// condition changed.
asio::awaitable<void> Signal::wait(const std::function<bool()>& ready, Clock::time_point deadline) {
  asio::steady_timer timer(executor_);
  while (!ready()) {
    if (Clock::now() >= deadline) throw DeadlineExpired{};
    timer.expires_at(deadline);
    waiters_.push_back(&timer);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // The timer is local to this coroutine, so its address must leave waiters_ before the function
    // ends, including by the throw on the next line.
    std::erase(waiters_, &timer);
    co_await throw_if_cancelled();
  }
}

asio::awaitable<void> sleep_until(Clock::time_point until) {
  asio::steady_timer timer(co_await asio::this_coro::executor, until);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_await throw_if_cancelled();
}

Connection::Connection(asio::any_io_executor executor, NativePipe write_end, NativePipe read_end,
                       std::size_t max_message, std::size_t max_event)
    : executor_(executor),
      out_(executor, write_end),
      in_(executor, read_end),
      max_message_(max_message),
      max_event_(max_event),
      read_buffer_(READ_CHUNK) {}

Connection::~Connection() = default;

// Separate from the constructor because read_next() calls shared_from_this(), which needs a
// shared_ptr that already owns the object.
void Connection::start() {
  read_next();
}

void Connection::close(const std::string& why) {
  if (closed_) return;
  // Set before anything else, so a callback that calls close() again returns at once and new
  // commands are refused.
  closed_ = true;
  if (base::log::debug_enabled()) base::log::debug(TRACE_TAG, "closed: " + why);
  close_reason_ = why;
  boost::system::error_code ec;
  out_.close(ec);
  in_.close(ec);
  std::string().swap(inbox_);  // may be large; nothing more will be read
  // Moved out first, so that the calls are failed from a list nothing else can change. `done` is
  // set before the timer is cancelled, because the woken waiter looks at it to decide whether to
  // sleep again.
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& [id, call] : pending) {
    call->done = true;
    call->error = why;
    call->timer.cancel();
  }
  auto callbacks = std::move(close_callbacks_);
  close_callbacks_.clear();
  for (auto& cb : callbacks) {
    try {
      cb();
    } catch (...) {
      base::log::debug_error(TRACE_TAG, "a close callback failed");
    }
  }
  handlers_.clear();
}

// Sends without waiting, so a caller can start several commands and wait for them later. On a
// closed connection it returns a call that is already done and carries the close reason; wait()
// then throws that, so callers need no check of their own.
std::shared_ptr<Connection::Pending> Connection::start_call(std::string method, Json params,
                                                            const std::string& session) {
  auto call = std::make_shared<Pending>(executor_);
  call->id = next_id_++;
  call->method = std::move(method);
  call->session = session;
  if (closed_) {
    call->done = true;
    call->error = close_reason_;
    return call;
  }
  Json message = Json::object();
  message["id"] = call->id;
  message["method"] = call->method;
  message["params"] = params.is_null() ? Json::object() : std::move(params);
  if (!session.empty()) message["sessionId"] = session;
  pending_.emplace(call->id, call);
  if (base::log::debug_enabled()) trace_command(call->id, call->method, session);
  // With `replace`, invalid UTF-8 in a parameter becomes U+FFFD; the default handler would throw,
  // here after the call had been entered in pending_.
  write(message.dump(-1, ' ', false, Json::error_handler_t::replace));
  return call;
}

asio::awaitable<Json> Connection::wait(std::shared_ptr<Pending> call, Clock::time_point deadline) {
  // Keep the connection alive while this waits, whatever its owner does meanwhile.
  auto self = shared_from_this();
  // On a deadline or a cancellation the call is still in pending_ and is removed here; a reply
  // that comes later finds no entry and is ignored. Declared after `self`, so it is destroyed
  // while the connection is still alive.
  struct Forget {
    Connection* conn;
    Pending* call;
    ~Forget() {
      if (!call->done) conn->pending_.erase(call->id);
    }
  } forget{this, call.get()};
  while (!call->done) {
    if (Clock::now() >= deadline) throw DeadlineExpired{};
    call->timer.expires_at(deadline);
    boost::system::error_code ec;
    co_await call->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_await throw_if_cancelled();
  }
  // An empty error string means success, which is why dispatch() never stores an empty one for a
  // failed command.
  if (!call->error.empty()) throw BrowserError(call->method + ": " + call->error);
  co_return std::move(call->result);
}

asio::awaitable<Json> Connection::call(std::string method, Json params, const std::string& session,
                                       Clock::time_point deadline) {
  auto pending = start_call(std::move(method), std::move(params), session);
  co_return co_await wait(std::move(pending), deadline);
}

// Leaves no entry in pending_, so the reply is dropped, even an error. It still takes a fresh id,
// so that its reply cannot be mistaken for another command's.
void Connection::post(std::string method, Json params, const std::string& session) {
  if (closed_) return;
  const std::int64_t id = next_id_++;
  if (base::log::debug_enabled()) trace_command(id, method, session);
  Json message = Json::object();
  message["id"] = id;
  message["method"] = std::move(method);
  message["params"] = params.is_null() ? Json::object() : std::move(params);
  if (!session.empty()) message["sessionId"] = session;
  write(message.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void Connection::set_handler(const std::string& session, EventHandler handler) {
  // Held by shared_ptr so that dispatch() can keep the running handler alive while it replaces or
  // removes itself.
  handlers_[session] = std::make_shared<EventHandler>(std::move(handler));
}

void Connection::remove_handler(const std::string& session) {
  handlers_.erase(session);
}

void Connection::write(std::string message) {
  if (closed_) return;
  outbox_ += message;
  outbox_.push_back('\0');
  if (!writing_) write_next();
}

// One write is in flight at a time, since overlapping async_write calls on a stream could mix
// their bytes. sending_ must stay untouched until completion; messages queued meanwhile gather in
// outbox_ and go out together in the next write.
void Connection::write_next() {
  writing_ = true;
  sending_ = std::move(outbox_);
  outbox_.clear();
  asio::async_write(out_, asio::buffer(sending_),
                    [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                      self->writing_ = false;
                      if (ec) {
                        self->close("browser connection lost (" + ec.message() + ")");
                        return;
                      }
                      if (!self->outbox_.empty() && !self->closed_) self->write_next();
                    });
}

void Connection::read_next() {
  // The captured pointer keeps the connection alive as long as a read is outstanding, so dropping
  // the other references does not end it; close() does, by closing the pipe.
  in_.async_read_some(asio::buffer(read_buffer_), [self = shared_from_this()](
                                                      boost::system::error_code ec, std::size_t n) {
    if (self->closed_) return;
    if (ec) {
      self->close(ec == asio::error::eof ? "browser closed the connection"
                                         : "browser connection lost (" + ec.message() + ")");
      return;
    }
    self->take(std::string_view(self->read_buffer_.data(), n));
    if (!self->closed_) self->read_next();
  });
}

// Messages are parsed where they lie in the inbox; an event that outgrows its bound is
// dropped as soon as it does, and the rest of it is skipped as it arrives.
void Connection::take(std::string_view bytes) {
  // The rest of a dropped event is thrown away up to its NUL; what follows in the same chunk is
  // the start of the next message.
  if (skipping_) {
    const std::size_t end = bytes.find('\0');
    if (end == std::string_view::npos) return;
    skipping_ = false;
    bytes.remove_prefix(end + 1);
  }
  inbox_.append(bytes);
  std::size_t start = 0;
  for (;;) {
    // Bytes before scanned_ were searched on an earlier read and hold no NUL, so a large message
    // arriving in many chunks is not searched from its start each time.
    std::size_t end = inbox_.find('\0', std::max(start, scanned_));
    if (end == std::string::npos) break;
    const std::string_view message = std::string_view(inbox_).substr(start, end - start);
    std::optional<std::string_view> method;
    // Only an event may be dropped for exceeding max_event_; a reply of that size is still
    // delivered, because a waiter depends on it, up to max_message_.
    if (message.size() > max_event_) method = event_method(message);
    if (method) {
      if (base::log::debug_enabled()) trace_dropped(*method, max_event_);
    } else if (message.size() > max_message_) {
      return close_oversized();
    } else {
      dispatch(message);
    }
    // A handler may have closed the connection, which empties inbox_ and leaves `start` and `end`
    // meaningless.
    if (closed_) return;
    start = end + 1;
  }
  inbox_.erase(0, start);
  if (inbox_.size() > max_event_) {
    if (std::optional<std::string_view> method = event_method(inbox_)) {
      // Must come before inbox_.clear(), since `method` points into the inbox.
      if (base::log::debug_enabled()) trace_dropped(*method, max_event_);
      skipping_ = true;
      inbox_.clear();
    }
  }
  // Without waiting for the end of a message that is already too long.
  if (inbox_.size() > max_message_) return close_oversized();
  scanned_ = inbox_.size();
  // The room a large message took is given back once it has been read.
  if (inbox_.capacity() > 16 * READ_CHUNK && inbox_.size() < READ_CHUNK) inbox_.shrink_to_fit();
}

void Connection::close_oversized() {
  constexpr std::size_t MiB = std::size_t{1} << 20;
  // A limit of 2097152 reads "2 MiB"; 1500000 is no whole number of MiB and reads "1500000 bytes".
  const std::string limit = max_message_ % MiB == 0 ? std::to_string(max_message_ / MiB) + " MiB"
                                                    : std::to_string(max_message_) + " bytes";
  close("the browser sent a message larger than " + limit +
        ", the limit for one message; the connection is closed");
}

namespace {

// The UTF-16 code unit of the \uXXXX escape at `at`, or -1 when there is none.
int escaped_unit(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const char c = text[i];
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool is_high_surrogate(int unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}

bool is_low_surrogate(int unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

}  // namespace

std::string replace_lone_surrogates(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out.push_back(text[i++]);
      continue;
    }
    const int unit = escaped_unit(text, i);
    std::size_t length = unit < 0 ? 2 : 6;  // any other escape is copied whole
    if (is_high_surrogate(unit) && is_low_surrogate(escaped_unit(text, i + 6))) {
      length = 12;
    } else if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
      out += "\\uFFFD";
      i += 6;
      continue;
    }
    out.append(text.substr(i, length));
    i += length;
  }
  return out;
}

void Connection::dispatch(std::string_view text) {
  Json message = Json::parse(text, nullptr, false);
  // Most messages are read at once; a page's lone surrogates cost a second reading.
  if (message.is_discarded()) message = Json::parse(replace_lone_surrogates(text), nullptr, false);
  // Text that fails the second parse too is a discarded value, not an object, and is ignored here.
  if (!message.is_object()) return;
  if (auto id = message.find("id"); id != message.end()) {
    if (!id->is_number_integer()) return;
    if (base::log::debug_enabled()) trace_reply(id->get<std::int64_t>(), message);
    auto it = pending_.find(id->get<std::int64_t>());
    // No entry is normal: the command was sent with post(), or its waiter has given up.
    if (it == pending_.end()) return;
    auto call = std::move(it->second);
    pending_.erase(it);
    if (auto err = message.find("error"); err != message.end()) {
      std::string text_ = err->is_object() ? err->value("message", std::string("error")) : "error";
      if (err->is_object()) {
        if (auto data = err->find("data"); data != err->end() && data->is_string()) {
          text_ += " (" + data->get<std::string>() + ")";
        }
      }
      // A reply with neither error nor result falls through both branches and completes the call
      // with its default result.
      call->error = text_.empty() ? "error" : text_;
    } else if (auto res = message.find("result"); res != message.end()) {
      call->result = std::move(*res);
    }
    call->done = true;
    call->timer.cancel();
    return;
  }
  auto method_it = message.find("method");
  if (method_it == message.end() || !method_it->is_string()) return;
  std::string method = method_it->get<std::string>();
  std::string session;
  if (auto s = message.find("sessionId"); s != message.end() && s->is_string()) {
    session = s->get<std::string>();
  }
  if (base::log::debug_enabled())
    base::log::debug(TRACE_TAG, "event " + method + session_note(session));
  Json params = Json::object();
  if (auto p = message.find("params"); p != message.end() && p->is_object()) {
    params = std::move(*p);
  }
  auto deliver = [&](const std::string& to) {
    auto h = handlers_.find(to);
    if (h == handlers_.end()) return;
    // Copying the shared_ptr keeps the function alive even if the handler erases its own entry or
    // closes the connection, which clears handlers_.
    auto handler = h->second;  // may remove itself while running
    try {
      (*handler)(method, params);
    } catch (...) {
      // A listener's failure must not stop the protocol reader.
      if (base::log::debug_enabled())
        base::log::debug_error(TRACE_TAG, "a listener of " + method + " failed");
    }
  };
  // The ended session is named in the params, while the event itself belongs to the browser's own
  // session. Its pending calls are failed first, as no reply is expected any more; then its
  // handler hears of the end and is removed, and last the browser's handler gets the same event.
  if (session.empty() && method == "Target.detachedFromTarget") {
    std::string gone = params.value("sessionId", std::string());
    if (!gone.empty()) {
      fail_session(gone, "target closed");
      deliver(gone);
      handlers_.erase(gone);
    }
  }
  deliver(session);
}

void Connection::fail_session(const std::string& session, const std::string& why) {
  // Collected first and completed afterwards, so pending_ is no longer being walked when the calls
  // are finished. Calls of other sessions, including the browser's own with its empty name, stay
  // pending.
  std::vector<std::shared_ptr<Pending>> failed;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second->session == session) {
      failed.push_back(std::move(it->second));
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& call : failed) {
    call->done = true;
    call->error = why;
    call->timer.cancel();
  }
}

}  // namespace brimlet::automation::detail
