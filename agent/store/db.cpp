#include "agent/store/db.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <charconv>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/settings.hpp"
#include "base/text.hpp"

namespace brimlet::store::db {
namespace {

// ---- the last call ------------------------------------------------------------------------

std::atomic<bool> last_answered{true};
base::Mutex last_failure_mutex;
std::string last_failure BRIMLET_GUARDED_BY(last_failure_mutex);

void note_answered() noexcept {
  last_answered.store(true, std::memory_order_relaxed);
}

void note_unanswered(const std::string& failure) noexcept {
  try {
    base::MutexLock lock(last_failure_mutex);
    last_failure = failure;
  } catch (...) {
  }
  last_answered.store(false, std::memory_order_relaxed);
}

// ---- URLs -------------------------------------------------------------------------------

// The password of a URL's user info, as written (percent-encoded or not); empty when none.
std::string_view url_password(std::string_view url) {
  auto start = url.find("://");
  if (start == std::string_view::npos) return {};
  std::string_view rest = url.substr(start + 3);
  rest = rest.substr(0, rest.find_first_of("/?"));
  auto at = rest.rfind('@');
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = rest.substr(0, at);
  auto colon = userinfo.find(':');
  if (colon == std::string_view::npos) return {};
  return userinfo.substr(colon + 1);
}

// libpq's complaint about a URL with the password masked, in both its written and its
// decoded form.
std::string masked(std::string message, std::string_view url) {
  std::string_view password = url_password(url);
  if (password.empty()) return message;
  message = base::replace_all(message, password, "***");
  std::string decoded = base::percent_decode(password);
  if (!decoded.empty()) message = base::replace_all(message, decoded, "***");
  return message;
}

// ---- results ----------------------------------------------------------------------------

// The server's first line only: DETAIL and CONTEXT lines may quote row values.
std::string first_line_trimmed(const char* message) {
  std::string_view text = base::trim_view(message ? message : "");
  return std::string(base::trim_view(text.substr(0, text.find('\n'))));
}

[[noreturn]] void raise_result_error(pg_conn* conn, PGresult* result) {
  std::string sqlstate;
  std::string message;
  if (result) {
    if (const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE)) sqlstate = state;
    message = first_line_trimmed(PQresultErrorMessage(result));
  }
  if (message.empty()) message = first_line_trimmed(PQerrorMessage(conn));
  if (PQstatus(conn) != CONNECTION_OK) {
    message = "lost the database connection: " + message;
    note_unanswered(message);
  } else {
    note_answered();
  }
  PQclear(result);
  throw DatabaseError(message.empty() ? "database statement failed" : message, sqlstate);
}

bool succeeded(PGresult* result) {
  if (!result) return false;
  switch (PQresultStatus(result)) {
    case PGRES_COMMAND_OK:
    case PGRES_TUPLES_OK:
    case PGRES_EMPTY_QUERY:
      return true;
    default:
      return false;
  }
}

int two_digits(std::string_view text, std::size_t at) {
  if (at + 2 > text.size() || text[at] < '0' || text[at] > '9' || text[at + 1] < '0' ||
      text[at + 1] > '9') {
    throw DatabaseError(fmt::format("unreadable timestamp from the database: {}", text));
  }
  return (text[at] - '0') * 10 + (text[at + 1] - '0');
}

struct SendBuffers {
  std::vector<const char*> values;
  explicit SendBuffers(std::span<const Param> params) {
    values.reserve(params.size());
    for (const Param& p : params)
      values.push_back(p.value() ? p.value()->c_str() : nullptr);
  }
};

}  // namespace

LastCall last_call() {
  LastCall call;
  call.answered = last_answered.load(std::memory_order_relaxed);
  if (!call.answered) {
    base::MutexLock lock(last_failure_mutex);
    call.failure = last_failure;
  }
  return call;
}

// ---- settings -----------------------------------------------------------------------------

std::string libpq_url(std::string_view url) {
  std::string_view text = base::trim_view(url);
  auto sep = text.find("://");
  std::string scheme = base::ascii_lower(text.substr(0, sep == std::string_view::npos ? 0 : sep));
  if (auto plus = scheme.find('+'); plus != std::string::npos) {
    std::string_view driver = std::string_view(scheme).substr(plus + 1);
    bool word =
        !driver.empty() &&
        driver.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") == std::string_view::npos;
    scheme = word ? scheme.substr(0, plus) : std::string();
  }
  if (sep == std::string_view::npos || (scheme != "postgresql" && scheme != "postgres")) {
    throw ValueError(
        fmt::format("{} is not a PostgreSQL URL; expected the form "
                    "postgresql+psycopg://USER:PASSWORD@HOST:5432/DATABASE",
                    DB_VARIABLE));
  }
  std::string plain = "postgresql://" + std::string(text.substr(sep + 3));
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(plain.c_str(), &error);
  if (!options) {
    std::string reason = error ? first_line_trimmed(error) : "out of memory";
    PQfreemem(error);
    throw ValueError(
        fmt::format("{} is not a valid PostgreSQL URL: {}", DB_VARIABLE, masked(reason, text)));
  }
  PQconninfoFree(options);
  return plain;
}

std::string error_text(std::string_view text) {
  std::string valid = base::to_valid_utf8(text);
  return std::string(base::code_point_prefix(valid, ERROR_TEXT_MAX));
}

// ---- parameters ---------------------------------------------------------------------------

Param::Param(std::int64_t number) : value_(std::to_string(number)) {}

Param::Param(Timestamp instant) : value_(base::iso8601(instant)) {}

Param json_param(const Json& value) {
  if (value.is_null()) return Param(nullptr);
  return Param(base::dumps(value));
}

Param text_array(std::span<const std::string> values) {
  ArrayParam array;
  for (const std::string& value : values)
    array.add(value);
  return std::move(array).finish();
}

void ArrayParam::add(const Param& element) {
  if (literal_.size() > 1) literal_ += ',';
  if (!element.value()) {
    literal_ += "NULL";
    return;
  }
  literal_ += '"';
  for (char c : *element.value()) {
    if (c == '"' || c == '\\') literal_ += '\\';
    literal_ += c;
  }
  literal_ += '"';
}

Param ArrayParam::finish() && {
  literal_ += '}';
  return Param(std::move(literal_));
}

// ---- results ------------------------------------------------------------------------------

Result& Result::operator=(Result&& other) noexcept {
  if (this != &other) {
    PQclear(result_);
    result_ = std::exchange(other.result_, nullptr);
  }
  return *this;
}

Result::~Result() {
  PQclear(result_);
}

int Result::rows() const noexcept {
  return result_ ? PQntuples(result_) : 0;
}

std::int64_t Result::affected() const {
  const char* count = result_ ? PQcmdTuples(result_) : "";
  std::int64_t n = 0;
  std::from_chars(count, count + std::char_traits<char>::length(count), n);
  return n;
}

void Result::check(int row, int column) const {
  if (!result_ || row < 0 || row >= PQntuples(result_) || column < 0 ||
      column >= PQnfields(result_)) {
    throw DatabaseError(fmt::format("no value at row {} column {} of the result", row, column));
  }
}

bool Result::is_null(int row, int column) const {
  check(row, column);
  return PQgetisnull(result_, row, column) != 0;
}

std::string_view Result::text(int row, int column) const& {
  if (is_null(row, column)) {
    throw DatabaseError(
        fmt::format("unexpected null in column {} of the result", PQfname(result_, column)));
  }
  return {PQgetvalue(result_, row, column),
          static_cast<std::size_t>(PQgetlength(result_, row, column))};
}

std::string Result::text(int row, int column) && {
  return std::string(static_cast<const Result&>(*this).text(row, column));
}

std::optional<std::string> Result::opt_text(int row, int column) const {
  if (is_null(row, column)) return std::nullopt;
  return std::string(text(row, column));
}

std::int64_t Result::integer(int row, int column) const {
  std::string_view digits = text(row, column);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    throw DatabaseError(
        fmt::format("column {} holds no integer: {}", PQfname(result_, column), digits));
  }
  return n;
}

std::optional<std::int64_t> Result::opt_integer(int row, int column) const {
  if (is_null(row, column)) return std::nullopt;
  return integer(row, column);
}

bool Result::boolean(int row, int column) const {
  return text(row, column) == "t";
}

Json Result::json(int row, int column) const {
  if (is_null(row, column)) return Json(nullptr);
  return base::parse_json_exact(text(row, column), PQfname(result_, column));
}

Timestamp Result::timestamp(int row, int column) const {
  return parse_timestamptz(text(row, column));
}

std::optional<Timestamp> Result::opt_timestamp(int row, int column) const {
  if (is_null(row, column)) return std::nullopt;
  return timestamp(row, column);
}

Timestamp parse_timestamptz(std::string_view text) {
  // YYYY-MM-DD HH:MM:SS[.ffffff](+|-)HH[:MM[:SS]]
  auto bad = [&]() -> DatabaseError {
    return DatabaseError(fmt::format("unreadable timestamp from the database: {}", text));
  };
  if (text.size() < 22 || text[4] != '-' || text[7] != '-' ||
      (text[10] != ' ' && text[10] != 'T') || text[13] != ':' || text[16] != ':') {
    throw bad();
  }
  int year = two_digits(text, 0) * 100 + two_digits(text, 2);
  auto base_time = base::make_utc(year, two_digits(text, 5), two_digits(text, 8),
                                  two_digits(text, 11), two_digits(text, 14), two_digits(text, 17));
  if (!base_time) throw bad();
  std::size_t at = 19;
  std::int64_t micros = 0;
  if (at < text.size() && text[at] == '.') {
    int digits = 0;
    for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits) {
      if (digits < 6) micros = micros * 10 + (text[at] - '0');
    }
    for (; digits < 6; ++digits)
      micros *= 10;
  }
  if (at >= text.size() || (text[at] != '+' && text[at] != '-')) throw bad();
  int sign = text[at] == '-' ? -1 : 1;
  std::int64_t offset = two_digits(text, at + 1) * 3600;
  at += 3;
  for (int part = 0; part < 2 && at < text.size() && text[at] == ':'; ++part, at += 3) {
    offset += two_digits(text, at + 1) * (part == 0 ? 60 : 1);
  }
  if (at != text.size()) throw bad();
  return *base_time + std::chrono::microseconds(micros) - std::chrono::seconds(sign * offset);
}

// ---- connections --------------------------------------------------------------------------

pg_conn* connect_with_defaults(const std::string& url, const char* application_name) {
  const std::string timeout = std::to_string(CONNECT_TIMEOUT_SECONDS);
  const std::string idle = std::to_string(KEEPALIVE_IDLE_SECONDS);
  const std::string interval = std::to_string(KEEPALIVE_INTERVAL_SECONDS);
  const std::string count = std::to_string(KEEPALIVE_COUNT);
  // Keywords before "dbname" are defaults that the expanded URL overrides.
  const char* keys[] = {"application_name",    "connect_timeout",  "keepalives", "keepalives_idle",
                        "keepalives_interval", "keepalives_count", "dbname",     nullptr};
  const char* values[] = {application_name, timeout.c_str(), "1",         idle.c_str(),
                          interval.c_str(), count.c_str(),   url.c_str(), nullptr};
  return PQconnectdbParams(keys, values, /*expand_dbname=*/1);
}

std::unique_ptr<Connection> Connection::open(const std::string& url) {
  pg_conn* conn = connect_with_defaults(url, "brimlet");
  if (!conn) throw DatabaseError("cannot connect to the database: out of memory");
  std::unique_ptr<Connection> connection(new Connection(conn));
  if (PQstatus(conn) != CONNECTION_OK) {
    DatabaseError error(fmt::format("cannot connect to the database named in {}: {}", DB_VARIABLE,
                                    masked(first_line_trimmed(PQerrorMessage(conn)), url)));
    note_unanswered(error.message());
    throw error;
  }
  // Server notices (e.g. "table already exists, skipping") are not ours to print.
  PQsetNoticeProcessor(
      conn, [](void*, const char*) {}, nullptr);
  // The session keeps the database's time zone: its calendar day is the one that counts, and
  // timestamps are read with whatever offset it writes and written with an explicit one.
  connection->exec("SET DateStyle = 'ISO, YMD'");
  return connection;
}

Connection::~Connection() {
  PQfinish(conn_);
}

Result Connection::exec(std::string_view sql, std::initializer_list<Param> params) {
  return exec(sql, std::span<const Param>(params.begin(), params.size()));
}

Result Connection::exec(std::string_view sql, std::span<const Param> params) {
  std::string statement(sql);
  SendBuffers buffers(params);
  PGresult* result = PQexecParams(conn_, statement.c_str(), static_cast<int>(params.size()),
                                  nullptr, buffers.values.data(), nullptr, nullptr, 0);
  if (!succeeded(result)) raise_result_error(conn_, result);
  note_answered();
  return Result(result);
}

Result Connection::exec_prepared(std::string_view name, std::string_view sql,
                                 std::initializer_list<Param> params) {
  return exec_prepared(name, sql, std::span<const Param>(params.begin(), params.size()));
}

Result Connection::exec_prepared(std::string_view name, std::string_view sql,
                                 std::span<const Param> params) {
  std::string statement_name(name);
  if (std::find(prepared_.begin(), prepared_.end(), statement_name) == prepared_.end()) {
    std::string statement(sql);
    PGresult* result = PQprepare(conn_, statement_name.c_str(), statement.c_str(),
                                 static_cast<int>(params.size()), nullptr);
    if (!succeeded(result)) raise_result_error(conn_, result);
    PQclear(result);
    prepared_.push_back(statement_name);
  }
  SendBuffers buffers(params);
  PGresult* result = PQexecPrepared(conn_, statement_name.c_str(), static_cast<int>(params.size()),
                                    buffers.values.data(), nullptr, nullptr, 0);
  if (!succeeded(result)) raise_result_error(conn_, result);
  note_answered();
  return Result(result);
}

Result Connection::exec_prepared_after(std::string_view setup, std::string_view name,
                                       std::string_view sql, std::initializer_list<Param> params) {
  const std::string statement_name(name);
  const bool prepare =
      std::find(prepared_.begin(), prepared_.end(), statement_name) == prepared_.end();
  const std::string setup_text(setup), statement(sql);
  const int count = static_cast<int>(params.size());
  if (PQenterPipelineMode(conn_) != 1) {
    throw DatabaseError("cannot enter pipeline mode: " + first_line_trimmed(PQerrorMessage(conn_)));
  }
  struct Leave {
    pg_conn* conn;
    ~Leave() { PQexitPipelineMode(conn); }
  } leave{conn_};
  SendBuffers buffers(std::span<const Param>(params.begin(), params.size()));
  // Until the sync, one implicit transaction holds the three.
  const bool sent =
      PQsendQueryParams(conn_, setup_text.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) == 1 &&
      (!prepare ||
       PQsendPrepare(conn_, statement_name.c_str(), statement.c_str(), count, nullptr) == 1) &&
      PQsendQueryPrepared(conn_, statement_name.c_str(), count, buffers.values.data(), nullptr,
                          nullptr, 0) == 1 &&
      PQpipelineSync(conn_) == 1;
  if (!sent) {
    DatabaseError unsent("cannot send to the database: " +
                         first_line_trimmed(PQerrorMessage(conn_)));
    note_unanswered(unsent.message());
    throw unsent;
  }
  std::optional<DatabaseError> failure;
  std::optional<Result> answer;
  const int steps = prepare ? 3 : 2;
  for (int step = 0; step <= steps; ++step) {
    // Each step yields its result then a null; the sync yields PGRES_PIPELINE_SYNC.
    while (PGresult* result = PQgetResult(conn_)) {
      ExecStatusType status = PQresultStatus(result);
      if (status == PGRES_PIPELINE_SYNC) {
        PQclear(result);
        break;
      }
      if (succeeded(result)) {
        if (step == steps - 1) {
          answer.emplace(result);
        } else {
          PQclear(result);
        }
      } else if (status == PGRES_PIPELINE_ABORTED || failure) {
        PQclear(result);
      } else {
        try {
          raise_result_error(conn_, result);
        } catch (DatabaseError& e) {
          failure = std::move(e);
        }
      }
    }
    if (PQstatus(conn_) != CONNECTION_OK) {
      DatabaseError lost("lost the database connection: " +
                         first_line_trimmed(PQerrorMessage(conn_)));
      note_unanswered(lost.message());
      throw lost;
    }
  }
  if (failure) throw *failure;
  note_answered();
  if (prepare) prepared_.push_back(statement_name);
  if (!answer) throw DatabaseError("the database sent no result");
  return std::move(*answer);
}

std::vector<Result> Connection::pipeline(std::span<const Statement> statements) {
  // Chunks keep both sides' socket buffers from filling while we only write.
  constexpr std::size_t CHUNK = 256;
  std::vector<Result> results;
  results.reserve(statements.size());
  if (PQenterPipelineMode(conn_) != 1) {
    throw DatabaseError("cannot enter pipeline mode: " + first_line_trimmed(PQerrorMessage(conn_)));
  }
  struct Leave {
    pg_conn* conn;
    ~Leave() { PQexitPipelineMode(conn); }
  } leave{conn_};

  std::optional<DatabaseError> failure;
  for (std::size_t start = 0; start < statements.size() && !failure; start += CHUNK) {
    std::size_t end = std::min(statements.size(), start + CHUNK);
    std::vector<std::string> texts;
    texts.reserve(end - start);
    for (std::size_t i = start; i < end; ++i) {
      texts.emplace_back(statements[i].sql);
      SendBuffers buffers(statements[i].params);
      if (PQsendQueryParams(conn_, texts.back().c_str(),
                            static_cast<int>(statements[i].params.size()), nullptr,
                            buffers.values.data(), nullptr, nullptr, 0) != 1) {
        throw DatabaseError("cannot send a statement: " +
                            first_line_trimmed(PQerrorMessage(conn_)));
      }
    }
    if (PQpipelineSync(conn_) != 1) {
      throw DatabaseError("cannot send to the database: " +
                          first_line_trimmed(PQerrorMessage(conn_)));
    }
    for (std::size_t i = start; i <= end; ++i) {
      // Each statement yields its result then a null; the sync yields PGRES_PIPELINE_SYNC.
      while (PGresult* result = PQgetResult(conn_)) {
        ExecStatusType status = PQresultStatus(result);
        if (status == PGRES_PIPELINE_SYNC) {
          PQclear(result);
          break;
        }
        if (succeeded(result)) {
          results.emplace_back(result);
        } else if (status == PGRES_PIPELINE_ABORTED) {
          PQclear(result);
        } else {
          if (!failure) {
            try {
              raise_result_error(conn_, result);
            } catch (DatabaseError& e) {
              failure = std::move(e);
            }
          } else {
            PQclear(result);
          }
        }
      }
      if (PQstatus(conn_) != CONNECTION_OK) {
        DatabaseError lost("lost the database connection: " +
                           first_line_trimmed(PQerrorMessage(conn_)));
        note_unanswered(lost.message());
        throw lost;
      }
    }
  }
  if (failure) throw *failure;
  note_answered();
  return results;
}

bool Connection::alive() noexcept {
  if (PQstatus(conn_) != CONNECTION_OK) return false;
  PGresult* result = PQexec(conn_, "SELECT 1");
  bool ok = result && PQresultStatus(result) == PGRES_TUPLES_OK;
  PQclear(result);
  return ok;
}

bool Connection::quiet() noexcept {
  if (PQstatus(conn_) != CONNECTION_OK) return false;
  pollfd fd{PQsocket(conn_), POLLIN, 0};
  if (fd.fd < 0) return false;
  int ready = ::poll(&fd, 1, 0);
  return ready == 0;
}

bool Connection::idle() const noexcept {
  return PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE &&
         PQpipelineStatus(conn_) == PQ_PIPELINE_OFF;
}

// ---- transactions -------------------------------------------------------------------------

Transaction::Transaction(Connection& connection) : connection_(connection) {
  connection_.exec("BEGIN");
}

Transaction::~Transaction() {
  if (!open_) return;
  try {
    connection_.exec("ROLLBACK");
  } catch (...) {
    // The connection is broken; the pool will not reuse it.
    base::log::debug_error("db", "rollback failed");
  }
}

void Transaction::commit() {
  open_ = false;
  connection_.exec("COMMIT");
}

// ---- pool ---------------------------------------------------------------------------------

Pool::Lease::~Lease() {
  if (pool_ && connection_) pool_->give_back(std::move(connection_));
}

Pool::Pool(std::string url, std::size_t max_size, std::chrono::milliseconds wait_limit,
           std::chrono::milliseconds check_idle_after)
    : url_(std::move(url)),
      max_size_(max_size == 0 ? 1 : max_size),
      wait_limit_(wait_limit),
      check_idle_after_(check_idle_after) {}

Pool::Lease Pool::acquire() {
  std::unique_ptr<Connection> candidate;
  bool stale = false;
  {
    const auto deadline = std::chrono::steady_clock::now() + wait_limit_;
    base::MutexLock lock(mutex_);
    while (!has_room()) {
      if (returned_.wait_until(lock, deadline) == std::cv_status::timeout) break;
    }
    if (!has_room()) {
      throw DatabaseError(
          fmt::format("all {} database connections stayed busy for {} s", max_size_,
                      std::chrono::duration_cast<std::chrono::seconds>(wait_limit_).count()));
    }
    if (!idle_.empty()) {
      candidate = std::move(idle_.back().connection);
      stale = std::chrono::steady_clock::now() - idle_.back().since >= check_idle_after_;
      idle_.pop_back();
    }
    ++in_use_;
  }
  try {
    // A connection idle in the pool may have died with the server; test it first.
    if (candidate && (stale || !candidate->quiet()) && !candidate->alive()) candidate.reset();
    if (!candidate) candidate = Connection::open(url_);
  } catch (...) {
    base::MutexLock lock(mutex_);
    --in_use_;
    returned_.notify_one();
    throw;
  }
  return Lease(*this, std::move(candidate));
}

void Pool::give_back(std::unique_ptr<Connection> connection) noexcept {
  bool reusable = connection->idle();
  if (!reusable) connection.reset();
  base::MutexLock lock(mutex_);
  --in_use_;
  if (reusable) idle_.push_back({std::move(connection), std::chrono::steady_clock::now()});
  returned_.notify_one();
}

bool Pool::has_room() const {
  return !idle_.empty() || in_use_ + idle_.size() < max_size_;
}

std::size_t Pool::idle_count() const {
  base::MutexLock lock(mutex_);
  return idle_.size();
}

std::size_t Pool::in_use_count() const {
  base::MutexLock lock(mutex_);
  return in_use_;
}

Pool& engine() {
  static const std::unique_ptr<Pool> pool = [] {
    std::optional<std::string> url = base::settings::get(DB_VARIABLE);
    if (!url) throw SettingError(std::string(MISSING_DB_MESSAGE));
    return std::make_unique<Pool>(libpq_url(*url));
  }();
  return *pool;
}

}  // namespace brimlet::store::db
