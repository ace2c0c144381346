#pragma once
// Publication dates from the texts that sites show: Korean relative expressions
// ("3일 전", "방금"), compact and dashed/dotted/slashed dates, and bare clock times.
// Anything else gives no date; a date text never fails an item.

#include <optional>
#include <string_view>

#include "base/time.hpp"

namespace brimlet::collect::dates {

// The instant that `text` names, reckoned from the reference time `now` (UTC), or
// nullopt when the text names none or a date outside the years 1-9999. Written clock
// times are taken as UTC. Digits may be any Unicode decimal digits. Never throws.
std::optional<Timestamp> parse_published(std::optional<std::string_view> text,
                                         Timestamp now) noexcept;

}  // namespace brimlet::collect::dates
