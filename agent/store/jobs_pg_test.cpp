/*
 * Runs the job queue against a real PostgreSQL database and compares what the calls answer with
 * what the rows hold afterwards. A fixture resets the tables and adds one user, then helpers put
 * in channels and jobs, through the queue's own functions or by direct insert for states that
 * would otherwise need time to pass. The tests follow a job through enqueueing, claiming,
 * heartbeats, outcomes and recovery, then cover scheduled batches and announcements. Most expiries
 * are produced by rewriting a time column rather than by sleeping. Lock and concurrency tests use
 * a second connection or several threads, and a derived fixture first drains the process's one
 * listening connection.
 */
#include "agent/store/jobs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent/store/db.hpp"
#include "base/text.hpp"
#include "core/schedule.hpp"
#include "testkit/fixture_server.hpp"
#include "testkit/pg_database.hpp"
#include "testkit/scoped_env.hpp"
#include "testkit/thread_probe.hpp"

namespace brimlet::store::jobs {
namespace {

using namespace std::chrono_literals;
using db::Param;

// A statement on a pooled connection, in a transaction of its own.
db::Result sql(std::string_view statement, std::initializer_list<Param> params = {}) {
  std::vector<Param> values(params);
  // The rows are handed out of the transaction, so callers read them after it has ended. now() is
  // fixed at the start of a transaction, so a check made through here sees a later now() than the
  // one an earlier call stored; checks therefore compare columns with one another or allow a
  // margin.
  return db::transaction([&](db::Connection& c) { return c.exec(statement, values); });
}

// Reads the first column of the first row, so it serves INSERT ... RETURNING id as well as SELECT
// count(*). The statement must return at least one row.
std::int64_t count(std::string_view statement, std::initializer_list<Param> params = {}) {
  return sql(statement, params).integer(0, 0);
}

// Waits for a blocking call on another thread; a call still blocked after a minute has
// waited on a lock it should have skipped.
template <class T>
T finished(std::future<T>& call) {
  if (call.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "the call blocked";
    // Returning would not help: a future from std::async joins its thread in the destructor, so a
    // call stuck on a lock would hang the whole run there. Aborting ends the process with the
    // failure already reported.
    std::abort();
  }
  return call.get();
}

// The columns a transition writes, read back with the comparisons that matter.
struct JobRow {
  // The defaults of -1 match no status or attempt count, so a row that could not be read fails the
  // caller's comparisons instead of passing as pending with 0 attempts.
  int status = -1;
  int attempt_count = -1;
  std::optional<std::string> error_message;
  std::optional<std::string> agent_id;
  bool started = false, finished = false, leased = false, heartbeat = false;
  // Kept as the database's text, since the tests just ask whether two times are equal; no
  // conversion can lose microseconds on the way.
  std::optional<std::string> started_at, heartbeat_at;
  bool lease_is_five_minutes_after_heartbeat = false;
};

// Reads by column position, so the order of the SELECT list and the indexes 0 to 10 below must
// change together. The lease is compared with the heartbeat inside the database, where both come
// from the same now() and the five minutes match exactly; coalesce turns a missing lease or
// heartbeat into false.
JobRow read_job(std::int64_t id) {
  db::Result r =
      sql("SELECT status, attempt_count, error_message, agent_id, started_at IS NOT NULL, "
          "finished_at IS NOT NULL, lease_until IS NOT NULL, heartbeat_at IS NOT NULL, "
          "started_at::text, heartbeat_at::text, "
          "coalesce(lease_until = heartbeat_at + interval '5 minutes', false) "
          "FROM brimlet_job_queue WHERE id = $1::bigint",
          {id});
  // ASSERT_EQ returns from the function without a value and so does not compile in one that
  // returns a JobRow. The check is an EXPECT followed by an explicit return of the defaults.
  EXPECT_EQ(r.rows(), 1) << "job " << id;
  JobRow row;
  if (r.rows() != 1) return row;
  row.status = static_cast<int>(r.integer(0, 0));
  row.attempt_count = static_cast<int>(r.integer(0, 1));
  row.error_message = r.opt_text(0, 2);
  row.agent_id = r.opt_text(0, 3);
  row.started = r.boolean(0, 4);
  row.finished = r.boolean(0, 5);
  row.leased = r.boolean(0, 6);
  row.heartbeat = r.boolean(0, 7);
  row.started_at = r.opt_text(0, 8);
  row.heartbeat_at = r.opt_text(0, 9);
  row.lease_is_five_minutes_after_heartbeat = r.boolean(0, 10);
  return row;
}

// Every column of a job as text, to show that an operation changed nothing.
std::string job_snapshot(std::int64_t id) {
  // Casting the whole row to text covers columns added later too, and a write that touched just
  // updated_at would still show. The job must exist, as the first row is read unconditionally.
  return std::string(
      sql("SELECT q::text FROM brimlet_job_queue q WHERE id = $1::bigint", {id}).text(0, 0));
}

// Base of the queue tests: a clean database per test, one user to own the channels, and helpers
// that build channels, jobs and claims. Host slots are widened to 100 for the life of the fixture,
// because add_channel gives its channels one and the same site and the default of 2 would make
// claims pass over jobs these tests expect to get.
class JobQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::private_database();
    testkit::reset_tables();
    // The rollback test installs this trigger and drops it near its end. Had it stopped early, the
    // trigger would still be refusing inserts for one channel id in the tests after it.
    testkit::run_sql("DROP TRIGGER IF EXISTS refuse_channel ON brimlet_job_queue");
    user_ = count("INSERT INTO brimlet_user (email) VALUES ('m@example.com') RETURNING id");
  }

  // A new browser job, claimed at once.
  Job claim_new(std::string_view agent) {
    // The claim takes the most urgent pending job, which is the new one only while no other
    // pending job has priority 20 or more. Call it on a queue without such jobs.
    enqueue_browser("analyze", {});
    auto job = claim(agent);
    EXPECT_TRUE(job);
    return job ? *job : Job{};
  }

  // next_run_at is spliced into the statement as SQL, so it takes an expression such as "now() -
  // interval '2 hours'", while the other values are bound as parameters. The default NULL together
  // with a cron expression makes a channel that has never run, which counts as due. run_target 1
  // makes the channel local.
  std::int64_t add_channel(int run_target = 0, std::optional<std::string> cron = std::nullopt,
                           std::string_view next_run_at = "NULL") {
    return count(fmt::format("INSERT INTO brimlet_channel (owner_user_id, name, site_url, "
                             "run_target, schedule_cron, next_run_at) "
                             "VALUES ($1::bigint, 'c', 'https://example.com/', $2::integer, "
                             "$3::text, {}) RETURNING id",
                             next_run_at),
                 {user_, run_target, cron});
  }

  // A job put in directly, for the states that only time or other workers produce.
  std::int64_t add_job(std::string_view columns, std::string_view values) {
    // Both arguments are SQL lists that must line up item by item. job_type is fixed to 0, and
    // channel_id stays null unless it is named, so such a job is claimable without a channel row.
    return count(
        fmt::format("INSERT INTO brimlet_job_queue (job_type, {}) VALUES (0, {}) "
                    "RETURNING id",
                    columns, values));
  }

  std::int64_t user_ = 0;
  // These tests hold many jobs of one site running at once; the limit per site has tests of
  // its own.
  testkit::ScopedEnv host_limit_{std::string(HOST_LIMIT_VARIABLE), "100"};
};

// ---- enqueueing -----------------------------------------------------------------------------

TEST_F(JobQueueTest, EnqueuedJobsCarryTheirKindsColumns) {
  std::int64_t channel = add_channel();
  struct Case {
    const char* name;
    std::function<std::int64_t()> enqueue;
    bool with_channel;
    int job_type, priority, max_attempts;
    Json payload;
  };
  // The expected numbers are written out instead of taken from the header's constants, so a
  // changed constant shows up here. The case that passes "action" inside the payload expects
  // "interact" and not "analyze": the payload's member wins over the argument.
  std::vector<Case> cases = {
      {"collect", [&] { return enqueue_collect(channel); }, true, 0, 10, 3, nullptr},
      {"collect with priority, dry run", [&] { return enqueue_collect(channel, 7, true); }, true, 0,
       7, 3, Json{{"dry_run", true}}},
      {"browser",
       [] {
         return enqueue_browser("detect_api", {{"url", "https://예시.kr/목록"}});
       },
       false, 1, 20, 1, Json{{"action", "detect_api"}, {"url", "https://예시.kr/목록"}}},
      {"browser payload names the action",
       [] {
         return enqueue_browser("analyze", {{"user_id", 3}, {"action", "interact"}}, 25);
       },
       false, 1, 25, 1, Json{{"action", "interact"}, {"user_id", 3}}},
      {"browser without payload", [] { return enqueue_browser("sample", nullptr); }, false, 1, 20,
       1, Json{{"action", "sample"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::int64_t id = c.enqueue();
    db::Result r =
        sql("SELECT channel_id, job_type, status, priority, attempt_count, max_attempts, payload, "
            "created_at IS NOT NULL, result IS NULL AND started_at IS NULL AND lease_until IS NULL "
            "FROM brimlet_job_queue WHERE id = $1::bigint",
            {id});
    ASSERT_EQ(r.rows(), 1);
    EXPECT_EQ(r.opt_integer(0, 0), c.with_channel ? std::optional(channel) : std::nullopt);
    EXPECT_EQ(r.integer(0, 1), c.job_type);
    EXPECT_EQ(r.integer(0, 2), STATUS_PENDING);
    EXPECT_EQ(r.integer(0, 3), c.priority);
    EXPECT_EQ(r.integer(0, 4), 0);
    EXPECT_EQ(r.integer(0, 5), c.max_attempts);
    // nlohmann::json compares objects without regard to member order, so both sides are parsed
    // into it and just the content counts. For the plain collection both sides are JSON null.
    EXPECT_EQ(nlohmann::json::parse(r.json(0, 6).dump()), nlohmann::json::parse(c.payload.dump()));
    EXPECT_TRUE(r.boolean(0, 7));
    EXPECT_TRUE(r.boolean(0, 8));
  }
}

TEST_F(JobQueueTest, BrowserPayloadMustBeAnObject) {
  for (const Json& bad : {Json::array({1}), Json("url"), Json(3)}) {
    try {
      enqueue_browser("analyze", bad);
      ADD_FAILURE() << "accepted " << bad.dump();
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("payload"), std::string::npos) << e.what();
    }
  }
  // The refusals must come before anything is written: after an array, a string and a number the
  // queue is still empty.
  EXPECT_EQ(count("SELECT count(*) FROM brimlet_job_queue"), 0);
}

// ---- claiming -------------------------------------------------------------------------------

TEST_F(JobQueueTest, ClaimTakesHighestPriorityThenOldestAndReturnsTheJob) {
  std::int64_t channel = add_channel();
  // Created in this order; claimed in the expected order below.
  std::int64_t scheduled = add_job("channel_id, priority, created_at",
                                   fmt::format("{}, 5, now() - interval '3 hours'", channel));
  std::int64_t later = add_job("priority, created_at", "10, now() - interval '1 hour'");
  std::int64_t older = add_job("priority, created_at", "10, now() - interval '2 hours'");
  std::int64_t browser = enqueue_browser("analyze", {{"url", "https://a.example/"}});
  std::int64_t dry = enqueue_collect(channel, 10, true);

  std::vector<std::int64_t> order;
  // The loop ends because a claimed job is running and no longer pending, so the claim runs dry
  // after five jobs.
  while (auto job = claim("linux-test"))
    order.push_back(job->id);
  // Priority decides before age. The browser job at 20 comes first; the three at 10 follow by
  // creation time, 2 hours old, 1 hour old, then the dry run created just now; the scheduled job
  // at 5 comes last although it is the oldest at 3 hours.
  EXPECT_EQ(order, (std::vector<std::int64_t>{browser, older, later, dry, scheduled}));
}

// Every connection the pool holds, each as a lease of its own.
std::vector<db::Pool::Lease> all_idle_connections() {
  std::vector<db::Pool::Lease> leases;
  // The idle count is read once before the loop, since taking a lease lowers it. Holding the
  // leases together makes them distinct connections; taking and returning one at a time could hand
  // back the same one.
  for (std::size_t n = db::engine().idle_count(); n > 0; --n)
    leases.push_back(db::engine().acquire());
  return leases;
}

TEST_F(JobQueueTest, TheClaimsLazyCommitStaysWithTheClaim) {
  enqueue_browser("analyze", {});
  // The test cluster never waits for the disk ("off" throughout): every pooled connection
  // gets a value of its own, which the claim must leave in place.
  for (auto& lease : all_idle_connections())
    lease->exec("SET synchronous_commit = local");

  // The claim runs on one of the marked connections. If it changed synchronous_commit for the
  // session and not just for its own transaction, that connection would return to the pool with
  // another value and the commits after it would silently inherit it.
  auto job = claim("linux-test");
  ASSERT_TRUE(job);
  EXPECT_EQ(count("SELECT status FROM brimlet_job_queue WHERE id = $1::bigint", {job->id}),
            STATUS_RUNNING);
  auto leases = all_idle_connections();
  ASSERT_FALSE(leases.empty());
  for (auto& lease : leases) {
    EXPECT_EQ(lease->exec("SHOW synchronous_commit").text(0, 0), "local");
    // Read again inside a transaction, as that is how the pool's other users would meet the
    // setting.
    db::Transaction tx(*lease);
    EXPECT_EQ(lease->exec("SELECT current_setting('synchronous_commit')").text(0, 0), "local");
    tx.commit();
    // Undoes the mark, so later tests get the connection with the cluster's own value.
    lease->exec("RESET synchronous_commit");
  }
}

TEST_F(JobQueueTest, ClaimWritesTheLeaseAndKeepsTheFirstStartAcrossRetries) {
  std::int64_t channel = add_channel();
  std::int64_t id = enqueue_collect(channel, 10, true);

  auto job = claim("linux-first");
  ASSERT_TRUE(job);
  EXPECT_EQ(job->id, id);
  EXPECT_EQ(job->channel_id, channel);
  EXPECT_EQ(job->job_type, JOB_COLLECT);
  ASSERT_TRUE(job->payload);
  EXPECT_EQ(*job->payload, (Json{{"dry_run", true}}));
  EXPECT_EQ(job->attempt_count, 1);
  EXPECT_EQ(job->max_attempts, 3);
  JobRow first = read_job(id);
  EXPECT_EQ(first.status, STATUS_RUNNING);
  EXPECT_EQ(first.agent_id, "linux-first");
  EXPECT_TRUE(first.lease_is_five_minutes_after_heartbeat);
  // Both are set from the now() of the claim's transaction, so on a first claim they are the same
  // instant.
  EXPECT_EQ(first.started_at, first.heartbeat_at);
  EXPECT_EQ(count("SELECT count(*) FROM brimlet_job_queue WHERE id = $1::bigint AND "
                  "heartbeat_at = updated_at AND lease_until > now() + interval '4 minutes'",
                  {id}),
            1);

  // A wait of 0 ms sets a run_after that has already come when the next transaction starts, so the
  // second claim can take the job without sleeping.
  EXPECT_TRUE(finish_fail(*job, "ValueError: first", 0ms));
  auto again = claim("linux-second");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, id);
  EXPECT_EQ(again->attempt_count, 2);
  JobRow second = read_job(id);
  EXPECT_EQ(second.agent_id, "linux-second");
  // started_at records the first start of the job and survives the retry, while the heartbeat
  // belongs to the current claim and moves. Code that measures a single attempt cannot rely on
  // started_at.
  EXPECT_EQ(second.started_at, first.started_at);
  EXPECT_NE(second.heartbeat_at, first.heartbeat_at);
  EXPECT_TRUE(second.lease_is_five_minutes_after_heartbeat);
  EXPECT_FALSE(claim("linux-third"));
}

TEST_F(JobQueueTest, ClaimNeverTakesLocalChannelJobsButTakesJobsWithoutAChannelRow) {
  std::int64_t local = add_channel(1);
  std::int64_t remote = add_channel(0);
  std::int64_t gone = add_channel(0);
  // Priority 50 puts the local job ahead of the others, so its absence from the claimed set shows
  // that it was excluded and not merely out of turn.
  std::int64_t local_job = enqueue_collect(local, 50);
  std::int64_t remote_job = enqueue_collect(remote);
  std::int64_t orphan_job = enqueue_collect(gone);
  // A deleted channel leaves its job with a null channel here ...
  sql("DELETE FROM brimlet_channel WHERE id = $1::bigint", {gone});
  // ... and a schema without the reference leaves a dangling id.
  testkit::run_sql(
      "SET session_replication_role = replica; "
      "INSERT INTO brimlet_job_queue (id, channel_id, job_type, priority) "
      "VALUES (900, 987654, 0, 1); "
      "SET session_replication_role = origin");

  std::set<std::int64_t> claimed;
  while (auto job = claim("linux-test"))
    claimed.insert(job->id);
  EXPECT_EQ(claimed, (std::set<std::int64_t>{remote_job, orphan_job, 900}));
  EXPECT_EQ(read_job(local_job).status, STATUS_PENDING);

  // The same job becomes claimable once its channel is no longer local.
  sql("UPDATE brimlet_channel SET run_target = 0 WHERE id = $1::bigint", {local});
  auto job = claim("linux-test");
  ASSERT_TRUE(job);
  EXPECT_EQ(job->id, local_job);
}

TEST_F(JobQueueTest, ClaimSkipsARowAnotherTransactionHoldsInsteadOfWaiting) {
  std::int64_t top = enqueue_browser("analyze", {{"url", "https://a.example/"}}, 30);
  std::int64_t next = enqueue_browser("analyze", {{"url", "https://b.example/"}}, 20);
  // A connection opened outside the pool holds the row lock, so the claims run on other
  // connections and meet it as they would meet another agent's.
  auto holder = db::Connection::open(testkit::private_database_libpq());
  {
    db::Transaction tx(*holder);
    holder->exec("SELECT id FROM brimlet_job_queue WHERE id = $1::bigint FOR UPDATE", {top});
    // The claim runs on its own thread so that a lock wait turns into a reported failure in
    // finished() instead of hanging the test.
    auto call = std::async(std::launch::async, [] { return claim("linux-test"); });
    auto job = finished(call);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->id, next);
    // With the top job locked and the next one already running, nothing is left. The claim must
    // say so at once rather than queue up behind the lock.
    auto none = std::async(std::launch::async, [] { return claim("linux-test"); });
    EXPECT_FALSE(finished(none));
  }
  // The block ended without a commit, which gave up the row lock and changed nothing, so the job
  // that was skipped is claimable again.
  auto job = claim("linux-test");
  ASSERT_TRUE(job);
  EXPECT_EQ(job->id, top);
}

TEST_F(JobQueueTest, ConcurrentClaimersNeverShareAJob) {
  constexpr int JOBS = 200;
  constexpr int CLAIMERS = 4;
  std::int64_t channel = add_channel();
  std::set<std::int64_t> enqueued;
  for (int i = 0; i < JOBS; ++i) {
    // Even numbers make browser jobs at priority 5, odd ones collections at priority 0 to 2. The
    // claimers therefore compete for the head of the queue in several priority groups rather than
    // in one.
    enqueued.insert(i % 2 ? enqueue_collect(channel, i % 3) : enqueue_browser("analyze", {}, 5));
  }
  std::vector<std::vector<std::int64_t>> taken(CLAIMERS);
  std::barrier start(CLAIMERS);
  std::vector<std::thread> threads;
  for (int t = 0; t < CLAIMERS; ++t) {
    threads.emplace_back([&, t] {
      // The threads are held until all four are there; otherwise the first could empty much of the
      // queue before the last one starts, and little would collide.
      start.arrive_and_wait();
      std::string agent = "linux-" + std::to_string(t);
      while (auto job = claim(agent)) {
        // No lock is needed: the outer vector has its final size before the threads start, and a
        // thread appends just to its own entry. The main thread reads them after the joins.
        taken[t].push_back(job->id);
        EXPECT_EQ(job->attempt_count, 1);
        // Finish half of them so claims run against both kinds of traffic.
        if (job->id % 2) {
          EXPECT_TRUE(finish_ok(*job, Json{{"by", agent}}));
        }
      }
    });
  }
  for (auto& thread : threads)
    thread.join();

  // A multiset keeps duplicates, so a job claimed twice would make the size 201 instead of 200.
  // The comparison as a set then shows that no job was lost and no foreign one appeared.
  std::multiset<std::int64_t> all;
  for (const auto& ids : taken)
    all.insert(ids.begin(), ids.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(JOBS));
  EXPECT_EQ(std::set<std::int64_t>(all.begin(), all.end()), enqueued);
  EXPECT_EQ(count("SELECT count(*) FROM brimlet_job_queue WHERE attempt_count <> 1 "
                  "OR status NOT IN (1, 2)"),
            0);
  // Each job's recorded claimer is the thread that got it.
  for (int t = 0; t < CLAIMERS; ++t) {
    for (std::int64_t id : taken[t]) {
      ASSERT_EQ(read_job(id).agent_id, "linux-" + std::to_string(t));
    }
  }
}

// The claim's plans on one connection, in a transaction set up as the claim sets up its own:
// the generic plan the pool's prepared statement ends up with, and a custom one. Nothing is
// run: EXPLAIN of an EXECUTE only plans it.
std::vector<std::string> claim_plans() {
  // EXPLAIN EXECUTE needs a named prepared statement, so the claim's text is prepared with
  // explicit types in the order agent id, lease minutes, slots per host. The planner settings and
  // plan_cache_mode are applied inside one open transaction, as the claim does with its own
  // settings; dropping the transaction would leave SET LOCAL without effect.
  auto conn = db::Connection::open(testkit::private_database_libpq());
  conn->exec(fmt::format("PREPARE claim_probe(text, integer, integer) AS {}", _claim_statement()));
  db::Transaction tx(*conn);
  conn->exec(_claim_planner_settings());
  std::vector<std::string> plans;
  for (std::string_view mode : {"force_generic_plan", "force_custom_plan"}) {
    conn->exec(fmt::format("SET LOCAL plan_cache_mode = {}", mode));
    db::Result plan = conn->exec("EXPLAIN EXECUTE claim_probe('linux-plan', 5, 2)");
    std::string text = fmt::format("{}:\n", mode);
    for (int row = 0; row < plan.rows(); ++row)
      text += fmt::format("{}\n", plan.text(row, 0));
    plans.push_back(std::move(text));
  }
  return plans;
}

// Channels (one in ten local) on a site host each, with ids from `first_id` on, their
// hosts' slots as their first jobs made them, pending jobs across them and finished history.
// Statistics are whatever the tables had before.
void seed_queue(std::int64_t first_id, int channels, int pending, int history, std::int64_t user) {
  // With first_id 1'000'000, 1'000 channels and 2'000 pending jobs, the channel ids run from
  // 1000000 to 1000999, those with n divisible by 10 are local (100 of them), and n % 1000 gives
  // two pending jobs to each channel. One pending job in seven has priority 10, the rest 5.
  // Creation times lie 1 ms apart, so the order within a priority is unambiguous. History
  // alternates between done (2) and failed (3).
  testkit::run_sql(fmt::format(
      "INSERT INTO brimlet_channel (id, owner_user_id, name, site_url, run_target) "
      "SELECT {0} + n, {1}, 'c' || n, 'https://h' || {0} + n || '.example/' || n, "
      "CASE WHEN n % 10 = 0 THEN 1 ELSE 0 END FROM generate_series(0, {2} - 1) n; "
      "INSERT INTO brimlet_host_slot (host, slot) SELECT 'h' || {0} + n || '.example', s "
      "FROM generate_series(0, {2} - 1) n, generate_series(0, 1) s; "
      "INSERT INTO brimlet_job_queue (channel_id, job_type, status, priority, finished_at, "
      "created_at) SELECT {0} + n % {2}, 0, 2 + n % 2, 5, now(), now() - interval '2 days' "
      "FROM generate_series(1, {4}) n; "
      "INSERT INTO brimlet_job_queue (channel_id, job_type, status, priority, created_at) "
      "SELECT {0} + n % {2}, 0, 0, CASE WHEN n % 7 = 0 THEN 10 ELSE 5 END, "
      "now() - interval '1 hour' + n * interval '1 ms' FROM generate_series(1, {3}) n",
      first_id, user, channels, pending, history));
}

// The claim's indexes reach databases made before them through a migration that is safe to
// run again, statement by statement as psql -f sends them.
TEST_F(JobQueueTest, TheClaimIndexMigrationAppliesToAnOlderDatabaseAndAgain) {
  std::ifstream file(std::string(BRIMLET_SOURCE_DIR) + "/db/migrations/0002_claim_indexes.sql");
  ASSERT_TRUE(file);
  std::stringstream text;
  text << file.rdbuf();
  // Comment lines dropped, the rest cut at each semicolon.
  std::vector<std::string> statements(1);
  std::string line;
  while (std::getline(text, line)) {
    if (line.starts_with("--")) continue;
    // The cut looks at single characters and knows nothing of quoting, and just lines that begin
    // with "--" are dropped above. The migration must therefore keep semicolons out of string
    // literals and trailing comments, or a statement falls apart here.
    for (char ch : line) {
      if (ch == ';') {
        statements.emplace_back();
      } else {
        statements.back() += ch;
      }
    }
    // getline removed the line break. Without putting it back, the last word of one line would run
    // into the first word of the next.
    statements.back() += '\n';
  }
  // The text after the last semicolon leaves one piece of nothing but white space, which would
  // otherwise count as a fourth statement.
  std::erase_if(statements, [](const std::string& statement) {
    return statement.find_first_not_of(" \n") == std::string::npos;
  });
  ASSERT_EQ(statements.size(), 3u);
  testkit::run_sql(
      "DROP INDEX brimlet_job_queue_pending_idx; DROP INDEX brimlet_job_queue_lease_idx; "
      "DROP INDEX brimlet_channel_due_idx");
  // The first round builds the dropped indexes; the second meets them in place and must pass
  // without an error.
  for (int round = 0; round < 2; ++round) {
    for (const std::string& statement : statements)
      testkit::run_sql(statement);
  }
  // indisvalid matters because an index can exist by name and still be unusable by the planner, as
  // after a concurrent build that failed.
  EXPECT_EQ(count("SELECT count(*) FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid "
                  "WHERE i.indisvalid AND c.relname IN ('brimlet_job_queue_pending_idx', "
                  "'brimlet_job_queue_lease_idx', 'brimlet_channel_due_idx')"),
            3);
  seed_queue(1'000'000, 1'000, 2'000, 0, user_);
  for (const std::string& plan : claim_plans())
    EXPECT_NE(plan.find("Index Scan using brimlet_job_queue_pending_idx"), std::string::npos)
        << plan;
}

TEST_F(JobQueueTest, TheClaimWalksIndexesOnlyWhateverTheStatistics) {
  struct Case {
    int channels, pending, history;
  };
  // Many channels and a short queue; few channels, a long queue and a long history.
  for (Case size : {Case{100'000, 1'000, 0}, Case{1'000, 20'000, 200'000}}) {
    for (std::string_view statistics : {"none", "taken while small", "fresh"}) {
      SCOPED_TRACE(fmt::format("{} channels, {} pending, {} finished; statistics: {}",
                               size.channels, size.pending, size.history, statistics));
      testkit::reset_tables();
      // The reset took the fixture's user with it, and the channels about to be seeded need an
      // owner.
      user_ = count("INSERT INTO brimlet_user (email) VALUES ('m@example.com') RETURNING id");
      // Leaves the planner with statistics of 10 channels and 5 jobs while the tables then grow to
      // thousands of rows. That is the state of a fast-growing queue before autovacuum reaches it,
      // where a plan chosen by estimated cost would favour scanning the whole table.
      if (statistics == "taken while small") {
        seed_queue(1, 10, 5, 0, user_);
        testkit::run_sql("ANALYZE brimlet_channel; ANALYZE brimlet_job_queue");
        testkit::run_sql(
            "DELETE FROM brimlet_job_queue; DELETE FROM brimlet_channel; "
            "DELETE FROM brimlet_host_slot");
      }
      seed_queue(1'000'000, size.channels, size.pending, size.history, user_);
      if (statistics == "fresh")
        testkit::run_sql("ANALYZE brimlet_channel; ANALYZE brimlet_job_queue");
      for (const std::string& plan : claim_plans()) {
        SCOPED_TRACE(plan);
        // A sequential scan, a sort or a hash would read the queue or the channels in bulk before
        // giving the first row, so the claim's cost would grow with the backlog. The index names
        // below pin the wanted walk: pending jobs in claim order, with a lookup of channel and
        // host slot per candidate.
        EXPECT_EQ(plan.find("Seq Scan"), std::string::npos);
        EXPECT_EQ(plan.find("Sort"), std::string::npos);
        EXPECT_EQ(plan.find("Hash"), std::string::npos);
        EXPECT_NE(plan.find("Index Scan using brimlet_job_queue_pending_idx"), std::string::npos);
        EXPECT_NE(plan.find("Index Scan using brimlet_channel_pkey"), std::string::npos);
        EXPECT_NE(plan.find("Index Scan using brimlet_host_slot_pkey"), std::string::npos);
      }
    }
  }
  // The plan still picks right: most urgent first, never a local channel's job.
  auto job = claim("linux-test");
  ASSERT_TRUE(job);
  // Counts 1 only when the claimed job has priority 10, belongs to a channel that is not local,
  // and no older pending job of that kind remains. The claimed job is itself running by now, so it
  // does not appear among the rows compared with it.
  EXPECT_EQ(count("SELECT count(*) FROM brimlet_job_queue q JOIN brimlet_channel c "
                  "ON c.id = q.channel_id WHERE q.id = $1::bigint AND c.run_target = 0 AND "
                  "q.priority = 10 AND NOT EXISTS (SELECT 1 FROM brimlet_job_queue o "
                  "JOIN brimlet_channel oc ON oc.id = o.channel_id WHERE o.status = 0 AND "
                  "oc.run_target = 0 AND o.priority = 10 AND o.created_at < q.created_at)",
                  {job->id}),
            1);
}

// ---- outcomes -------------------------------------------------------------------------------

TEST_F(JobQueueTest, ACollectionJobRetriesTwiceThenFailsForGood) {
  std::int64_t id = enqueue_collect(add_channel());
  struct Step {
    int status;
    bool finished;
  };
  // A job goes back while attempt_count < max_attempts: 1 < 3 and 2 < 3 give pending, 3 < 3 is
  // false and gives failed with a finish time.
  const Step steps[] = {{STATUS_PENDING, false}, {STATUS_PENDING, false}, {STATUS_FAILED, true}};
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    auto job = claim("linux-" + std::to_string(attempt));
    ASSERT_TRUE(job);
    ASSERT_EQ(job->attempt_count, attempt);
    JobRow running = read_job(id);
    std::string error = "RuntimeError: attempt " + std::to_string(attempt);
    EXPECT_TRUE(finish_fail(*job, error, 0ms));
    JobRow after = read_job(id);
    EXPECT_EQ(after.status, steps[attempt - 1].status);
    EXPECT_EQ(after.finished, steps[attempt - 1].finished);
    EXPECT_FALSE(after.leased);
    EXPECT_EQ(after.error_message, error);
    // A job sent back keeps the traces of its last attempt.
    EXPECT_EQ(after.agent_id, running.agent_id);
    EXPECT_EQ(after.heartbeat_at, running.heartbeat_at);
    EXPECT_EQ(after.started_at, running.started_at);
  }
  EXPECT_FALSE(claim("linux-4"));
}

// A job sent back for a retry is claimed when its wait is over, not before; a row queued
// without a run_after, as the service's own insert is, is claimed at once.
TEST_F(JobQueueTest, ARetryIsClaimedWhenItsWaitIsOverAndNotBefore) {
  const std::int64_t id = count(
      "INSERT INTO brimlet_job_queue (channel_id, job_type, status, priority, attempt_count, "
      "max_attempts) VALUES ($1::bigint, 0, 0, 10, 0, 3) RETURNING id",
      {add_channel()});
  auto job = claim("linux-first");
  ASSERT_TRUE(job);
  EXPECT_EQ(job->id, id);
  ASSERT_TRUE(finish_fail(*job, "RuntimeError: down", 1500ms));
  // Read after finish_fail has returned, so the database's 1500 ms began a little earlier than
  // this clock. The lower bound below is 1400 ms to leave room for that difference.
  const auto failed_at = std::chrono::steady_clock::now();
  EXPECT_EQ(count("SELECT count(*) FROM brimlet_job_queue WHERE id = $1::bigint AND status = 0 "
                  "AND run_after = updated_at + interval '1500 milliseconds'",
                  {id}),
            1);
  std::optional<Job> again;
  // Polls every 20 ms and gives up after 10 s, so a job that never becomes claimable fails the
  // assertion instead of looping forever.
  while (!again && std::chrono::steady_clock::now() < failed_at + 10s) {
    again = claim("linux-second");
    if (!again) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(again);
  EXPECT_GE(std::chrono::steady_clock::now() - failed_at, 1400ms);
  EXPECT_EQ(again->attempt_count, 2);

  // Without a wait the failure is final, attempts left or not; the default wait is the
  // second attempt's.
  ASSERT_TRUE(finish_fail(*again, "RuntimeError: down again"));
  // The failed attempt is the second, so the wait is 30 s times 4, or 120 s, and 20 percent jitter
  // either way gives 96 to 144 s. It is measured from updated_at, which the same statement's
  // transaction wrote.
  EXPECT_EQ(count("SELECT count(*) FROM brimlet_job_queue WHERE id = $1::bigint AND status = 0 "
                  "AND run_after BETWEEN updated_at + interval '96 seconds' "
                  "AND updated_at + interval '144 seconds'",
                  {id}),
            1);
  // Moves the end of the wait into the past, since waiting two minutes for the third claim would
  // stall the test.
  sql("UPDATE brimlet_job_queue SET run_after = now() - interval '1 second' WHERE id = $1::bigint",
      {id});
  auto third = claim("linux-third");
  ASSERT_TRUE(third);
  ASSERT_TRUE(finish_fail(*third, "ValueError: never", std::nullopt));
  EXPECT_EQ(read_job(id).status, STATUS_FAILED);
}

// A queue made before retries waited: its migration adds the column, as often as it is
// applied, and the rows it held are claimed as before.
TEST_F(JobQueueTest, TheMigrationGivesAnOlderQueueItsRunAfter) {
  std::ifstream file(BRIMLET_SOURCE_DIR "/db/migrations/0001_run_after.sql");
  ASSERT_TRUE(file);
  const std::string migration{std::istreambuf_iterator<char>(file), {}};
  // Whatever happens here, the column is back for the tests that follow.
  struct Restored {
    ~Restored() {
      testkit::run_sql(
          "ALTER TABLE brimlet_job_queue ADD COLUMN IF NOT EXISTS run_after timestamptz");
    }
  } restored;
  testkit::run_sql("ALTER TABLE brimlet_job_queue DROP COLUMN run_after");
  // Queued while the column is missing, so this also shows that enqueueing does not name
  // run_after. After the migration the row holds null there, and null must mean claimable at once.
  const std::int64_t old = enqueue_collect(add_channel());
  auto has_column = [] {
    return count(
        "SELECT count(*) FROM information_schema.columns WHERE table_name = "
        "'brimlet_job_queue' AND column_name = 'run_after' AND is_nullable = 'YES'");
  };
  EXPECT_EQ(has_column(), 0);
  for (int round = 0; round < 2; ++round)
    testkit::run_sql(migration);
  EXPECT_EQ(has_column(), 1);
  auto job = claim("linux-test");
  ASSERT_TRUE(job);
  EXPECT_EQ(job->id, old);
}

TEST(JobRetryDelay, GrowsWithTheAttemptWithinItsJitter) {
  struct Case {
    int attempt;
    std::chrono::milliseconds first, expected;
  };
  // The wait is first times 4 to the power of attempt - 1: 30 s, 120 s, 480 s. Attempt 5 would be
  // 7680 s and is held at the maximum of 1800 s. Attempt 100 checks that the growth does not
  // overflow on the way to the maximum, and attempt 0 is treated like the first.
  const Case cases[] = {
      {1, RETRY_DELAY_FIRST, 30s},
      {2, RETRY_DELAY_FIRST, 120s},
      {3, RETRY_DELAY_FIRST, 480s},
      {5, RETRY_DELAY_FIRST, RETRY_DELAY_MAX},
      {100, RETRY_DELAY_FIRST, RETRY_DELAY_MAX},
      {2, 100ms, 400ms},
      {0, 100ms, 100ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attempt);
    std::set<std::int64_t> seen;
    for (int i = 0; i < 50; ++i) {
      const std::chrono::milliseconds wait = retry_delay(c.attempt, c.first);
      // Jitter is applied after the maximum. For 30 s the accepted range is 24 to 36 s, and for
      // the maximum of 30 minutes it is 24 to 36 minutes, so a wait can be longer than
      // RETRY_DELAY_MAX.
      EXPECT_GE(wait.count(), std::llround(c.expected.count() * (1 - RETRY_JITTER)));
      EXPECT_LE(wait.count(), std::llround(c.expected.count() * (1 + RETRY_JITTER)));
      seen.insert(wait.count());
    }
    // The narrowest case, 100 ms, still has 41 possible whole values from 80 to 120, so 50 draws
    // giving more than 10 different ones is practically certain when jitter is applied.
    EXPECT_GT(seen.size(), 10u) << "no jitter";
  }
}

TEST_F(JobQueueTest, OnlyTheCurrentClaimWritesAJob) {
  // A worker whose lease ran out: its job was taken back and claimed again, by another
  // worker or by a restarted one under the same name. The old claim writes nothing; the new
  // one works as usual.
  struct Case {
    const char* name;
    std::function<bool(const Job&)> write;
  };
  const Case cases[] = {
      {"heartbeat", [](const Job& job) { return heartbeat(job); }},
      {"finish_ok",
       [](const Job& job) {
         return finish_ok(job, Json{{"by", job.agent_id}});
       }},
      {"finish_fail",
       [](const Job& job) { return finish_fail(job, "ValueError: " + job.agent_id); }},
  };
  // Under the name "linux-old" the new claim differs from the old one in attempt_count alone, 2
  // against 1. A check of the agent name by itself would let a worker's earlier claim overwrite
  // its later one.
  for (const char* second_agent : {"linux-other", "linux-old"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " then " + second_agent);
      std::int64_t id = enqueue_collect(add_channel());
      auto old = claim("linux-old");
      ASSERT_TRUE(old);
      EXPECT_EQ(old->agent_id, "linux-old");
      sql("UPDATE brimlet_job_queue SET lease_until = now() - interval '1 second' "
          "WHERE id = $1::bigint",
          {id});
      ASSERT_EQ(recover_dead(), 1);
      // Taken back and not yet claimed: the old claim is gone already.
      std::string pending = job_snapshot(id);
      EXPECT_FALSE(c.write(*old));
      EXPECT_EQ(job_snapshot(id), pending);

      auto current = claim(second_agent);
      ASSERT_TRUE(current);
      ASSERT_EQ(current->id, id);
      EXPECT_EQ(current->attempt_count, 2);
      std::string running = job_snapshot(id);
      EXPECT_FALSE(c.write(*old));
      EXPECT_EQ(job_snapshot(id), running) << "the old claim overwrote the new one";

      EXPECT_TRUE(c.write(*current));
      EXPECT_NE(job_snapshot(id), running);
      // An outcome is written once: after it, nothing of either claim writes again.
      if (std::string(c.name) == "heartbeat") {
        // A heartbeat leaves the job running, so it is finished here to bring the three cases to
        // the same point: a claim that has ended.
        EXPECT_TRUE(finish_ok(*current));
      }
      std::string ended = job_snapshot(id);
      for (const Case& other : cases) {
        EXPECT_FALSE(other.write(*current)) << other.name;
        EXPECT_FALSE(other.write(*old)) << other.name;
      }
      EXPECT_EQ(job_snapshot(id), ended);
      // After finish_fail the job is pending again with a retry wait. Clearing the queue lets the
      // next round's claim and its count of recovered jobs concern that round's job alone.
      sql("DELETE FROM brimlet_job_queue");
    }
  }
}

TEST_F(JobQueueTest, AReleasedJobIsTakenBackAtTheNextRecovery) {
  std::int64_t id = enqueue_collect(add_channel());
  auto job = claim("linux-stopping");
  ASSERT_TRUE(job);
  EXPECT_EQ(recover_dead(), 0);
  // The copy has the right job and attempt but another agent's name, so release must refuse it;
  // the recovery after it finds the lease untouched.
  Job stranger = *job;
  stranger.agent_id = "linux-other";
  EXPECT_FALSE(release(stranger));
  EXPECT_EQ(recover_dead(), 0);
  EXPECT_TRUE(release(*job));
  EXPECT_EQ(recover_dead(), 1);
  JobRow row = read_job(id);
  EXPECT_EQ(row.status, STATUS_PENDING);
  // The attempt spent by the stopping worker is not given back. The job is pending because 1 < 3,
  // and its next claim will be number 2.
  EXPECT_EQ(row.attempt_count, 1);
  EXPECT_FALSE(release(*job)) << "no longer running";
}

TEST_F(JobQueueTest, ALeaseThatRanOutStillBelongsToItsClaimUntilRecovered) {
  // Recovery, not the clock, takes a job away: a late but live worker may still finish.
  std::int64_t id = enqueue_browser("analyze", {});
  auto job = claim("linux-slow");
  ASSERT_TRUE(job);
  sql("UPDATE brimlet_job_queue SET lease_until = now() - interval '1 minute' "
      "WHERE id = $1::bigint",
      {id});
  // The write depends on the claim still being the row's, not on lease_until, so an expired lease
  // can be renewed as long as no recovery came first.
  EXPECT_TRUE(heartbeat(*job));
  EXPECT_EQ(recover_dead(), 0) << "the heartbeat renewed the lease";
  EXPECT_TRUE(finish_ok(*job, Json{{"n", 1}}));
  EXPECT_EQ(read_job(id).status, STATUS_DONE);
}

TEST_F(JobQueueTest, StoredErrorsAreCutToTwoThousandCodePoints) {
  // Alternates characters of one and three bytes. The 2,500 characters take 5,000 bytes and the
  // 2,000 that may stay take 4,000, so a limit counted in bytes would cut elsewhere and could
  // split a character.
  std::string long_text;
  for (int i = 0; i < 2500; ++i)
    long_text += i % 2 ? "가" : "a";
  struct Case {
    const char* name;
    std::string error;
    std::string stored;
  };
  const Case cases[] = {
      {"2,500 characters", long_text, std::string(base::code_point_prefix(long_text, 2000))},
      {"short", "ValueError: 미구현 job_type 2", "ValueError: 미구현 job_type 2"},
      {"bytes that are not UTF-8", "HTTPError: \xff\xfe body", "HTTPError: \uFFFD\uFFFD body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::int64_t id = enqueue_browser("analyze", {});
    auto job = claim("linux-test");
    ASSERT_TRUE(job);
    // A browser job has a single attempt, so it fails for good and cannot turn up in the next
    // case's claim.
    ASSERT_TRUE(finish_fail(*job, c.error));
    EXPECT_EQ(read_job(id).error_message, c.stored);
    EXPECT_LE(base::code_point_length(*read_job(id).error_message), 2000u);
  }
}

TEST_F(JobQueueTest, FinishOkStoresTheResultAndStatusReadsItBack) {
  std::int64_t channel = add_channel();
  std::int64_t with_result = enqueue_collect(channel);
  std::int64_t without = enqueue_browser("analyze", {});
  Json result = {{"total", 3}, {"new", 2}, {"skipped", 1}, {"sample", {{{"title", "첫 글"}}}}};
  // The browser job is claimed before the collection because of its higher priority, not in the
  // order of enqueueing, so the jobs are told apart by id.
  while (auto job = claim("linux-test")) {
    if (job->id == with_result) {
      EXPECT_TRUE(finish_ok(*job, result));
    }
    if (job->id == without) {
      EXPECT_TRUE(finish_ok(*job));
    }
  }

  auto status = get_status(with_result);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, STATUS_DONE);
  EXPECT_EQ(nlohmann::json::parse(status->result.dump()), nlohmann::json::parse(result.dump()));
  EXPECT_EQ(status->channel_id, channel);
  EXPECT_EQ(status->error_message, std::nullopt);
  // Reads the title through the database's own JSON operators, which shows that the result was
  // stored as a structure with the text intact and not as one quoted string.
  EXPECT_EQ(count("SELECT count(*) FROM brimlet_job_queue WHERE id = $1::bigint AND "
                  "result->'sample'->0->>'title' = '첫 글' AND finished_at IS NOT NULL",
                  {with_result}),
            1);

  status = get_status(without);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->result.is_null());
  EXPECT_EQ(status->channel_id, std::nullopt);
  EXPECT_FALSE(get_status(4242));
}

// ---- leases ---------------------------------------------------------------------------------

TEST_F(JobQueueTest, HeartbeatRenewsOnlyARunningJob) {
  std::int64_t running = enqueue_browser("analyze", {});
  auto job = claim("linux-test");
  ASSERT_TRUE(job);
  // Ages the heartbeat and shortens the lease, so that a renewal is visible as a change of
  // minutes. Both times stay in the order a real claim would have left them.
  sql("UPDATE brimlet_job_queue SET heartbeat_at = now() - interval '4 minutes', "
      "lease_until = now() + interval '1 minute' WHERE id = $1::bigint",
      {running});
  EXPECT_TRUE(heartbeat(*job));
  EXPECT_EQ(count("SELECT count(*) FROM brimlet_job_queue WHERE id = $1::bigint AND status = 1 "
                  "AND heartbeat_at > now() - interval '1 minute' "
                  "AND lease_until = heartbeat_at + interval '5 minutes'",
                  {running}),
            1);

  auto done = claim_new("linux-test");
  ASSERT_TRUE(finish_ok(done, Json{{"ok", true}}));
  auto failed = claim_new("linux-test");
  ASSERT_TRUE(finish_fail(failed, "x"));
  Job pending;
  pending.id = enqueue_browser("analyze", {});
  Job missing;
  missing.id = 4242;
  missing.attempt_count = 1;
  missing.agent_id = "linux-test";
  for (const Job& other : {done, failed, pending, missing}) {
    SCOPED_TRACE(other.id);
    std::optional<std::string> before;
    // The missing job has no row to take a snapshot of; for that one just the answer false is
    // checked.
    if (other.id != 4242) before = job_snapshot(other.id);
    EXPECT_FALSE(heartbeat(other));
    if (before) {
      EXPECT_EQ(job_snapshot(other.id), *before);
    }
  }
}

TEST_F(JobQueueTest, RecoverTakesBackExpiredLeasesOnly) {
  struct Case {
    const char* name;
    std::string values;  // status, attempt_count, max_attempts, lease_until, error_message
    int status;
    std::optional<std::string> error;
    bool recovered;
  };
  // The status and the attempts decide: a running job past its lease goes back to pending when
  // attempt_count < max_attempts and fails otherwise. A job sent back keeps its earlier error,
  // while one that fails gets the lease text in its place. Stale leases on pending or done rows
  // are no reason to touch them.
  const Case cases[] = {
      {"collection with attempts left",
       "1, 1, 3, now() - interval '1 second', 'RuntimeError: earlier'", STATUS_PENDING,
       "RuntimeError: earlier", true},
      {"browser job on its only attempt", "1, 1, 1, now() - interval '10 minutes', NULL",
       STATUS_FAILED, "lease expired (max attempts)", true},
      {"last attempt of three", "1, 3, 3, now() - interval '1 minute', 'RuntimeError: x'",
       STATUS_FAILED, "lease expired (max attempts)", true},
      {"lease still running", "1, 1, 1, now() + interval '1 minute', NULL", STATUS_RUNNING,
       std::nullopt, false},
      {"pending with a stale lease", "0, 1, 3, now() - interval '1 minute', NULL", STATUS_PENDING,
       std::nullopt, false},
      {"done with a stale lease", "2, 1, 1, now() - interval '1 minute', NULL", STATUS_DONE,
       std::nullopt, false},
  };
  std::vector<std::int64_t> ids;
  for (const Case& c : cases) {
    // updated_at starts an hour back, so a row the recovery wrote to is told apart from one it
    // left alone by whether the time is under a minute old.
    ids.push_back(
        add_job("status, attempt_count, max_attempts, lease_until, error_message, agent_id, "
                "updated_at",
                c.values + ", 'linux-elsewhere', now() - interval '1 hour'"));
  }
  EXPECT_EQ(recover_dead(), 3);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    JobRow row = read_job(ids[i]);
    EXPECT_EQ(row.status, c.status);
    EXPECT_EQ(row.error_message, c.error);
    // Recovery does not set finished_at even when it fails a job, unlike finish_fail. Queries that
    // look for ended jobs by finished_at will miss those whose worker died on the last attempt.
    EXPECT_FALSE(row.finished);
    // A recovered job has its lease removed, and a row that was passed over keeps even a stale
    // one.
    EXPECT_EQ(row.leased, !c.recovered);
    EXPECT_EQ(count("SELECT count(*) FROM brimlet_job_queue WHERE id = $1::bigint AND "
                    "updated_at > now() - interval '1 minute'",
                    {ids[i]}),
              c.recovered ? 1 : 0);
  }
  EXPECT_EQ(recover_dead(), 0);
}

TEST_F(JobQueueTest, AJobWhoseWorkerDiedIsRetriedThenFailed) {
  std::int64_t id = enqueue_collect(add_channel());
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    auto job = claim("linux-dies");
    ASSERT_TRUE(job);
    EXPECT_EQ(job->attempt_count, attempt);
    EXPECT_EQ(recover_dead(), 0);
    sql("UPDATE brimlet_job_queue SET lease_until = now() - interval '1 second' "
        "WHERE id = $1::bigint",
        {id});
    // The next round claims right after this, so a job taken back from a dead worker waits for no
    // retry delay, unlike one sent back by finish_fail. The third recovery finds 3 < 3 false and
    // fails the job.
    EXPECT_EQ(recover_dead(), 1);
  }
  JobRow row = read_job(id);
  EXPECT_EQ(row.status, STATUS_FAILED);
  EXPECT_EQ(row.error_message, "lease expired (max attempts)");
  EXPECT_FALSE(row.finished);
  EXPECT_FALSE(claim("linux-next"));
}

// ---- waiting for a result -------------------------------------------------------------------

TEST_F(JobQueueTest, WaitResultAnswersEveryEnding) {
  struct Case {
    const char* name;
    std::string values;  // status, result, error_message
    Json expected;
  };
  // Callers get an object in each of these endings. An object stored as a JSON string is parsed
  // back into one; a list or text that does not parse is answered with {"ok": true}, and a failed
  // job without an error text with a fixed message.
  const Case cases[] = {
      {"done with an object", R"(2, '{"ok": true, "rows": [1, 2], "제목": "값"}', NULL)",
       Json{{"ok", true}, {"rows", {1, 2}}, {"제목", "값"}}},
      {"done without a result", "2, NULL, NULL", Json{{"ok", true}}},
      {"done with an object written as JSON text", R"(2, to_jsonb('{"html": "<p>"}'::text), NULL)",
       Json{{"html", "<p>"}}},
      {"done with a list", "2, '[1]', NULL", Json{{"ok", true}}},
      {"done with text that is not JSON", R"(2, '"abc"', NULL)", Json{{"ok", true}}},
      {"failed with an error", "3, NULL, 'ValueError: 미지원 browser action: x'",
       Json{{"error", "ValueError: 미지원 browser action: x"}}},
      {"failed with an empty error", "3, NULL, ''", Json{{"error", "작업 실패"}}},
      {"failed without an error", "3, NULL, NULL", Json{{"error", "작업 실패"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::int64_t id = add_job("status, result, error_message", c.values);
    Json answer = wait_result(id, 30, 0.05);
    EXPECT_EQ(nlohmann::json::parse(answer.dump()), nlohmann::json::parse(c.expected.dump()))
        << answer.dump();
  }
  EXPECT_EQ(wait_result(777, 30, 0.05), (Json{{"error", "잡을 찾을 수 없음"}}));
  std::int64_t pending = enqueue_browser("analyze", {});
  EXPECT_EQ(wait_result(pending, 0.3, 0.05),
            (Json{{"error",
                   "작업 시간 초과 — 수집 서버가 바쁜 것 같아요. 잠시 후 다시 시도해 주세요."}}));
  // Running out of time ends the wait and not the job: it stays pending and a worker may still
  // claim it afterwards.
  EXPECT_EQ(read_job(pending).status, STATUS_PENDING);
}

TEST_F(JobQueueTest, WaitResultSeesAJobFinishedByAWorker) {
  std::int64_t id = enqueue_browser("sample", {{"site_url", "https://a.example/"}});
  auto waiting = std::async(std::launch::async, [id] { return wait_result(id, 120, 0.05); });
  // The claim may come before or after the waiter's first poll. Pending and running both keep it
  // polling, so the order of the two threads does not matter.
  auto job = claim("linux-worker");
  ASSERT_TRUE(job);
  EXPECT_TRUE(heartbeat(*job));
  EXPECT_TRUE(finish_ok(*job, Json{{"ok", true}, {"items", 4}}));
  EXPECT_EQ(finished(waiting), (Json{{"ok", true}, {"items", 4}}));
}

// ---- periodic collection --------------------------------------------------------------------

TEST_F(JobQueueTest, DueChannelsGetOneScheduledJobAndTheirNextRunTime) {
  const std::string hourly = "0 * * * *";
  std::int64_t never_run = add_channel(0, hourly);
  std::int64_t overdue = add_channel(0, hourly, "now() - interval '2 hours'");
  std::int64_t due_now = add_channel(0, "*/30 * * * *", "now()");
  // Local channels are scheduled like the others. The difference lies in claiming, where agent
  // workers pass over their jobs.
  std::int64_t local = add_channel(1, hourly, "now() - interval '1 minute'");
  std::int64_t future = add_channel(0, hourly, "now() + interval '10 minutes'");
  std::int64_t unscheduled = add_channel(0, std::nullopt, "now() - interval '1 day'");
  // A pending job from before does not stop a new one.
  enqueue_collect(overdue);

  // The tick's own time lies between these two readings. If a minute or an hour turns in between,
  // next_after gives different answers for them, so the test accepts either.
  Timestamp before = base::now_utc();
  EXPECT_EQ(enqueue_due(), 4);
  Timestamp after = base::now_utc();

  for (std::int64_t channel : {never_run, overdue, due_now, local}) {
    SCOPED_TRACE(channel);
    EXPECT_EQ(count("SELECT count(*) FROM brimlet_job_queue WHERE channel_id = $1::bigint AND "
                    "job_type = 0 AND status = 0 AND priority = 5 AND max_attempts = 3 AND "
                    "attempt_count = 0 AND payload IS NULL",
                    {channel}),
              1);
    db::Result r =
        sql("SELECT next_run_at, schedule_cron, updated_at > now() - interval "
            "'1 minute' FROM brimlet_channel WHERE id = $1::bigint",
            {channel});
    Timestamp next = r.timestamp(0, 0);
    std::string cron(r.text(0, 1));
    EXPECT_TRUE(next == core::schedule::next_after(cron, before) ||
                next == core::schedule::next_after(cron, after));
    // The channel two hours overdue with an hourly schedule gets one job and a run time in the
    // future; the missed hours are not made up one by one.
    EXPECT_GT(next, after);
    EXPECT_TRUE(r.boolean(0, 2));
  }
  for (std::int64_t channel : {future, unscheduled}) {
    EXPECT_EQ(
        count("SELECT count(*) FROM brimlet_job_queue WHERE channel_id = $1::bigint", {channel}),
        0);
  }
  // Fire times are not made up: the next tick finds nothing due.
  EXPECT_EQ(enqueue_due(), 0);
  // Four scheduled jobs and the collection queued by hand beforehand.
  EXPECT_EQ(count("SELECT count(*) FROM brimlet_job_queue"), 5);
}

TEST_F(JobQueueTest, AnInvalidCronSwitchesTheScheduleOffAndTheRestOfTheBatchGoesOn) {
  // The first expression has an hour out of range. The second is well formed field by field, but
  // February 30 does not come, so there is no next run time to set. Both channels lose their
  // schedule.
  std::int64_t bad = add_channel(0, "0 25 * * *", "now() - interval '1 minute'");
  std::int64_t never = add_channel(0, "0 0 30 2 *");
  std::int64_t good = add_channel(0, "0 7 * * *", "now() - interval '1 minute'");
  EXPECT_EQ(enqueue_due(), 1);
  for (std::int64_t channel : {bad, never}) {
    EXPECT_EQ(count("SELECT count(*) FROM brimlet_channel WHERE id = $1::bigint AND "
                    "schedule_cron IS NULL AND next_run_at IS NULL",
                    {channel}),
              1);
  }
  EXPECT_EQ(count("SELECT count(*) FROM brimlet_job_queue WHERE channel_id <> $1::bigint", {good}),
            0);
  EXPECT_EQ(count("SELECT count(*) FROM brimlet_job_queue WHERE channel_id = $1::bigint", {good}),
            1);
}

TEST_F(JobQueueTest, AnyOtherErrorRollsTheWholeBatchBack) {
  std::int64_t bad = add_channel(0, "not a cron");
  std::int64_t good = add_channel(0, "0 7 * * *");
  std::int64_t refused = add_channel(0, "0 8 * * *");
  // The trigger makes the insert for one channel fail in the middle of the batch. This stands for
  // an error that does not come from the cron expression and so may not be absorbed.
  testkit::run_sql(fmt::format(
      "CREATE OR REPLACE FUNCTION refuse_channel() RETURNS trigger LANGUAGE plpgsql AS $$ "
      "BEGIN IF NEW.channel_id = {} THEN RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END $$; "
      "CREATE TRIGGER refuse_channel BEFORE INSERT ON brimlet_job_queue "
      "FOR EACH ROW EXECUTE FUNCTION refuse_channel()",
      refused));
  std::string channels_before(
      sql("SELECT string_agg(c::text, '|' ORDER BY id) FROM brimlet_channel c").text(0, 0));
  EXPECT_THROW(enqueue_due(), DatabaseError);
  EXPECT_EQ(count("SELECT count(*) FROM brimlet_job_queue"), 0);
  // Covers the invalid cron too: switching its schedule off happened in the same transaction, so
  // it is undone with the rest and done again by the next tick.
  EXPECT_EQ(sql("SELECT string_agg(c::text, '|' ORDER BY id) FROM brimlet_channel c").text(0, 0),
            channels_before);

  testkit::run_sql("DROP TRIGGER refuse_channel ON brimlet_job_queue");
  EXPECT_EQ(enqueue_due(), 2);
  EXPECT_EQ(count("SELECT count(*) FROM brimlet_channel WHERE id = $1::bigint AND "
                  "schedule_cron IS NULL",
                  {bad}),
            1);
  EXPECT_EQ(count("SELECT count(DISTINCT channel_id) FROM brimlet_job_queue WHERE "
                  "channel_id IN ($1::bigint, $2::bigint)",
                  {good, refused}),
            2);
}

TEST_F(JobQueueTest, BatchTakesNeverRunChannelsFirstAndSkipsLockedOnes) {
  std::int64_t oldest = add_channel(0, "0 7 * * *", "now() - interval '3 days'");
  std::int64_t never = add_channel(0, "0 7 * * *");
  std::int64_t recent = add_channel(0, "0 7 * * *", "now() - interval '1 minute'");
  std::int64_t held = add_channel(0, "0 7 * * *", "now() - interval '9 days'");

  auto holder = db::Connection::open(testkit::private_database_libpq());
  {
    db::Transaction tx(*holder);
    holder->exec("SELECT id FROM brimlet_channel WHERE id = $1::bigint FOR UPDATE", {held});
    // With a batch of 2, the channel that never ran comes first and then the longest overdue. That
    // would be the one of 9 days, but its row is locked, so the tick takes the one of 3 days
    // rather than wait or come back with less.
    auto tick = std::async(std::launch::async, [] { return enqueue_due(2); });
    EXPECT_EQ(finished(tick), 2);
    std::set<std::int64_t> got;
    db::Result jobs = sql("SELECT channel_id FROM brimlet_job_queue");
    for (int i = 0; i < jobs.rows(); ++i)
      got.insert(jobs.integer(i, 0));
    EXPECT_EQ(got, (std::set<std::int64_t>{never, oldest}));
  }
  // The lock is gone, and the two channels left over from the first tick are the ones still due.
  EXPECT_EQ(enqueue_due(2), 2);
  EXPECT_EQ(count("SELECT count(DISTINCT channel_id) FROM brimlet_job_queue WHERE "
                  "channel_id IN ($1::bigint, $2::bigint)",
                  {recent, held}),
            2);
}

TEST_F(JobQueueTest, ConcurrentTicksGiveEachDueChannelExactlyOneJob) {
  constexpr int CHANNELS = 80;
  constexpr int TICKERS = 4;
  for (int i = 0; i < CHANNELS; ++i)
    add_channel(i % 5 == 0 ? 1 : 0, "*/5 * * * *");
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // Setting next_run_at to null makes the channels due again, so every round starts from the
    // same state as the first.
    testkit::run_sql("TRUNCATE brimlet_job_queue; UPDATE brimlet_channel SET next_run_at = NULL");
    std::atomic<int> created = 0;
    std::barrier start(TICKERS);
    std::vector<std::thread> threads;
    for (int t = 0; t < TICKERS; ++t) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        // Small batches make the ticks interleave over several transactions.
        while (int n = enqueue_due(7))
          created += n;
      });
    }
    for (auto& thread : threads)
      thread.join();
    // The three checks differ: the ticks' answers add up to 80, 80 channels have exactly one job,
    // and the table holds no further rows. A job created twice or counted without being stored
    // breaks at least one of them.
    EXPECT_EQ(created, CHANNELS);
    EXPECT_EQ(count("SELECT count(*) FROM (SELECT channel_id FROM brimlet_job_queue "
                    "GROUP BY channel_id HAVING count(*) = 1) one"),
              CHANNELS);
    EXPECT_EQ(count("SELECT count(*) FROM brimlet_job_queue"), CHANNELS);
  }
}

TEST_F(JobQueueTest, OneTickQueuesEveryDueChannelBatchByBatchWithinItsBudget) {
  constexpr int DUE = 1'000;
  testkit::run_sql(fmt::format(
      "INSERT INTO brimlet_channel (owner_user_id, name, site_url, schedule_cron, next_run_at) "
      "SELECT {}, 'c' || n, 'https://example.com/', '*/10 * * * *', "
      "now() - n * interval '1 second' FROM generate_series(1, {}) n",
      user_, DUE));
  // A spent budget still runs one batch, and only one.
  EXPECT_EQ(enqueue_due_within(std::chrono::seconds(0)), 100);
  // The 900 channels left make nine full batches of 100. A full batch does not say whether more
  // are due, so a tenth runs, finds none and ends the tick well inside the budget.
  EXPECT_EQ(enqueue_due_within(std::chrono::seconds(30)), DUE - 100);
  EXPECT_EQ(count("SELECT count(DISTINCT channel_id) FROM brimlet_job_queue"), DUE);
  EXPECT_EQ(count("SELECT count(*) FROM brimlet_job_queue"), DUE);
  // Their times lay up to 1,000 seconds back, more than one interval of ten minutes for some, and
  // still one tick moves them all into the future.
  EXPECT_EQ(count("SELECT count(*) FROM brimlet_channel WHERE next_run_at <= now()"), 0);
  EXPECT_EQ(enqueue_due_within(std::chrono::seconds(30)), 0);
}

// ---- announcements --------------------------------------------------------------------------

// wait_notify(timeout) on a thread of its own, handed back once it waits in poll on the
// listening connection: from then on an announcement or a dropped connection reaches it
// inside the wait.
std::future<bool> waiting_in_background(double timeout) {
  // The future is taken before the promise moves into the lambda, and the lambda is mutable
  // because set_value changes the promise. Passing the thread's id out lets the caller watch
  // exactly that thread until it sits in poll, so the test does not guess with a sleep.
  std::promise<pid_t> thread;
  std::future<pid_t> known = thread.get_future();
  std::future<bool> result =
      std::async(std::launch::async, [timeout, thread = std::move(thread)]() mutable {
        thread.set_value(testkit::this_thread_id());
        return wait_notify(timeout);
      });
  testkit::wait_until_in_poll(known.get());
  return result;
}

// Adds the process's listening connection to the fixture. It outlives a single test, so
// notifications from earlier tests may be waiting on it and have to be used up before a test can
// read meaning into true or false.
class AnnouncementTest : public JobQueueTest {
 protected:
  void SetUp() override {
    JobQueueTest::SetUp();
    // Connects the listener and uses up announcements of earlier work.
    while (wait_notify(0)) {
    }
  }
  // Points BRIMLET_DB at the live database again, also after a test that ended early while the
  // setting was changed.
  void TearDown() override { testkit::private_database(); }

  // Through the pool: testkit's helpers would point BRIMLET_DB back at the live database.
  static std::int64_t kill_listener() {
    // Finds the listener by its application name and ends its backend from the server side, so the
    // waiting client learns of it just through its socket. The pool's connections are already open
    // and still work while BRIMLET_DB names a dead port.
    return count(
        "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
        "WHERE application_name = 'brimlet-jobs-listener' AND datname = current_database()");
  }
};

TEST_F(AnnouncementTest, EnqueueingWakesAWaiterAndSchedulingDoesNot) {
  EXPECT_FALSE(wait_notify(0.2));

  // Announced while nobody waits: the next wait returns at once.
  enqueue_collect(add_channel());
  EXPECT_TRUE(wait_notify(60));
  // The wait before has used up the announcement, so a second one with no time to wait finds
  // nothing.
  EXPECT_FALSE(wait_notify(0));

  // Announced while another thread waits: nothing else announces, so only this
  // announcement can end the wait with true.
  std::future<bool> waiter = waiting_in_background(30);
  enqueue_browser("analyze", {{"url", "https://a.example/"}});
  EXPECT_TRUE(finished(waiter));

  // Scheduled jobs are not announced.
  add_channel(0, "0 7 * * *");
  EXPECT_EQ(enqueue_due(), 1);
  EXPECT_FALSE(wait_notify(0.5));
}

TEST_F(AnnouncementTest, ConcurrentWaitersTakeTurnsOnTheOneConnection) {
  std::int64_t channel = add_channel();
  std::vector<std::future<bool>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(std::async(std::launch::async, [] { return wait_notify(120); }));
  }
  // Announce until every waiter has had its turn.
  auto all_back = [&] {
    // wait_for also paces the loop: all_of stops at the first waiter that is not back, so about
    // one job is queued per 50 ms. Asking for readiness does not consume the result, which
    // finished() can still collect below.
    return std::all_of(waiters.begin(), waiters.end(),
                       [](auto& w) { return w.wait_for(50ms) == std::future_status::ready; });
  };
  // One announcement may be used up by the waiter whose turn it is, leaving the others asleep, so
  // jobs are queued until the three have returned. The cap of 1,000 rounds ends the loop if one of
  // them never wakes.
  for (int i = 0; i < 1000 && !all_back(); ++i)
    enqueue_collect(channel);
  for (auto& waiter : waiters)
    EXPECT_TRUE(finished(waiter));
}

TEST_F(AnnouncementTest, ADeadDatabaseMeansAPauseAndFalseUntilItIsBack) {
  {
    const testkit::ScopedEnv dead(
        "BRIMLET_DB",
        fmt::format("postgresql+psycopg://postgres@127.0.0.1:{}/brimlet", testkit::unused_port()));

    // The server drops the listening connection in the middle of a wait: the wait ends at
    // once with true, since announcements may have gone with the connection, and without
    // the pause, so that the next wait listens again before anything else is announced.
    std::future<bool> waiter = waiting_in_background(120);
    auto dropped = std::chrono::steady_clock::now();
    EXPECT_EQ(kill_listener(), 1);
    // Asserted before get(), which would otherwise block until the waiter's own 120 s ran out.
    ASSERT_EQ(waiter.wait_for(60s), std::future_status::ready)
        << "the wait did not notice its connection go";
    EXPECT_TRUE(waiter.get());
    // The pause after a failed connection would take 5 s, so staying under 3 s shows that the
    // broken wait returned without it.
    EXPECT_LT(std::chrono::steady_clock::now() - dropped, 3s);

    // Reconnecting fails: the pause is min(timeout, 5) seconds.
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(wait_notify(30));
    auto paused = std::chrono::steady_clock::now() - started;
    // min(30, 5) gives a pause of 5 s; the bound of 4.5 s leaves a margin for the clock, and the
    // upper one shows that the full 30 s were not slept.
    EXPECT_GE(paused, 4500ms);
    EXPECT_LT(paused, 25s);

    // A missing setting is one more failure, not the end of the process.
    const testkit::ScopedEnv missing("BRIMLET_DB", std::nullopt);
    // The setting is removed for this call, and the pause is min(0.1, 5), a tenth of a second. The
    // two scoped settings are undone in reverse order at the end of the block, so the live address
    // is back for the calls after it.
    EXPECT_FALSE(wait_notify(0.1));
  }

  // The live database again.
  EXPECT_FALSE(wait_notify(0.1));  // connects and listens
  // Announced after the wait above has connected. A notification reaches just the sessions already
  // listening, so queueing the job before that call would leave nothing to wake the last wait.
  enqueue_collect(add_channel());
  EXPECT_TRUE(wait_notify(60));
}

}  // namespace
}  // namespace brimlet::store::jobs
