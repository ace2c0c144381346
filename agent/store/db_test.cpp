/*
 * Checks the text conversions at the database's edge without opening a connection. libpq_url must
 * turn a configured URL into one libpq accepts, or throw a ValueError that keeps the password out
 * of its message. parse_timestamptz must reduce PostgreSQL's zoned timestamps to one UTC instant
 * and throw DatabaseError on anything else.
 */
#include "agent/store/db.hpp"

#include <gtest/gtest.h>

namespace brimlet::store::db {
namespace {

TEST(DatabaseUrl, DriverQualifiedAndPlainSchemesBecomeLibpqUrls) {
  struct Case {
    const char* given;
    const char* expected;
  } cases[] = {
      {"postgresql+psycopg://u:p@db.example:5432/brimlet",
       "postgresql://u:p@db.example:5432/brimlet"},
      {"postgresql+psycopg2://u@h/brimlet?sslmode=require",
       "postgresql://u@h/brimlet?sslmode=require"},
      {"PostgreSQL+AsyncPG://h/brimlet", "postgresql://h/brimlet"},
      {"postgres://h:6543/x", "postgresql://h:6543/x"},
      {"postgresql://%2Ftmp%2Fsock/brimlet", "postgresql://%2Ftmp%2Fsock/brimlet"},
      {"  postgresql+psycopg://h/brimlet\n", "postgresql://h/brimlet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(libpq_url(c.given), c.expected);
  }
}

TEST(DatabaseUrl, MalformedUrlsNameTheVariableAndNeverThePassword) {
  // In order: another database's scheme, an empty driver name, a driver name with a hyphen, no
  // scheme at all, a broken percent escape, and an option libpq does not know.
  const char* cases[] = {
      "mysql+pymysql://admin:Hunter2Secret@h/brimlet",
      "postgresql+://admin:Hunter2Secret@h/brimlet",
      "postgresql+psy-copg://admin:Hunter2Secret@h/brimlet",
      "admin:Hunter2Secret@h/brimlet",
      "postgresql+psycopg://admin:Hunter2Secret%zz@h/brimlet",
      "postgresql+psycopg://admin:Hunter2Secret@h/brimlet?nosuchoption=1",
  };
  for (const char* url : cases) {
    SCOPED_TRACE(url);
    try {
      libpq_url(url);
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      std::string text = e.what();
      EXPECT_NE(text.find("BRIMLET_DB"), std::string::npos) << text;
      // Searching for the first part of the password alone also catches a message that quotes it
      // cut short.
      EXPECT_EQ(text.find("Hunter2"), std::string::npos) << text;
    }
  }
}

TEST(DatabaseTimestamps, ReadsPostgresIsoOutputInAnyZone) {
  using std::chrono::microseconds;
  Timestamp noon = *base::make_utc(2026, 12, 15, 12, 0, 0);
  // The offset is subtracted from the local time: 17:30 at +05:30 is 12:00 UTC. The last row has
  // an offset with seconds, and midnight minus 00:09:21 falls at 23:50:39 on the previous day, so
  // the year changes too.
  struct Case {
    const char* text;
    Timestamp expected;
  } cases[] = {
      {"2026-12-15 12:00:00+00", noon},
      {"2026-12-15 21:00:00+09", noon},
      {"2026-12-15 07:00:00-05", noon},
      {"2026-12-15 17:30:00+05:30", noon},
      {"2026-12-15 12:00:00.5+00", noon + microseconds(500000)},
      {"2026-12-15 12:00:00.000001+00", noon + microseconds(1)},
      {"2026-12-15T12:00:00.123456+00:00", noon + microseconds(123456)},
      {"1900-01-01 00:00:00+00:09:21", *base::make_utc(1899, 12, 31, 23, 50, 39)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_timestamptz(c.text), c.expected);
  }
  for (const char* bad : {"infinity", "2026-12-15 12:00:00", "2026-02-30 12:00:00+00",
                          "2026-12-15 12:00:00+00 BC", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(parse_timestamptz(bad), DatabaseError);
  }
}

}  // namespace
}  // namespace brimlet::store::db
