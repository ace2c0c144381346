#include "agent/ops/metrics.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "agent/ops/agent_metrics.hpp"
#include "agent/ops/endpoint.hpp"
#include "base/error.hpp"

namespace brimlet::ops {
namespace {

TEST(Metrics, LabelValuesAndHelpAreEscapedPerTheTextFormat) {
  struct Case {
    std::string in, label, help;
  };
  const std::vector<Case> cases = {
      {"plain", "plain", "plain"},
      {"a\"b", "a\\\"b", "a\"b"},
      {"back\\slash", "back\\\\slash", "back\\\\slash"},
      {"two\nlines", "two\\nlines", "two\\nlines"},
      {"한글", "한글", "한글"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(metrics::escape_label_value(c.in), c.label) << c.in;
    EXPECT_EQ(metrics::escape_help(c.in), c.help) << c.in;
  }
  EXPECT_EQ(metrics::format_value(3), "3");
  EXPECT_EQ(metrics::format_value(0.25), "0.25");
  EXPECT_EQ(metrics::format_value(1.0 / 0.0), "+Inf");
}

TEST(Metrics, FamiliesRenderTheirSeries) {
  metrics::Registry r;
  auto& jobs = r.counter("t_jobs_total", "Jobs\nrun", {"type", "kind"});
  jobs.add({"collect", "Time\"out"});
  jobs.add({"collect", "Time\"out"}, 2);
  jobs.add({"collect", "x"}, -1);  // ignored: counters only go up
  r.gauge("t_running", "Running").set({}, 4);
  auto& h = r.histogram("t_seconds", "Seconds", {"type"}, {1, 5});
  h.observe({"a"}, 0.5);
  h.observe({"a"}, 3);
  h.observe({"a"}, 7);
  EXPECT_EQ(&r.counter("t_jobs_total", "again", {"type", "kind"}), &jobs);
  EXPECT_THROW(r.gauge("t_jobs_total", "clash"), ValueError);

  EXPECT_EQ(r.render(),
            "# HELP t_jobs_total Jobs\\nrun\n"
            "# TYPE t_jobs_total counter\n"
            "t_jobs_total{type=\"collect\",kind=\"Time\\\"out\"} 3\n"
            "# HELP t_running Running\n"
            "# TYPE t_running gauge\n"
            "t_running 4\n"
            "# HELP t_seconds Seconds\n"
            "# TYPE t_seconds histogram\n"
            "t_seconds_bucket{type=\"a\",le=\"1\"} 1\n"
            "t_seconds_bucket{type=\"a\",le=\"5\"} 2\n"
            "t_seconds_bucket{type=\"a\",le=\"+Inf\"} 3\n"
            "t_seconds_sum{type=\"a\"} 10.5\n"
            "t_seconds_count{type=\"a\"} 3\n");
}

TEST(Metrics, UpdatesFromManyThreadsAllCountAndSeriesStayBounded) {
  metrics::Registry r;
  auto& c = r.counter("t_total", "T", {"who"});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&c, t] {
      for (int i = 0; i < 10000; ++i)
        c.add({t % 2 ? "odd" : "even"});
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(c.value({"odd"}) + c.value({"even"}), 80000);

  const auto dropped = metrics::dropped_series();
  for (std::size_t i = 0; i < metrics::SERIES_LIMIT + 10; ++i)
    c.add({std::to_string(i)});
  EXPECT_EQ(metrics::dropped_series() - dropped, 12u);  // odd and even hold two places
  const std::string long_value(500, 'x');
  auto& g = r.gauge("t_g", "G", {"v"});
  g.set({long_value}, 1);
  EXPECT_EQ(g.value({long_value.substr(0, metrics::LABEL_VALUE_MAX)}), 1);
}

TEST(Metrics, ErrorKindsAndJobTypes) {
  EXPECT_EQ(error_kind("TimeoutError: page did not load"), "TimeoutError");
  EXPECT_EQ(error_kind("DatabaseError: lost the database connection: x"), "DatabaseError");
  EXPECT_EQ(error_kind("no kind here"), "other");
  EXPECT_EQ(error_kind("has spaces in it: x"), "other");
  const std::string long_kind = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA: x";
  EXPECT_EQ(error_kind(long_kind), "other");
  EXPECT_EQ(job_type_name(0), "collect");
  EXPECT_EQ(job_type_name(1), "analyze");
  EXPECT_EQ(job_type_name(99), "other");
}

TEST(Metrics, ListenAddresses) {
  struct Case {
    std::string text, host;
    int port;
  };
  for (const Case& c : std::vector<Case>{{"9464", "127.0.0.1", 9464},
                                         {"127.0.0.1:9464", "127.0.0.1", 9464},
                                         {"0.0.0.0:80", "0.0.0.0", 80},
                                         {"[::1]:9464", "::1", 9464}}) {
    ListenAddress a = parse_listen_address(c.text);
    EXPECT_EQ(a.host, c.host) << c.text;
    EXPECT_EQ(a.port, c.port) << c.text;
  }
  for (const std::string bad : {"", "x", "localhost:9464", "1.2.3.4:", "1.2.3.4:70000", "[::1]"})
    EXPECT_THROW(parse_listen_address(bad), ValueError) << bad;
}

TEST(Metrics, HealthWaitsForTheLoop) {
  // Before any tick (this test program has no loop).
  Health h = health();
  EXPECT_FALSE(h.ok);
  EXPECT_EQ(h.reason, "the worker loop has not started");
  loop_ticked(0, 2, 0);
  EXPECT_TRUE(health().ok);
  h = health(std::chrono::seconds(-1));
  EXPECT_FALSE(h.ok);
  EXPECT_EQ(h.reason.rfind("the worker loop has not ticked for ", 0), 0u) << h.reason;
}

}  // namespace
}  // namespace brimlet::ops
