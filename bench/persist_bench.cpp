// Storing a collection against bulk loading: _persist of 1,000 items of which 500 are
// already stored (run record, one dedup query, one insert of the 500 new rows from column
// arrays with the conflict clause, the closing updates, in one transaction) against COPY of
// the same 500 new rows into the same table in one transaction. Both repeat on one
// database; the medians and their ratio are printed. The database is BRIMLET_DB
// (bench/run_persist_bench starts a private cluster).
//
//   bench_persist [ROUNDS]     (default 30)

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/store/db.hpp"
#include "agent/store/persist.hpp"
#include "base/time.hpp"

namespace {

using namespace brimlet;
using Clock = std::chrono::steady_clock;

// Both ids are repeated as literal 1s in main's INSERT and DELETE statements, so a change here has
// to be made there too.
constexpr std::int64_t OWNER = 1;
constexpr std::int64_t CHANNEL = 1;

// The key depends on n alone: item 500 is "nttId=100500" in each round. Distinct n give distinct
// keys, which the split into stored and new items in main relies on.
collect::PreparedItem item(int n, Timestamp now) {
  collect::PreparedItem it;
  it.item_key = fmt::format("nttId={}", 100000 + n);
  it.title = fmt::format("[공지] 2026년 {}차 시민 참여 예산 설명회 개최 안내", n);
  it.source_url = fmt::format("https://www.city.example/board/view.do?nttId={}&page=1", 100000 + n);
  it.published_at = now - std::chrono::hours(n);
  it.thumbnail_url = fmt::format("https://www.city.example/thumb/{}.jpg", n);
  it.data = {{"title", *it.title},
             {"link", *it.source_url},
             {"date", "2026-12-01"},
             {"dept", "시민소통과"},
             {"views", std::to_string(n * 7)}};
  return it;
}

// COPY's text format: tabs, newlines and backslashes escaped.
std::string copy_field(const std::optional<std::string>& value) {
  // The null marker goes out unescaped. A value that really holds a backslash and an N gets its
  // backslash doubled below, so the two stay apart.
  if (!value) return "\\N";
  std::string out;
  // Going byte by byte is fine for the Korean text: in UTF-8 the bytes of a multi-byte character
  // are all 0x80 or above and match none of these cases.
  for (char c : *value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void copy_rows(store::db::Connection& conn, std::int64_t run_id,
               const std::vector<collect::PreparedItem>& rows, Timestamp now) {
  store::db::Transaction tx(conn);
  PGconn* pg = conn.handle();
  // After PGRES_COPY_IN the connection takes only copy data until PQputCopyEnd.
  PGresult* start = PQexec(pg,
                           "COPY brimlet_collected_item (channel_id, run_id, item_key, title, "
                           "source_url, published_at, thumbnail_url, data, status, created_at, "
                           "updated_at) FROM STDIN");
  if (PQresultStatus(start) != PGRES_COPY_IN) {
    std::fprintf(stderr, "COPY failed: %s", PQerrorMessage(pg));
    std::exit(1);
  }
  PQclear(start);
  std::string stamp = base::iso8601(now);
  std::string buffer;
  // The values must follow the column list above, eleven per row, with the literal 0 as status.
  // Formatting is part of the timed span, and published_at must be set, as item() does.
  for (const auto& it : rows) {
    buffer += fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t0\t{}\t{}\n", CHANNEL, run_id,
                          copy_field(it.item_key), copy_field(it.title), copy_field(it.source_url),
                          copy_field(base::iso8601(*it.published_at)), copy_field(it.thumbnail_url),
                          copy_field(base::dumps(it.data)), stamp, stamp);
  }
  PQputCopyData(pg, buffer.data(), static_cast<int>(buffer.size()));
  // A null message ends the copy normally; a non-null one would make the server fail it.
  PQputCopyEnd(pg, nullptr);
  // Rows the server rejects show up in this result, not when the data is sent.
  PGresult* end = PQgetResult(pg);
  if (PQresultStatus(end) != PGRES_COMMAND_OK) {
    std::fprintf(stderr, "COPY failed: %s", PQerrorMessage(pg));
    std::exit(1);
  }
  PQclear(end);
  // libpq accepts no further command until PQgetResult has returned null, so this must come before
  // the commit.
  while (PGresult* rest = PQgetResult(pg))
    PQclear(rest);
  tx.commit();
}

// An even count gives the upper of the two middle values: of 30, the 16th smallest. The list must
// not be empty.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number reads as 0 and becomes 1, so there is at least one round to take a
  // median of.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  const Timestamp now = base::now_utc();
  std::vector<collect::PreparedItem> batch;
  for (int i = 0; i < 1000; ++i)
    batch.push_back(item(i, now));
  std::vector<collect::PreparedItem> known(batch.begin(), batch.begin() + 500);
  std::vector<collect::PreparedItem> fresh(batch.begin() + 500, batch.end());

  auto lease = store::db::engine().acquire();
  auto& conn = *lease;
  // This empties the tables in whatever database is configured, and CASCADE extends it to tables
  // that reference them.
  conn.exec(
      "TRUNCATE brimlet_collected_item, brimlet_collection_run, brimlet_usage_daily, "
      "brimlet_channel, brimlet_user RESTART IDENTITY CASCADE");
  conn.exec("INSERT INTO brimlet_user (id) VALUES (1)");
  conn.exec(
      "INSERT INTO brimlet_channel (id, owner_user_id, name, site_url) "
      "VALUES (1, 1, 'bench', 'https://www.city.example/board/list.do')");
  const std::int64_t copy_run =
      conn.exec(
              "INSERT INTO brimlet_collection_run (channel_id, status) VALUES (1, 2) RETURNING id")
          .integer(0, 0);
  // Stored once, before any timing; forget_fresh leaves these 500 alone.
  store::persist::_persist(CHANNEL, OWNER, known, now);

  // Runs before each timed half, outside its clock. Without it, rows left by one half would
  // already be there for the next, and _persist would find fewer than 500 new.
  auto forget_fresh = [&] {
    std::vector<std::string> keys;
    for (const auto& it : fresh)
      keys.push_back(it.item_key);
    conn.exec(
        "DELETE FROM brimlet_collected_item WHERE channel_id = 1 AND item_key = ANY($1::text[])",
        {store::db::text_array(keys)});
  };

  std::vector<double> ours, copy;
  // Two rounds more than asked for: 30 means 32 passes, the first two run in full but not
  // recorded.
  for (int round = 0; round < rounds + 2; ++round) {
    forget_fresh();
    auto t0 = Clock::now();
    auto result = store::persist::_persist(CHANNEL, OWNER, batch, now);
    auto t1 = Clock::now();
    if (result.new_count != 500) {
      std::fprintf(stderr, "expected 500 new items, got %lld\n",
                   static_cast<long long>(result.new_count));
      return 1;
    }
    forget_fresh();
    auto t2 = Clock::now();
    copy_rows(conn, copy_run, fresh, now);
    auto t3 = Clock::now();
    if (round < 2) continue;  // warm-up
    ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    copy.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
  }
  // Round by round: each _persist against the COPY right after it.
  std::vector<double> ratios;
  for (std::size_t i = 0; i < ours.size(); ++i)
    ratios.push_back(ours[i] / copy[i]);
  // Takes a copy, so sorting leaves the caller's list in round order.
  auto spread = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return fmt::format("{:.2f}/{:.2f}/{:.2f}", values.front(), median(values), values.back());
  };
  std::printf("rounds                         %d (min/median/max)\n", rounds);
  std::printf("_persist 1000 items (500 new)  %s ms\n", spread(ours).c_str());
  std::printf("COPY of the 500 new rows       %s ms\n", spread(copy).c_str());
  // The middle figure is the median of the per-round ratios, which can differ from the quotient of
  // the two medians above. The target is only printed; missing it does not change the exit code.
  std::printf("ratio _persist / COPY          %s   (target <= 3)\n", spread(ratios).c_str());
  return 0;
}
