// Politeness to each site across agents: three `brimlet-agent worker` processes at
// concurrency 4 collect channels of two sites, served by one fixture server on 127.0.0.1
// under two host names ("127.0.0.1" and "localhost"), with real Chromium and a real cluster.
// What the server sees is what a site sees: never more than the limit of collections of one
// host at once, page loads to one host kept apart, and the second site served alongside the
// first rather than after it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/store/db.hpp"
#include "agent/store/jobs.hpp"
#include "agent/worker/agent_program_test_support.hpp"
#include "testkit/fixture_server.hpp"
#include "testkit/pg_database.hpp"

namespace brimlet::worker {
namespace {

namespace db = store::db;
namespace fs = std::filesystem;
namespace jobs = store::jobs;
using agent_test::Agent;
using agent_test::eventually;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int FIRST_SITE_CHANNELS = 20;   // on 127.0.0.1
constexpr int SECOND_SITE_CHANNELS = 10;  // on localhost
constexpr int PAGES = 2;
constexpr int ROWS = 3;
constexpr int GAP_MS = 300;

// Two pages of ROWS items per channel; the second page is "?page=2".
constexpr const char* RECIPE = R"({
  "row": "li.item",
  "fields": [
    {"name": "title", "selector": "a"},
    {"name": "link", "selector": "a", "attr": "href"}
  ],
  "map": {"title": "title", "url": "link"},
  "key_rule": {"mode": 0, "fields": ["link"]},
  "pagination": {"type": "url", "url_pattern": "?page={page}", "max_pages": 2}
})";

// What the site saw, per host name: a collection opens with its first page and closes with
// its last, so the collections open at once are a floor of those running.
class Visits {
 public:
  void page(const std::string& host, int channel, int page) {
    std::lock_guard lock(mutex_);
    Host& h = hosts_[host];
    h.loads.push_back(Clock::now());
    if (page == 1) {
      ++h.open;
      h.most_open = std::max(h.most_open, h.open);
    }
    if (page == PAGES) --h.open;
    ++h.pages[channel];
  }
  int most_open(const std::string& host) {
    std::lock_guard lock(mutex_);
    return hosts_[host].most_open;
  }
  // The shortest time between two page loads to the host.
  std::chrono::milliseconds closest_loads(const std::string& host) {
    std::lock_guard lock(mutex_);
    std::vector<Clock::time_point> loads = hosts_[host].loads;
    std::sort(loads.begin(), loads.end());
    auto closest = std::chrono::milliseconds::max();
    for (std::size_t i = 1; i < loads.size(); ++i)
      closest = std::min(
          closest, std::chrono::duration_cast<std::chrono::milliseconds>(loads[i] - loads[i - 1]));
    return closest;
  }
  std::map<int, int> pages(const std::string& host) {
    std::lock_guard lock(mutex_);
    return hosts_[host].pages;
  }

 private:
  struct Host {
    int open = 0;
    int most_open = 0;
    std::vector<Clock::time_point> loads;
    std::map<int, int> pages;  // channel → pages served
  };
  std::mutex mutex_;
  std::map<std::string, Host> hosts_;
};

std::string host_name(const httplib::Request& req) {
  std::string host = req.get_header_value("Host");
  return host.substr(0, host.rfind(':'));
}

struct TempFolder {
  TempFolder() {
    path = (fs::temp_directory_path() / fmt::format("brimlet-polite-{}", ::getpid())).string();
    fs::create_directories(path);
  }
  ~TempFolder() { fs::remove_all(path); }
  std::string path;
};

std::int64_t value(const std::string& sql) {
  return db::transaction([&](db::Connection& c) { return c.exec(sql).integer(0, 0); });
}

TEST(Politeness, AtMostTheLimitOfCollectionsOfOneSiteRunAcrossAgentsAndOtherSitesGoOn) {
  testkit::private_database();
  testkit::reset_tables();
  Visits visits;
  testkit::FixtureServer server;
  server.get(R"(/site/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    const int channel = std::stoi(req.matches[1]);
    const int page = req.has_param("page") ? std::stoi(req.get_param_value("page")) : 1;
    visits.page(host_name(req), channel, page);
    std::string rows;
    for (int i = 0; i < ROWS; ++i) {
      rows += fmt::format(R"(<li class="item"><a href="/item/{}-{}-{}">item {} {} {}</a></li>)",
                          channel, page, i, channel, page, i);
    }
    res.set_content("<html><body><ul>" + rows + "</ul></body></html>", "text/html; charset=utf-8");
  });
  server.start();

  // The first site's jobs are all older than the second's: in plain claim order every one of
  // them would go first.
  db::transaction([&](db::Connection& c) {
    c.exec("INSERT INTO brimlet_user (id, plan) VALUES (7, 0)");
    for (int id = 1; id <= FIRST_SITE_CHANNELS + SECOND_SITE_CHANNELS; ++id) {
      const std::string host = id <= FIRST_SITE_CHANNELS ? "127.0.0.1" : "localhost";
      c.exec(
          "INSERT INTO brimlet_channel (id, owner_user_id, name, site_url, recipe) "
          "VALUES ($1::bigint, 7, 'polite', $2::text, $3::jsonb)",
          {id, server.url_on(host, fmt::format("/site/{}", id)), RECIPE});
    }
  });
  for (int id = 1; id <= FIRST_SITE_CHANNELS + SECOND_SITE_CHANNELS; ++id)
    jobs::enqueue_collect(id);

  TempFolder tmp;
  const std::vector<std::string> env = {"BRIMLET_DB=" + testkit::private_database(),
                                        "BRIMLET_MAX_CONCURRENT=4", "TMPDIR=" + tmp.path,
                                        fmt::format("{}=2", jobs::HOST_LIMIT_VARIABLE),
                                        fmt::format("{}={}", jobs::HOST_GAP_VARIABLE, GAP_MS)};
  std::vector<std::unique_ptr<Agent>> agents;
  for (int i = 0; i < 3; ++i)
    agents.push_back(std::make_unique<Agent>(std::vector<std::string>{"worker"}, env));
  const std::string done = "SELECT count(*) FROM brimlet_job_queue WHERE status = 2";
  const bool all_done =
      eventually([&] { return value(done) == FIRST_SITE_CHANNELS + SECOND_SITE_CHANNELS; }, 240s);
  for (auto& agent : agents) {
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait(30s), 0) << agent->err();
  }
  ASSERT_TRUE(all_done) << agents[0]->out() << agents[0]->err();

  // Every channel collected exactly once, at its first attempt, every page of it read once.
  EXPECT_EQ(value("SELECT count(*) FROM brimlet_job_queue WHERE status = 2 AND attempt_count = 1"),
            FIRST_SITE_CHANNELS + SECOND_SITE_CHANNELS);
  EXPECT_EQ(value("SELECT count(DISTINCT channel_id) FROM brimlet_collection_run WHERE status = 2"),
            FIRST_SITE_CHANNELS + SECOND_SITE_CHANNELS);
  EXPECT_EQ(value("SELECT count(*) FROM brimlet_collection_run"),
            FIRST_SITE_CHANNELS + SECOND_SITE_CHANNELS);
  EXPECT_EQ(value("SELECT count(*) FROM brimlet_collected_item"),
            (FIRST_SITE_CHANNELS + SECOND_SITE_CHANNELS) * PAGES * ROWS);
  std::map<int, int> first = visits.pages("127.0.0.1"), second = visits.pages("localhost");
  EXPECT_EQ(first.size(), static_cast<std::size_t>(FIRST_SITE_CHANNELS));
  EXPECT_EQ(second.size(), static_cast<std::size_t>(SECOND_SITE_CHANNELS));
  for (const auto& [channel, pages] : first)
    EXPECT_EQ(pages, PAGES) << "channel " << channel;
  for (const auto& [channel, pages] : second)
    EXPECT_EQ(pages, PAGES) << "channel " << channel;

  // Twelve permits, yet no more than two collections of a site at once, and both sites did
  // have two at once.
  EXPECT_EQ(visits.most_open("127.0.0.1"), 2);
  EXPECT_EQ(visits.most_open("localhost"), 2);
  // Page loads of one site keep their distance across agents (less what a page's own trip to
  // the server varies).
  EXPECT_GE(visits.closest_loads("127.0.0.1"), std::chrono::milliseconds(GAP_MS * 2 / 3));
  EXPECT_GE(visits.closest_loads("localhost"), std::chrono::milliseconds(GAP_MS * 2 / 3));
  // The second site went alongside the first, not after it: its collections were all done
  // while the first site's still ran, and none of its jobs waited for a slot of the other.
  EXPECT_EQ(value("SELECT count(*) FROM brimlet_job_queue b WHERE b.channel_id > 20 AND "
                  "b.finished_at < (SELECT max(a.finished_at) FROM brimlet_job_queue a "
                  "WHERE a.channel_id <= 20)"),
            SECOND_SITE_CHANNELS);
  EXPECT_EQ(value("SELECT count(*) FROM brimlet_host_slot WHERE lease_until IS NOT NULL"), 0);
}

}  // namespace
}  // namespace brimlet::worker
