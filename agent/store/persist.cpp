#include "agent/store/persist.hpp"

#include <chrono>
#include <cstdio>
#include <string>
#include <unordered_set>

#include "agent/store/db.hpp"

namespace brimlet::store::persist {

namespace {

constexpr std::int64_t RUN_RUNNING = 1;
constexpr std::int64_t RUN_DONE = 2;
constexpr std::int64_t RUN_FAILED = 3;
constexpr std::int64_t FAILURE_WINDOW = 10;

// "YYYY-MM-DD" of the instant's UTC calendar day.
std::string utc_date(Timestamp now) {
  auto day = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(now));
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(day.year()),
                static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
  return text;
}

}  // namespace

CollectResult persist_items(std::int64_t channel_id, std::int64_t owner_user_id,
                            const std::vector<PreparedItem>& prepared,
                            std::optional<Timestamp> now) {
  return _persist(channel_id, owner_user_id, prepared, now.value_or(base::now_utc()));
}

CollectResult _persist(std::int64_t channel_id, std::int64_t owner_user_id,
                       const std::vector<PreparedItem>& prepared, Timestamp now) {
  return db::transaction([&](db::Connection& c) {
    const std::int64_t run_id =
        c.exec(
             "INSERT INTO brimlet_collection_run (channel_id, started_at, status, updated_at) "
             "VALUES ($1, $2, $3, $2) RETURNING id",
             {channel_id, now, RUN_RUNNING})
            .integer(0, 0);

    // One query tells which keys the channel already holds.
    std::unordered_set<std::string> seen;
    std::vector<std::string> keys;
    for (const auto& item : prepared) {
      if (seen.insert(item.item_key).second) keys.push_back(item.item_key);
    }
    seen.clear();
    if (!keys.empty()) {
      db::Result held = c.exec(
          "SELECT item_key FROM brimlet_collected_item "
          "WHERE channel_id = $1 AND item_key = ANY($2::text[])",
          {channel_id, db::text_array(keys)});
      for (int r = 0; r < held.rows(); ++r) seen.emplace(held.text(r, 0));
    }

    // Each new item is its own insert; the pipeline sends them together with the closing
    // updates in one round trip.
    static constexpr std::string_view INSERT_ITEM =
        "INSERT INTO brimlet_collected_item (channel_id, run_id, item_key, title, source_url, "
        "published_at, thumbnail_url, data, status, created_at, updated_at) "
        "VALUES ($1, $2, $3, $4, $5, $6::timestamptz, $7, $8::jsonb, 0, $9, $9) "
        "ON CONFLICT (channel_id, item_key) DO NOTHING";
    std::vector<db::Statement> statements;
    std::int64_t fresh = 0;
    for (const auto& item : prepared) {
      if (!seen.insert(item.item_key).second) continue;
      ++fresh;
      statements.push_back({INSERT_ITEM,
                            {channel_id, run_id, item.item_key, item.title, item.source_url,
                             item.published_at, item.thumbnail_url, db::json_param(item.data),
                             now}});
    }
    const auto total = static_cast<std::int64_t>(prepared.size());
    statements.push_back(
        {"UPDATE brimlet_collection_run SET status = $2, finished_at = $3, item_total = $4, "
         "item_new = $5, updated_at = $3 WHERE id = $1",
         {run_id, RUN_DONE, now, total, fresh}});
    statements.push_back(
        {"UPDATE brimlet_channel SET last_collected_at = $2, last_collected_count = $3, "
         "updated_at = $2 WHERE id = $1",
         {channel_id, now, fresh}});
    statements.push_back(
        {"INSERT INTO brimlet_usage_daily (user_id, date, item_count, updated_at) "
         "VALUES ($1, $2::date, $3, $4) ON CONFLICT (user_id, date) DO UPDATE "
         "SET item_count = brimlet_usage_daily.item_count + EXCLUDED.item_count, "
         "updated_at = EXCLUDED.updated_at",
         {owner_user_id, utc_date(now), fresh, now}});
    c.pipeline(statements);

    CollectResult result = collect::unstored_result(prepared);
    result.new_count = fresh;
    result.skipped = total - fresh;
    return result;
  });
}

std::int64_t record_failed_run(std::int64_t channel_id, std::optional<std::string_view> error) {
  std::string text = db::error_text(error.value_or(""));
  return db::transaction([&](db::Connection& c) {
    c.exec(
        "INSERT INTO brimlet_collection_run (channel_id, started_at, finished_at, status, "
        "error_message, updated_at) VALUES ($1, now(), now(), $2, $3, now())",
        {channel_id, RUN_FAILED, text});
    db::Result recent = c.exec(
        "SELECT status FROM brimlet_collection_run WHERE channel_id = $1 "
        "ORDER BY id DESC LIMIT $2",
        {channel_id, FAILURE_WINDOW});
    std::int64_t streak = 0;
    while (streak < recent.rows() && recent.integer(static_cast<int>(streak), 0) == RUN_FAILED) {
      ++streak;
    }
    return streak;
  });
}

}  // namespace brimlet::store::persist
