#pragma once
// The one place where collected items are stored: deduplicated by item key, under a run
// record, with the channel's last-collection fields and the owner's daily usage, in one
// transaction. Also the failed-run record of a collection job that gave up.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "agent/collect/prepared.hpp"
#include "base/time.hpp"

namespace brimlet::store::persist {

using collect::CollectResult;
using collect::PreparedItem;

// Stores items that a device collected and uploaded.
CollectResult persist_items(std::int64_t channel_id, std::int64_t owner_user_id,
                            const std::vector<PreparedItem>& prepared,
                            std::optional<Timestamp> now = {});

// Writes the failed run record of a collection job that used its last attempt; returns how
// many of the channel's most recent runs (at most 10) failed in a row, this one included.
std::int64_t record_failed_run(std::int64_t channel_id, std::optional<std::string_view> error);

// A stored collection that looks as if the site's pages changed under its recipe fails
// instead of being stored as a run that went well, so that the failure streak, and after
// three such runs the broken-channel notice, tell the member. Two signs, each judged
// against the channel's own past:
//   - no items at all, where each of the channel's last three stored runs had some;
//   - a title in fewer than half of the items (at least MIN_ITEMS_FOR_TITLES of them),
//     where most of the channel's last stored items had one.
// Only for recipes that map a title does the second apply (`maps_title`). Throws a
// RuntimeError with NO_ITEMS_MESSAGE or TITLES_MISSING_MESSAGE; a new channel, or one whose
// listings were always empty or untitled, is not judged.
inline constexpr std::string_view NO_ITEMS_MESSAGE =
    "수집된 항목이 없습니다. 최근 3번의 수집에서는 항목이 있었으므로 사이트의 페이지 구성이 "
    "바뀌었을 수 있습니다. 채널의 레시피를 확인해 주세요";
// {total} and {untitled} are filled in.
inline constexpr std::string_view TITLES_MISSING_MESSAGE =
    "수집한 항목 {total}개 중 {untitled}개의 제목이 비어 있습니다. 이전 수집에서는 제목이 "
    "있었으므로 사이트의 페이지 구성이 바뀌었을 수 있습니다. 채널의 레시피를 확인해 주세요";
inline constexpr std::size_t MIN_ITEMS_FOR_TITLES = 3;
void check_yield(std::int64_t channel_id, const std::vector<PreparedItem>& prepared,
                 bool maps_title);

// The storing steps, in one transaction, every timestamp being `now`.
CollectResult _persist(std::int64_t channel_id, std::int64_t owner_user_id,
                       const std::vector<PreparedItem>& prepared, Timestamp now);

}  // namespace brimlet::store::persist
