// A database of a legacy encoding (SQL_ASCII) keeps whatever bytes it was given: names,
// titles, addresses and payloads that are not UTF-8 must still be created and delivered.

#include <libpq-fe.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "agent/notify/create.hpp"
#include "agent/notify/deliver.hpp"
#include "agent/store/db.hpp"
#include "base/text.hpp"
#include "testkit/private_resolver.hpp"
#include "testkit/scoped_env.hpp"

namespace brimlet::notify {
namespace {

using store::db::Param;
using testkit::ScopedEnv;
namespace db = store::db;

// The test cluster's URL with another database name.
std::string with_database(const std::string& url, std::string_view name) {
  const auto authority = url.find("://") + 3;
  const auto path = url.find('/', authority);
  const auto query = url.find('?', authority);
  return url.substr(0, path) + "/" + std::string(name) +
         (query == std::string::npos ? "" : url.substr(query));
}

// A database of its own in SQL_ASCII with the schema, named by BRIMLET_DB; dropped at the end.
class LegacyDatabase {
 public:
  LegacyDatabase() {
    const char* cluster = std::getenv("BRIMLET_TEST_DB");
    if (!cluster || !*cluster) throw std::runtime_error("BRIMLET_TEST_DB is not set");
    cluster_ = cluster;
    // The process id keeps test processes running at the same time on one cluster apart.
    name_ = fmt::format("brimlet_legacy_{}", getpid());
    // template0 is required here, as PostgreSQL refuses to copy another template with a different
    // encoding or locale. The C locale works with any encoding.
    admin()->exec(
        fmt::format("CREATE DATABASE {} TEMPLATE template0 ENCODING 'SQL_ASCII' "
                    "LC_COLLATE 'C' LC_CTYPE 'C'",
                    name_));
    std::ifstream file(BRIMLET_SOURCE_DIR "/db/schema.sql");
    std::ostringstream schema;
    schema << file.rdbuf();
    auto conn = db::Connection::open(db::libpq_url(with_database(cluster_, name_)));
    // PQexec runs the script's many statements in one call and stops at the first error, so one
    // status covers them all. If the file can't be read the script is empty, which isn't
    // PGRES_COMMAND_OK either and ends in the same exception.
    PGresult* result = PQexec(conn->handle(), schema.str().c_str());
    const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
    PQclear(result);
    if (!ok) throw std::runtime_error("the schema did not apply");
    setenv("BRIMLET_DB", with_database(cluster_, name_).c_str(), 1);
  }
  ~LegacyDatabase() {
    try {
      // FORCE closes sessions still open on the database, which would otherwise block the drop.
      // Exceptions are swallowed because one leaving a destructor would terminate the program.
      admin()->exec(fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", name_));
    } catch (...) {
    }
  }

 private:
  // Connects to "postgres" because a database can't be dropped from a session connected to it.
  std::unique_ptr<db::Connection> admin() const {
    return db::Connection::open(db::libpq_url(with_database(cluster_, "postgres")));
  }

  std::string cluster_, name_;
};

// Runs each statement in a transaction of its own, so its rows are there for the functions called
// afterwards.
db::Result sql(std::string_view statement, std::initializer_list<Param> params = {}) {
  std::vector<Param> values(params);
  return db::transaction([&](db::Connection& c) { return c.exec(statement, values); });
}

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(LegacyEncodingTest, BytesThatAreNotUtf8AreCreatedAndDelivered) {
  if (!testkit::in_private_resolver({{"127.0.0.1", "localhost"}})) return;
  const LegacyDatabase legacy;
  const ScopedEnv server("BRIMLET_SERVER_URL", "https://brimlet.example");
  const ScopedEnv no_smtp("BRIMLET_SMTP_HOST", std::nullopt);
  const ScopedEnv no_alimtalk("BRIMLET_ALIMTALK_KEY", std::nullopt);
  const ScopedEnv no_guest("BRIMLET_GUEST_EMAIL", std::nullopt);

  // A \x escape takes in every hex digit that follows, so the character after such a byte must not
  // be one; "@" and the space are fine. "\xc3" is a different kind of bad text, the first byte of
  // a sequence that never continues.
  const std::int64_t user =
      sql("INSERT INTO brimlet_user (email, display_name) VALUES ($1, $2) RETURNING id",
          {"m\xff@example.com", "\xc3"})
          .integer(0, 0);
  const std::int64_t channel =
      sql("INSERT INTO brimlet_channel (owner_user_id, name, site_url, notify_new) "
          "VALUES ($1, $2, 'https://site.example/', true) RETURNING id",
          {user, "\xff\xfe 채널"})
          .integer(0, 0);
  const std::int64_t run =
      sql("INSERT INTO brimlet_collection_run (channel_id, status) VALUES ($1, 2) RETURNING id",
          {channel})
          .integer(0, 0);
  sql("INSERT INTO brimlet_collected_item (channel_id, run_id, item_key, title) "
      "VALUES ($1, $2, 'k', $3)",
      {channel, run, "제목\xff"});
  // The test expects this report to be due at whatever hour it runs, hence send_hour 0.
  sql("INSERT INTO brimlet_report (user_id, name, channel_ids, send_hour) VALUES ($1, $2, "
      "$3::jsonb, 0)",
      {user, "아침\xff", fmt::format("[{}]", channel)});
  // Inserted directly, past the create functions, so the raw byte is still in the stored payload
  // and delivery has to cope with it alone.
  sql("INSERT INTO brimlet_notification (user_id, kind, payload) VALUES ($1, 0, $2::jsonb)",
      {user, "{\"channel_name\": \"\xff x\", \"new\": 1}"});

  const auto new_items = create_for_run(channel, 2, 5);
  const auto broken = create_collect_broken(channel, "boom \xff");
  ASSERT_TRUE(new_items && broken);
  ASSERT_EQ(create_due_reports(), 1);
  // Reads row 0 only, so it suits kinds with a single notification here, as with 1 and 2. The
  // braces of the path come in as an argument and so aren't taken for format fields.
  const auto member = [&](std::string_view kind, std::string_view path) {
    return sql(fmt::format("SELECT payload #>> '{}' FROM brimlet_notification WHERE kind = {}",
                           path, kind))
        .text(0, 0);
  };
  EXPECT_EQ(member("1", "{report_name}"), "아침" + R);
  EXPECT_EQ(member("1", "{member_name}"), R);
  EXPECT_EQ(member("1", "{channels,0,items,0,title}"), "제목" + R);
  // Each bad byte gets a replacement of its own: "\xff\xfe" turns into two, not one.
  EXPECT_EQ(member("2", "{channel_name}"), R + R + " 채널");
  EXPECT_EQ(member("2", "{error}"), "boom " + R);

  ::testing::internal::CaptureStdout();
  const int handled = send_pending();
  const std::string log = ::testing::internal::GetCapturedStdout();
  // Four are pending: the row inserted by hand, the new items, the broken collection and the
  // report.
  EXPECT_EQ(handled, 4);
  EXPECT_TRUE(base::is_valid_utf8(log));
  const std::string who = "[notify] (console) m" + R + "@example.com: ";
  EXPECT_THAT(log, ::testing::HasSubstr(who + "[Brimlet] '" + R +
                                        " x'에 새 글 1건이 수집되었습니다. brimlet.example\n"));
  EXPECT_THAT(log, ::testing::HasSubstr(who + "[Brimlet] '" + R + R +
                                        " 채널'에 새 글 2건이 수집되었습니다. brimlet.example\n"));
  // The report's line breaks are expected as a backslash and an "n", which keeps a message of
  // several lines on one line of the log.
  EXPECT_THAT(log, ::testing::HasSubstr(who + "[Brimlet] 아침 보고서 — 아침" + R + "\\n· " + R + R +
                                        " 채널: 새 글 1건 — 제목" + R + "\\n"));
  // Every notification must also have been recorded with status 3, not just printed.
  EXPECT_EQ(sql("SELECT count(*) FROM brimlet_notification WHERE status = 3").integer(0, 0), 4);
}

}  // namespace
}  // namespace brimlet::notify
