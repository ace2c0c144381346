#include "agent/ops/status.hpp"

#include <cmath>

#include <fmt/format.h>

#include "agent/ops/agent_metrics.hpp"
#include "agent/store/db.hpp"
#include "agent/store/jobs.hpp"
#include "base/text.hpp"

namespace brimlet::ops {
namespace {

namespace db = store::db;

// A timestamptz as UTC ISO 8601 text.
#define BRIMLET_UTC(column) \
  "to_char(" column " AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"')"

constexpr std::string_view QUEUE_SQL =
    "SELECT status, count(*), count(*) FILTER (WHERE run_after > now()) "
    "FROM brimlet_job_queue GROUP BY status";

constexpr std::string_view RUNNING_SQL =
    "SELECT id, job_type, channel_id, coalesce(agent_id, ''), attempt_count, max_attempts, "
    "extract(epoch FROM now() - coalesce(started_at, now()))::float8, "
    "extract(epoch FROM coalesce(lease_until, now()) - now())::float8 "
    "FROM brimlet_job_queue WHERE status = 1 ORDER BY started_at NULLS LAST, id LIMIT $1::integer";

// Per channel, its latest finished runs up to the first that did not fail.
constexpr std::string_view FAILING_SQL =
    "WITH runs AS ("
    "  SELECT channel_id, id, status, error_message, coalesce(finished_at, started_at) AS at,"
    "         count(*) FILTER (WHERE status <> 3) OVER (PARTITION BY channel_id ORDER BY id DESC"
    "                                              ROWS UNBOUNDED PRECEDING) AS good_since"
    "  FROM brimlet_collection_run WHERE status IN (2, 3)"
    ") "
    "SELECT c.id, c.name, count(*), (array_agg(runs.error_message ORDER BY runs.id DESC))[1], " BRIMLET_UTC(
        "min(runs.at)") " FROM runs JOIN brimlet_channel c ON c.id = runs.channel_id "
                        "WHERE runs.good_since = 0 GROUP BY c.id, c.name "
                        "ORDER BY count(*) DESC, c.id LIMIT $1::integer";

constexpr std::string_view WORKERS_SQL =
    "SELECT agent_id, " BRIMLET_UTC("max(heartbeat_at)") ", "
    "extract(epoch FROM now() - max(heartbeat_at))::float8, count(*) FILTER (WHERE status = 1) "
    "FROM brimlet_job_queue "
    "WHERE agent_id IS NOT NULL AND heartbeat_at > now() - make_interval(mins => $1::integer) "
    "GROUP BY agent_id ORDER BY max(heartbeat_at) DESC LIMIT $2::integer";

// The scheduler's own test of a due channel (see store::jobs::enqueue_due).
constexpr std::string_view DUE_SQL =
    "SELECT id, name, " BRIMLET_UTC("next_run_at") " FROM brimlet_channel "
    "WHERE schedule_cron IS NOT NULL AND (next_run_at IS NULL OR next_run_at <= now()) "
    "ORDER BY next_run_at NULLS FIRST, id LIMIT $1::integer";

#undef BRIMLET_UTC

constexpr std::size_t ERROR_SHOWN_MAX = 200;

std::string status_name(std::int64_t status) {
  switch (status) {
    case store::jobs::STATUS_PENDING:
      return "pending";
    case store::jobs::STATUS_RUNNING:
      return "running";
    case store::jobs::STATUS_DONE:
      return "done";
    case store::jobs::STATUS_FAILED:
      return "failed";
    default:
      return fmt::format("status {}", status);
  }
}

std::string first_line(std::string_view text) {
  std::string valid = base::to_valid_utf8(text.substr(0, text.find('\n')));
  return std::string(base::code_point_prefix(valid, ERROR_SHOWN_MAX));
}

Json opt_text(const db::Result& rows, int row, int column) {
  if (rows.is_null(row, column)) return nullptr;
  return first_line(rows.text(row, column));
}

double seconds(const db::Result& rows, int row, int column) {
  return std::round(std::stod(std::string(rows.text(row, column))));
}

// "1h02m", "3m20s", "12s"; negative spans read as 0.
std::string span(double total) {
  const auto s = static_cast<std::int64_t>(std::max(0.0, total));
  if (s >= 3600) return fmt::format("{}h{:02}m", s / 3600, s % 3600 / 60);
  if (s >= 60) return fmt::format("{}m{:02}s", s / 60, s % 60);
  return fmt::format("{}s", s);
}

}  // namespace

Json read_status() {
  return db::transaction([](db::Connection& c) {
    Json out = Json::object();
    Json queue = {{"pending", 0}, {"waiting_retry", 0}, {"running", 0}, {"done", 0}, {"failed", 0}};
    const db::Result states = c.exec(QUEUE_SQL);
    for (int i = 0; i < states.rows(); ++i) {
      queue[status_name(states.integer(i, 0))] = states.integer(i, 1);
      if (states.integer(i, 0) == store::jobs::STATUS_PENDING)
        queue["waiting_retry"] = states.integer(i, 2);
    }
    out["queue"] = std::move(queue);

    Json running = Json::array();
    const db::Result jobs = c.exec(RUNNING_SQL, {STATUS_LIST_MAX});
    for (int i = 0; i < jobs.rows(); ++i) {
      running.push_back(
          {{"id", jobs.integer(i, 0)},
           {"type", std::string(job_type_name(static_cast<int>(jobs.integer(i, 1))))},
           {"channel_id", jobs.is_null(i, 2) ? Json(nullptr) : Json(jobs.integer(i, 2))},
           {"worker", first_line(jobs.text(i, 3))},
           {"attempt", jobs.integer(i, 4)},
           {"max_attempts", jobs.integer(i, 5)},
           {"age_seconds", seconds(jobs, i, 6)},
           {"lease_left_seconds", seconds(jobs, i, 7)}});
    }
    out["running"] = std::move(running);

    Json failing = Json::array();
    const db::Result channels = c.exec(FAILING_SQL, {STATUS_LIST_MAX});
    for (int i = 0; i < channels.rows(); ++i) {
      failing.push_back({{"channel_id", channels.integer(i, 0)},
                         {"name", first_line(channels.text(i, 1))},
                         {"streak", channels.integer(i, 2)},
                         {"last_error", opt_text(channels, i, 3)},
                         {"since", opt_text(channels, i, 4)}});
    }
    out["failing_channels"] = std::move(failing);

    Json workers = Json::array();
    const db::Result seen = c.exec(WORKERS_SQL, {WORKERS_SEEN_MINUTES, STATUS_LIST_MAX});
    for (int i = 0; i < seen.rows(); ++i) {
      workers.push_back({{"worker", first_line(seen.text(i, 0))},
                         {"last_heartbeat", opt_text(seen, i, 1)},
                         {"seconds_ago", seconds(seen, i, 2)},
                         {"running", seen.integer(i, 3)}});
    }
    out["workers"] = std::move(workers);

    Json due = Json::array();
    const db::Result waiting = c.exec(DUE_SQL, {STATUS_LIST_MAX});
    for (int i = 0; i < waiting.rows(); ++i) {
      due.push_back({{"channel_id", waiting.integer(i, 0)},
                     {"name", first_line(waiting.text(i, 1))},
                     {"next_run_at", opt_text(waiting, i, 2)}});
    }
    out["due_not_queued"] = std::move(due);
    return out;
  });
}

std::string render_status(const Json& status) {
  std::string out;
  const Json& queue = status.at("queue");
  out += fmt::format("queue: {} pending ({} waiting to retry), {} running, {} done, {} failed\n",
                     queue.value("pending", 0), queue.value("waiting_retry", 0),
                     queue.value("running", 0), queue.value("done", 0), queue.value("failed", 0));

  const Json& running = status.at("running");
  out += fmt::format("\nrunning jobs ({}):\n", running.size());
  for (const Json& j : running) {
    const std::string channel =
        j.at("channel_id").is_null()
            ? ""
            : fmt::format(" channel {}", j.at("channel_id").get<std::int64_t>());
    out += fmt::format("  job {} {}{} on {}, attempt {}/{}, running {}, lease left {}\n",
                       j.at("id").get<std::int64_t>(), j.at("type").get<std::string>(), channel,
                       j.at("worker").get<std::string>(), j.at("attempt").get<std::int64_t>(),
                       j.at("max_attempts").get<std::int64_t>(),
                       span(j.at("age_seconds").get<double>()),
                       j.at("lease_left_seconds").get<double>() > 0
                           ? span(j.at("lease_left_seconds").get<double>())
                           : std::string("none (expired)"));
  }

  const Json& failing = status.at("failing_channels");
  out += fmt::format("\nchannels failing now ({}):\n", failing.size());
  for (const Json& c : failing) {
    out += fmt::format(
        "  channel {} \"{}\": {} failure(s) in a row since {}; last: {}\n",
        c.at("channel_id").get<std::int64_t>(), c.at("name").get<std::string>(),
        c.at("streak").get<std::int64_t>(),
        c.at("since").is_null() ? "?" : c.at("since").get<std::string>(),
        c.at("last_error").is_null() ? "(no error text)" : c.at("last_error").get<std::string>());
  }

  const Json& workers = status.at("workers");
  out += fmt::format("\nworkers seen in the last {} minutes ({}):\n", WORKERS_SEEN_MINUTES,
                     workers.size());
  for (const Json& w : workers) {
    out += fmt::format(
        "  {}: last heartbeat {} ago ({}), {} running\n", w.at("worker").get<std::string>(),
        span(w.at("seconds_ago").get<double>()),
        w.at("last_heartbeat").is_null() ? "?" : w.at("last_heartbeat").get<std::string>(),
        w.at("running").get<std::int64_t>());
  }

  const Json& due = status.at("due_not_queued");
  out += fmt::format("\ndue channels not queued yet ({}):\n", due.size());
  for (const Json& d : due) {
    out += fmt::format("  channel {} \"{}\": {}\n", d.at("channel_id").get<std::int64_t>(),
                       d.at("name").get<std::string>(),
                       d.at("next_run_at").is_null()
                           ? std::string("never run")
                           : "due since " + d.at("next_run_at").get<std::string>());
  }
  return out;
}

}  // namespace brimlet::ops
