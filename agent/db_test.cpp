/*
 * Checks the database settings' way in: a .env file loaded into the process environment, database
 * URLs rewritten for libpq, and timestamptz text parsed to UTC. The dotenv tests change state of
 * the whole process, so their fixture gives them a scratch directory and clears the variables
 * afterwards. The URL and timestamp tests need no fixture and run through tables of input and
 * expected result. SCOPED_TRACE names the row at work, so a failure inside a loop can be traced to
 * its input.
 */
#include "agent/db.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace brimlet::agent::db {
namespace {

namespace fs = std::filesystem;

class DotenvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes that run side by side out of each other's
    // files.
    dir_ = fs::temp_directory_path() / ("brimlet-dotenv-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    // load_dotenv sets variables of this process, and one left behind would win over the file in a
    // later test. A variable added to a test belongs in NAMES too.
    for (const char* name : NAMES) ::unsetenv(name);
  }
  // Overwrites the same .env at each call. The temporary stream is destroyed at the end of its
  // statement, so the text is flushed and the file closed before the path is returned.
  fs::path write(const std::string& text) {
    fs::path file = dir_ / ".env";
    std::ofstream(file) << text;
    return file;
  }
  // Tells an unset variable from an empty one: BT_EMPTY has to be "" while BT_OPEN has to be
  // missing.
  static std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "<unset>";
  }

  static constexpr const char* NAMES[] = {"BT_PLAIN", "BT_SPACED", "BT_DQ",    "BT_SQ",
                                          "BT_EXPORT", "BT_COMMENT", "BT_HASH", "BT_EMPTY",
                                          "BT_KEEP",   "BT_OPEN",    "BT_EQ"};
  fs::path dir_;
};

TEST_F(DotenvTest, ReadsTheCommonForms) {
  // Only double quotes turn \n into a line break; single quotes keep the backslash. Outside quotes
  // a # after a blank starts a comment, so "value # a note" gives "value" but "a#b" stays whole.
  // The first = splits, so BT_EQ is "a=b=c". The last two lines are no settings and must not make
  // the load throw.
  load_dotenv(write(
      "# settings\n"
      "\n"
      "BT_PLAIN=postgresql+psycopg://u:p@h:5432/brimlet\n"
      "  BT_SPACED =  two words  \n"
      "BT_DQ=\"line\\nnext \\\"q\\\" # kept\"\n"
      "BT_SQ='raw \\n $x # kept'\n"
      "export BT_EXPORT=yes\n"
      "BT_COMMENT=value # a note\n"
      "BT_HASH=a#b\n"
      "BT_EMPTY=\n"
      "BT_EQ=a=b=c\n"
      "BT_OPEN=\"never closed\n"
      "not a setting\n"
      "1BAD=x\n"));
  struct Case {
    const char* name;
    const char* expected;
  } cases[] = {
      {"BT_PLAIN", "postgresql+psycopg://u:p@h:5432/brimlet"},
      {"BT_SPACED", "two words"},
      {"BT_DQ", "line\nnext \"q\" # kept"},
      {"BT_SQ", "raw \\n $x # kept"},
      {"BT_EXPORT", "yes"},
      {"BT_COMMENT", "value"},
      {"BT_HASH", "a#b"},
      {"BT_EMPTY", ""},
      {"BT_EQ", "a=b=c"},
      {"BT_OPEN", "<unset>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(env(c.name), c.expected);
  }
}

TEST_F(DotenvTest, EnvironmentWinsAndAMissingFileIsNoError) {
  ::setenv("BT_KEEP", "from the environment", 1);
  // BT_PLAIN is the control: it is not in the environment, so its value shows that the file was
  // read and that only BT_KEEP was held back.
  load_dotenv(write("BT_KEEP=from the file\nBT_PLAIN=from the file\n"));
  EXPECT_EQ(env("BT_KEEP"), "from the environment");
  EXPECT_EQ(env("BT_PLAIN"), "from the file");
  EXPECT_NO_THROW(load_dotenv(dir_ / "missing.env"));
}

// The "+driver" part is dropped, the scheme is matched in any case, "postgres" becomes
// "postgresql" and outer whitespace goes. What follows "://" stays as given, percent escapes
// included.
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
  // In order: another database's scheme, an empty driver, a driver with a hyphen, no scheme, a
  // broken percent escape, and an option libpq does not know.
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
      // Reached only when nothing was thrown. It does not end the test, so the remaining URLs are
      // still tried.
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      std::string text = e.what();
      EXPECT_NE(text.find("BRIMLET_DB"), std::string::npos) << text;
      // Looks for the start of the password only, so that a message quoting a cut-off piece of it
      // fails too.
      EXPECT_EQ(text.find("Hunter2"), std::string::npos) << text;
    }
  }
}

TEST(DatabaseTimestamps, ReadsPostgresIsoOutputInAnyZone) {
  using std::chrono::microseconds;
  // The first four rows are this one instant: 21:00 at +09 and 17:30 at +05:30 are both 12:00 UTC,
  // as the offset is subtracted. An offset may carry seconds: midnight at +00:09:21 is 23:50:39 of
  // the day before.
  Timestamp noon = *base::make_utc(2026, 12, 15, 12, 0, 0);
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
  // No instant can be made of these: no finite time, no offset, a day that does not exist, a BC
  // date and an empty text.
  for (const char* bad : {"infinity", "2026-12-15 12:00:00", "2026-02-30 12:00:00+00",
                          "2026-12-15 12:00:00+00 BC", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(parse_timestamptz(bad), DatabaseError);
  }
}

}  // namespace
}  // namespace brimlet::agent::db
