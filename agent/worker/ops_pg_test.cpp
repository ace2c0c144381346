// The agent for operators, as the program: /metrics read by a Prometheus text-format parser
// and matched against the jobs a real worker ran, /healthz following a private cluster that
// stops and starts again, `status` over a seeded queue, `--version` and usage errors.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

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
using agent_test::eventually;
using namespace std::chrono_literals;

// Runs `command` through the shell; its standard output.
std::string output_of(const std::string& command) {
  // A popen failure and a silent command both give an empty string, and the exit status from
  // pclose is dropped, so callers can judge a command only by its text.
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string out;
  char buffer[4096];
  // fread returns 0 at end of output, which ends the loop; appending exactly n bytes matters
  // because the buffer is not null-terminated.
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
    out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// The port the agent's metrics endpoint said it listens on; 0 until it says so.
int metrics_port(const Agent& agent) {
  std::smatch m;
  // Both streams are searched, so it does not matter which one carries the line. The joined text
  // needs a name because the match holds iterators into it, and m[1] is read after the search.
  const std::string out = agent.out() + agent.err();
  static const std::regex line(R"(serving /metrics and /healthz on http://127\.0\.0\.1:(\d+))");
  return std::regex_search(out, m, line) ? std::stoi(m[1]) : 0;
}

// A status of 0 means that no HTTP response came at all, which lets polling callers compare the
// status without a separate error case.
struct Reply {
  int status = 0;
  std::string body;
};

Reply get(int port, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  // Five seconds without data ends the read, so a stuck endpoint shows up as status 0 instead of
  // hanging the test.
  client.set_read_timeout(5, 0);
  auto res = client.Get(path);
  if (!res) return {};
  return {res->status, res->body};
}

// Samples of a /metrics text as Python's prometheus_client parser reads it, keyed
// "name{label=value,...}" with labels in name order; a text it cannot parse fails the test.
std::map<std::string, double> parsed_samples(const std::string& text) {
  // The process id keeps test processes running side by side off each other's files. Repeated
  // calls within one process reuse the name, which works because they run one after another.
  const std::string file = fmt::format("/tmp/brimlet-metrics-{}.txt", ::getpid());
  // The unnamed stream is destroyed at the end of the statement, so the text is flushed and closed
  // before Python opens the file.
  std::ofstream(file) << text;
  // Sorting the labels fixes one spelling per sample: kind="ValueError" with type="collect"
  // becomes name{kind=ValueError,type=collect}, and a sample without labels keeps its empty
  // braces, name{}.
  const std::string script =
      "import json, sys\n"
      "from prometheus_client.parser import text_string_to_metric_families as parse\n"
      "out = {}\n"
      "for family in parse(open(sys.argv[1]).read()):\n"
      "    for s in family.samples:\n"
      "        labels = ','.join(f'{k}={v}' for k, v in sorted(s.labels.items()))\n"
      "        out[s.name + '{' + labels + '}'] = s.value\n"
      "print(json.dumps(out))\n";
  const std::string script_file = file + ".py";
  std::ofstream(script_file) << script;
  // Debian's interpreter, which has Debian's python3-prometheus-client.
  const std::string json = output_of(fmt::format("/usr/bin/python3 {} {} 2>&1", script_file, file));
  std::remove(file.c_str());
  std::remove(script_file.c_str());
  std::map<std::string, double> samples;
  Json parsed;
  // Standard error was folded into the output, so a Python traceback lands here as invalid JSON
  // and is printed with the failure. ADD_FAILURE does not stop the test; the caller gets an empty
  // map.
  try {
    parsed = Json::parse(json);
  } catch (...) {
    ADD_FAILURE() << "the parser refused /metrics: " << json << "\n" << text;
    return samples;
  }
  for (auto& [key, value] : parsed.items())
    samples[key] = value.get<double>();
  return samples;
}

// Opens a fresh connection for each call and keeps none between calls, so the test's own queries
// do not go through the agent's pool.
class Database {
 public:
  explicit Database(std::string libpq_url) : url_(std::move(libpq_url)) {}
  // Reads the first column of the first row, so the query has to return a row; the count(*)
  // queries used here do even when nothing matches.
  std::int64_t value(const std::string& sql, std::initializer_list<db::Param> params = {}) const {
    return db::Connection::open(url_)->exec(sql, params).integer(0, 0);
  }
  void run(const std::string& sql, std::initializer_list<db::Param> params = {}) const {
    db::Connection::open(url_)->exec(sql, params);
  }

 private:
  std::string url_;
};

// The same private database in two forms: url_ is handed to agents through BRIMLET_DB, while base
// runs the test's own SQL. GoogleTest builds a new fixture object for each test, and both members
// are set before SetUp runs.
class OpsProgram : public ::testing::Test {
 protected:
  // Tables are reset before each test, which is what lets the tests insert fixed ids such as user
  // 7 again and assert exact counts.
  void SetUp() override {
    testkit::private_database();
    testkit::reset_tables();
  }
  std::string url_ = testkit::private_database();
  Database base{testkit::private_database_libpq()};
};

// Seeds six jobs with known outcomes, lets one worker finish them, then compares the counters with
// totals worked out by hand. Three board channels succeed, channel 9 fails once, channel 10 fails
// twice, and the analyze job fails once.
TEST_F(OpsProgram, MetricsParseAndCountTheJobsTheWorkerRan) {
  testkit::FixtureSite site;
  constexpr int BOARDS = 3;
  base.run("INSERT INTO brimlet_user (id, plan) VALUES (7, 0)");
  for (int id = 1; id <= BOARDS; ++id) {
    base.run(
        "INSERT INTO brimlet_channel (id, owner_user_id, name, site_url, recipe) "
        "VALUES ($1::bigint, 7, 'board', $2::text, $3::jsonb)",
        {id, site.url("/board/list.do"), testkit::SITE_BOARD_RECIPE});
  }
  // A channel without a recipe fails at its first attempt: no retry can mend it.
  base.run(
      "INSERT INTO brimlet_channel (id, owner_user_id, name, site_url) "
      "VALUES (9, 7, 'empty', $1::text)",
      {site.url("/board/list.do")});
  // An API channel whose answer is not JSON (a page): retried once, then failed for good.
  Json api = Json::parse(R"({"source": "api", "method": "GET", "list_path": "",
      "fields": [{"name": "id", "path": "id"}, {"name": "title", "path": "title"}],
      "map": {"title": "title"}, "key": {"paths": ["id"]},
      "pagination": {"page_path": "page", "size_path": "per_page", "size": 10,
                     "max_pages": 1}})");
  api["url"] = site.url("/board/list.do");
  base.run(
      "INSERT INTO brimlet_channel (id, owner_user_id, name, site_url, recipe) "
      "VALUES (10, 7, 'not json', $1::text, $2::jsonb)",
      {site.url("/board/list.do"), db::json_param(api)});
  // Queues one collect job per channel, five in all. Channel 10 may have two attempts, so its
  // single retry uses up the limit; channel 9 may have three but is expected to stop after the
  // first.
  base.run(
      "INSERT INTO brimlet_job_queue (channel_id, job_type, status, priority, attempt_count, "
      "max_attempts) SELECT id, 0, 0, 10, 0, CASE WHEN id = 10 THEN 2 ELSE 3 END "
      "FROM brimlet_channel");
  // A browser task of an unknown kind fails at once.
  base.run(
      "INSERT INTO brimlet_job_queue (job_type, status, priority, attempt_count, max_attempts, "
      "payload) VALUES (1, 0, 20, 0, 1, '{\"action\": \"zap\"}')");

  // Port 0 lets the system pick a free port, which is then read from the agent's output. A retry
  // delay of 0 makes channel 10's second attempt due at once, and the one-second refresh lets the
  // gauges settle within the ten-second wait below.
  Agent agent({"worker"}, {"BRIMLET_DB=" + url_, "BRIMLET_METRICS_ADDRESS=127.0.0.1:0",
                           "BRIMLET_METRICS_REFRESH_SECONDS=1", "BRIMLET_MAX_CONCURRENT=2",
                           "BRIMLET_RETRY_SECONDS=0"});
  ASSERT_TRUE(eventually([&] { return metrics_port(agent) > 0; }, 10s)) << agent.err();
  const int port = metrics_port(agent);
  int ended = -1;  // the agent's exit status, should it end
  ASSERT_TRUE(eventually(
      [&] {
        // A wait of 0ms only polls. An agent that exits early ends the loop at once rather than
        // after 120 seconds, and the assertion on -1 below then fails with its output. Otherwise
        // the loop ends when all six jobs are in status 2 or 3.
        ended = agent.wait(0ms);
        return ended >= 0 ||
               base.value("SELECT count(*) FROM brimlet_job_queue WHERE status IN (2, 3)") ==
                   BOARDS + 3;
      },
      120s))
      << agent.out() << agent.err();
  ASSERT_EQ(ended, -1) << agent.out() << agent.err();

  // Declared outside the lambda so that the last reading, the one that met the condition, is the
  // one checked below.
  std::map<std::string, double> s;
  // The sampler's next reading sees the queue empty.
  ASSERT_TRUE(eventually(
      [&] {
        Reply r = get(port, "/metrics");
        if (r.status != 200) return false;
        s = parsed_samples(r.body);
        // Indexing a missing key yields 0, so the zero checks alone would pass on an empty map;
        // the contains check requires that real samples were parsed.
        return s["brimlet_queue_jobs{state=pending}"] == 0 &&
               s["brimlet_queue_jobs{state=running}"] == 0 &&
               s.contains("brimlet_jobs_done_total{type=collect}") &&
               s["brimlet_jobs_running{}"] == 0;
      },
      10s));
  // Only the board channels store items, so the failing channels add nothing to this product.
  const double items = testkit::SITE_ROWS_PER_PAGE * testkit::SITE_PAGES * BOARDS;
  // Claims count attempts, not jobs: three boards, channel 9 once and channel 10 twice make six.
  // The two failed collect jobs are channel 9 and the second attempt of channel 10, whose first
  // attempt is counted as retried.
  const std::vector<std::pair<std::string, double>> expected = {
      {"brimlet_jobs_claimed_total{type=collect}", BOARDS + 3},
      {"brimlet_jobs_claimed_total{type=analyze}", 1},
      {"brimlet_jobs_done_total{type=collect}", BOARDS},
      {"brimlet_jobs_retried_total{kind=ValueError,type=collect}", 1},
      {"brimlet_jobs_failed_total{kind=ValueError,type=collect}", 2},
      {"brimlet_job_duration_seconds_count{outcome=retried,type=collect}", 1},
      {"brimlet_jobs_failed_total{kind=ValueError,type=analyze}", 1},
      {"brimlet_job_duration_seconds_count{outcome=done,type=collect}", BOARDS},
      {"brimlet_job_duration_seconds_count{outcome=failed,type=analyze}", 1},
      {"brimlet_collection_pages_count{}", BOARDS},
      {"brimlet_collection_pages_sum{}", BOARDS * testkit::SITE_PAGES},
      {"brimlet_items_collected_total{}", items},
      {"brimlet_items_stored_total{}", items},
      {"brimlet_worker_permits{}", 2},
      {"brimlet_agent_info{version=0.1.0}", 1},
  };
  // A sample absent from the page reads as 0 here and so fails against any nonzero expectation.
  for (const auto& [name, value] : expected) {
    EXPECT_EQ(s[name], value) << name;
  }
  EXPECT_EQ(base.value("SELECT count(*) FROM brimlet_collected_item"), items);
  // Standard input, output and error already make three, and the listening socket comes on top of
  // them.
  EXPECT_GT(s["brimlet_open_descriptors{}"], 3);
  EXPECT_GE(s["brimlet_db_pool_connections{state=idle}"], 1);

  Reply health = get(port, "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok\n");
  EXPECT_EQ(get(port, "/other").status, 404);
  // A request whose header outgrows the bound gets no answer, and the endpoint goes on.
  httplib::Client client("127.0.0.1", port);
  auto huge = client.Get("/metrics", {{"X-Padding", std::string(20000, 'a')}});
  // Either a dropped connection or an error status passes. The status is read only when a response
  // exists.
  EXPECT_TRUE(!huge || huge->status != 200);
  EXPECT_EQ(get(port, "/healthz").status, 200);
  // Clients that connect and send nothing hold no one else up.
  std::vector<int> idle;
  for (int i = 0; i < 3; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    idle.push_back(fd);
  }
  // The idle sockets must still be open while this request is timed. The read timeout in get is
  // five seconds, so the one-second bound is what shows that the request was not queued behind
  // them.
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(get(port, "/healthz").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  for (int fd : idle)
    ::close(fd);

  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(30s), 0) << agent.err();
}

// Seeds rows for each section of the report, then runs the program twice over the same data, once
// for JSON and once for text.
TEST_F(OpsProgram, StatusShowsASeededQueue) {
  base.run("INSERT INTO brimlet_user (id, plan) VALUES (7, 0)");
  base.run(
      "INSERT INTO brimlet_channel (id, owner_user_id, name, site_url, schedule_cron, "
      "next_run_at) VALUES "
      "(1, 7, '게시판', 'https://a.example/', NULL, NULL), "
      "(2, 7, 'broken', 'https://b.example/', NULL, NULL), "
      "(3, 7, 'never run', 'https://c.example/', '*/10 * * * *', NULL), "
      "(4, 7, 'late', 'https://d.example/', '0 * * * *', now() - interval '2 hours'), "
      "(5, 7, 'later', 'https://e.example/', '0 * * * *', now() + interval '1 hour')");
  // Channel 2: a good run, then three failures; channel 1: a failure, then a good run.
  base.run(
      "INSERT INTO brimlet_collection_run (channel_id, started_at, finished_at, status, "
      "error_message) VALUES "
      "(2, now() - interval '4 hours', now() - interval '4 hours', 2, NULL), "
      "(2, '2027-01-01 00:00:00+00', '2027-01-01 00:00:00+00', 3, 'TimeoutError: first'), "
      "(2, now() - interval '2 hours', now() - interval '2 hours', 3, 'TimeoutError: second'), "
      "(2, now() - interval '1 hour', now() - interval '1 hour', 3, "
      "E'ValueError: last\\nsecond line'), "
      "(1, now() - interval '2 hours', now() - interval '2 hours', 3, 'x'), "
      "(1, now() - interval '1 hour', now() - interval '1 hour', 2, NULL)");
  // Row order matters: the running row is third, and the text output below is expected to call it
  // job 3. The first row is pending with run_after in the future, which is what makes it a waiting
  // retry.
  base.run(
      "INSERT INTO brimlet_job_queue (channel_id, job_type, status, priority, attempt_count, "
      "max_attempts, started_at, lease_until, heartbeat_at, agent_id, run_after) VALUES "
      "(1, 0, 0, 10, 1, 3, NULL, NULL, NULL, NULL, now() + interval '5 minutes'), "
      "(NULL, 1, 0, 20, 0, 1, NULL, NULL, NULL, NULL, NULL), "
      "(2, 0, 1, 10, 2, 3, now() - interval '90 seconds', now() + interval '4 minutes', "
      "now() - interval '60 seconds', 'linux-a', NULL), "
      "(1, 0, 2, 10, 1, 3, now() - interval '5 minutes', NULL, now() - interval '3 minutes', "
      "'linux-b', NULL), "
      "(2, 0, 3, 10, 3, 3, now() - interval '1 hour', NULL, now() - interval '1 hour', 'linux-c', "
      "NULL)");

  Agent json({"status", "--json"}, {"BRIMLET_DB=" + url_});
  ASSERT_EQ(json.wait(30s), 0) << json.err();
  const Json s = Json::parse(json.out());
  // The waiting retry is also counted as pending, so the two pending rows give 2 and 1, not 1 and
  // 1.
  EXPECT_EQ(
      s["queue"],
      Json({{"pending", 2}, {"waiting_retry", 1}, {"running", 1}, {"done", 1}, {"failed", 1}}));

  ASSERT_EQ(s["running"].size(), 1u);
  const Json& job = s["running"][0];
  EXPECT_EQ(job["type"], "collect");
  EXPECT_EQ(job["channel_id"], 2);
  EXPECT_EQ(job["worker"], "linux-a");
  EXPECT_EQ(job["attempt"], 2);
  // Ages are measured when the program reads the rows, a little after the insert, hence the
  // tolerance of five seconds. The lease was set four minutes ahead, so about 240 seconds are
  // left.
  EXPECT_NEAR(job["age_seconds"].get<double>(), 90, 5);
  EXPECT_NEAR(job["lease_left_seconds"].get<double>(), 240, 5);

  // Channel 1 also has a failure, but its latest run succeeded, so it is not listed.
  ASSERT_EQ(s["failing_channels"].size(), 1u) << s.dump();
  const Json& failing = s["failing_channels"][0];
  EXPECT_EQ(failing["channel_id"], 2);
  EXPECT_EQ(failing["name"], "broken");
  EXPECT_EQ(failing["streak"], 3);
  // The stored message has two lines; only the first is reported.
  EXPECT_EQ(failing["last_error"], "ValueError: last");
  EXPECT_EQ(failing["since"], "2027-01-01T00:00:00Z");

  // linux-c's last heartbeat is an hour old.
  ASSERT_EQ(s["workers"].size(), 2u) << s.dump();
  EXPECT_EQ(s["workers"][0]["worker"], "linux-a");
  EXPECT_EQ(s["workers"][0]["running"], 1);
  EXPECT_NEAR(s["workers"][0]["seconds_ago"].get<double>(), 60, 5);
  // linux-b has only a finished job, yet its heartbeat three minutes ago keeps it in the list with
  // nothing running.
  EXPECT_EQ(s["workers"][1]["worker"], "linux-b");
  EXPECT_EQ(s["workers"][1]["running"], 0);

  // Channels 1 and 2 have no schedule and channel 5 is due in an hour, which leaves 3, scheduled
  // but without a next run time, and 4, two hours late.
  ASSERT_EQ(s["due_not_queued"].size(), 2u) << s.dump();
  EXPECT_EQ(s["due_not_queued"][0]["channel_id"], 3);
  EXPECT_TRUE(s["due_not_queued"][0]["next_run_at"].is_null());
  EXPECT_EQ(s["due_not_queued"][1]["channel_id"], 4);

  Agent text({"status"}, {"BRIMLET_DB=" + url_});
  ASSERT_EQ(text.wait(30s), 0) << text.err();
  const std::string out = text.out();
  // Each fragment stops before the first value that depends on the clock, such as an age or a due
  // time, so plain substring search is enough.
  for (const std::string& line :
       {std::string("queue: 2 pending (1 waiting to retry), 1 running, 1 done, 1 failed\n"),
        std::string("running jobs (1):\n  job 3 collect channel 2 on linux-a, attempt 2/3, "),
        std::string("channels failing now (1):\n  channel 2 \"broken\": 3 failure(s) in a row "
                    "since 2027-01-01T00:00:00Z; last: ValueError: last\n"),
        std::string("workers seen in the last 10 minutes (2):\n  linux-a: last heartbeat "),
        std::string("due channels not queued yet (2):\n  channel 3 \"never run\": never run\n"
                    "  channel 4 \"late\": due since ")}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\nin:\n" << out;
  }
}

TEST_F(OpsProgram, VersionAndUsageErrors) {
  Agent version({"--version"});
  ASSERT_EQ(version.wait(10s), 0);
  EXPECT_EQ(version.out(), "brimlet-agent 0.1.0\n");

  // Arguments to pass, and a piece of text that must appear on standard error.
  struct Case {
    std::vector<std::string> args;
    std::string said;
  };
  const std::vector<Case> cases = {
      {{"frobnicate"}, "unknown command \"frobnicate\""},
      {{}, "A subcommand is required"},
      {{"collect", "abc"}, "channel_id"},
      {{"collect"}, "channel_id is required"},
      {{"status", "--xml"}, "--xml"},
      {{"--nope"}, "--nope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    // The database URL is supplied, so a missing setting cannot be the cause of the failure; the
    // arguments are.
    Agent agent(c.args, {"BRIMLET_DB=" + url_});
    EXPECT_EQ(agent.wait(10s), 2) << agent.err();
    EXPECT_NE(agent.err().find(c.said), std::string::npos) << agent.err();
  }
  // The command line is valid here and only the setting is bad, so the exit status is 1, not the 2
  // of a usage error.
  Agent bad_address({"worker"}, {"BRIMLET_DB=" + url_, "BRIMLET_METRICS_ADDRESS=localhost:x"});
  EXPECT_EQ(bad_address.wait(10s), 1);
  EXPECT_NE(bad_address.err().find("BRIMLET_METRICS_ADDRESS"), std::string::npos)
      << bad_address.err();
}

// ---- on a cluster of the test's own --------------------------------------------------------

std::string scripts_pg(const std::string& args) {
  // The script's error output is merged into the returned text. The quotes keep a source path with
  // spaces as one word for the shell.
  return output_of(
      fmt::format("BRIMLET_PG_FAST=1 '{}/scripts/pg' {} 2>&1", BRIMLET_SOURCE_DIR, args));
}

// Uses a cluster in its own directory instead of the shared fixture, because stopping the server
// would break other tests that use the same database.
TEST(OpsOwnCluster, HealthFollowsTheDatabase) {
  const std::string dir = fmt::format("/tmp/brimlet-ops-pg-{}", ::getpid());
  scripts_pg("start " + dir);
  std::string url = scripts_pg("url " + dir);
  // The script's output ends in a newline, which must not become part of the BRIMLET_DB value.
  while (!url.empty() && url.back() == '\n')
    url.pop_back();
  {
    // No permit: the loop claims nothing, so a stopped server does not end it (a claim that
    // meets one ends the worker for its service manager to restart).
    Agent agent({"worker"}, {"BRIMLET_DB=" + url, "BRIMLET_METRICS_ADDRESS=127.0.0.1:0",
                             "BRIMLET_METRICS_REFRESH_SECONDS=1", "BRIMLET_MAX_CONCURRENT=0"});
    ASSERT_TRUE(eventually([&] { return metrics_port(agent) > 0; }, 10s)) << agent.err();
    const int port = metrics_port(agent);
    EXPECT_TRUE(eventually([&] { return get(port, "/healthz").status == 200; }, 10s));
    scripts_pg("stop " + dir);
    // Kept outside the lambda so that a timeout can print the last status and body seen.
    Reply down;
    EXPECT_TRUE(eventually(
        [&] {
          down = get(port, "/healthz");
          return down.status == 503;
        },
        15s))
        << down.status << " " << down.body;
    EXPECT_EQ(down.body.find("the database did not answer: "), 0u) << down.body;
    // The first newline being the last character means that the body is a single line; the prefix
    // check above has already ruled out an empty body.
    EXPECT_EQ(down.body.find('\n'), down.body.size() - 1) << down.body;
    // Restarts the same directory, so the URL the agent was given at launch still applies and
    // health has to recover without a new process.
    scripts_pg("start " + dir);
    Reply up;
    EXPECT_TRUE(eventually(
        [&] {
          up = get(port, "/healthz");
          return up.status == 200;
        },
        15s))
        << up.status << " " << up.body;
    EXPECT_TRUE(agent.running());
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait(30s), 0) << agent.err();
  }
  // The agent's scope has closed by now, so the cluster is removed only after the worker using it
  // is gone.
  scripts_pg("destroy " + dir);
}

}  // namespace
}  // namespace brimlet::worker
