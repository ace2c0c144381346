/*
 * Turns a cron expression into bit masks and finds the next matching minute on the wall clock of
 * the schedule zone. next_after first calls parse, which splits the text, fills a Cron and rejects
 * patterns that match no date, and then search. search takes the stretches of constant UTC offset
 * in time order, asks first_match for the earliest matching wall minute in each, and converts the
 * hit back to UTC. is_valid runs parse alone, so it neither needs time zone data nor looks for a
 * fire time. The zone pointer cached in schedule_zone is the one piece of state kept between
 * calls.
 */
#include "core/schedule.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include <date/tz.h>
#include <fmt/format.h>

#include "base/text.hpp"

namespace brimlet::core::schedule {

namespace {

using namespace std::chrono;

// The Gregorian calendar repeats every 400 years (a whole number of weeks), so a day
// pattern that fires at all fires within any 400-year stretch.
constexpr days SEARCH_HORIZON{146097};

// The bounds are inclusive and also limit the step; names is null for fields that take numbers
// alone.
struct FieldSpec {
  std::string_view name;
  int min;
  int max;
  const std::array<std::string_view, 12>* names;  // names[i] stands for min_name + i
  int min_name;
};

constexpr std::array<std::string_view, 12> MONTH_NAMES = {"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};
// The array has twelve slots to share its type with MONTH_NAMES; the five left over are empty and
// parse_value skips them.
constexpr std::array<std::string_view, 12> DAY_NAMES = {"sun", "mon", "tue", "wed",
                                                        "thu", "fri", "sat"};

constexpr FieldSpec MINUTE{"minute", 0, 59, nullptr, 0};
constexpr FieldSpec HOUR{"hour", 0, 23, nullptr, 0};
constexpr FieldSpec DAY_OF_MONTH{"day-of-month", 1, 31, nullptr, 0};
constexpr FieldSpec MONTH{"month", 1, 12, &MONTH_NAMES, 1};
// The maximum is 7 so that both spellings of Sunday parse; parse() merges them afterwards.
constexpr FieldSpec DAY_OF_WEEK{"day-of-week", 0, 7, &DAY_NAMES, 0};

struct Shortcut {
  std::string_view name;
  std::string_view expression;
};

constexpr std::array<Shortcut, 7> SHORTCUTS = {{
    {"@yearly", "0 0 1 1 *"},
    {"@annually", "0 0 1 1 *"},
    {"@monthly", "0 0 1 * *"},
    {"@weekly", "0 0 * * 0"},
    {"@daily", "0 0 * * *"},
    {"@midnight", "0 0 * * *"},
    {"@hourly", "0 * * * *"},
}};

// A parsed expression: bit v of a mask is set when value v matches.
struct Cron {
  // Minutes need 60 bits, hence the wider type; the other fields stop at 31 or below and fit in
  // 32.
  std::uint64_t minute_set = 0;
  std::uint32_t hour_set = 0;
  std::uint32_t dom_set = 0;
  std::uint32_t month_set = 0;
  std::uint32_t dow_set = 0;  // 0 = Sunday; 7 is folded into 0
  bool dom_star = false;      // the field starts with "*"
  bool dow_star = false;

  // Under the AND rule a plain "*" has a full mask, so the other field decides. Without a star,
  // "13 * fri" accepts Friday the 3rd through the weekday and Monday the 13th through the date.
  bool day_matches(const year_month_day& ymd, weekday wd) const {
    const bool dom = (dom_set >> static_cast<unsigned>(ymd.day())) & 1U;
    const bool dow = (dow_set >> wd.c_encoding()) & 1U;
    return (dom_star || dow_star) ? dom && dow : dom || dow;
  }

  // Whether some date of some year matches. Every month-day that exists meets every
  // weekday within 400 years, so only the AND rule can rule out all dates.
  bool can_fire() const {
    if (!(dom_star || dow_star)) return true;
    // Indexed by month number, so slot 0 is filler. February counts 29 because a leap day is
    // enough for the pattern to fire.
    constexpr std::array<unsigned, 13> LONGEST = {0,  31, 29, 31, 30, 31, 30,
                                                  31, 31, 30, 31, 30, 31};
    for (unsigned m = 1; m <= 12; ++m) {
      if (!((month_set >> m) & 1U)) continue;
      // Sets bits 1 to the month's last day: for April, (1 << 31) - 1 fills bits 0-30 and the mask
      // clears bit 0. A 31-day month shifts by 32, which needs the 64-bit type.
      const std::uint64_t days_in_month = ((std::uint64_t{1} << (LONGEST[m] + 1)) - 1) & ~1ULL;
      if (dom_set & days_in_month) return true;
    }
    return false;
  }
};

[[noreturn]] void fail(const FieldSpec& def, std::string_view field, std::string_view problem) {
  throw CronError(fmt::format("{} field \"{}\": {}", def.name, field, problem));
}

// A number or (where the field has names) a name; throws for anything else.
int parse_value(const FieldSpec& def, std::string_view field, std::string_view token) {
  // Reached by "mon-" and also by "-1", whose dash is taken as a range sign with nothing before
  // it.
  if (token.empty()) fail(def, field, "a value is missing");
  if (token[0] >= '0' && token[0] <= '9') {
    int value = 0;
    for (char c : token) {
      if (c < '0' || c > '9') fail(def, field, fmt::format("\"{}\" is not a number", token));
      value = value * 10 + (c - '0');
      if (value > 1000) break;  // out of range anyway; keeps the sum from overflowing
    }
    // The message quotes the token because value may hold just the leading digits of a long
    // number.
    if (value < def.min || value > def.max) {
      fail(def, field, fmt::format("{} is out of range {}-{}", token, def.min, def.max));
    }
    return value;
  }
  if (def.names != nullptr) {
    // The whole token has to equal a name, so "MON" is accepted and "monday" is not.
    const std::string lowered = base::ascii_lower(token);
    for (std::size_t i = 0; i < def.names->size(); ++i) {
      if (!(*def.names)[i].empty() && lowered == (*def.names)[i]) {
        return def.min_name + static_cast<int>(i);
      }
    }
  }
  fail(def, field, fmt::format("\"{}\" is not a valid value", token));
}

int parse_step(const FieldSpec& def, std::string_view field, std::string_view token) {
  if (token.empty()) fail(def, field, "a step is missing after \"/\"");
  int value = 0;
  for (char c : token) {
    if (c < '0' || c > '9') fail(def, field, fmt::format("step \"{}\" is not a number", token));
    value = value * 10 + (c - '0');
    if (value > 1000) break;
  }
  // Zero has to be refused because the loop in parse_field would never advance. The upper limit is
  // the number of values in the field, 60 for minutes, where a step from the start already selects
  // one value.
  if (value < 1 || value > def.max - def.min + 1) {
    fail(def, field, fmt::format("step {} is out of range 1-{}", token, def.max - def.min + 1));
  }
  return value;
}

// One field as a mask of the values it matches.
std::uint64_t parse_field(const FieldSpec& def, std::string_view field) {
  std::uint64_t mask = 0;
  std::size_t pos = 0;
  while (true) {
    const std::size_t comma = field.find(',', pos);
    const std::string_view item =
        field.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    // Catches "1,,2" and also "1,", where pos ends up at the end of the text and the last item is
    // empty.
    if (item.empty()) fail(def, field, "an empty list item");

    std::string_view range = item;
    int step = 1;
    bool stepped = false;
    // The step is cut off before the dash is looked for: "1-30/5" becomes range "1-30" and step 5.
    // In "1/2/3" the step text is "2/3", which parse_step refuses.
    if (const std::size_t slash = item.find('/'); slash != std::string_view::npos) {
      range = item.substr(0, slash);
      step = parse_step(def, field, item.substr(slash + 1));
      stepped = true;
    }
    // These defaults serve "*"; the high one also stays in force for a stepped single value.
    int low = def.min;
    int high = def.max;
    if (range != "*") {
      const std::size_t dash = range.find('-');
      low = parse_value(def, field, range.substr(0, dash));
      if (dash != std::string_view::npos) {
        high = parse_value(def, field, range.substr(dash + 1));
        if (low > high) {
          fail(def, field, fmt::format("range \"{}\" runs backwards", range));
        }
      } else if (!stepped) {
        high = low;  // a single value; "5/10" runs from 5 to the field's end
      }
    }
    // Items are merged with OR, so overlaps and duplicates do no harm. low <= high holds here, so
    // each item sets at least one bit, and can_fire relies on masks that are not empty. No value
    // exceeds 59, which keeps the shift within 64 bits.
    for (int v = low; v <= high; v += step)
      mask |= std::uint64_t{1} << v;

    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return mask;
}

// Splits at runs of blanks (the trimming set).
std::vector<std::string_view> split_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  std::size_t start = std::string_view::npos;
  while (pos < text.size()) {
    // Kept because next_code_point moves pos past the character, while a field has to end before
    // the blank.
    const std::size_t here = pos;
    const char32_t c = base::next_code_point(text, pos);
    if (base::is_space(c)) {
      if (start != std::string_view::npos) fields.push_back(text.substr(start, here - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = here;
    }
  }
  if (start != std::string_view::npos) fields.push_back(text.substr(start));
  return fields;
}

// The fields are views into the caller's text or a shortcut's constant text, so they stay valid
// until this function returns.
Cron parse(std::string_view text) {
  std::string_view body = base::trim_view(text);
  if (!body.empty() && body[0] == '@') {
    const std::string lowered = base::ascii_lower(body);
    bool found = false;
    for (const Shortcut& shortcut : SHORTCUTS) {
      // The entire trimmed text is compared, so "@daily 5" is an unknown shortcut and not a field
      // count error.
      if (lowered == shortcut.name) {
        body = shortcut.expression;
        found = true;
        break;
      }
    }
    if (!found) throw CronError(fmt::format("unknown shortcut \"{}\"", body));
  }

  const std::vector<std::string_view> fields = split_fields(body);
  if (fields.size() != 5) {
    throw CronError(fmt::format(
        "expected 5 fields (minute hour day-of-month month day-of-week), got {}", fields.size()));
  }
  Cron cron;
  cron.minute_set = parse_field(MINUTE, fields[0]);
  cron.hour_set = static_cast<std::uint32_t>(parse_field(HOUR, fields[1]));
  cron.dom_set = static_cast<std::uint32_t>(parse_field(DAY_OF_MONTH, fields[2]));
  cron.month_set = static_cast<std::uint32_t>(parse_field(MONTH, fields[3]));
  std::uint32_t dow = static_cast<std::uint32_t>(parse_field(DAY_OF_WEEK, fields[4]));
  // Moves bit 7 to bit 0, where weekday::c_encoding() puts Sunday: "5-7" gives 0xE0, which becomes
  // 0x61.
  if (dow & (1U << 7)) dow = (dow & ~(1U << 7)) | 1U;
  cron.dow_set = dow;
  // Indexing [0] is valid because split_fields never yields an empty field.
  cron.dom_star = fields[2][0] == '*';
  cron.dow_star = fields[4][0] == '*';
  if (!cron.can_fire()) {
    throw CronError(fmt::format(
        "day-of-month field \"{}\": no such day in month field \"{}\"; the expression never fires",
        fields[2], fields[3]));
  }
  return cron;
}

const date::time_zone& schedule_zone() {
  // Looked up once, on first use. If the lookup throws, the static stays uninitialised and the
  // next call tries again.
  static const date::time_zone* zone = [] {
    try {
      return date::locate_zone(SCHEDULE_TZ);
    } catch (const std::exception& e) {
      throw RuntimeError(fmt::format("time zone {} is not available: {}", SCHEDULE_TZ, e.what()));
    }
  }();
  return *zone;
}

// Wall-clock minutes are carried as sys_time values whose calendar fields are Seoul's.
using WallMinute = sys_time<minutes>;

// The first wall-clock minute in [from, until) that matches.
std::optional<WallMinute> first_match(const Cron& cron, WallMinute from, WallMinute until) {
  // Splits from into a day and a time of day; the time limits the first day alone and is reset
  // whenever day moves on.
  sys_days day = floor<days>(from);
  int first_hour = static_cast<int>(floor<hours>(from - day).count());
  int first_minute = static_cast<int>((from - day - hours{first_hour}).count());
  while (day < until) {
    const year_month_day ymd{day};
    if (!((cron.month_set >> static_cast<unsigned>(ymd.month())) & 1U)) {
      // Jumps to the first of the next month instead of testing each day; adding months{1} to a
      // year_month carries December into January of the next year.
      day = sys_days{(ymd.year() / ymd.month() + months{1}) / 1};
      first_hour = first_minute = 0;
      continue;
    }
    if (cron.day_matches(ymd, weekday{day})) {
      for (int h = first_hour; h < 24; ++h) {
        if (!((cron.hour_set >> h) & 1U)) continue;
        for (int m = (h == first_hour ? first_minute : 0); m < 60; ++m) {
          if (!((cron.minute_set >> m) & 1U)) continue;
          const WallMinute candidate = day + hours{h} + minutes{m};
          // Candidates come in rising order, so once one reaches until no later one can fit.
          if (candidate >= until) return std::nullopt;
          return candidate;
        }
      }
    }
    day += days{1};
    first_hour = first_minute = 0;
  }
  return std::nullopt;
}

// Seoul's clock has changed its offset in the past (summer time in the 1950s and 1980s,
// +08:30 in 1954-1961). Within one stretch of constant offset wall-clock order is time
// order, so the stretches are searched one after another: the first hit is the earliest.
Timestamp search(const Cron& cron, std::string_view text, Timestamp after) {
  const auto no_fire = [&] {
    return CronError(fmt::format("\"{}\" has no fire time after {} before the year 10000", text,
                                 base::iso8601(after)));
  };
  if (!base::in_range(after)) {
    throw ValueError("next_after: the start time is outside the years 1-9999");
  }
  const date::time_zone& zone = schedule_zone();
  // Past the end of year 9999 in any offset, and past a whole calendar cycle.
  const sys_seconds end_of_range{sys_days{year{10000} / 1 / 2}};
  const sys_seconds horizon =
      std::min(end_of_range, floor<seconds>(after) + SEARCH_HORIZON + days{2});

  date::sys_info stretch = zone.get_info(after);
  // Rounding down and adding a minute makes the result strictly later: 06:59:59 leads to 07:00,
  // while exactly 07:00 leads to 07:01.
  WallMinute from = floor<minutes>(after + stretch.offset) + minutes{1};
  while (true) {
    const sys_seconds stretch_end = std::min(stretch.end, horizon);
    const WallMinute until = ceil<minutes>(stretch_end + stretch.offset);
    if (auto wall = first_match(cron, from, until)) {
      const Timestamp found{*wall - stretch.offset};
      if (found < stretch_end) {
        // The search runs into 2 January 10000, so a hit can lie beyond the last valid timestamp.
        if (!base::in_range(found)) throw no_fire();
        return found;
      }
    }
    if (stretch_end >= horizon) throw no_fire();
    // A stretch excludes its end, so asking for that instant returns the following stretch.
    stretch = zone.get_info(stretch_end);
    // The wall clock restarts under the new offset. After a jump forward the skipped minutes
    // belong to no stretch and never fire; after a step back the repeated minutes are searched
    // again and can fire twice.
    from = ceil<minutes>(stretch_end + stretch.offset);
  }
}

}  // namespace

Timestamp next_after(std::string_view cron, std::optional<Timestamp> after) {
  const Cron parsed = parse(cron);
  // The expression is parsed first, so a bad one is reported even when the start time is out of
  // range too.
  return search(parsed, cron, after.value_or(base::now_utc()));
}

Timestamp next_after(std::string_view cron, local_time<microseconds> after) {
  // The count since the epoch is carried over unchanged, which is what reading it as UTC means.
  return next_after(cron, Timestamp{after.time_since_epoch()});
}

bool is_valid(std::string_view cron) noexcept {
  try {
    parse(cron);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace brimlet::core::schedule
