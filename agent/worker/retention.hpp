#pragma once
// Deletes collected items older than their owner's plan keeps them: 1 month on the free
// plan, 6 on basic, 12 on pro; other plans (enterprise terms) keep everything. Run records
// and daily usage stay whatever their age.
//
// Any number of workers may run it at once: each batch takes a transaction-scoped advisory
// lock without waiting, and a worker that does not get it stops, leaving the work to the
// one that holds it.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace brimlet::worker::retention {

// Months of retention by brimlet_user.plan, processed in this order.
inline constexpr std::pair<int, int> RETENTION_MONTHS[] = {{0, 1}, {1, 6}, {2, 12}};
// Rows deleted per transaction at most.
inline constexpr int BATCH = 5000;
// The advisory lock's key is the database's hashtext of this text.
inline constexpr std::string_view LOCK_KEY = "brimlet_retention_cleanup";

// Plan code → items deleted for it, holding only plans with deletions.
using Deleted = std::map<int, std::int64_t>;

// Deletes expired items in batches of BATCH, plan by plan. When another session holds the
// lock, returns at once with the plans finished so far. Database errors reach the caller;
// batches committed before stay deleted.
Deleted cleanup();

// "{0: 1520, 2: 3}"; "{}" when empty.
std::string render(const Deleted& deleted);

// The stand-alone run's line: "retention cleanup: {map}", or "retention cleanup: 삭제 대상
// 없음" when nothing was deleted.
std::string report_line(const Deleted& deleted);

}  // namespace brimlet::worker::retention
