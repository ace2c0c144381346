// Retention against the real database: calendar months by plan, batches, the advisory lock
// that lets one worker delete at a time, and the printed map.
#include "agent/worker/retention.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "agent/store/db.hpp"
#include "testkit/pg_database.hpp"

namespace brimlet::worker::retention {
namespace {

namespace db = store::db;

// Runs one statement in a transaction of its own and reads the first column of the first row, so
// it serves INSERT ... RETURNING id as well as SELECT count(*). The statement must return a row.
std::int64_t count(const std::string& sql) {
  return db::transaction([&](db::Connection& c) { return c.exec(sql).integer(0, 0); });
}

class Retention : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::private_database();
    testkit::reset_tables();
  }

  // A member of `plan` with one channel and its run record; returns the channel.
  std::int64_t channel_of_plan(int plan) {
    std::int64_t user =
        count(fmt::format("INSERT INTO brimlet_user (plan) VALUES ({}) RETURNING id", plan));
    std::int64_t channel =
        count(fmt::format("INSERT INTO brimlet_channel (owner_user_id, name, site_url) VALUES "
                          "({}, 'c', 'https://example.com/') RETURNING id",
                          user));
    // add_items looks this run up for its run_id; without it the max(id) there would be NULL.
    count(
        fmt::format("INSERT INTO brimlet_collection_run (channel_id, status) VALUES ({}, 2) "
                    "RETURNING id",
                    channel));
    return channel;
  }

  // Adds `n` items to the channel, created at the SQL time expression `age`.
  void add_items(std::int64_t channel, int n, const std::string& created_at,
                 const std::string& tag = "x") {
    // Keys run from tag-1 to tag-n, so a second call for the same channel needs another tag to
    // keep them distinct. The time expression is pasted in as SQL and evaluated by the database's
    // clock, not the test's.
    testkit::run_sql(fmt::format(
        "INSERT INTO brimlet_collected_item (channel_id, run_id, item_key, created_at) "
        "SELECT {0}, (SELECT max(id) FROM brimlet_collection_run WHERE channel_id = {0}), "
        "'{1}-' || g, {2} FROM generate_series(1, {3}) g",
        channel, tag, created_at, n));
  }

  std::int64_t items(std::int64_t channel, const std::string& tag) {
    return count(
        fmt::format("SELECT count(*) FROM brimlet_collected_item WHERE channel_id = {} "
                    "AND item_key LIKE '{}-%'",
                    channel, tag));
  }
};

TEST_F(Retention, EachPlanKeepsItsCalendarMonths) {
  // Just inside and just outside each plan's limit; day counts (30 per month) would cut a
  // basic or pro member's items a few days early.
  struct Case {
    int plan;
    const char* months;
    bool expires;
  };
  // Plan 7 stands for a plan without a limit: its items stay even past 100 months.
  const Case cases[] = {{0, "1 month", true},
                        {1, "6 months", true},
                        {2, "12 months", true},
                        {7, "1 month", false},
                        {7, "100 months", false}};
  std::vector<std::int64_t> channels;
  for (const Case& c : cases) {
    std::int64_t channel = channel_of_plan(c.plan);
    channels.push_back(channel);
    // The items age between this insert and the cleanup, so the inside group needs an hour's
    // margin. One second is enough for the outside group, which only moves further past the limit.
    add_items(channel, 2, fmt::format("now() - interval '{}' + interval '1 hour'", c.months),
              "inside");
    add_items(channel, 3, fmt::format("now() - interval '{}' - interval '1 second'", c.months),
              "outside");
  }
  Deleted deleted = cleanup();
  // Keyed by plan, with the number of items deleted. Plan 7 has no entry at all, rather than a
  // zero.
  EXPECT_EQ(deleted, (Deleted{{0, 3}, {1, 3}, {2, 3}}));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(fmt::format("plan {} {}", cases[i].plan, cases[i].months));
    EXPECT_EQ(items(channels[i], "inside"), 2);
    EXPECT_EQ(items(channels[i], "outside"), cases[i].expires ? 0 : 3);
  }
  // Run records stay.
  EXPECT_EQ(count("SELECT count(*) FROM brimlet_collection_run"),
            static_cast<std::int64_t>(std::size(cases)));
  EXPECT_EQ(cleanup(), Deleted{});
}

TEST_F(Retention, BatchesRunUntilOneIsShort) {
  // The totals make exactly one full batch, a full batch with one row over, and two full batches
  // with 7 over.
  for (int due : {BATCH, BATCH + 1, 2 * BATCH + 7}) {
    SCOPED_TRACE(due);
    testkit::reset_tables();
    std::int64_t channel = channel_of_plan(0);
    // No calendar month is longer than 31 days, so 40 days is past the one-month limit on whatever
    // date the test runs.
    add_items(channel, due, "now() - interval '40 days'", "old");
    add_items(channel, 4, "now()", "new");
    EXPECT_EQ(cleanup(), (Deleted{{0, due}}));
    EXPECT_EQ(items(channel, "old"), 0);
    EXPECT_EQ(items(channel, "new"), 4);
  }
}

TEST_F(Retention, AMemberMovedToTheFreePlanLosesOlderItemsAtTheNextCleanup) {
  std::int64_t channel = channel_of_plan(2);
  // Three months lies within plan 2's twelve but beyond plan 0's one, so the plan change alone
  // makes these items due.
  add_items(channel, 5, "now() - interval '3 months'");
  EXPECT_EQ(cleanup(), Deleted{});
  testkit::run_sql("UPDATE brimlet_user SET plan = 0");
  EXPECT_EQ(cleanup(), (Deleted{{0, 5}}));
}

TEST_F(Retention, AnotherHolderOfTheLockMakesItGiveUp) {
  std::int64_t channel = channel_of_plan(0);
  add_items(channel, 3, "now() - interval '2 months'");
  // Session-level advisory locks belong to their connection, and the same session could take one
  // again. The holder is therefore a separate connection, which must stay open during the cleanup.
  auto other = db::Connection::open(testkit::private_database_libpq());
  other->exec("SELECT pg_advisory_lock(hashtext($1::text))", {LOCK_KEY});
  Deleted deleted = cleanup();
  EXPECT_EQ(deleted, Deleted{});
  // Giving up yields the same empty map and log line as having nothing due; the item count below
  // shows that due rows were left in place.
  EXPECT_EQ(report_line(deleted), "retention cleanup: 삭제 대상 없음");
  EXPECT_EQ(items(channel, "x"), 3);

  other->exec("SELECT pg_advisory_unlock(hashtext($1::text))", {LOCK_KEY});
  // The same three items go once the lock is free, which shows that the lock alone held them back.
  EXPECT_EQ(cleanup(), (Deleted{{0, 3}}));
}

TEST(RetentionText, MapsRenderAsTheLogShowsThem) {
  EXPECT_EQ(render({{0, 1520}, {2, 3}}), "{0: 1520, 2: 3}");
  EXPECT_EQ(render({}), "{}");
  EXPECT_EQ(report_line({{1, 7}}), "retention cleanup: {1: 7}");
}

}  // namespace
}  // namespace brimlet::worker::retention
