/*
 * Stores what a channel's collection brought and judges it against the channel's past.
 * persist_items settles the clock and hands over to _persist, which in one transaction opens a run
 * row, reads which keys the channel holds, inserts the rest and closes the run together with the
 * channel and usage rows. check_yield only reads, and throws when a batch looks wrong beside
 * earlier runs; it belongs before storing, since a run just stored would count as its own history.
 * record_failed_run writes to the same run table and counts the failures at its end.
 */
#include "agent/store/persist.hpp"

#include <chrono>
#include <cstdio>
#include <string>
#include <unordered_set>

#include "agent/store/db.hpp"
#include "base/error.hpp"
#include "base/text.hpp"

namespace brimlet::store::persist {

namespace {

constexpr std::int64_t RUN_RUNNING = 1;
constexpr std::int64_t RUN_DONE = 2;
constexpr std::int64_t RUN_FAILED = 3;
// The streak query reads no further back than this, so a channel with 25 failures in a row still
// reports 10.
constexpr std::int64_t FAILURE_WINDOW = 10;

// "YYYY-MM-DD" of the instant's UTC calendar day.
std::string utc_date(Timestamp now) {
  // The day is UTC's whatever the owner's zone: 00:30 on 1 May at UTC+9 is 15:30 on 30 April here.
  auto day = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(now));
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(day.year()),
                static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
  return text;
}

// Inserts the running run record and reads which of the keys the channel already holds, in
// one round trip.
struct OpenedRun {
  std::int64_t run_id;
  std::unordered_set<std::string> held;
};

OpenedRun open_run(db::Connection& c, std::int64_t channel_id, const std::vector<std::string>& keys,
                   Timestamp now) {
  std::vector<db::Statement> statements = {
      {"INSERT INTO brimlet_collection_run (channel_id, started_at, status, updated_at) "
       "VALUES ($1, $2, $3, $2) RETURNING id",
       {channel_id, now, RUN_RUNNING}}};
  // With no keys there is one statement and so one result, which is why the size is tested before
  // results[1] is read.
  if (!keys.empty()) {
    statements.push_back(
        {"SELECT item_key FROM brimlet_collected_item "
         "WHERE channel_id = $1 AND item_key = ANY($2::text[])",
         {channel_id, db::text_array(keys)}});
  }
  std::vector<db::Result> results = c.pipeline(statements);
  OpenedRun run{results[0].integer(0, 0), {}};
  if (results.size() > 1) {
    for (int r = 0; r < results[1].rows(); ++r)
      run.held.emplace(results[1].text(r, 0));
  }
  return run;
}

// The new items of a batch as one array per column, inserted by one statement in batch order
// so that their ids follow it. The conflict clause covers an item that a concurrent
// collection stored after the dedup read; it still counts as new here.
class NewItems {
 public:
  // Every array must grow by one entry per item, absent values included: unnest pairs the arrays
  // by position and pads a shorter one with NULLs.
  void add(const PreparedItem& item) {
    ++count_;
    item_keys_.add(item.item_key);
    titles_.add(item.title);
    source_urls_.add(item.source_url);
    published_.add(item.published_at);
    thumbnail_urls_.add(item.thumbnail_url);
    data_.add(db::json_param(item.data));
  }

  std::int64_t count() const noexcept { return count_; }

  // Callable on an rvalue only, because it moves the arrays out; the object is spent afterwards.
  db::Statement insert(std::int64_t channel_id, std::int64_t run_id, Timestamp now) && {
    return {
        "INSERT INTO brimlet_collected_item (channel_id, run_id, item_key, title, "
        "source_url, published_at, thumbnail_url, data, status, created_at, updated_at) "
        "SELECT $1::bigint, $2::bigint, n.item_key, n.title, n.source_url, n.published_at, "
        "n.thumbnail_url, n.data, 0, $3::timestamptz, $3::timestamptz "
        "FROM unnest($4::text[], $5::text[], $6::text[], $7::timestamptz[], $8::text[], "
        "$9::jsonb[]) WITH ORDINALITY "
        "AS n(item_key, title, source_url, published_at, thumbnail_url, data, position) "
        "ORDER BY n.position "
        "ON CONFLICT (channel_id, item_key) DO NOTHING",
        {channel_id, run_id, now, std::move(item_keys_).finish(), std::move(titles_).finish(),
         std::move(source_urls_).finish(), std::move(published_).finish(),
         std::move(thumbnail_urls_).finish(), std::move(data_).finish()}};
  }

 private:
  std::int64_t count_ = 0;
  db::ArrayParam item_keys_, titles_, source_urls_, published_, thumbnail_urls_, data_;
};

}  // namespace

CollectResult persist_items(std::int64_t channel_id, std::int64_t owner_user_id,
                            const std::vector<PreparedItem>& prepared,
                            std::optional<Timestamp> now) {
  // One clock reading serves the whole call, so the run, item, channel and usage rows agree on the
  // instant.
  return _persist(channel_id, owner_user_id, prepared, now.value_or(base::now_utc()));
}

CollectResult _persist(std::int64_t channel_id, std::int64_t owner_user_id,
                       const std::vector<PreparedItem>& prepared, Timestamp now) {
  return db::transaction([&](db::Connection& c) {
    std::vector<std::string> keys;
    std::unordered_set<std::string> distinct;
    for (const auto& item : prepared) {
      // A key repeated within the batch is looked up once.
      if (distinct.insert(item.item_key).second) keys.push_back(item.item_key);
    }
    // Starting from the keys already held, the first occurrence of every other key is new.
    auto [run_id, seen] = open_run(c, channel_id, keys, now);
    NewItems fresh;
    // For keys A, B, A, C with B already held, A and C are added: 2 new, and the held B and the
    // second A make 2 skipped.
    for (const auto& item : prepared) {
      if (seen.insert(item.item_key).second) fresh.add(item);
    }
    const std::int64_t new_count = fresh.count();
    std::vector<db::Statement> closing;
    // With nothing new the insert is left out, yet the run is still closed and the channel's last
    // collection still moves to now with a count of 0.
    if (new_count > 0) closing.push_back(std::move(fresh).insert(channel_id, run_id, now));
    const auto total = static_cast<std::int64_t>(prepared.size());
    closing.push_back(
        {"UPDATE brimlet_collection_run SET status = $2, finished_at = $3, item_total = $4, "
         "item_new = $5, updated_at = $3 WHERE id = $1",
         {run_id, RUN_DONE, now, total, new_count}});
    closing.push_back(
        {"UPDATE brimlet_channel SET last_collected_at = $2, last_collected_count = $3, "
         "updated_at = $2 WHERE id = $1",
         {channel_id, now, new_count}});
    // A second collection on the same UTC day adds to the row: 12 new items, then 5, leave 17.
    closing.push_back(
        {"INSERT INTO brimlet_usage_daily (user_id, date, item_count, updated_at) "
         "VALUES ($1, $2::date, $3, $4) ON CONFLICT (user_id, date) DO UPDATE "
         "SET item_count = brimlet_usage_daily.item_count + EXCLUDED.item_count, "
         "updated_at = EXCLUDED.updated_at",
         {owner_user_id, utc_date(now), new_count, now}});
    c.pipeline(closing);

    CollectResult result = collect::unstored_result(prepared);
    result.new_count = new_count;
    result.skipped = total - new_count;
    return result;
  });
}

namespace {

constexpr std::int64_t YIELD_HISTORY_RUNS = 3;
constexpr std::int64_t TITLE_HISTORY_ITEMS = 50;

// Strips the same four characters as the btrim in titles_were_given, so the batch and the stored
// items are judged alike.
bool blank(const std::optional<std::string>& text) {
  return !text || text->find_first_not_of(" \t\r\n") == std::string::npos;
}

// Whether each of the channel's last YIELD_HISTORY_RUNS stored runs had items.
bool always_yielded(db::Connection& c, std::int64_t channel_id) {
  // Failed runs are passed over. An empty collection recorded as failed therefore leaves this
  // answer unchanged for the next one, and failures in a row can add up.
  db::Result runs = c.exec(
      "SELECT item_total FROM brimlet_collection_run WHERE channel_id = $1 AND status = $2 "
      "ORDER BY id DESC LIMIT $3",
      {channel_id, RUN_DONE, YIELD_HISTORY_RUNS});
  if (runs.rows() < YIELD_HISTORY_RUNS) return false;
  for (int row = 0; row < runs.rows(); ++row)
    if (runs.integer(row, 0) == 0) return false;
  return true;
}

// Whether most of the channel's latest stored items (at least MIN_ITEMS_FOR_TITLES) have
// a title.
bool titles_were_given(db::Connection& c, std::int64_t channel_id) {
  // An aggregate without GROUP BY returns one row even for a channel with no items, so reading row
  // 0 is valid and both counts are 0.
  db::Result latest = c.exec(
      "SELECT count(*), count(*) FILTER (WHERE btrim(coalesce(title, ''), E' \t\r\n') <> '') "
      "FROM (SELECT title FROM brimlet_collected_item WHERE channel_id = $1 "
      "ORDER BY created_at DESC LIMIT $2) AS latest",
      {channel_id, TITLE_HISTORY_ITEMS});
  const std::int64_t total = latest.integer(0, 0);
  const std::int64_t titled = latest.integer(0, 1);
  // Strictly more than half: 2 titled of 3 pass (4 > 3), 25 of 50 do not (50 > 50 is false).
  return total >= static_cast<std::int64_t>(MIN_ITEMS_FOR_TITLES) && titled * 2 > total;
}

}  // namespace

void check_yield(std::int64_t channel_id, const std::vector<PreparedItem>& prepared,
                 bool maps_title) {
  std::size_t untitled = 0;
  for (const auto& item : prepared)
    if (blank(item.title)) ++untitled;
  const bool empty = prepared.empty();
  // With 10 items, 5 untitled pass (10 > 10 is false) and 6 do not. An empty batch is below the
  // minimum, so the two signs never hold together.
  const bool untitled_most =
      maps_title && prepared.size() >= MIN_ITEMS_FOR_TITLES && untitled * 2 > prepared.size();
  // An ordinary batch returns here without a query; history is read only when a sign is present.
  if (!empty && !untitled_most) return;
  db::transaction([&](db::Connection& c) {
    if (empty && always_yielded(c, channel_id)) throw RuntimeError(std::string(NO_ITEMS_MESSAGE));
    if (untitled_most && titles_were_given(c, channel_id)) {
      throw RuntimeError(base::replace_all(
          base::replace_all(TITLES_MISSING_MESSAGE, "{total}", std::to_string(prepared.size())),
          "{untitled}", std::to_string(untitled)));
    }
  });
}

std::int64_t record_failed_run(std::int64_t channel_id, std::optional<std::string_view> error) {
  std::string text = db::error_text(error.value_or(""));
  return db::transaction([&](db::Connection& c) {
    // now() is the transaction's start in PostgreSQL, so started_at and finished_at are equal.
    c.exec(
        "INSERT INTO brimlet_collection_run (channel_id, started_at, finished_at, status, "
        "error_message, updated_at) VALUES ($1, now(), now(), $2, $3, now())",
        {channel_id, RUN_FAILED, text});
    // The row inserted above is visible to this query, being in the same transaction, and so
    // counts towards the streak.
    db::Result recent = c.exec(
        "SELECT status FROM brimlet_collection_run WHERE channel_id = $1 "
        "ORDER BY id DESC LIMIT $2",
        {channel_id, FAILURE_WINDOW});
    std::int64_t streak = 0;
    // Stops at the first run that did not fail: statuses 3, 3, 2, 3 from the newest back give 2.
    while (streak < recent.rows() && recent.integer(static_cast<int>(streak), 0) == RUN_FAILED) {
      ++streak;
    }
    return streak;
  });
}

}  // namespace brimlet::store::persist
