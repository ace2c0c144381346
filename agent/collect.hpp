#pragma once
// Collection of HTML channels: turning the rows that the extraction script reads into
// prepared items.

#include <optional>
#include <string>
#include <string_view>

#include "agent/prepared.hpp"
#include "core/recipe.hpp"

namespace brimlet::agent::collect {

// One extracted row to an item: post-processing, the four roles, the published date
// (read against the collection's reference time `now`) and the item key.
PreparedItem _to_item(const core::recipe::RawRow& row, const core::recipe::Recipe& recipe,
                      Timestamp now);

}  // namespace brimlet::agent::collect
