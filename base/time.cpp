/*
 * Reads the clock, checks, formats and builds UTC instants in whole microseconds, using only the
 * chrono calendar types, with no time zone or locale.
 */
#include "base/time.hpp"

#include <fmt/format.h>

namespace brimlet::base {

using namespace std::chrono;

Timestamp now_utc() {
  return time_point_cast<microseconds>(system_clock::now());
}

bool in_range(Timestamp t) noexcept {
  return t >= MIN_TIMESTAMP && t <= MAX_TIMESTAMP;
}

std::string iso8601(Timestamp t) {
  // Rounding down, not towards zero, keeps the time of day from going negative before 1970: one
  // microsecond before the epoch gives the day 1969-12-31 and the clock 23:59:59.999999.
  const sys_days day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<microseconds> clock{t - day};
  std::string out =
      fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  if (auto micros = clock.subseconds().count(); micros != 0) out += fmt::format(".{:06d}", micros);
  out += "+00:00";
  return out;
}

std::optional<Timestamp> make_utc(int y, int mo, int d, int h, int mi, int s) {
  // The ranges are checked before the calendar types are built, since those take unsigned or
  // narrow values. A day such as 30 February passes here and is refused by ok().
  if (y < 1 || y > 9999 || mo < 1 || mo > 12 || d < 1 || d > 31) return std::nullopt;
  if (h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59) return std::nullopt;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)},
                           day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  return Timestamp{sys_days{ymd} + hours{h} + minutes{mi} + seconds{s}};
}

}  // namespace brimlet::base
