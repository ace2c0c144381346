// The worker loop against the real database: claims under the concurrency limit, outcomes
// and retries, the failed-run streak, the ticks, handing work back when stopping. Jobs that
// fail before any page opens need no browser.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent/store/db.hpp"
#include "agent/store/jobs.hpp"
#include "agent/store/persist.hpp"
#include "agent/worker/worker.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "core/apirecipe.hpp"
#include "core/recipe.hpp"
#include "testkit/dev_loopback.hpp"
#include "testkit/fixture_server.hpp"
#include "testkit/fixture_site.hpp"
#include "testkit/pg_database.hpp"
#include "testkit/scoped_env.hpp"
#include "testkit/secret_watch.hpp"

namespace brimlet::worker {
namespace {

namespace asio = boost::asio;
namespace db = store::db;
namespace jobs = store::jobs;
using namespace std::chrono_literals;

// The statement's transaction is over on return, so a row added with INSERT ... RETURNING id is
// there for the worker that starts next.
std::int64_t value(const std::string& sql) {
  return db::transaction([&](db::Connection& c) { return c.exec(sql).integer(0, 0); });
}

Intervals fast() {
  Intervals intervals;
  intervals.poll = 200ms;
  intervals.heartbeat = 100ms;
  intervals.recover = 100ms;
  intervals.schedule = 100ms;
  intervals.busy_poll = 20ms;
  intervals.retry_first = 50ms;
  return intervals;
}

// What validating `document` as a recipe fails with, as a job's error text.
std::string recipe_error(const Json& document) {
  // The expected text comes from the validator itself, so the test checks that a job passes the
  // error on unchanged and does not depend on its wording. A document that validates is reported
  // as a test failure.
  try {
    core::recipe::from_dict(document);
  } catch (...) {
    return describe_current();
  }
  ADD_FAILURE() << "the recipe validated";
  return {};
}

class WorkerLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::private_database();
    testkit::reset_tables();
    testkit::run_sql(
        "INSERT INTO brimlet_user (id, plan, email) VALUES (7, 0, NULL);"
        // No recipe yet: its collection fails before any page opens.
        "INSERT INTO brimlet_channel (id, owner_user_id, name, site_url) "
        "VALUES (3, 7, 'c', 'https://example.com/')");
  }

  // Runs a worker until `done` holds (checked every 20 ms) or `limit` passes, then lets it
  // stop; the output it logged is kept in `log`. Returns whether `done` held.
  bool run_until(int max_concurrent, const std::function<bool()>& done,
                 std::chrono::milliseconds limit = 20s, Intervals intervals = fast()) {
    // The loop outlives the worker: its warm browser holds a timer of the loop.
    asio::io_context io;
    Worker worker(max_concurrent, intervals);
    bool held = false;
    std::exception_ptr loop_error;
    asio::co_spawn(io, worker.run(), [&](std::exception_ptr e) { loop_error = e; });
    auto watch = [&]() -> asio::awaitable<void> {
      auto end = std::chrono::steady_clock::now() + limit;
      asio::steady_timer timer(io);
      while (std::chrono::steady_clock::now() < end) {
        if (done()) {
          held = true;
          // What the worker logs just after the change it made.
          timer.expires_after(100ms);
          co_await timer.async_wait(asio::use_awaitable);
          break;
        }
        timer.expires_after(20ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
      // The loop ends at its next pass; what it started runs to its end.
      worker.stop();
    };
    testing::internal::CaptureStdout();
    asio::co_spawn(io, watch(), asio::detached);
    io.run();
    worker.log_summary(true);
    log = testing::internal::GetCapturedStdout();
    handed_back = worker.hand_back();
    EXPECT_FALSE(loop_error);
    return held;
  }

  int status(std::int64_t job) {
    return static_cast<int>(
        value(fmt::format("SELECT status FROM brimlet_job_queue WHERE id = {}", job)));
  }
  // A job without an error reads as an empty text, because coalesce replaces the NULL.
  std::string error(std::int64_t job) {
    return db::transaction([&](db::Connection& c) {
      return std::string(
          c.exec(fmt::format("SELECT coalesce(error_message, '') FROM brimlet_job_queue "
                             "WHERE id = {}",
                             job))
              .text(0, 0));
    });
  }

  std::string log;
  int handed_back = 0;
  // The sites here share the one loopback host while standing for different ones: pacing
  // per site has its own test.
  testkit::ScopedEnv host_limit_{std::string(jobs::HOST_LIMIT_VARIABLE), "100"};
  testkit::ScopedEnv host_gap_{std::string(jobs::HOST_GAP_VARIABLE), "0"};
};

// Bad input fails for good at the first attempt, whatever attempts are left: no retry
// could mend it.
TEST_F(WorkerLoop, FailingJobsOfBadInputGetTheirErrorTextAndNoRetry) {
  struct Case {
    const char* name;
    std::function<std::int64_t()> enqueue;
    std::string error;
    const char* kind;  // as the outcome line names the job
  };
  const Case cases[] = {
      {"type 2",
       [] {
         return value(
             "INSERT INTO brimlet_job_queue (job_type, status, priority, attempt_count, "
             "max_attempts) VALUES (2, 0, 5, 0, 3) RETURNING id");
       },
       "ValueError: 미구현 job_type 2", "(type=2, ch=-), attempt 1/3, no retry can mend it"},
      {"unknown action", [] { return jobs::enqueue_browser("zap", Json::object()); },
       "ValueError: 미지원 browser action: zap", "(type=1, ch=-), attempt 1/1"},
      {"analysis without url",
       [] {
         return value(
             "INSERT INTO brimlet_job_queue (job_type, status, priority, attempt_count, "
             "max_attempts, payload) VALUES (1, 0, 5, 0, 1, '{}') RETURNING id");
       },
       "ValueError: analyze job payload.url 없음", "(type=1, ch=-), attempt 1/1"},
      {"recipe that does not validate",
       [] {
         return jobs::enqueue_browser(
             "sample", {{"site_url", "https://example.com/"}, {"recipe", {{"row", ""}}}});
       },
       recipe_error({{"row", ""}}), "(type=1, ch=-), attempt 1/1"},
      {"recipe that does not validate, attempts left",
       [] {
         return value(
             "INSERT INTO brimlet_job_queue (job_type, status, priority, attempt_count, "
             "max_attempts, payload) VALUES (1, 0, 5, 0, 3, "
             "'{\"action\": \"sample\", \"site_url\": \"https://example.com/\", "
             "\"recipe\": {\"row\": \"\"}}') RETURNING id");
       },
       recipe_error({{"row", ""}}), "(type=1, ch=-), attempt 1/3, no retry can mend it"},
      {"channel deleted",
       [] {
         return value(
             "INSERT INTO brimlet_job_queue (job_type, status, priority, attempt_count, "
             "max_attempts) VALUES (0, 0, 5, 0, 3) RETURNING id");
       },
       "ValueError: collect job channel_id 없음",
       "(type=0, ch=-), attempt 1/3, no retry can mend it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::int64_t id = c.enqueue();
    ASSERT_TRUE(run_until(1, [&] {
      return value(fmt::format("SELECT attempt_count FROM brimlet_job_queue WHERE id = {}", id)) >=
                 1 &&
             status(id) != jobs::STATUS_RUNNING;
    }));
    EXPECT_EQ(status(id), jobs::STATUS_FAILED);
    EXPECT_EQ(value(fmt::format("SELECT attempt_count FROM brimlet_job_queue WHERE id = {}", id)),
              1);
    EXPECT_EQ(error(id), c.error);
    EXPECT_NE(log.find(fmt::format("[worker] claimed job {} (type=", id)), std::string::npos)
        << log;
    EXPECT_NE(
        log.find(fmt::format("\n[worker] job {} failed for good {}: {}\n", id, c.kind, c.error)),
        std::string::npos)
        << log;
    testkit::run_sql("DELETE FROM brimlet_job_queue");
  }
}

// A job whose row cannot be read is failed for good at its first claim with what reading it
// failed with, and the worker goes on to the next job. The database stores values deeper
// than the reader takes, and older tables may hold nulls the queue never writes.
TEST_F(WorkerLoop, UnreadableJobsFailForGoodAndTheWorkerGoesOn) {
  testkit::DevLoopback loopback;
  testkit::FixtureSite site;
  db::transaction([&](db::Connection& c) {
    c.exec("UPDATE brimlet_channel SET site_url = $1::text, recipe = $2::jsonb WHERE id = 3",
           {site.url("/board/list.do"), testkit::SITE_BOARD_RECIPE});
  });
  // The nulls need a table without its constraints; they come back whatever happens here.
  struct Loosened {
    Loosened() {
      testkit::run_sql(
          "ALTER TABLE brimlet_job_queue ALTER COLUMN job_type DROP NOT NULL, "
          "ALTER COLUMN attempt_count DROP NOT NULL");
    }
    ~Loosened() {
      testkit::run_sql(
          "DELETE FROM brimlet_job_queue WHERE job_type IS NULL OR attempt_count IS NULL;"
          "ALTER TABLE brimlet_job_queue ALTER COLUMN job_type SET NOT NULL, "
          "ALTER COLUMN attempt_count SET NOT NULL");
    }
  } loosened;

  const std::string deep = std::string(600, '[') + std::string(600, ']');
  std::string too_deep;
  try {
    base::parse_json_exact(deep, "payload");
    ADD_FAILURE() << "600 levels were read";
  } catch (...) {
    too_deep = describe_current();
  }
  struct Case {
    const char* name;
    std::string columns;  // job_type, channel_id, attempt_count, max_attempts, payload
    std::string error;
  };
  const Case cases[] = {
      {"payload too deep", fmt::format("0, 3, 0, 3, '{}'", deep), too_deep},
      {"null job_type", "NULL, NULL, 0, 1, '{\"action\": \"zap\"}'",
       "DatabaseError: unexpected null in column job_type of the result"},
      {"null attempt_count", "0, 3, NULL, 3, NULL",
       "DatabaseError: unexpected null in column attempt_count of the result"},
  };
  std::vector<std::int64_t> poison;
  for (const Case& c : cases) {
    poison.push_back(
        value("INSERT INTO brimlet_job_queue (job_type, channel_id, attempt_count, max_attempts, "
              "payload, status, priority) VALUES (" +
              c.columns + ", 0, 30) RETURNING id"));
  }
  std::int64_t good = jobs::enqueue_collect(3, 10, /*dry_run=*/true);
  ASSERT_TRUE(run_until(
      1, [&] { return status(good) == jobs::STATUS_DONE; }, 120s))
      << log;
  for (std::size_t i = 0; i < poison.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(status(poison[i]), jobs::STATUS_FAILED);
    EXPECT_EQ(error(poison[i]), cases[i].error);
    EXPECT_NE(log.find(fmt::format("[worker] job {} could not be read and failed: {}\n", poison[i],
                                   cases[i].error)),
              std::string::npos)
        << log;
  }
  // Failed at the first claim though attempts were left; each collection job of the channel
  // leaves a failed run.
  EXPECT_EQ(
      value(fmt::format("SELECT attempt_count FROM brimlet_job_queue WHERE id = {}", poison[0])),
      1);
  EXPECT_EQ(value("SELECT count(*) FROM brimlet_collection_run WHERE channel_id = 3 AND "
                  "status = 3"),
            2);
  EXPECT_NE(log.find(fmt::format("[worker] claimed job {} (type=0, ch=3)", good)),
            std::string::npos)
      << log;
}

// Channel 3 has no recipe: each of its jobs fails for good at its first attempt, as a last
// attempt would, with one run record.
TEST_F(WorkerLoop, OnlyTheThirdFinalFailureInARowAsksForTheBrokenChannelNotice) {
  auto broken_notices = [] {
    return value("SELECT count(*) FROM brimlet_notification WHERE kind = 2 AND channel_id = 3");
  };
  auto failed_runs = [] {
    return value("SELECT count(*) FROM brimlet_collection_run WHERE channel_id = 3 AND status = 3");
  };
  for (int round = 1; round <= 4; ++round) {
    SCOPED_TRACE(round);
    std::int64_t id = jobs::enqueue_collect(3);
    ASSERT_TRUE(run_until(1, [&] { return status(id) == jobs::STATUS_FAILED; }));
    EXPECT_EQ(value(fmt::format("SELECT attempt_count FROM brimlet_job_queue WHERE id = {}", id)),
              1);
    // One run record per job that failed for good.
    EXPECT_EQ(failed_runs(), round);
    EXPECT_EQ(broken_notices(), round >= 3 ? 1 : 0);
  }
}

// API channels, no browser needed: one collects, one whose site is down is retried after
// growing waits and then fails for good, one whose recipe does not validate fails at once.
// Each outcome is a line of its own, and the summaries add up to them.
TEST_F(WorkerLoop, OutcomesAreLoggedAndRetriesWaitTheirTurn) {
  testkit::DevLoopback loopback;
  testkit::FixtureServer api;
  api.get("/items", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"items": [{"id": 1, "title": "하나"}, {"id": 2, "title": "둘"}]})",
                    "application/json");
  });
  api.get("/down", [](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_content("down for now", "text/plain");
  });
  api.start();
  Json invalid = testkit::secret_api_recipe(api.url("/items"));
  invalid["fields"] = Json::array();
  std::string invalid_error;
  try {
    core::apirecipe::from_dict(invalid);
    ADD_FAILURE() << "the API recipe validated";
  } catch (...) {
    invalid_error = describe_current();
  }
  db::transaction([&](db::Connection& c) {
    const std::string insert =
        "INSERT INTO brimlet_channel (id, owner_user_id, name, site_url, recipe) "
        "VALUES ($1::bigint, 7, 'api', $2::text, $3::jsonb)";
    c.exec(insert, {4, api.url("/items"), testkit::secret_api_recipe(api.url("/items")).dump()});
    c.exec(insert, {5, api.url("/down"), testkit::secret_api_recipe(api.url("/down")).dump()});
    c.exec(insert, {6, api.url("/items"), invalid.dump()});
  });
  const std::int64_t done = jobs::enqueue_collect(4);
  const std::int64_t down = jobs::enqueue_collect(5);
  const std::int64_t refused = jobs::enqueue_collect(6);

  Intervals intervals = fast();
  intervals.retry_first = 300ms;  // then about 1.2 s
  intervals.summary = 200ms;
  ASSERT_TRUE(run_until(
      2,
      [&] {
        return status(done) == jobs::STATUS_DONE && status(down) == jobs::STATUS_FAILED &&
               status(refused) == jobs::STATUS_FAILED;
      },
      30s, intervals))
      << log;

  auto has = [&](const std::string& line) { return log.find(line) != std::string::npos; };
  EXPECT_TRUE(has(fmt::format("\n[worker] job {} done (type=0, ch=4) in ", done))) << log;
  EXPECT_TRUE(has(" s: 2 item(s), 2 new\n")) << log;
  for (int attempt : {1, 2}) {
    EXPECT_TRUE(has(fmt::format("\n[worker] job {} failed (type=0, ch=5), attempt {}/3, retry in ",
                                down, attempt)))
        << log;
  }
  EXPECT_TRUE(has(" s: HTTPError: HTTP 503\n")) << log;
  EXPECT_TRUE(has(fmt::format(
      "\n[worker] job {} failed for good (type=0, ch=5), attempt 3/3: HTTPError: HTTP 503\n",
      down)))
      << log;
  EXPECT_TRUE(has(fmt::format(
      "\n[worker] job {} failed for good (type=0, ch=6), attempt 1/3, no retry can mend it: {}\n",
      refused, invalid_error)))
      << log;
  EXPECT_EQ(log.find("down for now"), std::string::npos) << "no body in the log";

  // Three requests to the site that is down, the later two after their waits.
  EXPECT_EQ(api.requests_to("/down").size(), 3u);
  EXPECT_EQ(value(fmt::format("SELECT count(*) FROM brimlet_job_queue WHERE id = {} AND "
                              "finished_at - started_at >= interval '1200 milliseconds'",
                              down)),
            1);
  EXPECT_EQ(
      value(fmt::format("SELECT attempt_count FROM brimlet_job_queue WHERE id = {}", refused)), 1);
  // Each job that failed for good left one run record.
  EXPECT_EQ(
      value("SELECT count(*) FROM brimlet_collection_run WHERE channel_id = 5 AND status = 3"), 1);
  EXPECT_EQ(
      value("SELECT count(*) FROM brimlet_collection_run WHERE channel_id = 6 AND status = 3"), 1);

  // The summaries, each of the jobs' ends since the one before, add up to no more than the
  // last one's count since the start.
  std::int64_t sums[3] = {0, 0, 0};
  int summaries = 0;
  const std::regex summary(
      R"(\[worker\] summary: (\d+) done, (\d+) failed, (\d+) retried; \d+ running, \d+ pending( \(\d+ waiting for a retry\), oldest queued \d+ s ago)?\n)");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), summary);
       it != std::sregex_iterator(); ++it) {
    ++summaries;
    for (int i = 0; i < 3; ++i)
      sums[i] += std::stoll((*it)[i + 1].str());
  }
  EXPECT_GE(summaries, 2) << log;
  EXPECT_GE(sums[1] + sums[2], 2) << log;
  EXPECT_LE(sums[0], 1) << log;
  EXPECT_LE(sums[1], 2) << log;
  EXPECT_LE(sums[2], 2) << log;
  EXPECT_TRUE(has("\n[worker] at stop: 1 done, 2 failed, 2 retried; 0 running, 0 pending\n"))
      << log;
}

TEST_F(WorkerLoop, OneAtATimeMeansTheNextClaimWaitsForTheRunningJob) {
  // Two page analyses in real Chromium: with one permit the second claim follows the first
  // job's end; with two, both run at once.
  testkit::DevLoopback loopback;
  testkit::FixtureSite site;
  for (int limit : {1, 2}) {
    SCOPED_TRACE(limit);
    // The first job has to be claimed ahead of the second, hence 30 against 20: the query below
    // recognises waiting only when the second job starts after the first has finished.
    std::int64_t first =
        jobs::enqueue_browser("analyze", {{"url", site.url("/board/list.do")}}, 30);
    std::int64_t second = jobs::enqueue_browser("", {{"url", site.url("/board/list.do")}}, 20);
    ASSERT_TRUE(run_until(
        limit,
        [&] { return status(first) == jobs::STATUS_DONE && status(second) == jobs::STATUS_DONE; },
        120s));
    std::int64_t after = value(fmt::format(
        "SELECT count(*) FROM brimlet_job_queue a, brimlet_job_queue b WHERE a.id = {} AND "
        "b.id = {} AND b.started_at >= a.finished_at",
        first, second));
    // With one permit the second start cannot come before the first end, so the pair is counted.
    // With two, the loop claims again right after the first claim and the jobs overlap, which
    // gives 0.
    EXPECT_EQ(after, limit == 1 ? 1 : 0);
    // jsonb_typeof yields NULL for a missing key, so the row counts only if the stored result
    // really holds a list of patterns.
    EXPECT_EQ(value(fmt::format("SELECT count(*) FROM brimlet_job_queue WHERE id = {} AND "
                                "jsonb_typeof(result->'patterns') = 'array'",
                                second)),
              1);
    testkit::run_sql("DELETE FROM brimlet_job_queue");
  }
}

TEST_F(WorkerLoop, CollectionJobsStoreAndNotifyButADryRunDoesNeither) {
  testkit::DevLoopback loopback;
  testkit::FixtureSite site;
  // Besides a recipe that works on the fixture site, the channel gets notify_new, so the missing
  // notice after the dry run cannot be put down to the channel's setting.
  db::transaction([&](db::Connection& c) {
    c.exec(
        "UPDATE brimlet_channel SET site_url = $1::text, recipe = $2::jsonb, notify_new = true "
        "WHERE id = 3",
        {site.url("/board/list.do"), testkit::SITE_BOARD_RECIPE});
  });
  // The sum is 0 only when both tables are empty, so one number covers stored items and run
  // records alike.
  auto stored = [] {
    return value(
        "SELECT (SELECT count(*) FROM brimlet_collected_item) + "
        "(SELECT count(*) FROM brimlet_collection_run)");
  };
  auto new_item_notices = [] {
    return value("SELECT count(*) FROM brimlet_notification WHERE kind = 0");
  };
  std::int64_t dry = jobs::enqueue_collect(3, 10, /*dry_run=*/true);
  ASSERT_TRUE(run_until(
      1, [&] { return status(dry) == jobs::STATUS_DONE; }, 120s));
  // The dry run still does the collecting: its result reports 10 items although none of them is
  // stored.
  EXPECT_EQ(value(fmt::format("SELECT (result->>'total')::int FROM brimlet_job_queue "
                              "WHERE id = {}",
                              dry)),
            10);
  EXPECT_EQ(stored(), 0);
  EXPECT_EQ(new_item_notices(), 0);

  // The same channel without the flag, so the dry run is the only difference between the two
  // halves.
  std::int64_t real = jobs::enqueue_collect(3);
  ASSERT_TRUE(run_until(
      1, [&] { return status(real) == jobs::STATUS_DONE; }, 120s));
  EXPECT_GT(value("SELECT count(*) FROM brimlet_collected_item"), 0);
  // One notice for the run, however many items it stored.
  EXPECT_EQ(new_item_notices(), 1);
}

// A channel only too big for one collection is no broken channel: in real Chromium its
// pages of 5,000 rows are read until the item budget, those rows stored, the job done with
// the cut in its result and a warning in the log, and the failed runs before it no longer
// count towards the broken-channel notice.
TEST_F(WorkerLoop, ACollectionPastTheItemBudgetIsStoredCutAndEndsTheFailureStreak) {
  testkit::DevLoopback loopback;
  testkit::FixtureServer board;
  board.get("/list", [](const httplib::Request& req, httplib::Response& res) {
    const std::string page = req.has_param("p") ? req.get_param_value("p") : "1";
    std::string rows;
    for (int i = 0; i < 6000; ++i) {
      rows += fmt::format(
          R"(<li class="row"><a href="https://board.example/v?id={}-{}">글 {}-{}</a></li>)", page,
          i, page, i);
    }
    res.set_content("<!DOCTYPE html><html><body><ul>" + rows + "</ul></body></html>",
                    "text/html; charset=utf-8");
  });
  board.start();
  const Json recipe = Json::parse(R"({"row": "li.row",
      "fields": [{"name": "title", "selector": "a"}, {"name": "link", "selector": "a", "attr": "href"}],
      "map": {"title": "title", "url": "link"},
      "pagination": {"type": "url", "url_pattern": "?p={page}", "max_pages": 8},
      "politeness": {"delay_min": 1.5, "delay_max": 1.5}})");
  db::transaction([&](db::Connection& c) {
    c.exec("UPDATE brimlet_channel SET site_url = $1::text, recipe = $2::jsonb WHERE id = 3",
           {board.url("/list"), recipe.dump()});
  });
  store::persist::record_failed_run(3, "RuntimeError: earlier");
  ASSERT_EQ(store::persist::record_failed_run(3, "RuntimeError: earlier"), 2);

  std::int64_t job = jobs::enqueue_collect(3);
  ::testing::internal::CaptureStderr();
  const bool done = run_until(
      1, [&] { return status(job) != jobs::STATUS_PENDING && status(job) != jobs::STATUS_RUNNING; },
      120s);
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(done);
  ASSERT_EQ(status(job), jobs::STATUS_DONE) << error(job);
  EXPECT_EQ(value(fmt::format("SELECT count(*) FROM brimlet_job_queue WHERE id = {} AND "
                              "(result->>'total')::int = 20000 AND (result->>'new')::int = 20000 "
                              "AND result->'cut' = '{{\"bound\": \"items\", \"limit\": 20000, "
                              "\"page\": 5}}'::jsonb",
                              job)),
            1);
  EXPECT_EQ(value("SELECT count(*) FROM brimlet_collected_item WHERE channel_id = 3"), 20000);
  EXPECT_EQ(value("SELECT count(*) FROM brimlet_collected_item WHERE title = '글 4-4999'"), 1);
  EXPECT_EQ(value("SELECT count(*) FROM brimlet_collected_item WHERE title LIKE '글 5-%'"), 0);
  EXPECT_EQ(value("SELECT status * 100000 + item_total FROM brimlet_collection_run "
                  "WHERE channel_id = 3 ORDER BY id DESC LIMIT 1"),
            2 * 100000 + 20000);
  EXPECT_EQ(board.requests_to("/list").size(), 5u);
  EXPECT_NE(warnings.find("[collect] channel 3: the collection stopped at page 5: 20000 items are "
                          "the most one collection takes; those are kept; lower the recipe's "
                          "max_pages\n"),
            std::string::npos)
      << warnings;
  // The next failure starts a new streak: no broken-channel notice.
  EXPECT_EQ(store::persist::record_failed_run(3, "RuntimeError: later"), 1);
  EXPECT_EQ(value("SELECT count(*) FROM brimlet_notification WHERE kind = 2"), 0);
}

TEST_F(WorkerLoop, HeartbeatsKeepTheLeaseAndALostLeaseWritesNoOutcome) {
  testkit::DevLoopback loopback;
  testkit::FixtureServer slow;
  slow.get("/slow", [](const httplib::Request&, httplib::Response& res) {
    // Fifteen times the 100 ms heartbeat interval, so several renewals fall due while the page is
    // still loading.
    std::this_thread::sleep_for(1500ms);
    res.set_content("<html><body><ul><li>하나</li><li>둘</li></ul></body></html>",
                    "text/html; charset=utf-8");
  });
  slow.start();

  std::int64_t kept = jobs::enqueue_browser("analyze", {{"url", slow.url("/slow")}});
  ASSERT_TRUE(run_until(
      1, [&] { return status(kept) == jobs::STATUS_DONE; }, 120s));
  // The start alone could set a heartbeat time, so the query wants one more than 300 ms later,
  // which only a renewal during the run can produce.
  EXPECT_EQ(value(fmt::format("SELECT count(*) FROM brimlet_job_queue WHERE id = {} AND "
                              "heartbeat_at > started_at + interval '300 milliseconds'",
                              kept)),
            1)
      << "no heartbeat while the page loaded";

  // Taken back and claimed by another worker while the page loads: this worker's outcome
  // and heartbeats no longer reach the row.
  std::int64_t lost = jobs::enqueue_browser("analyze", {{"url", slow.url("/slow")}});
  std::optional<std::chrono::steady_clock::time_point> taken;
  ASSERT_TRUE(run_until(
      1,
      [&] {
        // Done once, from inside the condition: the row is set back to pending and claimed for
        // another agent in the same call, so this worker has no chance to claim it again in
        // between.
        if (!taken && status(lost) == jobs::STATUS_RUNNING) {
          testkit::run_sql(
              fmt::format("UPDATE brimlet_job_queue SET status = 0 WHERE id = {}", lost));
          if (jobs::claim("linux-other")) taken = std::chrono::steady_clock::now();
        }
        // The page answers after 1.5 s, so five more seconds give this worker time to finish the
        // analysis and try to write its outcome.
        return taken && std::chrono::steady_clock::now() > *taken + 5s;
      },
      120s));
  // The row must still be the other agent's running job with no result, which shows that the late
  // outcome did not reach it.
  EXPECT_EQ(value(fmt::format("SELECT count(*) FROM brimlet_job_queue WHERE id = {} AND "
                              "status = 1 AND agent_id = 'linux-other' AND result IS NULL",
                              lost)),
            1);
  // Only the common start of the line is matched, because either the heartbeats or the refused
  // outcome may report the loss.
  EXPECT_NE(log.find(fmt::format("[worker] job {} lease lost", lost)), std::string::npos) << log;
}

// Two hostile recipes beside an ordinary collection in one worker: one with 100,000 fields
// and rules, one whose 150 expressions backtrack on each of 200 rows. Neither holds up the
// loop: the ordinary job takes about as long as alone, the loop keeps its passes and every
// running job its heartbeats.
TEST_F(WorkerLoop, HostileRecipesHoldUpNeitherTheOtherJobsNorTheHeartbeats) {
  testkit::DevLoopback loopback;
  testkit::FixtureSite site;
  testkit::FixtureServer rows_site;
  rows_site.get("/many", [](const httplib::Request&, httplib::Response& res) {
    std::string rows;
    for (int i = 0; i < 200; ++i) {
      rows += fmt::format(R"(<tr><td class="t">{}b</td><td><a href="/v?id={}">v</a></td></tr>)",
                          std::string(40, 'a'), i);
    }
    res.set_content("<html><body><table><tbody>" + rows + "</tbody></table></body></html>",
                    "text/html; charset=utf-8");
  });
  rows_site.start();

  Json board = Json::parse(testkit::SITE_BOARD_RECIPE);
  board["politeness"] = {{"delay_min", 1.5}, {"delay_max", 1.5}};  // the same time each run
  Json huge_fields = Json::array();
  Json huge_rules = Json::array();
  for (int i = 0; i < 100'000; ++i) {
    huge_fields.push_back({{"name", fmt::format("f{}", i)}, {"selector", "td"}});
    huge_rules.push_back({{"src", "f99999"}, {"regex", "(a)"}, {"into", {fmt::format("o{}", i)}}});
  }
  Json huge = Json::object();
  huge["row"] = "tr";
  huge["fields"] = std::move(huge_fields);
  huge["postprocess"] = std::move(huge_rules);
  Json runaway = Json::parse(R"j({"row": "tr", "fields": [{"name": "t", "selector": "td.t"},
      {"name": "link", "selector": "a", "attr": "href"}], "map": {"url": "link"},
      "key_rule": {"mode": 2, "regex": "id=(\\d+)"}})j");
  Json& runaway_rules = runaway["postprocess"] = Json::array();
  for (int i = 0; i < 150; ++i) {
    runaway_rules.push_back({{"src", "t"}, {"regex", "(a+)+$"}, {"into", {fmt::format("x{}", i)}}});
  }
  testkit::run_sql(
      "INSERT INTO brimlet_channel (id, owner_user_id, name, site_url) VALUES "
      "(4, 7, 'huge', 'https://example.com/'), (5, 7, 'runaway', 'https://example.com/')");
  db::transaction([&](db::Connection& c) {
    const std::string set =
        "UPDATE brimlet_channel SET site_url = $1::text, recipe = $2::jsonb "
        "WHERE id = ";
    c.exec(set + "3", {site.url("/board/list.do"), board.dump()});
    c.exec(set + "4", {site.url("/board/list.do"), huge.dump()});
    c.exec(set + "5", {rows_site.url("/many"), runaway.dump()});
  });
  auto enqueue_to_done_ms = [&](std::int64_t job) {
    return value(
        fmt::format("SELECT (extract(epoch FROM finished_at - created_at) * 1000)::bigint "
                    "FROM brimlet_job_queue WHERE id = {}",
                    job));
  };
  auto forget_items = [] {
    testkit::run_sql(
        "DELETE FROM brimlet_notification; DELETE FROM brimlet_collected_item; "
        "DELETE FROM brimlet_collection_run");
  };

  std::int64_t alone = jobs::enqueue_collect(3);
  ASSERT_TRUE(run_until(
      3, [&] { return status(alone) == jobs::STATUS_DONE; }, 120s));
  const std::int64_t alone_ms = enqueue_to_done_ms(alone);
  forget_items();

  // The ordinary job is claimed first, as alone: the retries of the refused recipe would
  // otherwise take the claims before it.
  std::int64_t huge_job = jobs::enqueue_collect(4, 50);
  std::int64_t runaway_job = jobs::enqueue_collect(5, 50, /*dry_run=*/true);
  std::int64_t benign = jobs::enqueue_collect(3, 60);
  // The watcher runs on the worker's loop: the longest gap between its passes is the
  // longest the loop was held; the stalest heartbeat of a running job is what a lease sees.
  std::chrono::steady_clock::duration longest_gap{};
  std::int64_t stalest_ms = 0;
  // From before the worker starts: what its first passes hold counts too.
  std::optional<std::chrono::steady_clock::time_point> last_pass = std::chrono::steady_clock::now();
  ::testing::internal::CaptureStderr();
  const bool ended = run_until(
      3,
      [&] {
        const auto here = std::chrono::steady_clock::now();
        if (last_pass) longest_gap = std::max(longest_gap, here - *last_pass);
        stalest_ms = std::max(
            stalest_ms,
            value("SELECT coalesce(max((extract(epoch FROM clock_timestamp() - heartbeat_at) * "
                  "1000)::bigint), 0) FROM brimlet_job_queue WHERE status = 1"));
        last_pass = std::chrono::steady_clock::now();
        return status(benign) == jobs::STATUS_DONE && status(runaway_job) == jobs::STATUS_DONE &&
               !error(huge_job).empty();
      },
      120s);
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ended) << log << warnings;
  const std::int64_t together_ms = enqueue_to_done_ms(benign);
  std::cout << "benign collection: " << alone_ms << " ms alone, " << together_ms
            << " ms beside the hostile recipes; loop held at most "
            << std::chrono::duration_cast<std::chrono::milliseconds>(longest_gap).count()
            << " ms; stalest heartbeat " << stalest_ms << " ms\n";
  EXPECT_LE(together_ms, alone_ms + 2000);
  EXPECT_LT(longest_gap, 1s);
  EXPECT_LT(stalest_ms, 1000);

  EXPECT_EQ(error(huge_job),
            "ValueError: recipe.fields은(는) 최대 200개까지 허용됩니다 (받은 개수: 100000)");
  EXPECT_EQ(value(fmt::format("SELECT (result->>'total')::int FROM brimlet_job_queue "
                              "WHERE id = {}",
                              runaway_job)),
            200);
  // The runaway expressions spent their whole budget, and began before the ordinary job
  // ended: the two ran at the same time.
  EXPECT_EQ(value(fmt::format("SELECT count(*) FROM brimlet_job_queue r, brimlet_job_queue b "
                              "WHERE r.id = {} AND b.id = {} AND "
                              "r.finished_at - interval '3 seconds' < b.finished_at",
                              runaway_job, benign)),
            1);
  const std::string spent = "channel 5: the recipe's expressions used up their 3000 ms";
  EXPECT_NE(warnings.find(spent), std::string::npos) << warnings;
  EXPECT_EQ(warnings.find(spent), warnings.rfind(spent)) << warnings;
}

TEST_F(WorkerLoop, WithoutPermitsItClaimsNothingButStillRecoversAndSchedules) {
  std::int64_t waiting = jobs::enqueue_browser("zap", Json::object());
  std::int64_t dead = value(
      "INSERT INTO brimlet_job_queue (job_type, status, priority, attempt_count, max_attempts, "
      "lease_until, payload) VALUES (1, 1, 5, 1, 1, now() - interval '1 minute', "
      "'{\"action\": \"zap\"}') RETURNING id");
  testkit::run_sql("UPDATE brimlet_channel SET schedule_cron = '*/5 * * * *'");
  ASSERT_TRUE(run_until(0, [&] {
    return status(dead) == jobs::STATUS_FAILED &&
           value("SELECT count(*) FROM brimlet_channel WHERE next_run_at IS NOT NULL") == 1;
  }));
  EXPECT_EQ(status(waiting), jobs::STATUS_PENDING);
  EXPECT_EQ(value("SELECT count(*) FROM brimlet_job_queue WHERE status = 0"), 2)
      << "the scheduled job waits too";
  EXPECT_NE(log.find("[worker] started as "), std::string::npos);
  EXPECT_NE(log.find("(max 0 concurrent)"), std::string::npos);
  EXPECT_NE(log.find("\n[worker] descriptors: "), std::string::npos) << log;
  EXPECT_NE(log.find(" needed for 0 concurrent context(s) (128 each)"), std::string::npos) << log;
  EXPECT_NE(log.find("[worker] recovered 1 dead job(s)"), std::string::npos) << log;
  EXPECT_NE(log.find("[worker] scheduled 1 channel(s) for collection"), std::string::npos) << log;
  EXPECT_EQ(log.find("claimed"), std::string::npos);
}

TEST_F(WorkerLoop, RetentionRunsOnItsTick) {
  // One item is two months old and the other is new, so a cleanup that goes by age leaves exactly
  // one, which is what the run waits for.
  testkit::run_sql(
      "INSERT INTO brimlet_collection_run (id, channel_id, status) VALUES (1, 3, 2);"
      "INSERT INTO brimlet_collected_item (channel_id, run_id, item_key, created_at) "
      "VALUES (3, 1, 'a', now() - interval '2 months'), (3, 1, 'b', now())");
  Intervals intervals = fast();
  intervals.retention = 100ms;
  ASSERT_TRUE(run_until(
      0, [&] { return value("SELECT count(*) FROM brimlet_collected_item") == 1; }, 20s,
      intervals));
  EXPECT_NE(log.find("[worker] retention cleanup: {0: 1}"), std::string::npos) << log;
}

TEST_F(WorkerLoop, MaxConcurrentMustBeAWholeNumber) {
  struct Case {
    const char* text;
    int expected;  // -1: refused
  };
  // "abc", "-1", "1e3" and "2.5" fail the digit check and "99999" is too long. 0 is the lowest
  // value allowed, and " 4 " shows that surrounding blanks are ignored.
  const Case cases[] = {{"abc", -1},   {"-1", -1}, {"1e3", -1}, {"2.5", -1},
                        {"99999", -1}, {"0", 0},   {"1", 1},    {" 4 ", 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Scoped to one round of the loop, so no case sees the value set by the one before.
    testkit::ScopedEnv env(std::string(MAX_CONCURRENT_VARIABLE), c.text);
    if (c.expected < 0) {
      try {
        max_concurrent();
        ADD_FAILURE() << "accepted";
      } catch (const SettingError& e) {
        EXPECT_NE(e.message().find("BRIMLET_MAX_CONCURRENT"), std::string::npos);
        // The message has to quote the rejected value as well as the variable's name, so that the
        // setting can be found and corrected.
        EXPECT_NE(e.message().find(c.text), std::string::npos);
      }
    } else {
      EXPECT_EQ(max_concurrent(), c.expected);
    }
  }
  // nullopt removes the variable, the one case here in which the default applies instead of a
  // parsed value.
  testkit::ScopedEnv unset(std::string(MAX_CONCURRENT_VARIABLE), std::nullopt);
  EXPECT_EQ(max_concurrent(), DEFAULT_MAX_CONCURRENT);
}

TEST_F(WorkerLoop, DrainAndRetryTimesAreWholeSeconds) {
  struct Setting {
    std::string_view variable;
    std::function<std::chrono::seconds()> read;
    std::chrono::seconds fallback;
  };
  const Setting settings[] = {
      {DRAIN_SECONDS_VARIABLE, drain_time, 60s},
      {RETRY_SECONDS_VARIABLE, retry_first_wait, 30s},
  };
  struct Case {
    const char* text;
    int expected;  // -1: refused
  };
  const Case cases[] = {{"abc", -1},  {"-1", -1}, {"1e3", -1}, {"2.5", -1},
                        {"3601", -1}, {"0", 0},   {"1", 1},    {" 90 ", 90}};
  for (const Setting& setting : settings) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}={}", setting.variable, c.text));
      testkit::ScopedEnv env(std::string(setting.variable), c.text);
      if (c.expected < 0) {
        try {
          setting.read();
          ADD_FAILURE() << "accepted";
        } catch (const SettingError& e) {
          EXPECT_NE(e.message().find(setting.variable), std::string::npos);
          EXPECT_NE(e.message().find(c.text), std::string::npos);
        }
      } else {
        EXPECT_EQ(setting.read(), std::chrono::seconds(c.expected));
      }
    }
    testkit::ScopedEnv unset(std::string(setting.variable), std::nullopt);
    EXPECT_EQ(setting.read(), setting.fallback);
  }
}

}  // namespace
}  // namespace brimlet::worker
