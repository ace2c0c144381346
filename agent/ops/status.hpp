#pragma once
// What `brimlet-agent status` shows an operator, read from the database in one
// transaction: the queue by state, the running jobs with their worker, age and lease left,
// the channels whose collections fail now, the workers seen lately and the channels due
// that the scheduler has not queued yet.

#include <string>

#include "base/json.hpp"

namespace brimlet::ops {

// Workers whose last heartbeat is at most this old are listed.
inline constexpr int WORKERS_SEEN_MINUTES = 10;
// No list holds more rows than this (the first by urgency or age).
inline constexpr int STATUS_LIST_MAX = 50;

// The status as JSON:
//   queue            {"pending": n, "waiting_retry": n, "running": n, "done": n, "failed": n}
//                    (waiting_retry: the pending jobs whose retry is not due yet)
//   running          [{id, type, channel_id, worker, attempt, max_attempts, age_seconds,
//                      lease_left_seconds}]   oldest first
//   failing_channels [{channel_id, name, streak, last_error, since}]   longest streak first
//   workers          [{worker, last_heartbeat, seconds_ago, running}]   latest first
//   due_not_queued   [{channel_id, name, next_run_at}]   (next_run_at null: never run)
// Times are UTC ISO 8601 texts ("2027-01-04T10:00:00Z"); error texts are their first line,
// cut to 200 characters. Database errors reach the caller.
Json read_status();

// The same for a terminal, a few lines per section.
std::string render_status(const Json& status);

}  // namespace brimlet::ops
