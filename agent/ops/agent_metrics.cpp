/*
 * Keeps the agent's metrics and answers whether it is healthy. A JobMetrics object follows one job
 * from claim to outcome, the worker loop reports through loop_ticked, and both write into one set
 * of metric families built at first use. The loop's tick also drives the messages to systemd and
 * leaves the time that health later compares with the clock. Recording functions swallow
 * exceptions, so a failing metric cannot disturb the work it measures.
 */
#include "agent/ops/agent_metrics.hpp"

#include <systemd/sd-daemon.h>

#include <atomic>
#include <filesystem>

#include <fmt/format.h>

#include "agent/store/db.hpp"

namespace brimlet::ops {
namespace {

using Clock = std::chrono::steady_clock;

// Seconds, from a tenth of a second (a browser task on a warm browser) to half an hour
// (a long collection at its limits).
const std::vector<double> DURATION_BOUNDS = {0.1, 0.25, 0.5, 1,   2.5, 5,   10,
                                             30,  60,   120, 300, 900, 1800};
const std::vector<double> PAGE_BOUNDS = {1, 2, 3, 5, 10, 20, 50, 100};

// The registry must stay the first member: members are initialised in order of declaration, and
// the references below are obtained from it.
struct Families {
  metrics::Registry registry;
  metrics::GaugeFamily& info =
      registry.gauge("brimlet_agent_info", "The agent's version", {"version"});
  metrics::CounterFamily& claimed =
      registry.counter("brimlet_jobs_claimed_total", "Jobs claimed by this worker", {"type"});
  metrics::CounterFamily& done =
      registry.counter("brimlet_jobs_done_total", "Jobs that ended with their result", {"type"});
  metrics::CounterFamily& failed = registry.counter(
      "brimlet_jobs_failed_total", "Jobs that failed with no attempt left", {"type", "kind"});
  metrics::CounterFamily& retried = registry.counter(
      "brimlet_jobs_retried_total", "Failed attempts sent back to the queue", {"type", "kind"});
  metrics::CounterFamily& lost =
      registry.counter("brimlet_jobs_lost_total",
                       "Runs that ended without writing an outcome (lease lost, stop)", {"type"});
  metrics::HistogramFamily& duration =
      registry.histogram("brimlet_job_duration_seconds", "Time from claim to outcome",
                         {"type", "outcome"}, DURATION_BOUNDS);
  metrics::HistogramFamily& pages = registry.histogram(
      "brimlet_collection_pages", "Pages read per stored collection", {}, PAGE_BOUNDS);
  metrics::CounterFamily& collected =
      registry.counter("brimlet_items_collected_total", "Items found by collections");
  metrics::CounterFamily& stored =
      registry.counter("brimlet_items_stored_total", "New items stored by collections");
  metrics::CounterFamily& notifications =
      registry.counter("brimlet_notifications_total",
                       "Notifications handled, by the channel that took them", {"channel"});
  metrics::GaugeFamily& running =
      registry.gauge("brimlet_jobs_running", "Jobs this worker runs now");
  metrics::GaugeFamily& permits =
      registry.gauge("brimlet_worker_permits", "Jobs this worker may run at once");
  metrics::GaugeFamily& contexts =
      registry.gauge("brimlet_browser_contexts", "Browser contexts open on the warm browser");
  metrics::GaugeFamily& pool =
      registry.gauge("brimlet_db_pool_connections", "Pooled database connections", {"state"});
  metrics::GaugeFamily& descriptors =
      registry.gauge("brimlet_open_descriptors", "File descriptors open in the process");
  metrics::GaugeFamily& dropped = registry.gauge("brimlet_metrics_dropped_series",
                                                 "Label series dropped over the per-metric limit");

  Families() {
    // The value is a constant 1; the information lies in the version label.
    info.set({BRIMLET_AGENT_VERSION}, 1);
    // Series without labels exist from the start, at 0.
    collected.add({}, 0);
    stored.add({}, 0);
  }
};

// Built on the first call, which may throw, so the noexcept functions below call it inside their
// try blocks.
Families& families() {
  static Families f;
  return f;
}

// The loop's last tick, in steady-clock ticks since the epoch; 0 before the first.
std::atomic<Clock::rep> last_tick{0};
// Set by the first tick, so that readiness is announced once.
std::atomic<bool> told_ready{false};
std::atomic<Clock::rep> last_watchdog{0};

// The service manager's watchdog is fed at most this often.
constexpr std::chrono::seconds WATCHDOG_PACE{2};

// Counts the entries of /proc/self/fd. An error ends the loop, and if the directory cannot be
// opened the result is 0.
std::size_t open_descriptors() {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  // The iterator's own descriptor.
  return n > 0 ? n - 1 : 0;
}

}  // namespace

std::string_view agent_version() noexcept {
  return BRIMLET_AGENT_VERSION;
}

metrics::Registry& registry() {
  return families().registry;
}

// Maps unknown types to one name, which keeps the number of label values fixed.
std::string_view job_type_name(int job_type) noexcept {
  switch (job_type) {
    case store::jobs::JOB_COLLECT:
      return "collect";
    case store::jobs::JOB_ANALYZE:
      return "analyze";
    case store::jobs::JOB_EXPORT:
      return "export";
    default:
      return "other";
  }
}

// Takes the text before the first ": " as the kind, so "TimeoutError: no answer" counts as
// "TimeoutError". Anything unlike an identifier becomes "other", as "cannot open: x" does for its
// blank; free text as a label would create a new series for nearly each message.
std::string error_kind(std::string_view error) noexcept {
  constexpr std::size_t KIND_MAX = 40;
  const std::size_t colon = error.find(": ");
  if (colon == std::string_view::npos || colon == 0 || colon > KIND_MAX) return "other";
  const std::string_view kind = error.substr(0, colon);
  for (char c : kind) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '.';
    if (!word) return "other";
  }
  return std::string(kind);
}

// Construction counts the claim and starts the clock, so the object should be created when the job
// is claimed and live until its outcome is known.
JobMetrics::JobMetrics(const store::jobs::Job& job) noexcept
    : job_type_(job.job_type), started_(Clock::now()) {
  try {
    families().claimed.add({job_type_name(job_type_)});
  } catch (...) {
  }
}

// Reached without done or failed, for instance when an exception unwinds the run, the job counts
// as lost. Lost jobs get no duration.
JobMetrics::~JobMetrics() {
  if (finished_) return;
  try {
    families().lost.add({job_type_name(job_type_)});
  } catch (...) {
  }
}

void JobMetrics::finish(std::string_view outcome) noexcept {
  // Set before anything that can throw, so that a job whose duration could not be recorded is not
  // also counted as lost.
  finished_ = true;
  try {
    const double seconds = std::chrono::duration<double>(Clock::now() - started_).count();
    families().duration.observe({job_type_name(job_type_), outcome}, seconds);
  } catch (...) {
  }
}

void JobMetrics::done(const std::optional<collect::CollectResult>& collected) noexcept {
  // The first outcome stands; a later call to done or failed changes nothing.
  if (finished_) return;
  try {
    Families& f = families();
    f.done.add({job_type_name(job_type_)});
    // Given only when the job brought a collection result; otherwise the item and page metrics
    // stay untouched.
    if (collected) {
      f.collected.add({}, static_cast<double>(collected->total));
      f.stored.add({}, static_cast<double>(collected->new_count));
      f.pages.observe({}, static_cast<double>(collected->pages));
    }
  } catch (...) {
  }
  finish("done");
}

void JobMetrics::failed(std::string_view error, bool retried) noexcept {
  if (finished_) return;
  const bool again = retried;
  try {
    Families& f = families();
    (again ? f.retried : f.failed).add({job_type_name(job_type_), error_kind(error)});
  } catch (...) {
  }
  finish(again ? "retried" : "failed");
}

// For a job that gets no JobMetrics: it counts the claim itself, and together with such an object
// the claim would be counted twice. No duration is recorded.
void job_unreadable(const store::jobs::Job& job, std::string_view error) noexcept {
  try {
    Families& f = families();
    f.claimed.add({job_type_name(job.job_type)});
    f.failed.add({job_type_name(job.job_type), error_kind(error)});
  } catch (...) {
  }
}

void notification_sent(std::string_view channel) noexcept {
  try {
    families().notifications.add({channel});
  } catch (...) {
  }
}

void loop_ticked(std::size_t running, int permits, int contexts) noexcept {
  const Clock::rep now = Clock::now().time_since_epoch().count();
  // Stored before the gauges, so a failure there cannot make a running loop look stalled. Relaxed
  // order is enough because no other data is published through this value.
  last_tick.store(now, std::memory_order_relaxed);
  try {
    Families& f = families();
    f.running.set({}, static_cast<double>(running));
    f.permits.set({}, permits);
    f.contexts.set({}, contexts);
  } catch (...) {
  }
  // Without NOTIFY_SOCKET (not started by systemd) both calls do nothing.
  if (!told_ready.exchange(true)) {
    sd_notify(0, "READY=1");
    last_watchdog.store(now, std::memory_order_relaxed);
    return;
  }
  // With a tick every half second, about one in four sends a message. The messages come from the
  // loop itself, so they stop when it hangs and systemd can notice.
  const Clock::duration since(now - last_watchdog.load(std::memory_order_relaxed));
  if (since >= WATCHDOG_PACE) {
    sd_notify(0, "WATCHDOG=1");
    last_watchdog.store(now, std::memory_order_relaxed);
  }
}

// Checks the loop before the database and reports the first problem found. The database is judged
// by its last recorded call; no query is sent from here.
Health health(Clock::duration stale_after) {
  Health h;
  const Clock::rep tick = last_tick.load(std::memory_order_relaxed);
  if (tick == 0) {
    h.reason = "the worker loop has not started";
    return h;
  }
  const auto since = Clock::now() - Clock::time_point(Clock::duration(tick));
  if (since > stale_after) {
    h.reason = fmt::format("the worker loop has not ticked for {} s",
                           std::chrono::duration_cast<std::chrono::seconds>(since).count());
    return h;
  }
  store::db::LastCall call = store::db::last_call();
  if (!call.answered) {
    std::string failure = call.failure;
    // One line: the first of the error's.
    failure = failure.substr(0, failure.find('\n'));
    h.reason = "the database did not answer: " + failure;
    return h;
  }
  h.ok = true;
  h.reason = "ok";
  return h;
}

void refresh_process_gauges() noexcept {
  try {
    Families& f = families();
    f.descriptors.set({}, static_cast<double>(open_descriptors()));
    f.dropped.set({}, static_cast<double>(metrics::dropped_series()));
    // Without BRIMLET_DB there is no pool, and no pool gauges.
    store::db::Pool& pool = store::db::engine();
    f.pool.set({"idle"}, static_cast<double>(pool.idle_count()));
    f.pool.set({"in_use"}, static_cast<double>(pool.in_use_count()));
  } catch (...) {
  }
}

}  // namespace brimlet::ops
