/*
 * Gives the test process a Postgres database of its own, cloned from a template in the cluster
 * BRIMLET_TEST_DB points to and dropped at normal exit. The first private_database() call creates
 * it and later calls return the same URL, so the helpers that run SQL, change the time zone or
 * empty the tables need no setup call. They open short-lived connections rather than share one.
 */
#include "testkit/pg_database.hpp"

#include <libpq-fe.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

namespace brimlet::testkit {
namespace {

constexpr const char* TEMPLATE = "brimlet";

struct ConnDeleter {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
using Conn = std::unique_ptr<PGconn, ConnDeleter>;

// "postgresql+psycopg://..." → "postgresql://...".
std::string plain(std::string url) {
  auto sep = url.find("://");
  // libpq does not know the "+psycopg" scheme, so only the part from "://" on is kept; text
  // without "://" is returned unchanged.
  if (sep != std::string::npos) url = "postgresql" + url.substr(sep);
  return url;
}

// The URL with its database name (the path) replaced.
std::string with_database(const std::string& url, const std::string& name) {
  auto authority = url.find("://") + 3;
  auto path = url.find('/', authority);
  auto query = url.find('?', authority);
  std::string tail = query == std::string::npos ? "" : url.substr(query);
  std::string head = url.substr(0, path == std::string::npos ? query : path);
  return head + "/" + name + tail;
}

Conn connect(const std::string& url) {
  // Owned before the status check, since libpq requires PQfinish even after a failed connection.
  Conn conn(PQconnectdb(plain(url).c_str()));
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    throw std::runtime_error("cannot connect to the test cluster: " +
                             std::string(PQerrorMessage(conn.get())));
  }
  PQsetNoticeProcessor(
      conn.get(), [](void*, const char*) {}, nullptr);
  return conn;
}

void exec(PGconn* conn, const std::string& sql) {
  PGresult* result = PQexec(conn, sql.c_str());
  auto status = PQresultStatus(result);
  std::string error = PQresultErrorMessage(result);
  PQclear(result);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    throw std::runtime_error("test database statement failed: " + error + "\n" + sql);
  }
}

struct Database {
  std::string admin_url;  // the cluster's "postgres" database
  std::string name;
  std::string url;  // agent form
  pid_t owner = 0;

  ~Database() {
    // Only the process that made it drops it (a forked child inherits this object).
    if (owner != getpid()) return;
    try {
      Conn admin = connect(admin_url);
      // FORCE ends sessions still open on the database, which would otherwise make the drop fail.
      exec(admin.get(), "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "note: %s\n", e.what());
    }
  }
};

Database make_database() {
  const char* base = std::getenv("BRIMLET_TEST_DB");
  if (!base || !*base) {
    std::fprintf(stderr,
                 "BRIMLET_TEST_DB is not set. Run the tests with scripts/test, or start a "
                 "cluster (BRIMLET_PG_FAST=1 scripts/pg start build/pg) and export "
                 "BRIMLET_TEST_DB=\"$(scripts/pg url build/pg)\".\n");
    std::abort();
  }
  Database db;
  std::random_device random;
  // Process 4242 and a remainder of 17 give brimlet_t4242_17, a name that needs no quoting in SQL.
  db.name = "brimlet_t" + std::to_string(getpid()) + "_" + std::to_string(random() % 1000000);
  db.admin_url = with_database(base, "postgres");
  db.url = with_database(base, db.name);
  db.owner = getpid();
  Conn admin = connect(db.admin_url);
  exec(admin.get(), "CREATE DATABASE " + db.name + " TEMPLATE " + TEMPLATE);
  setenv("BRIMLET_DB", db.url.c_str(), 1);
  return db;
}

}  // namespace

const std::string& private_database() {
  static Database db = make_database();
  // Set again on each call, so a test that changed the variable gets this database back.
  setenv("BRIMLET_DB", db.url.c_str(), 1);
  return db.url;
}

std::string private_database_libpq() {
  return plain(private_database());
}

void run_sql(std::string_view sql) {
  Conn conn = connect(private_database());
  exec(conn.get(), std::string(sql));
}

void set_database_time_zone(std::string_view zone) {
  // The setting applies only to sessions opened afterwards, so the existing ones are ended below.
  run_sql(
      "DO $$ BEGIN EXECUTE format('ALTER DATABASE %I SET timezone = %L', "
      "current_database(), '" +
      std::string(zone) + "'); END $$");
  // A pool notices a session the server ended and opens a new one in its place.
  Conn conn = connect(private_database());
  exec(conn.get(),
       "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
       "WHERE datname = current_database() AND pid <> pg_backend_pid()");
  // pg_terminate_backend only sends a signal, so this polls until no other session is left, for
  // about 5 s (100 tries, 50 ms apart).
  for (int i = 0; i < 100; ++i) {
    PGresult* left = PQexec(conn.get(),
                            "SELECT count(*) FROM pg_stat_activity "
                            "WHERE datname = current_database() AND pid <> pg_backend_pid()");
    const bool done =
        PQresultStatus(left) == PGRES_TUPLES_OK && std::string_view(PQgetvalue(left, 0, 0)) == "0";
    PQclear(left);
    if (done) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("sessions on the test database did not end");
}

void reset_tables() {
  // A single TRUNCATE names all public tables, e.g. "TRUNCATE a, b RESTART IDENTITY CASCADE", so
  // foreign keys between them do not block it; with no tables, names is null and nothing runs.
  run_sql(
      "DO $$ DECLARE names text; BEGIN "
      "SELECT string_agg(quote_ident(tablename), ', ') INTO names FROM pg_tables "
      "WHERE schemaname = 'public'; "
      "IF names IS NOT NULL THEN EXECUTE 'TRUNCATE ' || names || ' RESTART IDENTITY CASCADE'; "
      "END IF; END $$");
}

}  // namespace brimlet::testkit
