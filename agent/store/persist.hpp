#pragma once
// The one place where collected items are stored: deduplicated by item key, under a run
// record, with the channel's last-collection fields and the owner's daily usage, in one
// transaction. Also the failed-run record of a collection job that gave up.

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

// The storing steps, in one transaction, every timestamp being `now`.
CollectResult _persist(std::int64_t channel_id, std::int64_t owner_user_id,
                       const std::vector<PreparedItem>& prepared, Timestamp now);

}  // namespace brimlet::store::persist
