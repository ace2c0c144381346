// Storing collections: deduplication, run records, the channel's fields, daily usage, and
// the channel collection roads that lead there, against the real database (and, for the
// HTML road, real Chromium).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "agent/collect/api.hpp"
#include "agent/collect/credential.hpp"
#include "agent/collect/html.hpp"
#include "agent/store/appkey.hpp"
#include "agent/store/channel.hpp"
#include "agent/store/credstore.hpp"
#include "agent/store/db.hpp"
#include "agent/store/persist.hpp"
#include "base/text.hpp"
#include "core/recipe.hpp"
#include "core/secretbox.hpp"
#include "testkit/dev_loopback.hpp"
#include "testkit/fixture_login.hpp"
#include "testkit/fixture_server.hpp"
#include "testkit/fixture_site.hpp"
#include "testkit/pg_database.hpp"
#include "testkit/run_sync.hpp"

namespace brimlet::store::channel {
namespace {

using collect::PreparedItem;
using persist::_persist;
using persist::persist_items;
using persist::record_failed_run;
using testkit::run_sync;
namespace credential = collect::credential;

// SetUp inserts these two rows with the ids written out as 7 and 70, and several queries below
// repeat the numbers, so a change here has to be made in all those places.
constexpr std::int64_t OWNER = 7;
constexpr std::int64_t CHANNEL = 70;

// The result of make_utc is dereferenced unchecked, so the arguments must form a real UTC date and
// time.
Timestamp at(int y, int mo, int d, int h, int mi) {
  return *base::make_utc(y, mo, d, h, mi, 0);
}

// Everything but the title follows from the key, so two calls with one key make a duplicate that
// only its title can tell apart. An empty `title` asks for the default, "제목 n1" for key "n1". The
// null "memo" is there to show that a JSON null survives storing.
PreparedItem item(const std::string& key, const std::string& title = "") {
  PreparedItem it;
  it.item_key = key;
  it.title = title.empty() ? "제목 " + key : title;
  it.source_url = "https://news.example/a/" + key;
  it.published_at = at(2026, 12, 1, 3, 0);
  it.data = {{"title", *it.title}, {"link", *it.source_url}, {"memo", nullptr}};
  return it;
}

// The range is half open: items(0, 3) gives k0, k1 and k2. Overlapping ranges share keys, which is
// how the tests below make items that are already known.
std::vector<PreparedItem> items(int from, int to) {
  std::vector<PreparedItem> out;
  for (int i = from; i < to; ++i)
    out.push_back(item("k" + std::to_string(i)));
  return out;
}

// One query's single value on a fresh connection (outside the code under test).
template <class F>
auto query(std::string_view sql, F read) {
  // A connection of its own sees only committed data, so a test cannot pass on rows still inside
  // an open transaction. `read` runs while the result is alive and must return a value, not a view
  // into it.
  db::Pool pool(db::libpq_url(testkit::private_database()), 1);
  auto conn = pool.acquire();
  db::Result r = conn->exec(sql);
  return read(r);
}
std::int64_t count(std::string_view sql) {
  return query(sql, [](db::Result& r) { return r.integer(0, 0); });
}
// SQL NULL comes back as "<null>", which keeps it apart from an empty string.
std::string text(std::string_view sql) {
  return query(sql, [](db::Result& r) { return r.opt_text(0, 0).value_or("<null>"); });
}

// This is a view without a copy: the string must outlive the span, so callers keep the key in a
// named variable.
std::span<const unsigned char> bytes(const std::string& key) {
  return {reinterpret_cast<const unsigned char*>(key.data()), key.size()};
}

class StoreTest : public ::testing::Test {
 protected:
  // Each test starts from one user and one channel. Many checks count whole tables, so rows left
  // from an earlier test would break them. The concurrency test also calls this by hand at the
  // start of each round.
  void SetUp() override {
    testkit::private_database();
    testkit::reset_tables();
    testkit::run_sql(
        "INSERT INTO brimlet_user (id, plan, email) VALUES (7, 0, 'm@example.com');"
        "INSERT INTO brimlet_channel (id, owner_user_id, name, site_url) "
        "VALUES (70, 7, '채널', 'https://news.example/list')");
  }
};

TEST_F(StoreTest, BatchIsDeduplicatedAgainstStoredItemsAndWithinItself) {
  persist_items(CHANNEL, OWNER, {item("old1"), item("old2"), item("old3")}, at(2026, 12, 14, 1, 0));
  // 12 items: 3 stored already, "dup" twice, 7 other new ones.
  std::vector<PreparedItem> batch = {item("old1"),
                                     item("n1"),
                                     item("dup", "first"),
                                     item("n2"),
                                     item("old2"),
                                     item("n3"),
                                     item("dup", "second"),
                                     item("n4"),
                                     item("n5"),
                                     item("old3"),
                                     item("n6"),
                                     item("n7")};
  // The odd 567 microseconds make the exact comparisons below meaningful: a time rounded to
  // milliseconds, or taken from a clock instead of this argument, would not match.
  const Timestamp now = at(2026, 12, 15, 3, 4) + std::chrono::microseconds(567);
  CollectResult result = persist_items(CHANNEL, OWNER, batch, now);

  // The 8 new ones are n1 to n7 and the first "dup"; the 4 skipped are old1 to old3 and the second
  // "dup". New and skipped add up to the total.
  EXPECT_EQ(result.total, 12);
  EXPECT_EQ(result.new_count, 8);
  EXPECT_EQ(result.skipped, 4);
  // The sample is the first ten of the twelve batch items, taken without regard to deduplication.
  // That is why index 6 shows the title "second" although the row stored for that key is "first".
  // The assertion stops the test before the indexing if the sample is shorter.
  ASSERT_EQ(result.sample.size(), 10u);
  EXPECT_EQ(result.sample[0]["item_key"], "old1") << "the sample shows known items too";
  EXPECT_EQ(result.sample[6]["title"], "second");

  EXPECT_EQ(text("SELECT title FROM brimlet_collected_item WHERE item_key = 'dup'"), "first");
  EXPECT_EQ(count("SELECT count(*) FROM brimlet_collected_item"), 11);
  // The run record, the items and the channel carry the reference time exactly.
  EXPECT_EQ(text("SELECT concat_ws(' ', status, item_total, item_new, "
                 "started_at = '2026-12-15 03:04:00.000567+00', "
                 "finished_at = started_at, updated_at = started_at, error_message IS NULL) "
                 "FROM brimlet_collection_run ORDER BY id DESC LIMIT 1"),
            "2 12 8 t t t t");
  // Only the second run has item_new = 8 (the first has 3), so the join proves that the 8 new
  // items point to their own run and carry its time.
  EXPECT_EQ(count("SELECT count(*) FROM brimlet_collected_item i JOIN brimlet_collection_run r "
                  "ON r.id = i.run_id WHERE r.item_new = 8 AND i.created_at = r.started_at "
                  "AND i.updated_at = r.started_at AND i.status = 0"),
            8);
  // The channel keeps the number of new items, 8, not the batch size of 12.
  EXPECT_EQ(
      text("SELECT concat_ws(' ', last_collected_count, "
           "last_collected_at = '2026-12-15 03:04:00.000567+00', updated_at = last_collected_at) "
           "FROM brimlet_channel WHERE id = 70"),
      "8 t t");
  // jsonb orders members by key length and then by bytes, hence link, memo, title. The "+00" holds
  // only while the session's time zone is UTC.
  EXPECT_EQ(text("SELECT data::text || ' ' || published_at::text FROM brimlet_collected_item "
                 "WHERE item_key = 'n1'"),
            R"({"link": "https://news.example/a/n1", "memo": null, "title": "제목 n1"} )"
            "2026-12-01 03:00:00+00");
  // Usage counts new items per day: 3 from the first batch and 8, not 12, from the second.
  EXPECT_EQ(text("SELECT string_agg(date::text || '=' || item_count, ',' ORDER BY date) "
                 "FROM brimlet_usage_daily WHERE user_id = 7"),
            "2026-12-14=3,2026-12-15=8");
}

TEST_F(StoreTest, HostileTextsRoundTripExactlyAndRowsFollowTheBatchOrder) {
  // The texts use what has a meaning in PostgreSQL array literals: quotes, backslashes, braces,
  // commas and the bare word NULL. The optional fields let a case ask for SQL NULL as something
  // other than "" or the text "NULL".
  struct Case {
    std::string key;
    std::optional<std::string> title, source_url, thumbnail_url;
    std::optional<Timestamp> published_at;
    Json data;
  };
  // This lies just before 2000-01-01, the zero point of PostgreSQL's timestamps, so its internal
  // value is negative, and the microseconds must survive as well.
  const Timestamp stamp = at(1999, 12, 31, 23, 59) + std::chrono::microseconds(123456);
  // Keys out of sort order, so that only the batch order explains the ids.
  const std::vector<Case> cases = {
      {"z \"quoted\" key",
       R"(say "hi", then {leave})",
       R"(C:\path\to\"file")",
       "{}",
       stamp,
       {{"q", R"("x" \ \\ \")"}, {"braces", "{a,b},{c}"}}},
      {"NULL", "NULL", "null", "", std::nullopt, {{"NULL", nullptr}, {"", ""}}},
      {"", std::nullopt, std::nullopt, std::nullopt, std::nullopt, Json::object()},
      {"m,{}",
       "",
       " padded  ",
       "\\",
       at(2026, 12, 1, 3, 0),
       {{"nested", {{"z", 1}, {"a", Json::array({1, "{", nullptr, true})}}}}},
      {"a\\",
       "line1\nline2\r\n\tend",
       "https://x.example/?q=a,b&r={1}",
       "\"",
       at(2026, 1, 2, 3, 4),
       {{"emoji", "🦊 café 한글 \u00e9"}, {"nl", "a\nb\tc"}}},
      {"k\n\"NULL\"",
       "🦊 \"NULL\" 끝\\",
       "NULL",
       "{NULL}",
       stamp,
       {{"list", Json::array({"NULL", "", "\\\"", ","})}}},
  };
  std::vector<PreparedItem> batch;
  for (const Case& c : cases) {
    PreparedItem it;
    it.item_key = c.key;
    it.title = c.title;
    it.source_url = c.source_url;
    it.thumbnail_url = c.thumbnail_url;
    it.published_at = c.published_at;
    it.data = c.data;
    batch.push_back(it);
  }
  // A stored key and a repeat in the middle of the batch are skipped without breaking the order.
  persist_items(CHANNEL, OWNER, {item("held")}, at(2026, 12, 14, 1, 0));
  // After both inserts the stored key sits at index 2 and the repeat at index 4. The repeat has to
  // come after the real "NULL" case at index 1, because the first occurrence is the one that is
  // kept; placed earlier, it would be stored in place of the case.
  batch.insert(batch.begin() + 2, item("held"));
  batch.insert(batch.begin() + 4, item("NULL", "a repeat"));

  CollectResult result = _persist(CHANNEL, OWNER, batch, at(2026, 12, 15, 1, 0));
  EXPECT_EQ(result.new_count, static_cast<std::int64_t>(cases.size()));
  EXPECT_EQ(result.skipped, 2);

  db::Pool pool(db::libpq_url(testkit::private_database()), 1);
  auto conn = pool.acquire();
  // With "held" left out, ordering by id must give the cases back in batch order, so that row r
  // can be compared with cases[r].
  db::Result rows = conn->exec(
      "SELECT item_key, title, source_url, thumbnail_url, published_at, data::text "
      "FROM brimlet_collected_item WHERE item_key <> 'held' ORDER BY id");
  ASSERT_EQ(rows.rows(), static_cast<int>(cases.size()));
  for (int r = 0; r < rows.rows(); ++r) {
    const Case& c = cases[static_cast<std::size_t>(r)];
    SCOPED_TRACE(c.key);
    EXPECT_EQ(rows.text(r, 0), c.key);
    // Two empty optionals compare equal, but an empty optional and "" do not. Row 2 must therefore
    // have a NULL title and row 3 an empty one.
    EXPECT_EQ(rows.opt_text(r, 1), c.title);
    EXPECT_EQ(rows.opt_text(r, 2), c.source_url);
    EXPECT_EQ(rows.opt_text(r, 3), c.thumbnail_url);
    EXPECT_EQ(rows.opt_timestamp(r, 4), c.published_at);
    // jsonb keeps its own member order: compare as unordered objects.
    EXPECT_EQ(nlohmann::json::parse(rows.text(r, 5)), nlohmann::json::parse(base::dumps(c.data)));
  }
  // jsonb's own text form, non-ASCII as is.
  EXPECT_EQ(rows.text(4, 5), R"({"nl": "a\nb\tc", "emoji": "🦊 café 한글 é"})");
}

TEST_F(StoreTest, AllKnownStillWritesADoneRunAndAZeroUsageRow) {
  persist_items(CHANNEL, OWNER, items(0, 3), at(2026, 12, 13, 9, 0));
  CollectResult result = persist_items(CHANNEL, OWNER, items(0, 3), at(2026, 12, 14, 9, 0));
  EXPECT_EQ(result.new_count, 0);
  EXPECT_EQ(result.skipped, 3);
  EXPECT_EQ(text("SELECT status || ' ' || item_new FROM brimlet_collection_run "
                 "ORDER BY id DESC LIMIT 1"),
            "2 0");
  // The count is overwritten by the latest run: the 3 from the first batch gives way to 0.
  EXPECT_EQ(count("SELECT last_collected_count FROM brimlet_channel WHERE id = 70"), 0);
  EXPECT_EQ(count("SELECT item_count FROM brimlet_usage_daily WHERE date = '2026-12-14'"), 0);

  // An empty batch is a run too.
  CollectResult none = persist_items(CHANNEL, OWNER, {}, at(2026, 12, 14, 10, 0));
  EXPECT_EQ(none.total, 0);
  // The three are the run that stored k0 to k2, the one that found them known and the empty one.
  EXPECT_EQ(count("SELECT count(*) FROM brimlet_collection_run WHERE status = 2"), 3);
}

TEST_F(StoreTest, UsageCountsTheUtcDateOfTheReferenceTime) {
  // 08:30 in Korea on the 15th is 23:30 UTC on the 14th.
  persist_items(CHANNEL, OWNER, items(0, 2), at(2026, 12, 14, 23, 30));
  // 23:59 UTC still belongs to the 14th, which makes 2 + 3 = 5, and midnight starts the 15th with
  // 1. Counted by Korean date, all three batches would fall on the 15th as one sum of 6.
  persist_items(CHANNEL, OWNER, items(2, 5), at(2026, 12, 14, 23, 59));
  persist_items(CHANNEL, OWNER, items(5, 6), at(2026, 12, 15, 0, 0));
  EXPECT_EQ(text("SELECT string_agg(date::text || '=' || item_count, ',' ORDER BY date) "
                 "FROM brimlet_usage_daily"),
            "2026-12-14=5,2026-12-15=1");
}

TEST_F(StoreTest, AFailureWhileStoringLeavesNoTrace) {
  // An owner that does not exist breaks the last step, after the items went in.
  EXPECT_THROW(persist_items(CHANNEL, 999, items(0, 5), at(2026, 12, 15, 1, 0)), DatabaseError);
  // Counts cannot be negative, so a sum of zero means that all three tables are empty: the run and
  // the items written before the failing step were rolled back with it.
  EXPECT_EQ(count("SELECT (SELECT count(*) FROM brimlet_collection_run) + "
                  "(SELECT count(*) FROM brimlet_collected_item) + "
                  "(SELECT count(*) FROM brimlet_usage_daily)"),
            0);
  // The channel's own fields belong to the same transaction, so its collection time is still
  // unset.
  EXPECT_EQ(text("SELECT last_collected_at FROM brimlet_channel"), "<null>");
}

TEST_F(StoreTest, ConcurrentOverlappingBatchesStoreEachItemOnce) {
  for (int round = 0; round < 5; ++round) {
    testkit::reset_tables();
    SetUp();
    CollectResult a, b;
    // Both threads spin on this flag, so that the two stores start as nearly together as possible
    // and really overlap.
    std::atomic<bool> go = false;
    std::thread first([&] {
      while (!go)
        std::this_thread::yield();
      a = _persist(CHANNEL, OWNER, items(0, 300), at(2026, 12, 15, 1, 0));
    });
    // The batches share k150 to k299. Together they hold 450 distinct keys out of 600 items.
    std::thread second([&] {
      while (!go)
        std::this_thread::yield();
      b = _persist(CHANNEL, OWNER, items(150, 450), at(2026, 12, 15, 1, 0));
    });
    go = true;
    // The results are written by the threads and may be read only after both joins.
    first.join();
    second.join();
    SCOPED_TRACE(round);
    EXPECT_EQ(count("SELECT count(*) FROM brimlet_collected_item"), 450);
    EXPECT_EQ(count("SELECT count(DISTINCT item_key) FROM brimlet_collected_item"), 450);
    // The sum may exceed 450, since each run can count a shared key as new while the other is
    // storing it. The table still holds 450 rows, and usage and run records must agree with the
    // counts that the two calls returned.
    EXPECT_GE(a.new_count + b.new_count, 450);
    EXPECT_EQ(count("SELECT item_count FROM brimlet_usage_daily"), a.new_count + b.new_count);
    EXPECT_EQ(count("SELECT sum(item_new) FROM brimlet_collection_run"), a.new_count + b.new_count);
  }
}

TEST_F(StoreTest, FailedRunsAreCutAndCountedInARow) {
  // One-byte and three-byte characters alternate: 2500 code points in 5000 bytes. The expected cut
  // at 2000 code points falls at byte 4000, so a cut by bytes would give a different text.
  std::string long_error;
  for (int i = 0; i < 2500; ++i)
    long_error += (i % 2 ? "가" : "a");
  persist_items(CHANNEL, OWNER, items(0, 1), at(2026, 12, 14, 1, 0));
  persist_items(CHANNEL, OWNER, items(1, 2), at(2026, 12, 14, 2, 0));
  // The return value is the length of the current streak of failed runs, this one included.
  EXPECT_EQ(record_failed_run(CHANNEL, long_error), 1);
  EXPECT_EQ(record_failed_run(CHANNEL, std::nullopt), 2);
  EXPECT_EQ(record_failed_run(CHANNEL, "TimeoutError: page took too long"), 3);
  // Dollar quoting lets the text go into the SQL without escaping, which works because it contains
  // no dollar sign.
  EXPECT_EQ(
      text("SELECT error_message = $$" + std::string(base::code_point_prefix(long_error, 2000)) +
           "$$ FROM brimlet_collection_run WHERE status = 3 ORDER BY id LIMIT 1"),
      "t");
  // OFFSET 1 picks the second failure, recorded without a message. The brackets show that it was
  // stored as an empty text: with NULL the whole concatenation would be NULL.
  EXPECT_EQ(text("SELECT '[' || error_message || ']' FROM brimlet_collection_run "
                 "WHERE status = 3 ORDER BY id OFFSET 1 LIMIT 1"),
            "[]");
  EXPECT_EQ(count("SELECT count(*) FROM brimlet_collection_run WHERE status = 3 AND "
                  "started_at = finished_at AND finished_at IS NOT NULL"),
            3);
  // A stored collection ends the streak; a long one is counted up to 10.
  persist_items(CHANNEL, OWNER, {}, at(2026, 12, 14, 3, 0));
  EXPECT_EQ(record_failed_run(CHANNEL, "x"), 1);
  std::int64_t last = 0;
  // With the failure just above, these twelve make a streak of 13, yet the reported number stops
  // at 10.
  for (int i = 0; i < 12; ++i)
    last = record_failed_run(CHANNEL, "x");
  EXPECT_EQ(last, 10);
}

// ---- the collection roads ---------------------------------------------------------------

// A list API with as many pages as asked: page N holds items N*10 .. N*10+9.
class EndlessApi {
 public:
  // A request without a page number gets page 1, ids 10 to 19. No page is ever empty or a repeat
  // of another, so the server gives the collector no reason to stop and only the recipe's page
  // limit ends a run.
  EndlessApi() {
    server_.get("/api/list", [](const httplib::Request& req, httplib::Response& res) {
      int page = std::stoi(req.has_param("page") ? req.get_param_value("page") : "1");
      Json list = Json::array();
      for (int i = 0; i < 10; ++i) {
        int n = page * 10 + i;
        list.push_back({{"id", n}, {"title", "기사 " + std::to_string(n)}});
      }
      res.set_content(Json{{"items", list}}.dump(), "application/json");
    });
    server_.start();
  }
  std::string url() const { return server_.url("/api/list"); }
  std::size_t requests() const { return server_.requests_to("/api/list").size(); }
  testkit::FixtureServer& server() { return server_; }

 private:
  testkit::FixtureServer server_;
};

// The item key is taken from "id", which differs across the pages of EndlessApi. Items are
// therefore new on a first run, and the totals are simply ten times the number of pages.
Json api_recipe(const std::string& url, int max_pages) {
  return {{"source", "api"},
          {"url", url},
          {"method", "GET"},
          {"list_path", "items"},
          {"fields", {{{"name", "id"}, {"path", "id"}}, {{"name", "title"}, {"path", "title"}}}},
          {"map", {{"title", "title"}}},
          {"key", {{"paths", {"id"}}}},
          {"pagination", {{"page_path", "page"}, {"max_pages", max_pages}}}};
}

// An API shaped like many public ones: GET with page-number paging ("page", "per_page"),
// the answer a list at the top, the total only in a header (which the road does not read,
// so paging ends at the first empty page).
class TopListApi {
 public:
  static constexpr int TOTAL = 25;

  TopListApi() {
    server_.get("/api/posts", [](const httplib::Request& req, httplib::Response& res) {
      const int page = std::stoi(req.get_param_value("page"));
      const int per_page = std::stoi(req.get_param_value("per_page"));
      Json list = Json::array();
      for (int n = (page - 1) * per_page + 1; n <= std::min(page * per_page, TOTAL); ++n) {
        list.push_back({{"id", 1000 + n},
                        {"title", "공지 " + std::to_string(n)},
                        {"html_url", "https://forum.example/posts/" + std::to_string(1000 + n)},
                        {"created_at", "2026-12-01T03:00:00Z"},
                        {"user", {{"login", "writer" + std::to_string(n % 3)}}}});
      }
      res.set_header("X-Total-Count", std::to_string(TOTAL));
      res.set_content(list.dump(), "application/json");
    });
    server_.start();
  }
  std::string url() const { return server_.url("/api/posts"); }
  std::vector<testkit::LoggedRequest> requests() const { return server_.requests_to("/api/posts"); }

 private:
  testkit::FixtureServer server_;
};

Json top_list_recipe(const std::string& url) {
  Json doc = Json::parse(R"({"source": "api", "method": "GET", "list_path": "",
      "fields": [{"name": "id", "path": "id"}, {"name": "title", "path": "title"},
                 {"name": "link", "path": "html_url"}, {"name": "author", "path": "user.login"},
                 {"name": "created", "path": "created_at"}],
      "map": {"title": "title", "url": "link", "published": "created"},
      "key": {"paths": ["id"]},
      "pagination": {"page_path": "page", "size_path": "per_page", "size": 10,
                     "max_pages": 10}})");
  doc["url"] = url;
  return doc;
}

// This seals with the application key, as opposed to the foreign key used in the test of secrets
// that cannot be opened. The key needs a name because bytes() only points into it.
std::string sealed(const std::string& plaintext) {
  std::string key = appkey::get_or_create();
  return core::secretbox::encrypt(bytes(key), plaintext);
}

class RoadTest : public StoreTest {
 protected:
  // All five columns are written on each call. An argument left out clears the secret or session,
  // or puts back the default address, so nothing carries over from an earlier call in the same
  // test.
  void set_channel(const Json& recipe, int recipe_level = 0,
                   std::optional<std::string> secret_enc = {},
                   std::optional<std::string> session_enc = {},
                   const std::string& site_url = "https://news.example/list") {
    db::Pool pool(db::libpq_url(testkit::private_database()), 1);
    auto conn = pool.acquire();
    conn->exec(
        "UPDATE brimlet_channel SET recipe = $2::jsonb, recipe_level = $3, secret_enc = $4, "
        "session_state_enc = $5, site_url = $6 WHERE id = $1",
        {CHANNEL, db::json_param(recipe), recipe_level, secret_enc, session_enc, site_url});
  }
  // No warm browser is passed, so an HTML recipe is read in a browser opened for that run.
  CollectResult run_channel(bool dry_run = false) {
    return run_sync(io, collect_channel(CHANNEL, dry_run, at(2026, 12, 15, 1, 0)));
  }
  // Zero means that no run, no item and no usage row was written; the refusal and dry-run tests
  // rely on this.
  static std::int64_t written() {
    return count(
        "SELECT (SELECT count(*) FROM brimlet_collection_run) + "
        "(SELECT count(*) FROM brimlet_collected_item) + "
        "(SELECT count(*) FROM brimlet_usage_daily)");
  }

  boost::asio::io_context io;
  testkit::DevLoopback loopback;
};

TEST_F(RoadTest, RefusalsComeBeforeAnyWork) {
  // The inner catch checks the message and throws again, so that the macro outside still sees the
  // exception and checks its type.
  EXPECT_THROW(
      {
        try {
          run_sync(io, collect_channel(999));
        } catch (const ValueError& e) {
          EXPECT_EQ(e.message(), "channel 999 not found");
          throw;
        }
      },
      ValueError);

  // The first case has both faults, code level and no recipe, and expects the code message: the
  // level is checked before the recipe. An empty object counts as no recipe.
  struct Case {
    const char* name;
    Json recipe;
    int level;
    std::string message;
  } cases[] = {
      {"code recipe without recipe", nullptr, 2, std::string(CODE_RECIPE_MESSAGE)},
      {"code recipe", Json{{"row", "tr"}, {"fields", {{{"name", "t"}}}}}, 2,
       std::string(CODE_RECIPE_MESSAGE)},
      {"no recipe", nullptr, 0, std::string(NO_RECIPE_MESSAGE)},
      {"empty recipe", Json::object(), 1, std::string(NO_RECIPE_MESSAGE)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_channel(c.recipe, c.level);
    try {
      run_channel();
      ADD_FAILURE() << "collected";
    } catch (const ValueError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
  // This recipe is neither missing nor empty, so it passes both refusals above and fails in the
  // recipe's own validation, with a different error type.
  set_channel(Json{{"row", ""}, {"fields", Json::array()}});
  EXPECT_THROW(run_channel(), core::recipe::RecipeError);
  EXPECT_EQ(written(), 0);
}

TEST_F(RoadTest, SecretsThatCannotBeOpenedFailWithTheSecretBoxErrorAndWriteNothing) {
  std::string other_key(32, 'k');
  // This is well-formed content under the wrong key. It is tried first as an API channel's secrets
  // and then as an HTML channel's session, and both roads must fail in the same way.
  std::string foreign = core::secretbox::encrypt(bytes(other_key), R"({"headers": {"X": "1"}})");
  EndlessApi api;
  set_channel(api_recipe(api.url(), 1), 0, foreign);
  EXPECT_THROW(run_channel(), core::secretbox::InvalidTag);
  set_channel(Json{{"row", "tr"}, {"fields", {{{"name", "t"}}}}}, 0, std::nullopt, foreign);
  EXPECT_THROW(run_channel(), core::secretbox::InvalidTag);
  // Sealed with our key but not JSON: the error must not quote the plaintext.
  set_channel(api_recipe(api.url(), 1), 0, sealed("Bearer hunter2-not-json"));
  try {
    run_channel();
    ADD_FAILURE() << "collected";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos) << e.what();
  }
  // No request went out, so the secrets are opened before the first page is fetched.
  EXPECT_EQ(api.requests(), 0u);
  EXPECT_EQ(written(), 0);
}

TEST_F(RoadTest, ApiChannelsGoThroughTheApiRoadWithTheirSecretHeaders) {
  EndlessApi api;
  // A code-level API channel still runs: the code-recipe refusal is the HTML road's.
  set_channel(api_recipe(api.url(), 2), 2, sealed(R"({"headers": {"X-Api-Key": "k-123"}})"));

  CollectResult dry = run_channel(/*dry_run=*/true);
  // The recipe allows two pages but a dry run fetches one. It still fills the sample, while
  // new_count stays 0 because nothing is stored.
  EXPECT_EQ(api.requests(), 1u);
  EXPECT_EQ(dry.total, 10);
  EXPECT_EQ(dry.new_count, 0);
  EXPECT_EQ(dry.sample.size(), 10u);
  EXPECT_EQ(written(), 0);

  // Without this the dry run's request would be counted with the two of the stored run.
  api.server().clear_log();
  CollectResult stored = run_channel();
  EXPECT_EQ(stored.total, 20);
  EXPECT_EQ(stored.new_count, 20);
  auto requests = api.server().requests_to("/api/list");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("X-Api-Key"), "k-123");
  // The numeric id 13, from page 1, is stored as the text key '13'.
  EXPECT_EQ(count("SELECT count(*) FROM brimlet_collected_item WHERE item_key = '13'"), 1);
}

// A stored API collection reads the pages its recipe asks for, past the HTML road's 20 and
// the former cap of 100, up to API_MAX_PAGES; one cut there is stored, says so in its result
// and logs a warning naming the channel.
TEST_F(RoadTest, StoredApiCollectionsFollowTheirPageCountUpToTheCap) {
  EndlessApi api;
  collect::api::Pause quick = []() -> boost::asio::awaitable<void> { co_return; };
  std::optional<std::int64_t> channel = CHANNEL, owner = OWNER;
  auto recipe = core::apirecipe::from_dict(api_recipe(api.url(), 150));
  CollectResult result = run_sync(
      io, collect_api(recipe, channel, owner, std::nullopt, false, at(2026, 12, 15, 1, 0), quick));
  EXPECT_EQ(api.requests(), 150u);
  EXPECT_EQ(result.new_count, 1500);
  EXPECT_FALSE(result.to_json().contains("cut"));

  api.server().clear_log();
  auto endless = core::apirecipe::from_dict(api_recipe(api.url(), 5000));
  testing::internal::CaptureStderr();
  CollectResult cut = run_sync(
      io, collect_api(endless, channel, owner, std::nullopt, false, at(2026, 12, 16, 1, 0), quick));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(api.requests(), static_cast<std::size_t>(collect::api::API_MAX_PAGES));
  EXPECT_EQ(cut.total, 10000);
  EXPECT_EQ(cut.new_count, 8500);
  EXPECT_EQ(base::dumps(cut.to_json()["cut"]),
            R"({"bound": "pages", "limit": 1000, "page": 1000})");
  EXPECT_NE(log.find("[collect] channel 70: the collection stopped after 1000 pages, the most one "
                     "API collection reads; the 10000 items read are kept; lower the recipe's "
                     "max_pages\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(count("SELECT count(*) FROM brimlet_collection_run WHERE status = 2 AND "
                  "item_total = 10000 AND item_new = 8500"),
            1);

  api.server().clear_log();
  auto none = core::apirecipe::from_dict(api_recipe(api.url(), -1));
  CollectResult empty =
      run_sync(io, collect_api(none, channel, owner, std::nullopt, false, std::nullopt, quick));
  EXPECT_EQ(api.requests(), 0u);
  EXPECT_EQ(empty.total, 0);

  EXPECT_THROW(run_sync(io, collect_api(recipe)), ValueError) << "storing without ids";
}

// An API that answers with a list at the top is collected through the empty list path:
// page after page until the first empty one, every item stored.
TEST_F(RoadTest, ApiListsAtTheTopAreCollectedAndStored) {
  TopListApi api;
  auto recipe = core::apirecipe::from_dict(top_list_recipe(api.url()));
  collect::api::Pause quick = []() -> boost::asio::awaitable<void> { co_return; };
  std::optional<std::int64_t> channel = CHANNEL, owner = OWNER;
  CollectResult result = run_sync(
      io, collect_api(recipe, channel, owner, std::nullopt, false, at(2026, 12, 15, 1, 0), quick));
  EXPECT_EQ(result.total, TopListApi::TOTAL);
  EXPECT_EQ(result.new_count, TopListApi::TOTAL);
  const auto requests = api.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].target, "/api/posts?page=1&per_page=10");
  EXPECT_EQ(requests[3].target, "/api/posts?page=4&per_page=10");
  EXPECT_EQ(count("SELECT count(*) FROM brimlet_collected_item"), TopListApi::TOTAL);
  EXPECT_EQ(text("SELECT title || ' ' || source_url || ' ' || (data->>'author') || ' ' || "
                 "to_char(published_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI') "
                 "FROM brimlet_collected_item WHERE item_key = '1025'"),
            "공지 25 https://forum.example/posts/1025 writer1 2026-12-01 03:00");
}

TEST_F(RoadTest, HtmlChannelsAreCollectedStoredAndDeduplicatedOnTheNextRun) {
  testkit::FixtureSite site;
  Json board = Json::parse(testkit::SITE_BOARD_RECIPE);
  // Two pages of ten make the stored run's 20 items, while the dry run stops after one page, as on
  // the API road.
  board["pagination"]["max_pages"] = 2;
  set_channel(board, 0, std::nullopt, std::nullopt, site.url("/board/list.do"));

  CollectResult dry = run_channel(/*dry_run=*/true);
  EXPECT_EQ(dry.total, 10);
  EXPECT_EQ(dry.sample.size(), 10u);
  EXPECT_EQ(site.server().requests_to("/board/list.do").size(), 1u);
  EXPECT_EQ(written(), 0);

  CollectResult first = run_channel();
  EXPECT_EQ(first.total, 20);
  EXPECT_EQ(first.new_count, 20);
  EXPECT_EQ(first.sample[0]["title"], testkit::board_title(0));
  // The board has not changed, so the second run reads the same 20 items and finds each key
  // already stored.
  CollectResult second = run_channel();
  EXPECT_EQ(second.new_count, 0);
  EXPECT_EQ(second.skipped, 20);
  EXPECT_EQ(count("SELECT count(*) FROM brimlet_collected_item"), 20);
}

TEST_F(RoadTest, AChannelsOwnSessionIsUsedAndNeverRenewed) {
  testkit::FixtureSite site;
  Json member = {{"row", "li.member"},
                 {"fields", {{{"name", "title"}, {"selector", "a"}}}},
                 {"pagination", {{"type", "none"}}}};
  // The owner has a replay credential for the site, which must stay untouched.
  testkit::run_sql(
      "INSERT INTO brimlet_credential (user_id, site_host, login_url, username_enc, "
      "password_enc) VALUES (7, '127.0.0.1', 'http://127.0.0.1:1/login', 'x', 'y')");
  Json good = {
      {"cookies",
       {{{"name", "sid"}, {"value", "member-ok"}, {"domain", "127.0.0.1"}, {"path", "/"}}}},
      {"origins", Json::array()}};
  set_channel(member, 0, std::nullopt, sealed(good.dump()), site.url("/member/list"));
  EXPECT_GT(run_channel().new_count, 0);

  // Only the cookie's value differs from the working session, so the empty result can come only
  // from the expired login.
  Json stale = good;
  stale["cookies"][0]["value"] = "expired";
  set_channel(member, 0, std::nullopt, sealed(stale.dump()), site.url("/member/list"));
  CollectResult empty = run_channel();
  EXPECT_EQ(empty.total, 0);
  EXPECT_EQ(count("SELECT count(*) FROM brimlet_collection_run WHERE item_total = 0"), 1);
  EXPECT_EQ(text("SELECT coalesce(last_error, 'untouched') FROM brimlet_credential"), "untouched");
}

// A members' board behind the login fixture: rows only with the replayed session cookie.
class MembersSite {
 public:
  // A visitor without the renewed cookie still gets a normal page, only with an empty list. An
  // expired session thus shows up as zero rows and not as an HTTP error, which is the condition
  // that starts a renewal.
  MembersSite() {
    testkit::add_login_pages(server_, {"member-7f3a", "pw-Zq81-marker"});
    server_.get("/board", [](const httplib::Request& req, httplib::Response& res) {
      std::string rows;
      if (req.get_header_value("Cookie").find("sid=replay-ok") != std::string::npos) {
        for (int i = 1; i <= 3; ++i) {
          rows += "<li class='post'><a href='/post?id=" + std::to_string(i) + "'>글 " +
                  std::to_string(i) + "</a></li>";
        }
      }
      res.set_content("<html><body><ul>" + rows + "</ul></body></html>", "text/html");
    });
    server_.start();
  }
  std::string url(std::string_view path) const { return server_.url(path); }
  std::size_t board_visits() const { return server_.requests_to("/board").size(); }

 private:
  testkit::FixtureServer server_;
};

// Without pagination each reading of the board is one request, so board_visits() counts the
// attempts directly.
const Json POSTS = {{"row", "li.post"},
                    {"fields", {{{"name", "title"}, {"selector", "a"}}}},
                    {"map", {{"title", "title"}}},
                    {"pagination", {{"type", "none"}}}};

// The owner's login for the site, with a session the site no longer accepts.
void save_expired_login(const MembersSite& site, const std::string& password) {
  // The session is stale in either test; `password` decides whether the replayed login can
  // succeed.
  Json stale = {
      {"cookies",
       {{{"name", "sid"}, {"value", "expired"}, {"domain", "127.0.0.1"}, {"path", "/"}}}}};
  credstore::save(OWNER, site.url("/login"), "member-7f3a", password, stale);
}

TEST_F(RoadTest, AnExpiredStoredSessionIsRenewedOnceByReplay) {
  MembersSite site;
  // The channel gets no session of its own, so the owner's stored one is used, and only that one
  // may be renewed.
  set_channel(POSTS, 0, std::nullopt, std::nullopt, site.url("/board"));
  save_expired_login(site, "pw-Zq81-marker");

  CollectResult result = run_channel();
  // The first reading gives no rows and the second, after the login, gives posts 1 to 3.
  EXPECT_EQ(result.new_count, 3);
  EXPECT_EQ(site.board_visits(), 2u) << "read once with the old session, once with the new";
  EXPECT_EQ(text("SELECT coalesce(last_error, 'none') FROM brimlet_credential"), "none");
  EXPECT_EQ(count("SELECT count(*) FROM brimlet_collected_item"), 3);
}

TEST_F(RoadTest, AFailedRenewalStoresAnEmptyRunAndTellsTheMember) {
  MembersSite site;
  set_channel(POSTS, 0, std::nullopt, std::nullopt, site.url("/board"));
  save_expired_login(site, "not-the-password");

  CollectResult result = run_channel();
  EXPECT_EQ(result.total, 0);
  // The login failed, so there is no new session to try and the board is not read again.
  EXPECT_EQ(site.board_visits(), 1u);
  // The run still counts as done (status 2) with no items; the reason goes to the credential's
  // last_error and not into a failed run.
  EXPECT_EQ(text("SELECT status || ' ' || item_total FROM brimlet_collection_run"), "2 0");
  EXPECT_EQ(text("SELECT last_error FROM brimlet_credential"), credential::NOT_COMPLETED);

  // Without any stored session there is nothing to renew.
  testkit::run_sql("DELETE FROM brimlet_credential");
  run_channel();
  // This is one more visit than before: an empty board with no stored login is read once and
  // stored as a second empty run.
  EXPECT_EQ(site.board_visits(), 2u);
  EXPECT_EQ(count("SELECT count(*) FROM brimlet_collection_run"), 2);
}

// A list API whose answer the test sets: `shown` items from `first` on, with titles or
// without.
class SwitchableApi {
 public:
  SwitchableApi() {
    server_.get("/api/list", [this](const httplib::Request&, httplib::Response& res) {
      Json list = Json::array();
      for (int i = 0; i < shown.load(); ++i) {
        Json entry = {{"id", first.load() + i}};
        if (titled.load()) entry["title"] = "기사 " + std::to_string(first.load() + i);
        list.push_back(std::move(entry));
      }
      res.set_content(Json{{"items", list}}.dump(), "application/json");
    });
    server_.start();
  }
  std::string url() const { return server_.url("/api/list"); }

  std::atomic<int> first{0}, shown{0};
  std::atomic<bool> titled{true};

 private:
  testkit::FixtureServer server_;
};

// A stored collection that looks as if the site changed under the recipe fails with a text
// that says so, and stores nothing; judged against the channel's own past only, so that a
// new channel or one that was always empty or untitled is stored as before. Dry runs are
// never judged.
TEST_F(RoadTest, ACollectionThatStopsYieldingFailsInsteadOfLookingDone) {
  SwitchableApi api;
  set_channel(api_recipe(api.url(), 1));
  const auto failure = [&]() -> std::string {
    try {
      run_channel();
      return "stored";
    } catch (const Error& e) {
      return describe(e);
    }
  };
  const auto runs = [] { return count("SELECT count(*) FROM brimlet_collection_run"); };

  // A new channel: empty, then untitled listings are stored as they are.
  EXPECT_EQ(failure(), "stored");
  api.shown = 4;
  api.titled = false;
  EXPECT_EQ(failure(), "stored");
  // Three runs with titled items make a past to judge against.
  api.titled = true;
  for (int run = 0; run < 3; ++run) {
    api.first = 100 + run * 6;
    api.shown = 6;
    EXPECT_EQ(failure(), "stored");
  }
  ASSERT_EQ(runs(), 5);

  api.shown = 0;
  EXPECT_EQ(failure(), "RuntimeError: " + std::string(persist::NO_ITEMS_MESSAGE));
  EXPECT_EQ(run_channel(/*dry_run=*/true).total, 0);
  api.first = 500;
  api.shown = 4;
  api.titled = false;
  EXPECT_EQ(
      failure(),
      "RuntimeError: 수집한 항목 4개 중 4개의 제목이 비어 있습니다. 이전 수집에서는 제목이 "
      "있었으므로 사이트의 페이지 구성이 바뀌었을 수 있습니다. 채널의 레시피를 확인해 주세요");
  EXPECT_EQ(runs(), 5) << "a suspect collection stores no run and no item";
  EXPECT_EQ(count("SELECT count(*) FROM brimlet_collected_item WHERE item_key = '500'"), 0);

  // Titled items again: stored.
  api.titled = true;
  EXPECT_EQ(failure(), "stored");
}

}  // namespace
}  // namespace brimlet::store::channel
