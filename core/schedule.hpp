#pragma once
// Cron schedules read in Korea time. Members write "0 7 * * *" meaning 07:00 in Seoul;
// every time that goes in or comes out here is UTC.
//
// The language is the five-field form, fields separated by blanks: minute (0-59),
// hour (0-23), day of month (1-31), month (1-12 or jan..dec), day of week (0-7 or
// sun..sat; 0 and 7 are Sunday). Each field is "*" or a comma list of values, ranges
// "a-b" and steps ("*/15", "1-30/5", "5/10" = from 5 to the field's end every 10);
// names are case-insensitive.
// When both day fields are restricted (neither starts with "*"), a day matches if
// either matches; otherwise both must. The shortcuts @yearly, @annually, @monthly,
// @weekly, @daily, @midnight and @hourly stand for their usual expressions.
// An expression that can never fire (such as "0 0 30 2 *") is not valid.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"

namespace brimlet::core::schedule {

inline constexpr std::string_view SCHEDULE_TZ = "Asia/Seoul";

// A cron expression that the evaluator refuses; the message names the bad field.
class CronError : public ValueError {
 public:
  explicit CronError(std::string message) : ValueError("CronError", std::move(message)) {}
};

// The first whole minute of Seoul wall-clock time that matches `cron` and lies strictly
// later than `after` (default: now), as a UTC instant. Throws CronError for an invalid
// expression or when no fire time exists before the year 10000, and ValueError for an
// `after` outside the years 1-9999.
Timestamp next_after(std::string_view cron, std::optional<Timestamp> after = std::nullopt);

// The same for a time without zone, which is read as UTC.
Timestamp next_after(std::string_view cron,
                     std::chrono::local_time<std::chrono::microseconds> after);

// True when `cron` is not empty and next_after would accept it; never throws.
bool is_valid(std::string_view cron) noexcept;

}  // namespace brimlet::core::schedule
