#pragma once
// UTC instants with microsecond precision, the unit every stored timestamp uses.

#include <chrono>
#include <optional>
#include <string>

namespace brimlet {
using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;
}

namespace brimlet::base {

Timestamp now_utc();

// Instants from year 1 to year 9999, the range every peer (JSON readers, PostgreSQL,
// the desktop) can represent.
inline constexpr Timestamp MIN_TIMESTAMP{std::chrono::sys_days{std::chrono::year{1} / 1 / 1}};
inline constexpr Timestamp MAX_TIMESTAMP{std::chrono::sys_days{std::chrono::year{10000} / 1 / 1} -
                                         std::chrono::microseconds{1}};
bool in_range(Timestamp t) noexcept;

// "YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00"; the fraction only when it is not zero.
std::string iso8601(Timestamp t);

// A calendar date and time in UTC, or nullopt when it does not exist.
std::optional<Timestamp> make_utc(int year, int month, int day, int hour = 0, int minute = 0,
                                  int second = 0);

}  // namespace brimlet::base
