// The worker program when things break in the middle of work: a worker or a browser killed
// outright, the database restarted, its connections terminated or used up, a full
// temporary folder, sites that never answer, never end or redirect for ever. Real
// processes, a real cluster (a private one where the test restarts or fills it), real
// Chromium collecting sites on 127.0.0.1. Whatever happens, every job ends with its outcome
// or a clear error, none is lost and none is finished twice.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent/store/db.hpp"
#include "agent/store/jobs.hpp"
#include "agent/worker/agent_program_test_support.hpp"
#include "automation/process.hpp"
#include "base/error.hpp"
#include "testkit/fixture_site.hpp"
#include "testkit/pg_database.hpp"
#include "testkit/rude_site.hpp"

namespace brimlet::worker {
namespace {

namespace db = store::db;
namespace fs = std::filesystem;
namespace jobs = store::jobs;
using agent_test::Agent;
using agent_test::eventually;
using namespace std::chrono_literals;

constexpr int CHANNELS = 3;
constexpr std::int64_t ITEMS_PER_CHANNEL = testkit::SITE_ROWS_PER_PAGE * testkit::SITE_PAGES;

// A database the test reaches on a connection of its own per statement.
class Database {
 public:
  explicit Database(std::string libpq_url) : url_(std::move(libpq_url)) {}

  std::int64_t value(const std::string& sql, std::initializer_list<db::Param> params = {}) const {
    return db::Connection::open(url_)->exec(sql, params).integer(0, 0);
  }
  void run(const std::string& sql, std::initializer_list<db::Param> params = {}) const {
    db::Connection::open(url_)->exec(sql, params);
  }
  std::int64_t jobs_in(int status) const {
    return value("SELECT count(*) FROM brimlet_job_queue WHERE status = $1::integer", {status});
  }
  // Leases of running jobs end now, as five minutes after a worker's death would have them.
  void expire_leases() const {
    run("UPDATE brimlet_job_queue SET lease_until = now() - interval '1 second' "
        "WHERE status = 1");
  }

  // A member, CHANNELS channels collecting the board of `site` and one announced collection
  // job for each.
  void add_collections(const testkit::FixtureSite& site) const {
    auto c = db::Connection::open(url_);
    c->exec("INSERT INTO brimlet_user (id, plan) VALUES (7, 0)");
    for (int id = 1; id <= CHANNELS; ++id) {
      c->exec(
          "INSERT INTO brimlet_channel (id, owner_user_id, name, site_url, recipe) "
          "VALUES ($1::bigint, 7, 'board', $2::text, $3::jsonb)",
          {id, site.url("/board/list.do"), testkit::SITE_BOARD_RECIPE});
      c->exec(
          "INSERT INTO brimlet_job_queue (channel_id, job_type, status, priority, "
          "attempt_count, max_attempts) VALUES ($1::bigint, 0, 0, 10, 0, 3)",
          {id});
    }
    c->exec("SELECT pg_notify($1::text, '')", {jobs::NOTIFY_CHANNEL});
  }

  // Every collection job done, each channel with the whole board stored once and one run
  // record, and no item twice.
  void expect_collected_once() const {
    EXPECT_EQ(jobs_in(jobs::STATUS_DONE), CHANNELS);
    for (int id = 1; id <= CHANNELS; ++id) {
      SCOPED_TRACE(fmt::format("channel {}", id));
      EXPECT_EQ(
          value("SELECT count(*) FROM brimlet_collected_item WHERE channel_id = $1::bigint", {id}),
          ITEMS_PER_CHANNEL);
      EXPECT_EQ(
          value("SELECT count(*) FROM brimlet_collection_run WHERE channel_id = $1::bigint", {id}),
          1);
      EXPECT_EQ(value("SELECT count(*) FROM brimlet_collection_run WHERE channel_id = $1::bigint "
                      "AND status = 2 AND item_new = $2::integer",
                      {id, ITEMS_PER_CHANNEL}),
                1);
    }
    EXPECT_EQ(value("SELECT count(*) - count(DISTINCT (channel_id, item_key)) "
                    "FROM brimlet_collected_item"),
              0);
  }

 private:
  std::string url_;
};

// Collections are under way: every job claimed, and each browser has asked for a page.
bool mid_flight(const Database& base, testkit::FixtureSite& site) {
  return base.jobs_in(jobs::STATUS_RUNNING) == CHANNELS &&
         site.server().requests_to("/board/list.do").size() >= CHANNELS;
}

// Processes whose command line names `folder`: the browsers of a worker whose TMPDIR it is.
int processes_naming(const std::string& folder) {
  int found = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = agent_test::read_text(entry.path() / "cmdline");
    if (cmdline.find(folder) != std::string::npos) ++found;
  }
  return found;
}

// A temporary folder for a worker's browsers, removed with this object.
struct TempFolder {
  TempFolder() {
    path = (fs::temp_directory_path() / fmt::format("brimlet-faults-{}-{}", ::getpid(), next++))
               .string();
    fs::create_directories(path);
  }
  ~TempFolder() { fs::remove_all(path); }
  std::string path;
  static inline int next = 0;
};

std::vector<std::string> worker_env(const std::string& db_url, const TempFolder& tmp,
                                    int permits = CHANNELS) {
  // Retries after a second rather than half a minute.
  return {"BRIMLET_DB=" + db_url, fmt::format("BRIMLET_MAX_CONCURRENT={}", permits),
          "TMPDIR=" + tmp.path, "BRIMLET_RETRY_SECONDS=1"};
}

// ---- on the shared test cluster -----------------------------------------------------------

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::private_database();
    testkit::reset_tables();
  }
  Database base{testkit::private_database_libpq()};
  testkit::FixtureSite site;
  TempFolder tmp;
};

TEST_F(Faults, JobsOfAKilledWorkerAreTakenBackAndFinishedOnceByTheNext) {
  base.add_collections(site);
  auto first = std::make_unique<Agent>(std::vector<std::string>{"worker"},
                                       worker_env(testkit::private_database(), tmp));
  ASSERT_TRUE(eventually([&] { return mid_flight(base, site); }, 90s)) << first->err();
  first->signal(SIGKILL);
  EXPECT_EQ(first->wait(10s), 128 + SIGKILL);
  EXPECT_EQ(base.jobs_in(jobs::STATUS_RUNNING), CHANNELS);
  // The browsers go with the pipe to their dead parent.
  EXPECT_TRUE(eventually([&] { return processes_naming(tmp.path) == 0; }, 20s))
      << processes_naming(tmp.path) << " browser process(es) outlived the worker";

  // The folder of its browser (one, shared by the jobs) stays behind, to be removed by the
  // next worker; one that a living process holds stays.
  auto browser_folders = [&] {
    int found = 0;
    for (const auto& entry : fs::directory_iterator(tmp.path))
      found += entry.path().filename().string().rfind("brimlet-browser-", 0) == 0 ? 1 : 0;
    return found;
  };
  const int left = browser_folders();
  EXPECT_GE(left, 1);
  const std::string held = tmp.path + "/brimlet-browser-held";
  fs::create_directories(held);
  const int hold = automation::detail::hold_folder(held);
  ASSERT_GE(hold, 0);

  base.expire_leases();
  Agent second({"worker"}, worker_env(testkit::private_database(), tmp));
  ASSERT_TRUE(eventually([&] { return base.jobs_in(jobs::STATUS_DONE) == CHANNELS; }, 150s))
      << second.out() << second.err();
  EXPECT_NE(second.out().find(fmt::format("[worker] recovered {} dead job(s)", CHANNELS)),
            std::string::npos)
      << second.out();
  EXPECT_EQ(base.value("SELECT count(*) FROM brimlet_job_queue WHERE attempt_count = 2"), CHANNELS);
  base.expect_collected_once();
  EXPECT_NE(second.out().find(
                fmt::format("[worker] removed {} browser folder(s) left by ended workers", left)),
            std::string::npos)
      << second.out();
  second.signal(SIGTERM);
  EXPECT_EQ(second.wait(30s), 0) << second.err();
  // The second worker's own browser folder goes when it stops; the held one stays.
  EXPECT_EQ(browser_folders(), 1);
  EXPECT_TRUE(fs::is_directory(held));
  ::close(hold);
}

TEST_F(Faults, TerminatedConnectionsAreReplacedAndAnIdleWorkerStillWakesAtOnce) {
  const std::string listeners =
      "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
      "AND application_name = 'brimlet-jobs-listener'";
  const std::string terminate =
      "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
      "WHERE datname = current_database() AND pid <> pg_backend_pid()";
  Agent agent({"worker"}, worker_env(testkit::private_database(), tmp));
  ASSERT_TRUE(eventually([&] { return base.value(listeners) == 1; }, 30s)) << agent.err();

  // While the jobs run: the pool's connections and the listening one go.
  base.add_collections(site);
  ASSERT_TRUE(eventually([&] { return mid_flight(base, site); }, 90s)) << agent.err();
  EXPECT_GE(base.value(terminate), 2);
  ASSERT_TRUE(eventually([&] { return base.jobs_in(jobs::STATUS_DONE) == CHANNELS; }, 150s))
      << agent.out() << agent.err();
  base.expect_collected_once();

  // While it waits idle: a job announced a moment later is claimed at once, not at the next
  // poll five seconds on.
  ASSERT_TRUE(eventually([&] { return base.value(listeners) == 1; }, 30s)) << agent.err();
  std::this_thread::sleep_for(500ms);
  EXPECT_GE(base.value(terminate), 1);
  std::this_thread::sleep_for(1s);
  std::int64_t job = jobs::enqueue_browser("zap", Json::object());
  const std::string claimed = fmt::format(
      "SELECT count(*) FROM brimlet_job_queue WHERE id = {} AND started_at IS NOT NULL", job);
  ASSERT_TRUE(eventually([&] { return base.value(claimed) == 1; }, 15s)) << agent.err();
  std::int64_t waited_ms =
      base.value(fmt::format("SELECT (extract(epoch FROM started_at - created_at) * 1000)::bigint "
                             "FROM brimlet_job_queue WHERE id = {}",
                             job));
  EXPECT_LT(waited_ms, 2000) << "claimed only at the next poll";
  EXPECT_TRUE(agent.running());
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(30s), 0) << agent.err();
}

// Main browser processes of a worker whose TMPDIR is `folder` (their helpers carry --type=).
std::vector<pid_t> browsers_naming(const std::string& folder) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = agent_test::read_text(entry.path() / "cmdline");
    if (cmdline.find(folder) != std::string::npos &&
        cmdline.find("--user-data-dir=") != std::string::npos &&
        cmdline.find("--type=") == std::string::npos)
      found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

TEST_F(Faults, AKilledBrowserFailsItsAttemptClearlyAndTheRetryCollects) {
  base.add_collections(site);
  Agent agent({"worker"}, worker_env(testkit::private_database(), tmp));
  ASSERT_TRUE(eventually([&] { return mid_flight(base, site); }, 90s)) << agent.err();
  // The jobs share the worker's warm browser; killing it fails every attempt at once.
  std::vector<pid_t> browsers = browsers_naming(tmp.path);
  ASSERT_FALSE(browsers.empty());
  for (pid_t pid : browsers)
    ::kill(pid, SIGKILL);

  ASSERT_TRUE(eventually([&] { return base.jobs_in(jobs::STATUS_DONE) == CHANNELS; }, 150s))
      << agent.out() << agent.err();
  EXPECT_EQ(base.value("SELECT count(*) FROM brimlet_job_queue WHERE attempt_count = 2"), CHANNELS);
  // The first attempt's error stays on the row: a kind and a message.
  std::cout << "[ browser ] "
            << db::Connection::open(testkit::private_database_libpq())
                   ->exec("SELECT error_message FROM brimlet_job_queue ORDER BY id LIMIT 1")
                   .text(0, 0)
            << "\n";
  EXPECT_EQ(base.value("SELECT count(*) FROM brimlet_job_queue "
                       "WHERE error_message ~ '^[A-Z][A-Za-z]*Error: .+'"),
            CHANNELS)
      << base.value("SELECT count(*) FROM brimlet_job_queue WHERE error_message IS NULL");
  base.expect_collected_once();
  EXPECT_TRUE(agent.running());
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(30s), 0) << agent.err();
}

// A wrapper that gives the program a tmpfs of its own, mounted on `folder` in a private mount
// namespace with `options` and filled up before the program starts: every block, and every
// inode the options allow (up to a hundred files).
std::vector<std::string> on_full_tmpfs(const std::string& folder, const std::string& options) {
  return {"/usr/bin/unshare",
          "-m",
          "--propagation",
          "private",
          "/bin/sh",
          "-c",
          "mount -t tmpfs -o \"$2\" brimlet-full \"$1\" || exit 90; "
          "dd if=/dev/zero of=\"$1/filler\" bs=4k 2>/dev/null; "
          "i=0; while [ $i -lt 100 ] && touch \"$1/filler-$i\" 2>/dev/null; do i=$((i+1)); done; "
          "shift 2; exec \"$@\"",
          "sh",
          folder,
          options};
}

// Browser folders in `folder` as the process `pid` sees it.
int browser_folders(pid_t pid, const std::string& folder) {
  int found = 0;
  for (const auto& entry : fs::directory_iterator(fmt::format("/proc/{}/root{}", pid, folder))) {
    if (entry.path().filename().string().rfind("brimlet-browser-", 0) == 0) ++found;
  }
  return found;
}

TEST_F(Faults, AFullTemporaryFileSystemFailsClearlyAndLeavesNothingHalfWritten) {
  struct Case {
    const char* name;
    const char* options;
    bool collects;  // the browser still runs without room for data in its folder
  };
  const Case cases[] = {
      {"no room for any file", "size=64k,nr_inodes=16", false},
      {"no room for data", "size=64k", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::reset_tables();
    base.run("INSERT INTO brimlet_user (id, plan) VALUES (7, 0)");
    base.run(
        "INSERT INTO brimlet_channel (id, owner_user_id, name, site_url, recipe) "
        "VALUES (1, 7, 'board', $1::text, $2::jsonb)",
        {site.url("/board/list.do"), testkit::SITE_BOARD_RECIPE});
    base.run(
        "INSERT INTO brimlet_job_queue (channel_id, job_type, status, priority, attempt_count, "
        "max_attempts) VALUES (1, 0, 0, 10, 0, 1)");
    TempFolder full;
    Agent agent({"worker"}, worker_env(testkit::private_database(), full),
                on_full_tmpfs(full.path, c.options));
    ASSERT_TRUE(eventually(
        [&] {
          return base.jobs_in(jobs::STATUS_DONE) + base.jobs_in(jobs::STATUS_FAILED) == 1 ||
                 agent.wait(0ms) >= 0;
        },
        90s))
        << agent.out() << agent.err();
    ASSERT_TRUE(agent.running()) << agent.out() << agent.err();
    if (c.collects) {
      EXPECT_EQ(base.jobs_in(jobs::STATUS_DONE), 1);
      EXPECT_EQ(base.value("SELECT count(*) FROM brimlet_collected_item"), ITEMS_PER_CHANNEL);
    } else {
      EXPECT_EQ(base.jobs_in(jobs::STATUS_FAILED), 1);
      EXPECT_EQ(base.value("SELECT count(*) FROM brimlet_job_queue WHERE error_message LIKE "
                           "'BrowserError: could not launch a browser%No space left on device%'"),
                1);
      EXPECT_EQ(base.value("SELECT count(*) FROM brimlet_collected_item"), 0);
      EXPECT_EQ(base.value("SELECT count(*) FROM brimlet_collection_run WHERE status = 3"), 1);
    }
    // A browser that could not start leaves no folder; the worker's warm browser, which ran
    // the collection, keeps its one folder until it closes.
    ASSERT_TRUE(fs::exists(fmt::format("/proc/{}/root{}/filler", agent.pid(), full.path)))
        << "not the worker's own file system";
    const int expected = c.collects ? 1 : 0;
    EXPECT_TRUE(
        eventually([&] { return browser_folders(agent.pid(), full.path) == expected; }, 10s));
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait(30s), 0) << agent.err();
  }
}

TEST_F(Faults, JobsOnMisbehavingSitesEndWithinTheirLimitsWithAClearError) {
  testkit::RudeSite rude;
  struct Case {
    const char* path;
    bool api;  // collected over our HTTP client rather than in the browser
  };
  const Case cases[] = {
      {"/silent/", false}, {"/trickle/", false}, {"/endless/", false},
      {"/cut/", false},    {"/loop/", false},    {"/silent/", true},
      {"/endless/", true}, {"/cut/", true},      {"/loop/", true},
  };
  base.run("INSERT INTO brimlet_user (id, plan) VALUES (7, 0)");
  int id = 0;
  for (const Case& c : cases) {
    ++id;
    const std::string url = rude.url(std::string(c.path) + "list");
    const Json recipe = c.api ? Json{{"source", "api"},
                                     {"url", url},
                                     {"method", "GET"},
                                     {"list_path", "items"},
                                     {"fields", {{{"name", "title"}, {"path", "title"}}}},
                                     {"map", {{"title", "title"}}},
                                     {"key", {{"paths", {"title"}}}}}
                              : Json::parse(testkit::SITE_BOARD_RECIPE);
    base.run(
        "INSERT INTO brimlet_channel (id, owner_user_id, name, site_url, recipe) "
        "VALUES ($1::bigint, 7, 'rude', $2::text, $3::jsonb)",
        {id, url, db::json_param(recipe)});
    base.run(
        "INSERT INTO brimlet_job_queue (channel_id, job_type, status, priority, attempt_count, "
        "max_attempts) VALUES ($1::bigint, 0, 0, 10, 0, 1)",
        {id});
  }
  const int count = id;
  Agent agent({"worker"}, {"BRIMLET_DB=" + testkit::private_database(),
                           fmt::format("BRIMLET_MAX_CONCURRENT={}", count), "TMPDIR=" + tmp.path});
  ASSERT_TRUE(eventually(
      [&] { return base.jobs_in(jobs::STATUS_DONE) + base.jobs_in(jobs::STATUS_FAILED) == count; },
      150s))
      << agent.out() << agent.err();

  id = 0;
  for (const Case& c : cases) {
    ++id;
    SCOPED_TRACE(fmt::format("{} {}", c.api ? "api" : "browser", c.path));
    auto row = db::Connection::open(testkit::private_database_libpq())
                   ->exec(
                       "SELECT status, coalesce(error_message, ''), "
                       "(extract(epoch FROM finished_at - started_at) * 1000)::bigint "
                       "FROM brimlet_job_queue WHERE channel_id = $1::bigint",
                       {id});
    const std::string error(row.text(0, 1));
    std::cout << fmt::format("[ site    ] {:<8} {:<10} {:>6} ms  {}\n", c.api ? "api" : "browser",
                             c.path, row.integer(0, 2), error.substr(0, 160));
    EXPECT_EQ(row.integer(0, 0), jobs::STATUS_FAILED);
    EXPECT_TRUE(std::regex_search(error, std::regex("^[A-Z][A-Za-z]*Error: .+"))) << error;
    // A page may take 30 s and an API request 30 s without data; launching a browser on a
    // busy machine adds some.
    EXPECT_LT(row.integer(0, 2), 60'000);
  }
  EXPECT_EQ(base.value("SELECT count(*) FROM brimlet_collected_item"), 0);
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(30s), 0) << agent.err();
}

// ---- on a cluster of the test's own --------------------------------------------------------

// Runs scripts/pg with `args`; its output.
std::string scripts_pg(const std::string& args) {
  std::string command =
      fmt::format("BRIMLET_PG_FAST=1 '{}/scripts/pg' {} 2>&1", BRIMLET_SOURCE_DIR, args);
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run scripts/pg");
  std::string out;
  char buffer[512];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
    out.append(buffer, n);
  if (::pclose(pipe) != 0) throw std::runtime_error("scripts/pg " + args + " failed: " + out);
  while (!out.empty() && out.back() == '\n')
    out.pop_back();
  return out;
}

class OwnCluster : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fmt::format("/tmp/brimlet-faults-pg-{}", ::getpid());
    scripts_pg("start " + dir_);
    url_ = scripts_pg("url " + dir_);
  }
  static void TearDownTestSuite() { scripts_pg("destroy " + dir_); }

  void SetUp() override {
    base.run(
        "DO $$ DECLARE t text; BEGIN FOR t IN SELECT tablename FROM pg_tables "
        "WHERE schemaname = 'public' LOOP "
        "EXECUTE format('TRUNCATE %I RESTART IDENTITY CASCADE', t); END LOOP; END $$");
  }

  static inline std::string dir_, url_;
  Database base{db::libpq_url(url_)};
  testkit::FixtureSite site;
  TempFolder tmp;
};

TEST_F(OwnCluster, AfterARestartOfTheServerEveryJobEndsDoneOnce) {
  // A claim that meets the dead server ends the worker with status 1 and the error, for the
  // service manager to start it again. With every permit taken it claims nothing meanwhile:
  // it goes on, and its jobs reach the server again through fresh connections.
  for (const bool spare_permit : {false, true}) {
    SCOPED_TRACE(spare_permit ? "a permit to spare" : "every permit taken");
    SetUp();
    site.server().clear_log();
    base.add_collections(site);
    Agent first({"worker"}, worker_env(url_, tmp, CHANNELS + (spare_permit ? 1 : 0)));
    ASSERT_TRUE(eventually([&] { return mid_flight(base, site); }, 90s)) << first.err();
    scripts_pg("stop " + dir_);
    // With a permit to spare, its next claim, a fraction of a second away, meets the stopped
    // server. The server stays down until then: a quick restart could slip between two claims.
    int status = spare_permit ? first.wait(30s) : -1;
    scripts_pg("start " + dir_);
    if (spare_permit) {
      ASSERT_EQ(status, 1) << first.out() << first.err();
      EXPECT_NE(first.err().find("DatabaseError"), std::string::npos) << first.err();
      std::cout << "[ worker  ] " << first.err();
      base.expire_leases();
      Agent second({"worker"}, worker_env(url_, tmp));
      ASSERT_TRUE(eventually([&] { return base.jobs_in(jobs::STATUS_DONE) == CHANNELS; }, 150s))
          << second.out() << second.err();
      second.signal(SIGTERM);
      EXPECT_EQ(second.wait(30s), 0) << second.err();
    } else {
      ASSERT_TRUE(eventually(
          [&] {
            if (status < 0) status = first.wait(0ms);
            return status >= 0 || base.jobs_in(jobs::STATUS_DONE) == CHANNELS;
          },
          90s))
          << first.out() << first.err();
      ASSERT_EQ(status, -1) << first.out() << first.err();
      // It still takes new work, woken by its announcement once it listens again (an
      // announcement before that is heard only at the next poll).
      ASSERT_TRUE(eventually(
          [&] {
            return base.value(
                       "SELECT count(*) FROM pg_stat_activity "
                       "WHERE application_name = 'brimlet-jobs-listener' "
                       "AND state = 'idle' AND query LIKE 'LISTEN %'") == 1;
          },
          30s))
          << first.err();
      base.run(
          "INSERT INTO brimlet_job_queue (job_type, status, priority, attempt_count, "
          "max_attempts, payload) VALUES (1, 0, 20, 0, 1, '{\"action\": \"zap\"}')");
      base.run("SELECT pg_notify($1::text, '')", {jobs::NOTIFY_CHANNEL});
      EXPECT_TRUE(eventually([&] { return base.jobs_in(jobs::STATUS_FAILED) == 1; }, 3s))
          << first.out() << first.err();
      first.signal(SIGTERM);
      EXPECT_EQ(first.wait(30s), 0) << first.err();
    }
    base.expect_collected_once();
  }
}

TEST_F(OwnCluster, WithNoConnectionLeftTheWorkerEndsWithTheErrorAndLaterRuns) {
  base.run(
      "INSERT INTO brimlet_job_queue (job_type, status, priority, attempt_count, "
      "max_attempts, payload) VALUES (1, 0, 20, 0, 1, $1::jsonb)",
      {db::json_param({{"action", "analyze"}, {"url", site.url("/news/list")}})});

  // Every connection the server allows, superuser reserve included.
  std::vector<std::unique_ptr<db::Connection>> held;
  std::string refusal;
  for (int i = 0; i < 1000 && refusal.empty(); ++i) {
    try {
      held.push_back(db::Connection::open(db::libpq_url(url_)));
    } catch (const DatabaseError& e) {
      refusal = e.message();
    }
  }
  ASSERT_NE(refusal.find("too many clients"), std::string::npos) << refusal;

  Agent refused({"worker"}, worker_env(url_, tmp));
  EXPECT_EQ(refused.wait(30s), 1) << refused.out() << refused.err();
  EXPECT_NE(refused.err().find("DatabaseError"), std::string::npos) << refused.err();
  EXPECT_NE(refused.err().find("too many clients"), std::string::npos) << refused.err();
  std::cout << "[ worker  ] " << refused.err();
  EXPECT_EQ(held.front()->exec("SELECT status FROM brimlet_job_queue").integer(0, 0),
            jobs::STATUS_PENDING);

  held.clear();
  Agent next({"worker"}, worker_env(url_, tmp));
  ASSERT_TRUE(eventually([&] { return base.jobs_in(jobs::STATUS_DONE) == 1; }, 90s))
      << next.out() << next.err();
  next.signal(SIGTERM);
  EXPECT_EQ(next.wait(30s), 0) << next.err();
}

}  // namespace
}  // namespace brimlet::worker
