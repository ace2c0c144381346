/*
 * Runs retention as a series of short transactions. cleanup goes through the plans in table order
 * and repeats delete_batch until a batch comes back short, adding up the counts; render and
 * report_line turn the result into text.
 */
#include "agent/worker/retention.hpp"

#include <optional>

#include <fmt/format.h>

#include "agent/store/db.hpp"

namespace brimlet::worker::retention {
namespace {

namespace db = store::db;

constexpr std::string_view LOCK_SQL = "SELECT pg_try_advisory_xact_lock(hashtext($1::text))";

// Months are calendar months in the database's arithmetic; the comparison is strict, so an
// item exactly at the limit stays.
constexpr std::string_view DELETE_SQL = R"(
WITH doomed AS (
  SELECT i.id, i.channel_id
  FROM brimlet_collected_item i
  JOIN brimlet_channel c ON c.id = i.channel_id
  JOIN brimlet_user u ON u.id = c.owner_user_id
  WHERE u.plan = $1::integer
    AND i.created_at < now() - make_interval(months => $2::integer)
  LIMIT $3::integer
)
DELETE FROM brimlet_collected_item i
USING doomed d
WHERE i.id = d.id AND i.channel_id = d.channel_id)";

// One batch under the lock; nullopt when another session holds it.
std::optional<std::int64_t> delete_batch(int plan, int months) {
  // Lock and delete share one transaction, so the lock covers the whole delete and is released
  // when the transaction ends. Another session can therefore take it between two batches.
  return db::transaction([&](db::Connection& c) -> std::optional<std::int64_t> {
    if (!c.exec_prepared("brimlet_retention_lock", LOCK_SQL, {LOCK_KEY}).boolean(0, 0))
      return std::nullopt;
    return c.exec_prepared("brimlet_retention_delete", DELETE_SQL, {plan, months, BATCH})
        .affected();
  });
}

}  // namespace

Deleted cleanup() {
  Deleted deleted;
  for (const auto& [plan, months] : RETENTION_MONTHS) {
    std::int64_t total = 0;
    for (;;) {
      std::optional<std::int64_t> batch = delete_batch(plan, months);
      // Rows already deleted for the current plan are left out of the result, because its total is
      // stored only once the plan is finished.
      if (!batch) return deleted;
      total += *batch;
      // With 12000 expired rows the batches are 5000, 5000 and 2000, and the short one ends the
      // loop; exactly 5000 takes a second, empty batch.
      if (*batch < BATCH) break;
    }
    if (total > 0) deleted[plan] = total;
  }
  return deleted;
}

std::string render(const Deleted& deleted) {
  std::string text = "{";
  for (const auto& [plan, count] : deleted) {
    if (text.size() > 1) text += ", ";
    text += fmt::format("{}: {}", plan, count);
  }
  return text + "}";
}

std::string report_line(const Deleted& deleted) {
  return "retention cleanup: " +
         (deleted.empty() ? std::string("삭제 대상 없음") : render(deleted));
}

}  // namespace brimlet::worker::retention
