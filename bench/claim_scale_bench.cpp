// The claim's cost against the size of the tables, on the database named by BRIMLET_DB:
// seeds CHANNELS channels on 500 site hosts (one in ten run on members' PCs; every host with
// its slots), PENDING pending collection jobs of
// the others plus one pending job in a hundred of a local channel, which no claim may take,
// and keeps HISTORY finished rows (done and failed) under them; then C threads claim and
// finish (no work in between) the first MEASURE jobs. Prints one JSON line; run by
// bench/run_claim_scale for every size.
//
//   bench_claim_scale --channels N --pending M [--history H] [--claimers C] [--measure K]
//
// The history is made once and kept while its size stays the same; channels and pending
// jobs are made anew for every run, and the tables vacuumed and analysed, as autovacuum
// would have them.

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent/store/db.hpp"
#include "agent/store/jobs.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace db = brimlet::store::db;
namespace jobs = brimlet::store::jobs;

struct Options {
  long channels = 1000;
  long pending = 1000;
  long history = 1'000'000;
  int claimers = 4;
  long measure = 1000;
};

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto number = [&]() {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a number\n", argv[i]);
        std::exit(2);
      }
      return std::atol(argv[++i]);
    };
    if (arg == "--channels") {
      options.channels = number();
    } else if (arg == "--pending") {
      options.pending = number();
    } else if (arg == "--history") {
      options.history = number();
    } else if (arg == "--claimers") {
      options.claimers = static_cast<int>(number());
    } else if (arg == "--measure") {
      options.measure = number();
    } else {
      std::fprintf(stderr,
                   "usage: bench_claim_scale --channels N --pending M [--history H] "
                   "[--claimers C] [--measure K]\n");
      std::exit(2);
    }
  }
  options.channels = std::max(options.channels, 10L);
  // Every run claims the same number of jobs: no more than the smallest queue holds.
  options.measure = std::min(options.measure, options.pending * 9 / 10);
  return options;
}

void run(std::string_view sql) {
  db::transaction([&](db::Connection& c) { c.exec(sql); });
}

std::int64_t number(std::string_view sql) {
  return db::transaction([&](db::Connection& c) { return c.exec(sql).integer(0, 0); });
}

// History rows have no channel (a channel's removal leaves its jobs so), so channels can be
// made anew under them.
void seed(const Options& o) {
  run("DELETE FROM brimlet_job_queue WHERE channel_id IS NOT NULL OR status IN (0, 1)");
  run("DELETE FROM brimlet_channel WHERE name LIKE 'claim bench %'");
  run("DELETE FROM brimlet_user WHERE email = 'claim-bench@example.com'");
  if (number("SELECT count(*) FROM brimlet_job_queue") != o.history) {
    run("TRUNCATE brimlet_job_queue");
    run(fmt::format(
        "INSERT INTO brimlet_job_queue (channel_id, job_type, status, priority, attempt_count, "
        "result, started_at, finished_at, created_at) "
        "SELECT NULL, 0, 2 + (n % 10 = 0)::int, 5, 1, '{{\"total\": 10}}'::jsonb, "
        "now() - interval '2 days', now() - interval '2 days', now() - interval '2 days' "
        "FROM generate_series(1, {}) n",
        o.history));
  }
  std::int64_t user =
      number("INSERT INTO brimlet_user (email) VALUES ('claim-bench@example.com') RETURNING id");
  std::int64_t first = number("SELECT coalesce(max(id), 0) + 1 FROM brimlet_channel");
  run(fmt::format(
      "INSERT INTO brimlet_channel (id, owner_user_id, name, site_url, run_target, "
      "schedule_cron) SELECT {0} + n, {1}, 'claim bench ' || n, "
      "'https://h' || n % 500 || '.example/' || n, CASE WHEN n % 10 = 0 THEN 1 ELSE 0 END, "
      "'*/10 * * * *' FROM generate_series(0, {2} - 1) n",
      first, user, o.channels));
  // The hosts' slots, as the channels' first jobs would have made them.
  run(fmt::format(
      "INSERT INTO brimlet_host_slot (host, slot) SELECT DISTINCT brimlet_host_of(site_url), s "
      "FROM brimlet_channel, generate_series(0, {} - 1) s ORDER BY 1, 2 ON CONFLICT DO NOTHING",
      jobs::host_limit()));
  // Pending jobs spread over the remote channels, one in a hundred of a local one, in
  // creation order as the scheduler and members make them.
  run(fmt::format(
      "INSERT INTO brimlet_job_queue (channel_id, job_type, status, priority, created_at) "
      "SELECT {0} + CASE WHEN n % 100 = 1 THEN (n * 7919 % ({1} / 10)) * 10 "
      "                  ELSE (n * 7919 % {1}) / 10 * 10 + 1 + n % 9 END, "
      "       0, 0, CASE WHEN n % 20 = 0 THEN 10 ELSE 5 END, "
      "       now() - interval '1 hour' + n * interval '1 ms' "
      "FROM generate_series(1, {2}) n",
      first, o.channels, o.pending));
  // Outside a transaction block, as VACUUM wants.
  auto lease = db::engine().acquire();
  lease->exec("VACUUM (ANALYZE) brimlet_channel");
  lease->exec("VACUUM (ANALYZE) brimlet_job_queue");
  lease->exec("CHECKPOINT");
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  try {
    seed(o);
    long local_pending = number(
        "SELECT count(*) FROM brimlet_job_queue q JOIN brimlet_channel c ON c.id = q.channel_id "
        "WHERE q.status = 0 AND c.run_target = 1");
    std::atomic<long> taken = 0, wrong = 0;
    std::barrier start(o.claimers + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < o.claimers; ++t) {
      threads.emplace_back([&, t] {
        std::string agent = fmt::format("linux-claim-bench-{}", t);
        start.arrive_and_wait();
        while (taken.fetch_add(1) < o.measure) {
          auto job = jobs::claim(agent);
          if (!job) {
            ++wrong;
            break;
          }
          jobs::finish_ok(*job);
        }
      });
    }
    start.arrive_and_wait();
    auto begin = Clock::now();
    for (auto& thread : threads)
      thread.join();
    double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    long local_claimed = number(
        "SELECT count(*) FROM brimlet_job_queue q JOIN brimlet_channel c ON c.id = "
        "q.channel_id WHERE q.status <> 0 AND c.run_target = 1");
    std::printf(
        "{\"channels\": %ld, \"pending\": %ld, \"history\": %ld, \"claimers\": %d, "
        "\"measured\": %ld, \"seconds\": %.4f, \"per_s\": %.1f, \"local_pending\": %ld, "
        "\"local_claimed\": %ld, \"empty_claims\": %ld}\n",
        o.channels, o.pending, o.history, o.claimers, o.measure, seconds, o.measure / seconds,
        local_pending, local_claimed, wrong.load());
    return local_claimed == 0 && wrong == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_claim_scale: %s\n", brimlet::describe(e).c_str());
    return 1;
  }
}
