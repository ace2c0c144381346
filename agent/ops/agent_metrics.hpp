#pragma once
// The agent's own metrics and health, fed by one-line calls from the worker loop, its jobs
// and notification delivery, and read by the metrics endpoint (agent/ops/endpoint.hpp).
// Every call is cheap and thread-safe and never throws: none may slow or end a job.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/collect/prepared.hpp"
#include "agent/ops/metrics.hpp"
#include "agent/store/jobs.hpp"

namespace brimlet::ops {

// The agent's version, "MAJOR.MINOR.PATCH": the project's version in the top CMakeLists.txt.
std::string_view agent_version() noexcept;

// The process's registry, with the agent's families made at its first use.
metrics::Registry& registry();

// "collect", "analyze", "export", or "other" for a job type outside those.
std::string_view job_type_name(int job_type) noexcept;

// The kind of an error text "{kind}: {message}" as describe_current writes it ("TimeoutError",
// "DatabaseError"...); "other" when the text starts otherwise. Kinds are a short, closed
// word, so the label stays of bounded cardinality.
std::string error_kind(std::string_view error) noexcept;

// One run of a claimed job, from its claim (construction) to its outcome. A run that ends
// without done() or failed() (its lease was lost, the worker stopped) counts as "lost".
class JobMetrics {
 public:
  explicit JobMetrics(const store::jobs::Job& job) noexcept;
  ~JobMetrics();
  JobMetrics(const JobMetrics&) = delete;
  JobMetrics& operator=(const JobMetrics&) = delete;

  // Ended with its result; a collection's counts, when it has one.
  void done(const std::optional<collect::CollectResult>& collected) noexcept;
  // Ended with `error`, sent back for a later attempt (`retried`) or failed for good.
  void failed(std::string_view error, bool retried) noexcept;

 private:
  void finish(std::string_view outcome) noexcept;

  int job_type_;
  std::chrono::steady_clock::time_point started_;
  bool finished_ = false;
};

// A claimed row that could not be read: claimed and failed at once.
void job_unreadable(const store::jobs::Job& job, std::string_view error) noexcept;

// A notification whose delivery ended through `channel` ("alimtalk", "email", "console",
// or "error" for a delivery that raised).
void notification_sent(std::string_view channel) noexcept;

// One pass of the worker loop: `running` jobs under `permits`, `contexts` open on the warm
// browser. Keeps the loop's last tick for /healthz and feeds the service manager: the first
// call says the service is ready, later ones feed its watchdog.
void loop_ticked(std::size_t running, int permits, int contexts) noexcept;

// ---- health -----------------------------------------------------------------------------

// The loop counts as stalled when it has not ticked for this long. A tick may await the
// retention cleanup, which takes a while on a large table.
inline constexpr std::chrono::seconds LOOP_STALE_AFTER{120};

struct Health {
  bool ok = false;
  std::string reason;  // one line: why not (or "ok")
};

// Whether the loop has ticked within `stale_after` and the database answered the last call.
Health health(std::chrono::steady_clock::duration stale_after = LOOP_STALE_AFTER);

// Refreshes the gauges read at scrape time (pool connections, open descriptors).
void refresh_process_gauges() noexcept;

}  // namespace brimlet::ops
