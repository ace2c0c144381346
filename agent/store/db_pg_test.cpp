#include "agent/store/db.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include <libpq-fe.h>

#include "base/text.hpp"
#include "testkit/pg_database.hpp"

namespace brimlet::store::db {
namespace {

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::private_database();
    testkit::reset_tables();
    testkit::run_sql("CREATE TABLE IF NOT EXISTS t_probe (k text PRIMARY KEY, n integer)");
    testkit::run_sql("TRUNCATE t_probe");
  }
  static Pool make_pool(std::size_t size = 4) {
    return Pool(libpq_url(testkit::private_database()), size);
  }
  // The first value of a query run on a connection of its own.
  static std::string ask(const std::string& query) {
    auto conn = Connection::open(libpq_url(testkit::private_database()));
    return std::string(conn->exec(query).text(0, 0));
  }
};

TEST_F(DatabaseTest, ParametersTravelAsValuesAndComeBackTyped) {
  Pool pool = make_pool();
  auto conn = pool.acquire();
  std::string tricky = "it's \"quoted\"; DROP TABLE t_probe; -- \\ 한글";
  Timestamp when = *base::make_utc(2026, 12, 15, 8, 30, 1) + std::chrono::microseconds(250);
  Json doc = {{"제목", "값"}, {"n", 3}, {"list", {1, "two", nullptr}}};
  std::vector<std::string> keys = {"a,b", "{c}", "q\"uote", "back\\slash", "NULL", "", "키"};

  Result row = conn->exec(
      "SELECT $1::text, $2::text, $3::bigint, $4::boolean, $5::jsonb, $6::timestamptz, "
      "$7::text[] = ARRAY['a,b', '{c}', 'q\"uote', 'back\\slash', 'NULL', '', '키'], "
      "cardinality($7::text[]), $8::jsonb",
      {tricky, nullptr, std::int64_t{1} << 40, true, json_param(doc), when, text_array(keys),
       json_param(Json(nullptr))});
  ASSERT_EQ(row.rows(), 1);
  EXPECT_EQ(row.text(0, 0), tricky);
  EXPECT_TRUE(row.is_null(0, 1));
  EXPECT_EQ(row.opt_text(0, 1), std::nullopt);
  EXPECT_EQ(row.integer(0, 2), std::int64_t{1} << 40);
  EXPECT_TRUE(row.boolean(0, 3));
  // jsonb keeps its own member order.
  EXPECT_EQ(nlohmann::json::parse(row.json(0, 4).dump()), nlohmann::json::parse(doc.dump()));
  EXPECT_EQ(row.timestamp(0, 5), when);
  EXPECT_TRUE(row.boolean(0, 6));
  EXPECT_EQ(row.integer(0, 7), 7);
  EXPECT_TRUE(row.is_null(0, 8));
  EXPECT_THROW(row.text(0, 1), DatabaseError);
  EXPECT_THROW(row.integer(0, 0), DatabaseError);
  EXPECT_THROW(row.text(1, 0), DatabaseError);
  // The table is still there: the text never became SQL.
  EXPECT_NO_THROW(conn->exec("SELECT count(*) FROM t_probe"));
}

TEST_F(DatabaseTest, ConnectionsKeepTheDatabasesTimeZoneAndReadTheSameInstants) {
  // 23:30 and 00:30 in Korea: one day in UTC, two in Korea.
  const Timestamp late = *base::make_utc(2026, 3, 1, 14, 30, 0) + std::chrono::microseconds(7);
  const Timestamp early = *base::make_utc(2026, 3, 1, 15, 30, 0);
  struct Case {
    const char* zone;
    const char* offset;
    Timestamp late_day, early_day;
  };
  const Case cases[] = {
      {"Asia/Seoul", "+09", *base::make_utc(2026, 2, 28, 15, 0, 0),
       *base::make_utc(2026, 3, 1, 15, 0, 0)},
      {"UTC", "+00", *base::make_utc(2026, 3, 1, 0, 0, 0), *base::make_utc(2026, 3, 1, 0, 0, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    testkit::set_database_time_zone(c.zone);
    Pool pool = make_pool();
    auto conn = pool.acquire();
    const Result row = conn->exec(
        "SELECT current_setting('TimeZone'), $1::timestamptz, $1::timestamptz::text, "
        "'2026-03-01 15:30:00+00'::timestamptz, date_trunc('day', $1::timestamptz), "
        "date_trunc('day', $2::timestamptz)",
        {late, early});
    EXPECT_EQ(row.text(0, 0), c.zone);
    EXPECT_EQ(row.timestamp(0, 1), late);
    EXPECT_NE(row.text(0, 2).find(c.offset), std::string_view::npos) << row.text(0, 2);
    EXPECT_EQ(row.timestamp(0, 3), early);
    EXPECT_EQ(row.timestamp(0, 4), c.late_day);
    EXPECT_EQ(row.timestamp(0, 5), c.early_day);
  }
}

TEST_F(DatabaseTest, TransactionCommitsOnReturnAndRollsBackOnError) {
  const std::size_t idle_before = std::max<std::size_t>(engine().idle_count(), 1);
  transaction([](Connection& c) { c.exec("INSERT INTO t_probe VALUES ('kept', 1)"); });
  EXPECT_THROW(transaction([](Connection& c) {
                 c.exec("INSERT INTO t_probe VALUES ('dropped', 1)");
                 throw ValueError("boom");
               }),
               ValueError);
  try {
    transaction([](Connection& c) {
      c.exec("INSERT INTO t_probe VALUES ('also dropped', 1)");
      c.exec("INSERT INTO t_probe VALUES ('kept', 2)");
    });
    ADD_FAILURE() << "duplicate accepted";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.sqlstate(), "23505");
    EXPECT_NE(std::string(e.what()).find("duplicate key"), std::string::npos) << e.what();
  }
  auto names = transaction([](Connection& c) {
    return c.exec("SELECT string_agg(k, ',' ORDER BY k) FROM t_probe").text(0, 0);
  });
  EXPECT_EQ(names, "kept");
  // The connections that saw errors went back clean and serve again.
  EXPECT_EQ(engine().idle_count(), idle_before);
}

TEST_F(DatabaseTest, RowsInsertedWithoutStampsGetTheDatabasesTimeAndStartPending) {
  auto result = transaction([](Connection& c) {
    c.exec("INSERT INTO brimlet_user (id) VALUES (1)");
    c.exec("INSERT INTO brimlet_job_queue (job_type) VALUES (1)");
    c.exec("INSERT INTO brimlet_notification (user_id, kind) VALUES (1, 0)");
    return c.exec(
        "SELECT (SELECT status || ' ' || attempt_count || ' ' || (created_at = now()) "
        "        FROM brimlet_job_queue), "
        "       (SELECT status || ' ' || (created_at = now()) FROM brimlet_notification)");
  });
  EXPECT_EQ(result.text(0, 0), "0 0 true");
  EXPECT_EQ(result.text(0, 1), "0 true");
}

TEST_F(DatabaseTest, PipelineRunsStatementsInOrderAndReportsTheFirstFailure) {
  Pool pool = make_pool();
  auto conn = pool.acquire();
  std::vector<Statement> statements;
  for (int i = 0; i < 600; ++i) {
    statements.push_back(
        {"INSERT INTO t_probe VALUES ($1, $2) RETURNING n", {std::to_string(i), i}});
  }
  {
    Transaction tx(*conn);
    auto results = conn->pipeline(statements);
    ASSERT_EQ(results.size(), 600u);
    EXPECT_EQ(results[599].integer(0, 0), 599);
    tx.commit();
  }
  statements = {{"INSERT INTO t_probe VALUES ('x', 1)", {}},
                {"INSERT INTO t_probe VALUES ('0', 1)", {}},
                {"INSERT INTO t_probe VALUES ('y', 1)", {}}};
  {
    Transaction tx(*conn);
    try {
      conn->pipeline(statements);
      ADD_FAILURE() << "duplicate accepted";
    } catch (const DatabaseError& e) {
      EXPECT_EQ(e.sqlstate(), "23505");
    }
  }
  EXPECT_TRUE(conn->idle());
  EXPECT_EQ(conn->exec("SELECT count(*) FROM t_probe").integer(0, 0), 600);
}

TEST_F(DatabaseTest, PreparedStatementsArePreparedOncePerConnection) {
  Pool pool = make_pool(1);
  auto conn = pool.acquire();
  for (int n : {1, 41, -7}) {
    EXPECT_EQ(conn->exec_prepared("probe_add", "SELECT $1::integer + 1", {n}).integer(0, 0), n + 1);
  }
  EXPECT_EQ(conn->exec("SELECT count(*) FROM pg_prepared_statements").integer(0, 0), 1);
  {
    // Prepared statements outlive a transaction that rolls back.
    Transaction tx(*conn);
    EXPECT_THROW(conn->exec_prepared("probe_div", "SELECT 1 / $1::integer", {0}), DatabaseError);
  }
  EXPECT_EQ(conn->exec_prepared("probe_div", "SELECT 1 / $1::integer", {1}).integer(0, 0), 1);
  try {
    conn->exec_prepared("probe_div", "SELECT 1 / $1::integer", {0});
    ADD_FAILURE() << "division by zero accepted";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.sqlstate(), "22012");
  }
  // A statement that does not prepare is not remembered as prepared.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      conn->exec_prepared("probe_bad", "SELEC 1");
      ADD_FAILURE() << "bad SQL accepted";
    } catch (const DatabaseError& e) {
      EXPECT_EQ(e.sqlstate(), "42601") << e.what();
    }
  }
  EXPECT_TRUE(conn->idle());
  // Another connection prepares its own.
  auto other = Connection::open(libpq_url(testkit::private_database()));
  EXPECT_EQ(other->exec_prepared("probe_add", "SELECT $1::integer + 1", {1}).integer(0, 0), 2);
}

TEST_F(DatabaseTest, PoolIsSafeAcrossThreadsAndNeverExceedsItsSize) {
  Pool pool = make_pool(3);
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        try {
          auto conn = pool.acquire();
          conn->exec("SET application_name = 'pool-size-test'");
          Transaction tx(*conn);
          conn->exec("INSERT INTO t_probe VALUES ($1, 1)",
                     {std::to_string(t) + "-" + std::to_string(i)});
          tx.commit();
        } catch (...) {
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_LE(pool.idle_count(), 3u);
  auto conn = pool.acquire();
  EXPECT_EQ(conn->exec("SELECT count(*) FROM t_probe").integer(0, 0), 320);
  Result backends =
      conn->exec("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'pool-size-test'");
  EXPECT_LE(backends.integer(0, 0), 3);
}

TEST_F(DatabaseTest, PoolWaitsForAFreeConnectionThenGivesUpWithAClearError) {
  Pool pool(libpq_url(testkit::private_database()), 1, std::chrono::milliseconds(200));
  auto held = pool.acquire();
  try {
    pool.acquire();
    ADD_FAILURE() << "second connection handed out";
  } catch (const DatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("busy"), std::string::npos) << e.what();
  }
}

TEST_F(DatabaseTest, ConnectionsTimeOutAndKeepAliveUnlessTheUrlSaysOtherwise) {
  // A dead server must fail a connect in seconds and a vanished one be noticed mid-call.
  auto options = [](const std::string& url) {
    auto conn = Connection::open(url);
    std::map<std::string, std::string> found;
    PQconninfoOption* info = PQconninfo(conn->handle());
    for (PQconninfoOption* o = info; o && o->keyword; ++o)
      if (o->val) found[o->keyword] = o->val;
    PQconninfoFree(info);
    return found;
  };
  std::string url = libpq_url(testkit::private_database());
  auto plain = options(url);
  EXPECT_EQ(plain["connect_timeout"], "10");
  EXPECT_EQ(plain["keepalives"], "1");
  EXPECT_EQ(plain["keepalives_idle"], "30");
  EXPECT_EQ(plain["keepalives_interval"], "10");
  EXPECT_EQ(plain["keepalives_count"], "3");
  std::string own = url + (url.find('?') == std::string::npos ? "?" : "&") + "connect_timeout=3";
  EXPECT_EQ(options(own)["connect_timeout"], "3");
  EXPECT_EQ(options(own)["dbname"], plain["dbname"]);
}

// Both the round trip given to a connection that lay idle and the poll given to one used just
// now find a connection whose server ended it.
TEST_F(DatabaseTest, AKilledConnectionIsReplacedBeforeItIsHandedOut) {
  for (auto check_idle_after :
       {std::chrono::milliseconds(0), std::chrono::milliseconds(3600'000)}) {
    SCOPED_TRACE(check_idle_after.count());
    Pool pool(libpq_url(testkit::private_database()), 2, std::chrono::seconds(30),
              check_idle_after);
    std::int64_t first_pid;
    {
      auto conn = pool.acquire();
      first_pid = conn->exec("SELECT pg_backend_pid()").integer(0, 0);
    }
    // Waits until the server process has ended.
    ASSERT_EQ(ask("SELECT pg_terminate_backend(" + std::to_string(first_pid) + ", 30000)"), "t");
    auto conn = pool.acquire();
    EXPECT_NE(conn->exec("SELECT pg_backend_pid()").integer(0, 0), first_pid);
    EXPECT_EQ(conn->exec("SELECT n FROM t_probe").rows(), 0);
  }
}

// The server's view of a pooled connection's last statement shows whether the hand-out sent
// the liveness round trip.
TEST_F(DatabaseTest, OnlyAConnectionIdleForAWhileGetsTheRoundTrip) {
  struct Case {
    std::chrono::milliseconds check_idle_after;
    std::string_view last_statement;
  };
  for (const Case& c : {Case{std::chrono::milliseconds(3600'000), "SELECT 'last use'"},
                        Case{std::chrono::milliseconds(0), "SELECT 1"}}) {
    SCOPED_TRACE(c.last_statement);
    Pool pool(libpq_url(testkit::private_database()), 1, std::chrono::seconds(30),
              c.check_idle_after);
    std::int64_t pid;
    {
      auto conn = pool.acquire();
      pid = conn->exec("SELECT pg_backend_pid()").integer(0, 0);
      conn->exec("SELECT 'last use'");
    }
    { auto again = pool.acquire(); }
    EXPECT_EQ(ask("SELECT query FROM pg_stat_activity WHERE pid = " + std::to_string(pid)),
              c.last_statement);
  }
}

TEST(DatabaseRestart, PoolRecoversAfterTheServerRestarts) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("brimlet-pg-restart-" + std::to_string(::getpid()));
  std::string script = std::string(BRIMLET_SOURCE_DIR) + "/scripts/pg";
  auto pg = [&](const std::string& command) {
    std::string line = "BRIMLET_PG_FAST=1 " + script + " " + command + " " + dir.string();
    return std::system(line.c_str());
  };
  ASSERT_EQ(pg("start"), 0);
  struct Cleanup {
    std::function<int(const std::string&)> pg;
    ~Cleanup() { pg("destroy"); }
  } cleanup{pg};
  std::string url;
  {
    FILE* out = ::popen((script + " url " + dir.string()).c_str(), "r");
    char line[512] = {};
    ASSERT_NE(std::fgets(line, sizeof line, out), nullptr);
    ::pclose(out);
    url = base::trim(line);
  }
  Pool pool(libpq_url(url), 2);
  {
    auto conn = pool.acquire();
    conn->exec("CREATE TABLE survivor (n integer)");
    conn->exec("INSERT INTO survivor VALUES (1)");
  }
  ASSERT_EQ(pg("stop"), 0);
  EXPECT_THROW(pool.acquire(), DatabaseError);
  ASSERT_EQ(pg("start"), 0);
  auto conn = pool.acquire();
  EXPECT_EQ(conn->exec("SELECT n FROM survivor").integer(0, 0), 1);
}

TEST(DatabaseSettings, AMissingVariableIsASettingErrorWithTheMessage) {
  // A fresh process: this one may already hold the pool. The child ends with 1 only when the
  // first use failed with exactly the message the program prints.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::unsetenv("BRIMLET_DB");
        try {
          engine();
        } catch (const SettingError& e) {
          std::fprintf(stderr, "%s\n", e.message().c_str());
          std::exit(e.message() == MISSING_DB_MESSAGE ? 1 : 2);
        }
        std::exit(3);
      },
      ::testing::ExitedWithCode(1), "환경변수 BRIMLET_DB 가 없습니다. 예: postgresql\\+psycopg://");
}

}  // namespace
}  // namespace brimlet::store::db
