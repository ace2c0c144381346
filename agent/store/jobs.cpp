#include "agent/store/jobs.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent/store/db.hpp"
#include "base/async.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/mutex.hpp"
#include "base/settings.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "core/schedule.hpp"

namespace brimlet::store::jobs {
namespace {

using Clock = std::chrono::steady_clock;

// Messages wait_result hands back to the member's page.
constexpr std::string_view MISSING_JOB = "잡을 찾을 수 없음";
constexpr std::string_view FAILED_JOB = "작업 실패";
constexpr std::string_view WAIT_TIMED_OUT =
    "작업 시간 초과 — 수집 서버가 바쁜 것 같아요. 잠시 후 다시 시도해 주세요.";

// Longest pause of wait_notify after a failure.
constexpr double LISTEN_RETRY_SECONDS = 5.0;

// ---- statements ---------------------------------------------------------------------------

// Inserts a job and announces it in the same statement; the announcement leaves with the
// commit, so a woken worker always finds the job.
// The channel's site gets its host slots with its first job (see CLAIM_SQL).
constexpr std::string_view ENQUEUE_SQL = R"(
WITH job AS (
  INSERT INTO brimlet_job_queue (channel_id, job_type, status, priority, attempt_count,
                                 max_attempts, payload)
  VALUES ($1::bigint, $2::integer, 0, $3::integer, 0, $4::integer, $5::jsonb)
  RETURNING id
), slots AS (
  INSERT INTO brimlet_host_slot (host, slot)
  SELECT site.host, n
  FROM (SELECT brimlet_host_of(site_url) AS host FROM brimlet_channel
        WHERE id = $1::bigint) site,
       generate_series(0, $7::integer - 1) n
  WHERE site.host IS NOT NULL
  ORDER BY 1, 2
  ON CONFLICT DO NOTHING
)
SELECT job.id, pg_notify($6::text, '') FROM job)";

// One statement: pick the most urgent pending job, skipping rows other claimers hold and
// jobs of local channels (a job whose channel row is gone still qualifies), and take it.
// Everything a candidate needs is asked by scalar subqueries, which the planner never turns
// into joins: a join's plan follows the statistics (a scan of every channel per claim, or of
// the whole queue and a sort), while this one always walks the pending index in claim order,
// probes the candidate's channel by its key and stops at the first free job. Conditions on
// the job's own columns go next to the status test.
//
// Politeness across agents: a collection holds one of its site host's slots (rows of
// brimlet_host_slot; the first $3 count) for as long as its lease lives. A job whose host has
// no free slot is passed over, not failed, and a later claim takes it; a host without slot
// rows (a channel whose site changed since its job was queued) is not limited. The walk
// only reads the slots; the chosen one is then locked, skipping locked ones, and checked
// again on its newest version, so two claimers never take one slot. If another claimer took
// the last free slot in between, this claim takes nothing and the next one tries again. A
// crashed worker's slot frees itself when its job's lease passes.
// The claim is planned and run under these, set for its own transaction only: its plan must
// walk indexes whatever the statistics say (stale, taken while the tables were small, or none
// yet), and the pool's connections keep a prepared statement's plan for their whole life.
// What they rule out is only a last resort then, used where no index serves.
constexpr std::string_view CLAIM_PLANNER = R"(
SELECT set_config('enable_seqscan', 'off', true), set_config('enable_bitmapscan', 'off', true),
       set_config('enable_sort', 'off', true), set_config('enable_hashjoin', 'off', true),
       set_config('enable_mergejoin', 'off', true))";

constexpr std::string_view CLAIM_SQL = R"(
WITH lazy_commit AS (
  SELECT set_config('synchronous_commit', 'off', true)
), picked AS (
  SELECT q.id, q.attempt_count,
         (SELECT brimlet_host_of(c.site_url) FROM brimlet_channel c
          WHERE c.id = q.channel_id) AS host
  FROM brimlet_job_queue q
  WHERE q.status = 0
    AND (q.run_after IS NULL OR q.run_after <= now())
    AND (SELECT c.run_target IS DISTINCT FROM 1
                AND (EXISTS (SELECT 1 FROM brimlet_host_slot s
                             WHERE s.host = brimlet_host_of(c.site_url) AND s.slot < $3::integer
                               AND (s.lease_until IS NULL OR s.lease_until < now()))
                     OR NOT EXISTS (SELECT 1 FROM brimlet_host_slot e
                                    WHERE e.host = brimlet_host_of(c.site_url)))
         FROM brimlet_channel c WHERE c.id = q.channel_id) IS NOT FALSE
  ORDER BY q.priority DESC, q.created_at
  LIMIT 1
  FOR UPDATE OF q SKIP LOCKED
), hold AS (
  SELECT s.host, s.slot
  FROM brimlet_host_slot s, picked
  WHERE s.host = picked.host AND s.slot < $3::integer
    AND (s.lease_until IS NULL OR s.lease_until < now())
  LIMIT 1
  FOR UPDATE OF s SKIP LOCKED
), held AS (
  UPDATE brimlet_host_slot s
  SET job_id = picked.id, attempt = picked.attempt_count + 1,
      lease_until = now() + make_interval(mins => $2::integer)
  FROM hold, picked
  WHERE s.host = hold.host AND s.slot = hold.slot
)
UPDATE brimlet_job_queue j
SET status = 1,
    attempt_count = j.attempt_count + 1,
    lease_until = now() + make_interval(mins => $2::integer),
    heartbeat_at = now(),
    started_at = coalesce(j.started_at, now()),
    agent_id = $1::text,
    updated_at = now()
FROM picked, lazy_commit
WHERE j.id = picked.id
  AND (picked.host IS NULL OR EXISTS (SELECT 1 FROM hold)
       OR NOT EXISTS (SELECT 1 FROM brimlet_host_slot e WHERE e.host = picked.host))
RETURNING j.id, j.channel_id, j.job_type, j.payload, j.attempt_count, j.max_attempts)";

// The job's host slot lives as long as its lease.
constexpr std::string_view HEARTBEAT_SQL = R"(
WITH beat AS (
  UPDATE brimlet_job_queue
  SET heartbeat_at = now(), lease_until = now() + make_interval(mins => $2::integer),
      updated_at = now()
  WHERE id = $1::bigint AND status = 1 AND agent_id = $3::text AND attempt_count = $4::integer
  RETURNING id
), slot AS (
  UPDATE brimlet_host_slot SET lease_until = now() + make_interval(mins => $2::integer)
  WHERE job_id IN (SELECT id FROM beat) AND attempt = $4::integer
)
SELECT count(*) FROM beat)";

// An ended claim frees its host slot (see CLAIM_SQL), whatever became of the job row.
constexpr std::string_view FINISH_OK_SQL = R"(
WITH freed AS (
  UPDATE brimlet_host_slot SET job_id = NULL, attempt = NULL, lease_until = NULL
  WHERE job_id = $1::bigint AND attempt = $4::integer
)
UPDATE brimlet_job_queue
SET status = 2, finished_at = now(), lease_until = NULL, result = $2::jsonb, updated_at = now()
WHERE id = $1::bigint AND status = 1 AND agent_id = $3::text AND attempt_count = $4::integer)";

constexpr std::string_view FINISH_FAIL_SQL = R"(
WITH freed AS (
  UPDATE brimlet_host_slot SET job_id = NULL, attempt = NULL, lease_until = NULL
  WHERE job_id = $1::bigint AND attempt = $5::integer
)
UPDATE brimlet_job_queue
SET status = $2::integer,
    lease_until = NULL,
    error_message = $3::text,
    finished_at = CASE WHEN $2::integer = 3 THEN now() ELSE finished_at END,
    run_after = CASE WHEN $2::integer = 0 THEN now() + $6::bigint * interval '1 millisecond'
                     ELSE run_after END,
    updated_at = now()
WHERE id = $1::bigint AND status = 1 AND agent_id = $4::text AND attempt_count = $5::integer)";

// For a row the claim could not read, of which only the id is sure: its claim committed a
// moment ago under a lease that no other worker can have taken back yet.
constexpr std::string_view FAIL_UNREADABLE_SQL = R"(
WITH freed AS (
  UPDATE brimlet_host_slot SET job_id = NULL, attempt = NULL, lease_until = NULL
  WHERE job_id = $1::bigint
)
UPDATE brimlet_job_queue
SET status = 3, lease_until = NULL, error_message = $2::text, finished_at = now(),
    updated_at = now()
WHERE id = $1::bigint AND status = 1 AND agent_id = $3::text)";

constexpr std::string_view RELEASE_SQL = R"(
WITH freed AS (
  UPDATE brimlet_host_slot SET job_id = NULL, attempt = NULL, lease_until = NULL
  WHERE job_id = $1::bigint AND attempt = $3::integer
)
UPDATE brimlet_job_queue
SET lease_until = now(), updated_at = now()
WHERE id = $1::bigint AND status = 1 AND agent_id = $2::text AND attempt_count = $3::integer)";

// A job whose last allowed attempt died is failed, not retried: the claim counted it.
constexpr std::string_view RECOVER_SQL = R"(
UPDATE brimlet_job_queue
SET status = CASE WHEN attempt_count < max_attempts THEN 0 ELSE 3 END,
    lease_until = NULL,
    error_message = CASE WHEN attempt_count < max_attempts THEN error_message
                         ELSE $1::text END,
    updated_at = now()
WHERE status = 1 AND lease_until < now())";

constexpr std::string_view BACKLOG_SQL = R"(
SELECT count(*),
       count(*) FILTER (WHERE q.run_after > now()),
       coalesce(extract(epoch FROM now() - min(q.created_at))::bigint, 0)
FROM brimlet_job_queue q
WHERE q.status = 0
  AND NOT EXISTS (SELECT 1 FROM brimlet_channel c
                  WHERE c.id = q.channel_id AND c.run_target = 1))";

constexpr std::string_view STATUS_SQL = R"(
SELECT status, result, error_message, channel_id FROM brimlet_job_queue WHERE id = $1::bigint)";

// Due channels, locked with skipping so that concurrent ticks share them out; never-run
// channels first.
constexpr std::string_view DUE_SQL = R"(
WITH due AS (
  SELECT id
  FROM brimlet_channel
  WHERE schedule_cron IS NOT NULL AND (next_run_at IS NULL OR next_run_at <= now())
  ORDER BY next_run_at NULLS FIRST
  LIMIT $1::integer
  FOR UPDATE SKIP LOCKED
)
UPDATE brimlet_channel c SET updated_at = now()
FROM due
WHERE c.id = due.id
RETURNING c.id, c.schedule_cron)";

constexpr std::string_view UNSCHEDULE_SQL = R"(
UPDATE brimlet_channel SET schedule_cron = NULL, next_run_at = NULL, updated_at = now()
WHERE id = ANY($1::bigint[]))";

constexpr std::string_view SCHEDULE_SQL = R"(
WITH next AS (
  SELECT * FROM unnest($1::bigint[], $2::timestamptz[]) AS n(id, run_at)
), moved AS (
  UPDATE brimlet_channel c SET next_run_at = next.run_at, updated_at = now()
  FROM next
  WHERE c.id = next.id
  RETURNING c.id, brimlet_host_of(c.site_url) AS host
), slots AS (
  INSERT INTO brimlet_host_slot (host, slot)
  SELECT DISTINCT moved.host, n
  FROM moved, generate_series(0, $6::integer - 1) n
  WHERE moved.host IS NOT NULL
  ORDER BY 1, 2
  ON CONFLICT DO NOTHING
)
INSERT INTO brimlet_job_queue (channel_id, job_type, status, priority, attempt_count,
                               max_attempts, payload)
SELECT id, $3::integer, 0, $4::integer, 0, $5::integer, NULL FROM moved)";

// Books the next page load of the URL's host for the caller: the load may start once the
// host's previous one is `gap` old, and the one after waits for this one's gap in turn.
// Answers how long the caller waits first (zero or less: not at all). Like the claim's, its
// commit does not wait for the disk: a booking lost in a crash only lets one load come early.
constexpr std::string_view PACE_SQL = R"(
WITH lazy_commit AS (
  SELECT set_config('synchronous_commit', 'off', true)
), site AS (
  SELECT brimlet_host_of($1::text) AS host FROM lazy_commit
)
INSERT INTO brimlet_host_pace AS p (host, next_load_at)
SELECT host, now() + make_interval(secs => $2::bigint / 1000.0) FROM site
WHERE host IS NOT NULL
ON CONFLICT (host) DO UPDATE
SET next_load_at = greatest(p.next_load_at, now()) + make_interval(secs => $2::bigint / 1000.0)
RETURNING (extract(epoch FROM p.next_load_at - now()) * 1000 - $2::bigint)::bigint)";

// ---- helpers ------------------------------------------------------------------------------

// Runs one statement on a pooled connection outside any explicit transaction block. A lone
// statement is a transaction of its own (committed when it succeeds, rolled back when it
// fails), so BEGIN and COMMIT would only add two round trips to the hot queue operations.
// They are prepared once per connection under `name`.
db::Result single(std::string_view name, std::string_view sql,
                  std::initializer_list<db::Param> params) {
  auto lease = db::engine().acquire();
  return lease->exec_prepared(name, sql, params);
}

std::int64_t enqueue(std::optional<std::int64_t> channel_id, int job_type, int priority,
                     int max_attempts, const Json& payload) {
  return single("brimlet_jobs_enqueue", ENQUEUE_SQL,
                {channel_id, job_type, priority, max_attempts, db::json_param(payload),
                 NOTIFY_CHANNEL, host_limit()})
      .integer(0, 0);
}

// A PostgreSQL array literal of integers, for a `::bigint[]` parameter.
db::Param integer_array(const std::vector<std::int64_t>& values) {
  return db::Param(fmt::format("{{{}}}", fmt::join(values, ",")));
}

std::chrono::duration<double> seconds_of(double seconds) {
  // NaN and negative waits are no wait; an endless one is capped far beyond any use.
  if (!(seconds > 0)) return std::chrono::duration<double>(0);
  return std::chrono::duration<double>(std::min(seconds, 1e9));
}

// ---- the listening connection -------------------------------------------------------------

struct ConnCloser {
  void operator()(PGconn* conn) const noexcept { PQfinish(conn); }
};
using ListenConn = std::unique_ptr<PGconn, ConnCloser>;

// The process's one LISTEN connection, kept apart from the pool and in autocommit mode.
class Listener {
 public:
  bool wait(double timeout) noexcept {
    base::MutexLock lock(mutex_);
    try {
      if (!conn_) conn_ = connect();
    } catch (...) {
      base::log::debug_error("jobs", "the listening connection could not connect");
      conn_.reset();
      std::this_thread::sleep_for(seconds_of(std::min(timeout, LISTEN_RETRY_SECONDS)));
      return false;
    }
    try {
      return wait_on(conn_.get(), seconds_of(timeout));
    } catch (...) {
      // The listening connection broke (a server restart, a terminated backend): what was
      // announced meanwhile is lost, so the caller looks at the queue now, and the next
      // wait listens again at once. Only a failed connect waits before the next try.
      base::log::debug_error("jobs", "the listening connection broke");
      conn_.reset();
      return true;
    }
  }

 private:
  static ListenConn connect() {
    std::optional<std::string> url = base::settings::get(db::DB_VARIABLE);
    if (!url) throw SettingError(std::string(db::MISSING_DB_MESSAGE));
    std::string plain = db::libpq_url(*url);
    ListenConn conn(db::connect_with_defaults(plain, "brimlet-jobs-listener"));
    if (!conn || PQstatus(conn.get()) != CONNECTION_OK) {
      throw DatabaseError("cannot open the listening connection");
    }
    PQsetNoticeProcessor(
        conn.get(), [](void*, const char*) {}, nullptr);
    std::string listen = fmt::format("LISTEN {}", NOTIFY_CHANNEL);
    PGresult* result = PQexec(conn.get(), listen.c_str());
    bool ok = result && PQresultStatus(result) == PGRES_COMMAND_OK;
    PQclear(result);
    if (!ok) throw DatabaseError("LISTEN failed");
    return conn;
  }

  // True once at least one announcement is in; every announcement read so far is used up,
  // since one wake-up is enough to make a worker claim until the queue is empty.
  static bool wait_on(PGconn* conn, std::chrono::duration<double> limit) {
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
    for (;;) {
      if (PQconsumeInput(conn) != 1 || PQstatus(conn) != CONNECTION_OK) {
        throw DatabaseError("the listening connection failed");
      }
      bool announced = false;
      while (PGnotify* note = PQnotifies(conn)) {
        announced = true;
        PQfreemem(note);
      }
      if (announced) return true;
      auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return false;
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      pollfd fd{PQsocket(conn), POLLIN, 0};
      if (fd.fd < 0) throw DatabaseError("the listening connection has no socket");
      int ready = ::poll(&fd, 1, static_cast<int>(std::min<long long>(ms, 60'000)));
      if (ready < 0 && errno != EINTR) {
        throw RuntimeError(fmt::format("poll failed: {}", std::strerror(errno)));
      }
    }
  }

  base::Mutex mutex_;  // one wait at a time
  ListenConn conn_ BRIMLET_GUARDED_BY(mutex_);
};

Listener& listener() {
  static Listener instance;
  return instance;
}

}  // namespace

// ---- enqueueing ---------------------------------------------------------------------------

std::int64_t enqueue_collect(std::int64_t channel_id, int priority, bool dry_run) {
  Json payload = dry_run ? Json{{"dry_run", true}} : Json(nullptr);
  return enqueue(channel_id, JOB_COLLECT, priority, MAX_ATTEMPTS_COLLECT, payload);
}

std::int64_t enqueue_browser(std::string_view action, const Json& payload, int priority) {
  if (!payload.is_null() && !payload.is_object()) {
    throw ValueError(
        fmt::format("payload must be a JSON object, not {}", base::type_name(payload)));
  }
  Json document = Json::object();
  document["action"] = std::string(action);
  if (payload.is_object()) {
    for (const auto& [key, value] : payload.items())
      document[key] = value;
  }
  return enqueue(std::nullopt, JOB_ANALYZE, priority, MAX_ATTEMPTS_BROWSER, document);
}

namespace {

// One batch in one short transaction: how many due channels it took and how many jobs it
// made of them (an invalid cron takes a channel without making a job).
struct DueBatch {
  int taken = 0;
  int created = 0;
};

DueBatch schedule_batch(int batch) {
  return db::transaction([&](db::Connection& c) -> DueBatch {
    db::Result due = c.exec(DUE_SQL, {std::max(batch, 0)});
    // One clock reading for the whole tick: missed fire times are not made up.
    Timestamp now = base::now_utc();
    std::vector<std::int64_t> scheduled;
    std::vector<std::string> next_runs;
    std::vector<std::int64_t> invalid;
    for (int row = 0; row < due.rows(); ++row) {
      std::int64_t id = due.integer(row, 0);
      try {
        Timestamp next = core::schedule::next_after(due.text(row, 1), now);
        scheduled.push_back(id);
        next_runs.push_back(base::iso8601(next));
      } catch (const core::schedule::CronError&) {
        invalid.push_back(id);
      }
    }
    if (!invalid.empty()) c.exec(UNSCHEDULE_SQL, {integer_array(invalid)});
    if (scheduled.empty()) return DueBatch{due.rows(), 0};
    db::Result created =
        c.exec(SCHEDULE_SQL, {integer_array(scheduled), db::text_array(next_runs), JOB_COLLECT,
                              PRIORITY_SCHEDULED, MAX_ATTEMPTS_COLLECT, host_limit()});
    return DueBatch{due.rows(), static_cast<int>(created.affected())};
  });
}

}  // namespace

int enqueue_due(int batch) {
  return schedule_batch(batch).created;
}

int enqueue_due_within(std::chrono::steady_clock::duration budget, int batch) {
  batch = std::max(batch, 1);
  auto deadline = Clock::now() + budget;
  int created = 0;
  for (;;) {
    DueBatch done = schedule_batch(batch);
    created += done.created;
    // A short batch means nothing more is due, or the rest is locked by other ticks.
    if (done.taken < batch || Clock::now() >= deadline) return created;
  }
}

// ---- waiting ------------------------------------------------------------------------------

Json wait_result(std::int64_t job_id, double timeout, double poll) {
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(seconds_of(timeout));
  while (Clock::now() < deadline) {
    std::optional<JobStatus> job = get_status(job_id);
    if (!job) return Json{{"error", MISSING_JOB}};
    if (job->status == STATUS_DONE) {
      Json result = std::move(job->result);
      if (result.is_string()) {
        try {
          result = base::parse_json(result.get<std::string>(), "result");
        } catch (const ValueError&) {
          // Text that is no JSON is no result object.
        }
      }
      if (result.is_object()) return result;
      return Json{{"ok", true}};
    }
    if (job->status == STATUS_FAILED) {
      if (!job->error_message || job->error_message->empty()) return Json{{"error", FAILED_JOB}};
      return Json{{"error", *job->error_message}};
    }
    auto left = deadline - Clock::now();
    auto pause = std::chrono::duration_cast<Clock::duration>(seconds_of(poll));
    std::this_thread::sleep_for(std::min(pause, std::max(left, Clock::duration::zero())));
  }
  return Json{{"error", WAIT_TIMED_OUT}};
}

bool wait_notify(double timeout) noexcept {
  return listener().wait(timeout);
}

// ---- the life of a job --------------------------------------------------------------------

std::optional<JobStatus> get_status(std::int64_t job_id) {
  db::Result row = single("brimlet_jobs_status", STATUS_SQL, {job_id});
  if (row.empty()) return std::nullopt;
  JobStatus status;
  status.status = static_cast<int>(row.integer(0, 0));
  status.result = row.json(0, 1);
  status.error_message = row.opt_text(0, 2);
  status.channel_id = row.opt_integer(0, 3);
  return status;
}

std::optional<Job> claim(std::string_view agent_id) {
  const int slots = host_limit();
  auto lease = db::engine().acquire();
  db::Result row = lease->exec_prepared_after(CLAIM_PLANNER, "brimlet_jobs_claim", CLAIM_SQL,
                                              {agent_id, LEASE_MINUTES, slots});
  if (row.empty()) return std::nullopt;
  Job job;
  job.id = row.integer(0, 0);
  job.agent_id = std::string(agent_id);
  // The row is in memory: what fails from here on is its content, not the database. The
  // payload goes last, so that a job with a bad one is still known by its kind and channel;
  // a job of unknown kind is left without a channel.
  try {
    job.job_type = static_cast<int>(row.integer(0, 2));
    job.channel_id = row.opt_integer(0, 1);
    job.attempt_count = static_cast<int>(row.integer(0, 4));
    job.max_attempts = static_cast<int>(row.integer(0, 5));
    if (!row.is_null(0, 3)) job.payload = row.json(0, 3);
  } catch (...) {
    job.payload.reset();
    job.unreadable = describe_current();
  }
  if (job.unreadable) {
    single("brimlet_jobs_fail_unreadable", FAIL_UNREADABLE_SQL,
           {job.id, db::error_text(*job.unreadable), job.agent_id});
  }
  return job;
}

std::string_view _claim_statement() noexcept {
  return CLAIM_SQL;
}

std::string_view _claim_planner_settings() noexcept {
  return CLAIM_PLANNER;
}

bool heartbeat(const Job& job) {
  return single("brimlet_jobs_heartbeat", HEARTBEAT_SQL,
                {job.id, LEASE_MINUTES, job.agent_id, job.attempt_count})
             .integer(0, 0) == 1;
}

bool finish_ok(const Job& job, const std::optional<Json>& result) {
  return single("brimlet_jobs_finish_ok", FINISH_OK_SQL,
                {job.id, result ? db::json_param(*result) : db::Param(nullptr), job.agent_id,
                 job.attempt_count})
             .affected() == 1;
}

bool finish_fail(const Job& job, std::string_view error,
                 std::optional<std::chrono::milliseconds> retry_in) {
  const bool retry = retry_in && has_attempts_left(job);
  const int status = retry ? STATUS_PENDING : STATUS_FAILED;
  const std::optional<std::int64_t> wait_ms =
      retry ? std::optional<std::int64_t>(std::max<std::int64_t>(retry_in->count(), 0))
            : std::nullopt;
  return single("brimlet_jobs_finish_fail", FINISH_FAIL_SQL,
                {job.id, status, db::error_text(error), job.agent_id, job.attempt_count, wait_ms})
             .affected() == 1;
}

bool finish_fail(const Job& job, std::string_view error) {
  return finish_fail(job, error, retry_delay(job.attempt_count));
}

std::chrono::milliseconds retry_delay(int attempt, std::chrono::milliseconds first) {
  double wait = static_cast<double>(first.count());
  for (int n = 1; n < attempt && wait < RETRY_DELAY_MAX.count(); ++n)
    wait *= RETRY_DELAY_GROWTH;
  wait = std::min(wait, static_cast<double>(RETRY_DELAY_MAX.count()));
  thread_local std::minstd_rand random(std::random_device{}());
  std::uniform_real_distribution<double> spread(1.0 - RETRY_JITTER, 1.0 + RETRY_JITTER);
  return std::chrono::milliseconds(std::llround(std::max(wait, 0.0) * spread(random)));
}

Backlog backlog() {
  db::Result row = single("brimlet_jobs_backlog", BACKLOG_SQL, {});
  return {row.integer(0, 0), row.integer(0, 1), row.integer(0, 2)};
}

bool release(const Job& job) {
  return single("brimlet_jobs_release", RELEASE_SQL, {job.id, job.agent_id, job.attempt_count})
             .affected() == 1;
}

int host_limit() {
  std::optional<std::string> value = base::settings::get(HOST_LIMIT_VARIABLE);
  if (!value) return DEFAULT_HOST_LIMIT;
  const std::optional<int> number = base::settings::whole_number(*value, 1, HOST_LIMIT_MAX);
  if (!number) {
    throw SettingError(fmt::format("{} 는 1 이상 {} 이하의 정수여야 합니다 (지금 값: \"{}\")",
                                   HOST_LIMIT_VARIABLE, HOST_LIMIT_MAX, value->substr(0, 40)));
  }
  return *number;
}

std::chrono::milliseconds host_gap() {
  std::optional<std::string> value = base::settings::get(HOST_GAP_VARIABLE);
  if (!value) return std::chrono::milliseconds(DEFAULT_HOST_GAP_MS);
  const std::optional<int> number = base::settings::whole_number(*value, 0, HOST_GAP_MAX_MS);
  if (!number) {
    throw SettingError(
        fmt::format("{} 는 0 이상 {} 이하의 정수(밀리초)여야 합니다 (지금 값: \"{}\")",
                    HOST_GAP_VARIABLE, HOST_GAP_MAX_MS, value->substr(0, 40)));
  }
  return std::chrono::milliseconds(*number);
}

std::chrono::milliseconds reserve_page_load(std::string_view url, std::chrono::milliseconds gap) {
  db::Result row =
      single("brimlet_jobs_pace", PACE_SQL, {url, static_cast<std::int64_t>(gap.count())});
  if (row.empty() || row.is_null(0, 0)) return std::chrono::milliseconds(0);
  // A booking farther off than a few gaps would be a clock gone wrong: never wait an hour.
  const std::int64_t wait = std::clamp<std::int64_t>(row.integer(0, 0), 0, 3'600'000);
  return std::chrono::milliseconds(wait);
}

boost::asio::awaitable<void> pace_page_load(std::string url) {
  const std::chrono::milliseconds gap = host_gap();
  if (gap <= std::chrono::milliseconds(0)) co_return;  // no pacing: nothing to book
  std::chrono::milliseconds wait(0);
  try {
    wait = reserve_page_load(url, gap);
  } catch (const DatabaseError&) {
    // A database out of reach fails no collection over its pacing: the collection's own
    // pause between pages still holds, and storing will meet the database soon enough.
    base::log::debug_error("jobs", "a page load could not be booked");
  }
  if (wait > std::chrono::milliseconds(0)) co_await base::sleep_for(wait);
}

int recover_dead() {
  return static_cast<int>(
      single("brimlet_jobs_recover", RECOVER_SQL, {LEASE_EXPIRED_ERROR}).affected());
}

}  // namespace brimlet::store::jobs
