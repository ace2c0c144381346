#pragma once
// The shared job queue in brimlet_job_queue: enqueueing (collection on request, browser
// tasks, periodic collection of due channels), claiming with row locks that skip each
// other, leases kept alive by heartbeats, finishing and retrying, taking back the jobs of
// dead workers, and waking idle workers through LISTEN/NOTIFY.
//
// Every operation is synchronous and runs in one short transaction on a pooled connection;
// times written to rows are the database's now().

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agent/store/db.hpp"
#include "base/json.hpp"

namespace brimlet::store::jobs {

// A claimed job's lease runs this long from the claim or the last heartbeat.
inline constexpr int LEASE_MINUTES = 5;
// Channel on which new jobs are announced.
inline constexpr std::string_view NOTIFY_CHANNEL = "brimlet_jobs";

// job_type
inline constexpr int JOB_COLLECT = 0;
inline constexpr int JOB_ANALYZE = 1;  // browser task or page analysis
inline constexpr int JOB_EXPORT = 2;   // named but without a handler: workers fail it

// status
inline constexpr int STATUS_PENDING = 0;
inline constexpr int STATUS_RUNNING = 1;
inline constexpr int STATUS_DONE = 2;
inline constexpr int STATUS_FAILED = 3;

// Higher is claimed first: a browser task a member waits for, then collection on request,
// then periodic collection.
inline constexpr int PRIORITY_BROWSER = 20;
inline constexpr int PRIORITY_COLLECT = 10;
inline constexpr int PRIORITY_SCHEDULED = 5;

inline constexpr int MAX_ATTEMPTS_COLLECT = 3;
// Browser tasks are not retried: the conversation that asked for one decides what next.
inline constexpr int MAX_ATTEMPTS_BROWSER = 1;

// A failed job with attempts left waits before it may be claimed again (its run_after):
// RETRY_DELAY_FIRST after its first attempt, RETRY_DELAY_GROWTH times as long after each
// further one, at most RETRY_DELAY_MAX. Each wait is spread by up to RETRY_JITTER of itself
// either way, so that jobs that failed together (a site that was down) come back apart.
inline constexpr std::chrono::milliseconds RETRY_DELAY_FIRST = std::chrono::seconds(30);
inline constexpr int RETRY_DELAY_GROWTH = 4;
inline constexpr std::chrono::milliseconds RETRY_DELAY_MAX = std::chrono::minutes(30);
inline constexpr double RETRY_JITTER = 0.2;

// Stored error texts are cut to this many code points.
inline constexpr std::size_t ERROR_TEXT_LIMIT = db::ERROR_TEXT_MAX;

// Written over the error of a running job whose last allowed attempt lost its lease.
inline constexpr std::string_view LEASE_EXPIRED_ERROR = "lease expired (max attempts)";

// A claimed job as the worker sees it.
struct Job {
  std::int64_t id = 0;
  std::optional<std::int64_t> channel_id;  // collection jobs only
  int job_type = JOB_COLLECT;
  std::optional<Json> payload;
  int attempt_count = 0;  // this claim's number, already counted
  int max_attempts = 0;
  // The claimer. With attempt_count it names the claim: a job taken back and claimed again
  // belongs to the new claim, and the old one can no longer write to it.
  std::string agent_id;
  // Set when the claimed row could not be read (a payload nested too deep, a null where a
  // value must be): the "{kind}: {message}" it was failed with. The fields read before the
  // failing one hold their values, the rest their defaults.
  std::optional<std::string> unreadable;
};

// A job's state as get_status reads it.
struct JobStatus {
  int status = STATUS_PENDING;
  Json result;  // null when absent
  std::optional<std::string> error_message;
  std::optional<std::int64_t> channel_id;
};

// Queues a collection of one channel and announces it; returns the job id.
std::int64_t enqueue_collect(std::int64_t channel_id, int priority = PRIORITY_COLLECT,
                             bool dry_run = false);

// Queues a browser task with the payload {"action": action, ...payload} and announces it;
// returns the job id. A payload member "action" replaces the first member's value.
// ValueError when `payload` is neither an object nor null.
std::int64_t enqueue_browser(std::string_view action, const Json& payload,
                             int priority = PRIORITY_BROWSER);

// Blocks until the job is done or failed, polling every `poll` seconds for at most
// `timeout` seconds. Returns the job's result object ({"ok": true} when it has none), or
// {"error": text} for a missing job, a failed job or the time running out. Database errors
// reach the caller.
Json wait_result(std::int64_t job_id, double timeout = 90.0, double poll = 0.4);

// Blocks until a job is announced (true) or `timeout` seconds pass (false). Announcements
// that arrived since the previous wait count at once. Never throws: on any failure the
// process's listening connection is dropped and the next call connects again. When a
// listening connection broke, the call returns true at once (announcements may have been
// lost with it); when none could be opened, it sleeps min(timeout, 5) s and returns false.
// One wait runs at a time per process.
bool wait_notify(double timeout) noexcept;

// Queues one collection job for each of up to `batch` channels whose schedule is due and
// moves their next run time on; a channel whose cron expression is invalid loses its
// schedule instead. Returns how many jobs it created. Not announced.
int enqueue_due(int batch = 100);

// The scheduler's tick: batches of enqueue_due, each a transaction of its own, one after the
// other until a batch finds fewer than `batch` due channels (none left, or the rest held by
// other ticks) or `budget` has passed since the first. Returns the jobs created by all; an
// error ends the tick with the batches before it committed.
int enqueue_due_within(std::chrono::steady_clock::duration budget, int batch = 100);

// Status, result, error and channel of a job; nullopt when no such job exists.
std::optional<JobStatus> get_status(std::int64_t job_id);

// Claims the most urgent pending job that agent workers may run (never one of a local
// channel, never one whose run_after has not come) for `agent_id`; nullopt when there is none. A
// claimed row that cannot be read is failed for good at once, whatever attempts it has left
// (another claim would only fail the same way), and returned with `unreadable` set. Only errors of
// the database itself reach the caller. A collection whose site host has no free slot (see
// host_limit) is passed over; the claim takes one of that host's slots with its job, and
// nothing when another claimer took that slot a moment before (the next claim tries again).
std::optional<Job> claim(std::string_view agent_id);

// The claim's statement (parameters: agent id, lease minutes, slots per host) and the
// statement that sets the planner up for it in its transaction, for tests of its plan.
std::string_view _claim_statement() noexcept;
std::string_view _claim_planner_settings() noexcept;

// The next three act only while the job is still running under `job`'s claim (the same
// claimer and attempt) and answer whether they did. False means the lease was lost: the job
// was taken back, and perhaps claimed again, so its row is no longer this claim's to write.

// Renews the claim's lease.
bool heartbeat(const Job& job);

// Marks the job done with its result (JSON null or nullopt: none).
bool finish_ok(const Job& job, const std::optional<Json>& result = std::nullopt);

// Fails the job. While its attempt_count < max_attempts and `retry_in` is given, it goes
// back to pending, not to be claimed before `retry_in` from now; otherwise (nullopt: no
// retry can help) it fails for good. The error text is kept (its first ERROR_TEXT_LIMIT
// code points).
bool finish_fail(const Job& job, std::string_view error,
                 std::optional<std::chrono::milliseconds> retry_in);

// finish_fail with retry_in = retry_delay(job.attempt_count).
bool finish_fail(const Job& job, std::string_view error);

// Whether a failed attempt of `job` leaves it another one.
inline bool has_attempts_left(const Job& job) {
  return job.attempt_count < job.max_attempts;
}

// The wait before the attempt after attempt number `attempt` (1 for the first), jitter
// included, with `first` in place of RETRY_DELAY_FIRST (tests shorten it; the maximum
// stays RETRY_DELAY_MAX).
std::chrono::milliseconds retry_delay(int attempt,
                                      std::chrono::milliseconds first = RETRY_DELAY_FIRST);

// Ends the claim's lease at once without an outcome, for a worker that stops with the job
// unfinished: the next recovery of any worker takes it back instead of waiting out the lease.
bool release(const Job& job);

// Pending jobs agent workers may claim (as `claim` sees them, their time come or not).
struct Backlog {
  std::int64_t pending = 0;
  std::int64_t waiting_retry = 0;   // of them, those whose run_after has not come
  std::int64_t oldest_seconds = 0;  // since the oldest of them was queued; 0 for none
};
Backlog backlog();

// ---- politeness to each site across agents --------------------------------------------------
//
// A site's host is the host name of its URL in lower case, without port or user
// (brimlet_host_of in the database). At most host_limit() collections of one channel site
// host run at once across every agent (claim passes over a job whose host is full and takes
// it once a slot frees), and page loads to one host are host_gap() apart across every agent
// (pace_page_load, which the worker hands to the collection as its before_load hook).
// Browser tasks have no channel and are not limited.

inline constexpr std::string_view HOST_LIMIT_VARIABLE = "BRIMLET_HOST_MAX_COLLECTIONS";
inline constexpr int DEFAULT_HOST_LIMIT = 2;
inline constexpr int HOST_LIMIT_MAX = 100;
inline constexpr std::string_view HOST_GAP_VARIABLE = "BRIMLET_HOST_GAP_MS";
inline constexpr int DEFAULT_HOST_GAP_MS = 1500;
inline constexpr int HOST_GAP_MAX_MS = 60'000;

// BRIMLET_HOST_MAX_COLLECTIONS, a whole number from 1 to HOST_LIMIT_MAX (default 2); a
// SettingError saying so for anything else. Enqueueing makes a host this many slots when
// its first job comes; the claim counts this many of them.
int host_limit();

// BRIMLET_HOST_GAP_MS, the least time between two page loads to one host across agents: a
// whole number of milliseconds from 0 to HOST_GAP_MAX_MS (default 1500); a SettingError
// saying so for anything else.
std::chrono::milliseconds host_gap();

// Books the next page load to `url`'s host, `gap` after the one booked before it, and
// answers how long the caller waits before loading (zero: at once). An address without a
// host books nothing.
std::chrono::milliseconds reserve_page_load(std::string_view url, std::chrono::milliseconds gap);

// reserve_page_load with host_gap(), then the wait (the calling task's, never its thread's).
// A database error only skips the booking: the page loads at once.
boost::asio::awaitable<void> pace_page_load(std::string url);

// Takes back running jobs whose lease has passed: pending again while attempts remain,
// failed otherwise. Returns how many it took back.
int recover_dead();

}  // namespace brimlet::store::jobs
