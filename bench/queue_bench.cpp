// Job-queue throughput on the database named by BRIMLET_DB: enqueue N collection jobs from
// P threads, then claim and finish them (no work in between) from C threads until the
// queue is empty. Each thread takes its connections from the process pool, as the agent
// does. Prints one JSON line; run by bench/run_queue_bench next to the peers.
//
//   bench_queue [--jobs N] [--producers P] [--claimers C]
//   bench_queue --acquire [--claimers C]    cost of the pool's hand-out (liveness check)

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
  int jobs = 20000;
  int producers = 4;
  int claimers = 4;
  bool acquire = false;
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
      return std::atoi(argv[++i]);
    };
    if (arg == "--jobs") {
      options.jobs = number();
    } else if (arg == "--producers") {
      options.producers = number();
    } else if (arg == "--claimers") {
      options.claimers = number();
    } else if (arg == "--acquire") {
      options.acquire = true;
    } else {
      std::fprintf(stderr,
                   "usage: bench_queue [--jobs N] [--producers P] [--claimers C] "
                   "[--acquire]\n");
      std::exit(2);
    }
  }
  return options;
}

// Runs body(thread index) on `threads` threads started together; returns the wall time.
template <class Body>
double timed_threads(int threads, Body body) {
  std::barrier start(threads + 1);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      start.arrive_and_wait();
      body(t);
    });
  }
  start.arrive_and_wait();
  auto begin = Clock::now();
  for (auto& thread : pool)
    thread.join();
  return std::chrono::duration<double>(Clock::now() - begin).count();
}

std::int64_t prepare() {
  return db::transaction([](db::Connection& c) {
    c.exec("TRUNCATE brimlet_job_queue RESTART IDENTITY");
    c.exec("DELETE FROM brimlet_channel WHERE name = 'queue bench'");
    c.exec("DELETE FROM brimlet_user WHERE email = 'queue-bench@example.com'");
    std::int64_t user =
        c.exec("INSERT INTO brimlet_user (email) VALUES ('queue-bench@example.com') RETURNING id")
            .integer(0, 0);
    return c
        .exec(
            "INSERT INTO brimlet_channel (owner_user_id, name, site_url) "
            "VALUES ($1::bigint, 'queue bench', 'https://example.com/') RETURNING id",
            {user})
        .integer(0, 0);
  });
}

int queue_run(const Options& options) {
  std::int64_t channel = prepare();

  std::atomic<int> next = 0;
  double enqueue_s = timed_threads(options.producers, [&](int) {
    while (next.fetch_add(1) < options.jobs)
      jobs::enqueue_collect(channel);
  });

  std::atomic<int> processed = 0;
  double process_s = timed_threads(options.claimers, [&](int t) {
    std::string agent = fmt::format("linux-bench-{}", t);
    while (auto job = jobs::claim(agent)) {
      jobs::finish_ok(*job);
      ++processed;
    }
  });

  std::int64_t done = db::transaction([](db::Connection& c) {
    return c.exec("SELECT count(*) FROM brimlet_job_queue WHERE status = 2").integer(0, 0);
  });
  std::printf(
      "{\"name\": \"brimlet\", \"jobs\": %d, \"enqueue_s\": %.4f, \"process_s\": %.4f, "
      "\"processed\": %d, \"done_rows\": %lld}\n",
      options.jobs, enqueue_s, process_s, processed.load(), static_cast<long long>(done));
  return processed == options.jobs && done == options.jobs ? 0 : 1;
}

// The pool checks every connection before it hands it out (a poll of its socket, a round
// trip when it lay idle for a while); with nothing else in a hand-out, its time is the price
// of that check. C threads at once, as in the claim loop.
int acquire_run(const Options& options) {
  constexpr int ROUNDS = 5000;
  db::engine().acquire();  // the pool exists before timing
  double seconds = timed_threads(options.claimers, [](int) {
    for (int i = 0; i < ROUNDS; ++i)
      db::engine().acquire();
  });
  std::printf("{\"name\": \"acquire\", \"threads\": %d, \"acquire_us\": %.1f}\n", options.claimers,
              seconds / ROUNDS * 1e6);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parse(argc, argv);
  try {
    return options.acquire ? acquire_run(options) : queue_run(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_queue: %s\n", brimlet::describe(e).c_str());
    return 1;
  }
}
