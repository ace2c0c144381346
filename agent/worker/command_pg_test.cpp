// The brimlet-agent program as an operator runs it: its own process, the real database,
// real Chromium against the fixture site, and a stop by SIGTERM while jobs run.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent/store/db.hpp"
#include "agent/store/jobs.hpp"
#include "agent/worker/agent_program_test_support.hpp"
#include "base/json.hpp"
#include "testkit/fixture_site.hpp"
#include "testkit/pg_database.hpp"

namespace brimlet::worker {
namespace {

namespace db = store::db;
namespace jobs = store::jobs;
using agent_test::Agent;
using namespace std::chrono_literals;

// Each call is a transaction of its own, so a repeated call sees what the agent process has
// committed in between; the polling loops below rely on that.
std::int64_t value(const std::string& sql) {
  return db::transaction([&](db::Connection& c) { return c.exec(sql).integer(0, 0); });
}

// Every process started under `pid`, its browsers' helpers included.
std::vector<int> descendants(int pid) {
  // Holds the descendants but not `pid` itself, since only children are appended.
  std::vector<int> found;
  std::vector<int> todo = {pid};
  while (!todo.empty()) {
    const int parent = todo.back();
    todo.pop_back();
    // A process may end between being listed and being looked at; with the error code, a directory
    // that cannot be opened counts as one without children instead of throwing.
    std::error_code ec;
    for (const auto& task :
         std::filesystem::directory_iterator(fmt::format("/proc/{}/task", parent), ec)) {
      // Linux lists children per thread, under the thread that started them, so every task's file
      // has to be read and not just the main thread's.
      std::ifstream children(task.path() / "children");
      for (int child = 0; children >> child;) {
        found.push_back(child);
        todo.push_back(child);
      }
    }
  }
  return found;
}

// How many of `pids` still run after up to 5 s.
std::size_t still_running(const std::vector<int>& pids) {
  std::size_t left = 0;
  // 50 looks, 100 ms apart, since helper processes may take a moment to go after the program
  // itself has ended.
  for (int i = 0; i < 50; ++i) {
    left = 0;
    // An ended process keeps its /proc entry until it is reaped, so one that nobody has reaped
    // counts as still running.
    for (int pid : pids)
      left += std::filesystem::exists(fmt::format("/proc/{}", pid)) ? 1 : 0;
    if (left == 0) break;
    std::this_thread::sleep_for(100ms);
  }
  return left;
}

// Each test begins with reset tables and user 7, who owns the channels that some of the tests
// insert.
class Command : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::private_database();
    testkit::reset_tables();
    testkit::run_sql("INSERT INTO brimlet_user (id, plan) VALUES (7, 0)");
  }
};

TEST_F(Command, RecoverPrintsHowManyJobsItTookBack) {
  // Three running jobs: a lapsed lease on the last attempt (1 of 1), a lapsed lease with attempts
  // left (1 of 3), and a lease good for another minute. The first two are taken back; the third is
  // the one still at status 1 at the end.
  testkit::run_sql(
      "INSERT INTO brimlet_job_queue (job_type, status, priority, attempt_count, max_attempts, "
      "lease_until) VALUES "
      "(1, 1, 5, 1, 1, now() - interval '1 minute'), (0, 1, 5, 1, 3, now() - interval '1 s'), "
      "(0, 1, 5, 1, 3, now() + interval '1 minute')");
  Agent agent({"recover"});
  EXPECT_EQ(agent.wait(), 0) << agent.err();
  EXPECT_EQ(agent.out(), "recovered 2 job(s)\n");
  EXPECT_EQ(value("SELECT count(*) FROM brimlet_job_queue WHERE status = 1"), 1);
}

TEST_F(Command, DatabaseCommandsThatFailPrintNoHalfLine) {
  // A host that starts with a slash is a socket directory to libpq, so the connection fails
  // locally, without a name lookup or a network timeout.
  const std::string no_server = "BRIMLET_DB=postgresql://nobody@/brimlet?host=/nonexistent&port=1";
  for (const char* command : {"recover", "retention"}) {
    SCOPED_TRACE(command);
    Agent agent({command}, {no_server});
    EXPECT_EQ(agent.wait(60s), 1);
    // The result line must not be begun before the database has answered.
    EXPECT_EQ(agent.out(), "");
    EXPECT_NE(agent.err().find("[brimlet-agent] DatabaseError: cannot connect to the database"),
              std::string::npos)
        << agent.err();
  }
}

TEST_F(Command, CollectDryPrintsASampleAndWritesNothing) {
  testkit::FixtureSite site;
  db::transaction([&](db::Connection& c) {
    c.exec(
        "INSERT INTO brimlet_channel (id, owner_user_id, name, site_url, recipe) VALUES "
        "(7, 7, 'board', $1::text, $2::jsonb)",
        {site.url("/board/list.do"), testkit::SITE_BOARD_RECIPE});
  });
  Agent agent({"collect", "7", "--dry"});
  ASSERT_EQ(agent.wait(), 0) << agent.err();
  // Standard output holds the JSON alone (the gate's loopback warning goes to standard error).
  const std::string out = agent.out();
  // rfind with position 0 matches only at the very start, so a log line ahead of the JSON fails
  // here, before the parse.
  ASSERT_EQ(out.rfind("{\n  \"total\": ", 0), 0u) << out;
  Json printed = Json::parse(out);
  EXPECT_EQ(printed["new"], 0);
  EXPECT_EQ(printed["skipped"], 0);
  EXPECT_GT(printed["total"].get<int>(), 0);
  EXPECT_LE(printed["sample"].size(), 10u);
  EXPECT_EQ(printed["sample"][0]["title"], testkit::board_title(0));
  // Two-space indentation, Korean as it is.
  EXPECT_NE(out.find("\"title\": \"" + testkit::board_title(0)), std::string::npos) << out;
  EXPECT_EQ(out.find("\\u"), std::string::npos);
  // Counts cannot be negative, so a sum of 0 shows that neither table got a row.
  EXPECT_EQ(value("SELECT (SELECT count(*) FROM brimlet_collected_item) + "
                  "(SELECT count(*) FROM brimlet_collection_run)"),
            0);
}

TEST_F(Command, PageCommandsPrintWhatTheirJobsReturn) {
  testkit::FixtureSite site;
  const std::string board = site.url("/board/list.do");
  struct Case {
    std::vector<std::string> args;
    const char* member;  // a member the printed object must have
    Json expected;
  };
  // Each command prints a different object, so one telling member per command is compared.
  const Case cases[] = {
      {{"analyze", board}, "page_title", "브림시청"},
      {{"interact", board, "[]"}, "url", board},
      // The board is plain HTML: nothing to find, and the answer says so.
      {{"detect", board}, "api_found", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Agent agent(c.args);
    ASSERT_EQ(agent.wait(), 0) << agent.err();
    const std::string out = agent.out();
    ASSERT_EQ(out.rfind("{\n  \"", 0), 0u) << out;
    Json printed = Json::parse(out);
    EXPECT_EQ(printed[c.member], c.expected) << out;
  }
  // The empty list above is valid JSON and is accepted; this unclosed text must end the program
  // with status 1 and a message that names the argument.
  Agent bad({"interact", board, "[not json"});
  EXPECT_EQ(bad.wait(), 1);
  EXPECT_NE(bad.err().find("[brimlet-agent] ValueError: ACTIONS_JSON 이 JSON 이 아님\n"),
            std::string::npos)
      << bad.err();
}

TEST_F(Command, ABadWorkerSettingStopsTheWorkerBeforeItsLoop) {
  for (const char* variable :
       {"BRIMLET_MAX_CONCURRENT", "BRIMLET_DRAIN_SECONDS", "BRIMLET_RETRY_SECONDS"}) {
    // "1e3" catches a parser that stops at the first character it does not know and would take the
    // setting as 1.
    for (const char* text : {"abc", "-1", "1e3"}) {
      SCOPED_TRACE(fmt::format("{}={}", variable, text));
      Agent agent({"worker"}, {fmt::format("{}={}", variable, text)});
      EXPECT_EQ(agent.wait(), 1);
      EXPECT_NE(agent.err().find(variable), std::string::npos) << agent.err();
      // The line is printed when a worker starts, so its absence shows that the setting was
      // refused earlier.
      EXPECT_EQ(agent.out().find("[worker] started"), std::string::npos);
    }
  }
}

TEST_F(Command, AWorkerWithoutItsDatabaseEndsWithTheErrorForTheServiceManager) {
  struct Case {
    const char* name;
    std::string setting;
    std::string error;
  };
  const Case cases[] = {
      // A setting's message is the whole line; any other error names the program.
      {"unset", "BRIMLET_DB=", "\n환경변수 BRIMLET_DB 가 없습니다. 예: "},
      {"no server", "BRIMLET_DB=postgresql://nobody@/brimlet?host=/nonexistent&port=1",
       "\n[brimlet-agent] DatabaseError: cannot connect to the database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Agent agent({"worker"}, {c.setting});
    EXPECT_EQ(agent.wait(60s), 1);
    // Each expected text starts with a line break, to match only at the start of a line; the one
    // put in front lets it match on the first line too.
    EXPECT_NE(("\n" + agent.err()).find(c.error), std::string::npos) << agent.err();
    // Unlike a bad worker setting, a missing database is noticed only after the worker has
    // announced itself.
    EXPECT_NE(agent.out().find("[worker] started as "), std::string::npos);
  }
}

// Pages that never answer keep two jobs running: SIGTERM gives them the drain time, SIGINT
// none; either way the jobs are handed back without an outcome.
TEST_F(Command, AStopHandsBackTheJobsStillRunning) {
  // Nothing ever calls accept on this socket. The kernel still completes connections within the
  // backlog, so a browser connects, sends its request and waits for an answer that never comes.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  // Port 0 in the bind let the kernel choose a free port; getsockname reads back which one, for
  // the URL.
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::string url = fmt::format("http://127.0.0.1:{}/slow", ntohs(address.sin_port));
  struct Case {
    int signal;
    const char* drain_line;  // nullptr: none
  };
  const Case cases[] = {
      {SIGTERM, "[worker] stopping: waiting up to 1 s for 2 running job(s)\n"},
      {SIGINT, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signal);
    // The previous round leaves its two jobs in the queue, where they would upset the counts by
    // status.
    testkit::run_sql("DELETE FROM brimlet_job_queue");
    std::int64_t first = jobs::enqueue_browser("analyze", Json{{"url", url}});
    std::int64_t second = jobs::enqueue_browser("analyze", Json{{"url", url}});

    // The Agent helper sets BRIMLET_MAX_CONCURRENT=2, which is what lets both jobs run at once.
    Agent agent({"worker"}, {"BRIMLET_DRAIN_SECONDS=1"});
    auto both_running = [&] {
      return value("SELECT count(*) FROM brimlet_job_queue WHERE status = 1") == 2;
    };
    // Up to 600 looks 50 ms apart, about 30 s, for the worker to start and claim both jobs.
    for (int i = 0; i < 600 && !both_running(); ++i)
      std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(both_running()) << agent.out() << agent.err();
    std::this_thread::sleep_for(1s);  // the browser is on its way to the pages
    // Taken before the signal: once the worker has ended, its orphans hang under another parent
    // and can no longer be found from its pid.
    const std::vector<int> browser = descendants(agent.pid());
    EXPECT_FALSE(browser.empty());
    const auto signalled = std::chrono::steady_clock::now();
    agent.signal(c.signal);
    EXPECT_EQ(agent.wait(60s), 0) << agent.err();
    // Neither page ever answers, so an end within 30 s shows that the worker gave the jobs up
    // instead of waiting for them.
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 30s);
    EXPECT_EQ(still_running(browser), 0u);
    const std::string out = agent.out();
    EXPECT_NE(agent.err().find("\n[worker] stopped\n"), std::string::npos) << agent.err();
    // An analyze job belongs to no channel, hence the dash.
    EXPECT_NE(out.find(fmt::format("[worker] claimed job {} (type=1, ch=-)", first)),
              std::string::npos)
        << out;
    if (c.drain_line) {
      EXPECT_NE(out.find(c.drain_line), std::string::npos) << out;
      EXPECT_NE(out.find("[worker] stopping: 0 job(s) finished, 2 to hand back\n"),
                std::string::npos)
          << out;
    } else {
      EXPECT_EQ(out.find("[worker] stopping:"), std::string::npos) << out;
    }
    EXPECT_NE(out.find("[worker] handed back 2 job(s), 2 lease(s) ended\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("[worker] at stop: 0 done, 0 failed, 0 retried; 0 running, 0 pending"),
              std::string::npos)
        << out;
    // No outcome, but the leases are over: the next recovery takes both back at once.
    EXPECT_EQ(value("SELECT count(*) FROM brimlet_job_queue WHERE status = 1 AND "
                    "finished_at IS NULL AND result IS NULL AND lease_until <= now()"),
              2);
    // These jobs had a single attempt and it is spent, so recovery closes them with an error; the
    // collection job in the next test gets a second one.
    EXPECT_EQ(jobs::recover_dead(), 2);
    EXPECT_EQ(value(fmt::format("SELECT count(*) FROM brimlet_job_queue WHERE id IN ({}, {}) "
                                "AND error_message = 'lease expired (max attempts)'",
                                first, second)),
              2);
  }
  ::close(listener);
}

// A three-page collection (1.5 s between pages) when the service manager stops the worker:
// with time enough it finishes and is stored once; with less, it is handed back and the next
// worker collects it, stored once all the same.
TEST_F(Command, SigtermLetsARunningCollectionFinishWithinTheDrainTime) {
  testkit::FixtureSite site;
  Json recipe = Json::parse(testkit::SITE_BOARD_RECIPE);
  // Equal bounds make the pause a fixed 1.5 s. Two pauses between three pages take about 3 s,
  // which fits a drain time of 60 s but not one of 1 s.
  recipe["politeness"] = {{"delay_min", 1.5}, {"delay_max", 1.5}};
  db::transaction([&](db::Connection& c) {
    c.exec(
        "INSERT INTO brimlet_channel (id, owner_user_id, name, site_url, recipe) VALUES "
        "(7, 7, 'board', $1::text, $2::jsonb)",
        {site.url("/board/list.do"), recipe.dump()});
  });
  auto running = [] { return value("SELECT count(*) FROM brimlet_job_queue WHERE status = 1"); };
  auto stored = [] {
    return fmt::format("{} run(s), {} item(s)",
                       value("SELECT count(*) FROM brimlet_collection_run WHERE channel_id = 7"),
                       value("SELECT count(*) FROM brimlet_collected_item WHERE channel_id = 7"));
  };
  // Signalled once the first page is read, while the next two are still to come.
  auto first_page_read = [&] {
    return running() == 1 && !site.server().requests_to("/board/list.do").empty();
  };
  struct Case {
    const char* drain;
    bool finishes;
  };
  for (const Case c : {Case{"60", true}, Case{"1", false}}) {
    SCOPED_TRACE(c.drain);
    // Items left from the first round would be held keys in the second, and stored() would not
    // start from zero.
    testkit::run_sql(
        "DELETE FROM brimlet_job_queue; DELETE FROM brimlet_collected_item; "
        "DELETE FROM brimlet_collection_run");
    const std::int64_t job = jobs::enqueue_collect(7);
    Agent agent({"worker"}, {std::string("BRIMLET_DRAIN_SECONDS=") + c.drain});
    ASSERT_TRUE(agent_test::eventually(first_page_read, 60s)) << agent.out() << agent.err();
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait(60s), 0) << agent.err();
    const std::string out = agent.out();
    EXPECT_NE(out.find("[worker] stopping: waiting up to " + std::string(c.drain) +
                       " s for 1 running job(s)\n"),
              std::string::npos)
        << out;
    // Stops before the duration, which varies; the counts that follow it are looked for
    // separately. The job keeps its id when handed back, so the same text serves for the second
    // worker.
    const std::string done_line = fmt::format("[worker] job {} done (type=0, ch=7) in ", job);
    if (c.finishes) {
      EXPECT_NE(out.find("[worker] stopping: 1 job(s) finished, 0 to hand back\n"),
                std::string::npos)
          << out;
      EXPECT_NE(out.find(done_line), std::string::npos) << out;
      EXPECT_NE(out.find(" s: 30 item(s), 30 new\n"), std::string::npos) << out;
      EXPECT_NE(out.find("[worker] at stop: 1 done, 0 failed, 0 retried; 0 running"),
                std::string::npos)
          << out;
      // The job finished within the drain time, so no lease was left to end early.
      EXPECT_EQ(out.find("handed back"), std::string::npos) << out;
      EXPECT_EQ(value("SELECT count(*) FROM brimlet_job_queue WHERE status = 2"), 1);
      EXPECT_EQ(stored(), "1 run(s), 30 item(s)");
      continue;
    }
    EXPECT_NE(out.find("[worker] stopping: 0 job(s) finished, 1 to hand back\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("[worker] handed back 1 job(s), 1 lease(s) ended\n"), std::string::npos)
        << out;
    EXPECT_EQ(out.find(done_line), std::string::npos) << out;
    // The pages already read leave no trace: neither a run nor part of the items is stored for an
    // interrupted collection.
    EXPECT_EQ(stored(), "0 run(s), 0 item(s)");
    // The next worker takes it back at its first recovery and collects it.
    Agent next({"worker"});
    ASSERT_TRUE(agent_test::eventually(
        [&] { return value("SELECT count(*) FROM brimlet_job_queue WHERE status = 2") == 1; }, 60s))
        << next.out() << next.err();
    next.signal(SIGTERM);
    EXPECT_EQ(next.wait(60s), 0) << next.err();
    EXPECT_NE(next.out().find("[worker] recovered 1 dead job(s)\n"), std::string::npos)
        << next.out();
    EXPECT_NE(next.out().find(done_line), std::string::npos) << next.out();
    // The interrupted attempt counts as one, so the second worker's attempt is number 2.
    EXPECT_EQ(value(fmt::format("SELECT attempt_count FROM brimlet_job_queue WHERE id = {}", job)),
              2);
    // One run and not two: only the attempt that finished left a record.
    EXPECT_EQ(stored(), "1 run(s), 30 item(s)");
  }
}

// Collections done, the warm browser waits for the next job; stopping the worker ends it
// and removes its profile.
TEST_F(Command, AStoppedWorkerLeavesNoBrowserBehind) {
  // The browser's profile goes into a folder of this test's own.
  const std::filesystem::path tmp =
      std::filesystem::temp_directory_path() / fmt::format("brimlet-worker-tmp-{}", ::getpid());
  // Passed to the worker as TMPDIR below, so whatever lies in it afterwards came from that worker
  // or its browser.
  std::filesystem::create_directories(tmp);
  testkit::FixtureSite site;
  db::transaction([&](db::Connection& c) {
    c.exec(
        "INSERT INTO brimlet_channel (id, owner_user_id, name, site_url, recipe) VALUES "
        "(7, 7, 'board', $1::text, $2::jsonb), (8, 7, 'board too', $1::text, $2::jsonb)",
        {site.url("/board/list.do"), testkit::SITE_BOARD_RECIPE});
  });
  // Dry runs are enough here: the test is about the browser the jobs leave behind, not about
  // stored items.
  jobs::enqueue_collect(7, 10, /*dry_run=*/true);
  jobs::enqueue_collect(8, 10, /*dry_run=*/true);
  Agent agent({"worker"}, {"TMPDIR=" + tmp.string()});
  auto done = [] { return value("SELECT count(*) FROM brimlet_job_queue WHERE status = 2"); };
  // At most 1200 looks 50 ms apart, about 60 s for both jobs.
  for (int i = 0; i < 1200 && done() < 2; ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(done(), 2) << agent.out() << agent.err();
  const std::vector<int> browser = descendants(agent.pid());
  EXPECT_FALSE(browser.empty()) << "the browser stays warm between jobs";
  // Without this check the emptiness test at the end would also pass if the profile had never been
  // written here.
  EXPECT_FALSE(std::filesystem::is_empty(tmp));
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(60s), 0) << agent.err();
  // Comes before the folder check, as a browser process still alive could go on writing to its
  // profile.
  EXPECT_EQ(still_running(browser), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
  std::filesystem::remove_all(tmp);
}

}  // namespace
}  // namespace brimlet::worker
