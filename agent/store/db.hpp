#pragma once
// The agent's way into PostgreSQL: the BRIMLET_DB setting, a thread-safe
// connection pool that replaces dead connections, transactions that commit on success and roll
// back on error, and parameterised statements with typed results. Values never become SQL
// text: every value travels as a statement parameter.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/mutex.hpp"
#include "base/time.hpp"

struct pg_conn;
struct pg_result;

namespace brimlet::store::db {

inline constexpr std::string_view DB_VARIABLE = "BRIMLET_DB";
// The message of the SettingError that the first database use raises when BRIMLET_DB is
// missing; the program prints it and ends with status 1.
inline constexpr std::string_view MISSING_DB_MESSAGE =
    "환경변수 BRIMLET_DB 가 없습니다. 예: "
    "postgresql+psycopg://brimlet:password@localhost:5432/brimlet";

// Error texts written into rows: valid UTF-8 (the server refuses anything else), cut to
// their first ERROR_TEXT_MAX code points.
inline constexpr std::size_t ERROR_TEXT_MAX = 2000;
std::string error_text(std::string_view text);

// ---- settings -------------------------------------------------------------------------

// The libpq form of a BRIMLET_DB URL: "postgresql+driver://" and "postgres://" become
// "postgresql://". ValueError naming the variable (never its password) when the text is not
// a PostgreSQL URL.
std::string libpq_url(std::string_view url);

// ---- statements -----------------------------------------------------------------------

// One statement parameter, sent as text (null when absent); the SQL casts it ($1::bigint).
class Param {
 public:
  Param(std::nullptr_t) {}
  Param(std::string_view text) : value_(std::string(text)) {}
  Param(const std::string& text) : value_(text) {}
  Param(std::string&& text) : value_(std::move(text)) {}
  Param(const char* text) : value_(std::string(text)) {}
  Param(std::int64_t number);
  Param(int number) : Param(static_cast<std::int64_t>(number)) {}
  Param(bool flag) : value_(flag ? "true" : "false") {}
  Param(Timestamp instant);
  template <class T>
  Param(const std::optional<T>& value) {
    if (value) *this = Param(*value);
  }

  const std::optional<std::string>& value() const noexcept { return value_; }

 private:
  std::optional<std::string> value_;
};

// JSON written with non-ASCII characters as they are, for a `::jsonb` parameter; a null
// JSON value becomes an SQL null.
Param json_param(const Json& value);
// A PostgreSQL array literal of texts, for a `::text[]` parameter.
Param text_array(std::span<const std::string> values);

// A PostgreSQL array literal built element by element, for a `::text[]`, `::timestamptz[]`,
// `::jsonb[]`... parameter. Each element is a Param's text, always quoted so that any text
// (braces, commas, quotes, "NULL", blanks) comes back exactly; a null Param is a NULL.
class ArrayParam {
 public:
  void add(const Param& element);
  Param finish() &&;

 private:
  std::string literal_ = "{";
};

// The rows of one statement. Getters take a row and a column index; reading a null through
// a getter that cannot hold one is a DatabaseError.
class Result {
 public:
  explicit Result(pg_result* result) noexcept : result_(result) {}
  Result(Result&& other) noexcept : result_(std::exchange(other.result_, nullptr)) {}
  Result& operator=(Result&& other) noexcept;
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  ~Result();

  int rows() const noexcept;
  bool empty() const noexcept { return rows() == 0; }
  // Rows an INSERT, UPDATE or DELETE changed.
  std::int64_t affected() const;

  bool is_null(int row, int column) const;
  // A view into this result: it lives as long as the Result does. Read from a temporary
  // Result (c.exec(...).text(0, 0)) the text is copied out, so no view outlives its rows.
  std::string_view text(int row, int column) const&;
  std::string text(int row, int column) &&;
  std::optional<std::string> opt_text(int row, int column) const;
  std::int64_t integer(int row, int column) const;
  std::optional<std::int64_t> opt_integer(int row, int column) const;
  bool boolean(int row, int column) const;
  // A json/jsonb column decoded; SQL null gives a JSON null.
  Json json(int row, int column) const;
  Timestamp timestamp(int row, int column) const;
  std::optional<Timestamp> opt_timestamp(int row, int column) const;

 private:
  void check(int row, int column) const;

  pg_result* result_;
};

// Reads PostgreSQL's ISO output of a timestamptz ("2026-12-15 08:30:00.5+09").
Timestamp parse_timestamptz(std::string_view text);

// One statement of a pipeline.
struct Statement {
  std::string_view sql;
  std::vector<Param> params;
};

// Connection settings written in a URL win over these defaults: a dead or unreachable
// server fails a connect within CONNECT_TIMEOUT_SECONDS, and TCP keepalives find a peer that
// vanished mid-statement in about KEEPALIVE_IDLE + KEEPALIVE_INTERVAL * KEEPALIVE_COUNT
// seconds instead of the system's two hours, so no call stalls a worker for minutes.
inline constexpr int CONNECT_TIMEOUT_SECONDS = 10;
inline constexpr int KEEPALIVE_IDLE_SECONDS = 30;
inline constexpr int KEEPALIVE_INTERVAL_SECONDS = 10;
inline constexpr int KEEPALIVE_COUNT = 3;

// Opens a libpq connection to `url` with the defaults above and `application_name`; the
// caller owns the result (PQfinish) and checks its status. Never null but on lack of memory.
pg_conn* connect_with_defaults(const std::string& url, const char* application_name);

// One open libpq connection.
class Connection {
 public:
  // Connects to a libpq URL; DatabaseError naming the reason when it cannot.
  static std::unique_ptr<Connection> open(const std::string& url);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Result exec(std::string_view sql, std::initializer_list<Param> params = {});
  Result exec(std::string_view sql, std::span<const Param> params);
  // The same for a statement run again and again: it is prepared on this connection under
  // `name` at its first use, so the server parses and plans it once per connection rather
  // than at every call. One name always stands for one SQL text.
  Result exec_prepared(std::string_view name, std::string_view sql,
                       std::initializer_list<Param> params = {});
  Result exec_prepared(std::string_view name, std::string_view sql, std::span<const Param> params);
  // exec_prepared in one round trip after `setup` (a statement without parameters, such as
  // set_config(..., true) calls), both in one transaction of their own: what setup sets
  // locally holds while the prepared statement is planned and run, and ends with it. Not
  // inside an open transaction. The first failing step's error is raised.
  Result exec_prepared_after(std::string_view setup, std::string_view name, std::string_view sql,
                             std::initializer_list<Param> params = {});
  // Sends all statements at once and reads their results in order (libpq pipeline mode):
  // one round trip instead of one per statement. The first failing statement's error is
  // raised after the pipeline has been drained.
  std::vector<Result> pipeline(std::span<const Statement> statements);

  // The liveness round trip.
  bool alive() noexcept;
  // True when the connection is in good order and the server has sent nothing since the last
  // result; a server that ended the session has left its farewell and the end of the stream
  // to read. No round trip: one poll of the socket.
  bool quiet() noexcept;
  // True outside any transaction and with the connection in good order.
  bool idle() const noexcept;
  pg_conn* handle() const noexcept { return conn_; }

 private:
  explicit Connection(pg_conn* conn) noexcept : conn_(conn) {}

  pg_conn* conn_;
  std::vector<std::string> prepared_;  // names prepared on this connection
};

// BEGIN on construction; commit() ends it, destruction without commit rolls back.
class Transaction {
 public:
  explicit Transaction(Connection& connection);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  void commit();
  Connection& connection() noexcept { return connection_; }

 private:
  Connection& connection_;
  bool open_ = true;
};

// A connection idle in the pool for longer than this gets the liveness round trip before it
// is handed out; one used more recently only gets the poll of quiet().
inline constexpr std::chrono::seconds POOL_CHECK_IDLE_AFTER{5};

// A thread-safe pool. A connection is checked before it is handed out and replaced when dead:
// one whose server has spoken since its last result (a session ended by the server says so)
// or that lay idle for `check_idle_after` or longer (a peer that vanished silently) is
// tested with a round trip, others by the poll alone, which spares the busy queue loops a
// round trip per statement. A connection that comes back inside a transaction or broken is
// closed.
class Pool {
 public:
  class Lease {
   public:
    Lease(Pool& pool, std::unique_ptr<Connection> connection) noexcept
        : pool_(&pool), connection_(std::move(connection)) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();

    Connection& operator*() const noexcept { return *connection_; }
    Connection* operator->() const noexcept { return connection_.get(); }

   private:
    Pool* pool_;
    std::unique_ptr<Connection> connection_;
  };

  explicit Pool(std::string url, std::size_t max_size = 10,
                std::chrono::milliseconds wait_limit = std::chrono::seconds(30),
                std::chrono::milliseconds check_idle_after = POOL_CHECK_IDLE_AFTER);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  Lease acquire() BRIMLET_EXCLUDES(mutex_);
  std::size_t idle_count() const BRIMLET_EXCLUDES(mutex_);
  // Connections handed out and not yet given back.
  std::size_t in_use_count() const BRIMLET_EXCLUDES(mutex_);

 private:
  void give_back(std::unique_ptr<Connection> connection) noexcept BRIMLET_EXCLUDES(mutex_);
  // A connection may be handed out: one is idle, or another may be opened.
  bool has_room() const BRIMLET_REQUIRES(mutex_);

  std::string url_;
  std::size_t max_size_;
  std::chrono::milliseconds wait_limit_;
  std::chrono::milliseconds check_idle_after_;
  mutable base::Mutex mutex_;
  base::CondVar returned_;
  struct Idle {
    std::unique_ptr<Connection> connection;
    std::chrono::steady_clock::time_point since;
  };
  std::vector<Idle> idle_ BRIMLET_GUARDED_BY(mutex_);
  std::size_t in_use_ BRIMLET_GUARDED_BY(mutex_) = 0;
};

// Whether the database answered the process's last call through this module: false after
// a connection could not be opened or was lost mid-statement, true again after the next
// statement that got an answer (an SQL error is an answer too). `failure` is the error of
// the call that went unanswered (no password in it), empty while answered.
struct LastCall {
  bool answered = true;
  std::string failure;
};
LastCall last_call();

// The process-wide pool, created at the first call from BRIMLET_DB (the program loads the
// .env file first, see base/settings). A missing BRIMLET_DB fails with a SettingError whose
// message is MISSING_DB_MESSAGE; the pool is made at the next call then.
Pool& engine();

// Runs `body(Connection&)` in one transaction on a pooled connection: commit when it
// returns, rollback when it throws (the error then reaches the caller).
template <class Body>
auto transaction(Body&& body) {
  auto lease = engine().acquire();
  Transaction tx(*lease);
  if constexpr (std::is_void_v<decltype(body(*lease))>) {
    body(*lease);
    tx.commit();
  } else {
    auto result = body(*lease);
    tx.commit();
    return result;
  }
}

}  // namespace brimlet::store::db
