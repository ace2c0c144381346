/*
 * Tests the cron evaluator through next_after and is_valid. Most tests are tables of Case rows
 * that check() runs, with inputs and expected results built by utc() or kst(), so rows can be
 * written in Seoul time while the comparison is made in UTC. The first group covers which minute
 * is found, including clock changes and the end of the supported years. The validity group covers
 * which expressions are accepted and what the errors say.
 */
#include "core/schedule.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brimlet::core::schedule {
namespace {

using namespace std::chrono;

Timestamp utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return base::make_utc(y, mo, d, h, mi, s).value();
}

// Seoul wall-clock time under the present +09:00 rules, as UTC.
Timestamp kst(int y, int mo, int d, int h = 0, int mi = 0) {
  // kst(2025, 1, 1) is 2024-12-31 15:00 UTC. The offset is fixed, so rows for dates when Seoul
  // used another one have to be written with utc().
  return utc(y, mo, d, h, mi) - 9h;
}

// expected is the first fire time strictly after `after`, so a row whose start matches the pattern
// has to move on to the next match.
struct Case {
  const char* cron;
  Timestamp after;
  Timestamp expected;
};

void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Names the row in a failure message, as all rows share the assertion below.
    SCOPED_TRACE(std::string(c.cron) + " after " + base::iso8601(c.after));
    EXPECT_EQ(base::iso8601(next_after(c.cron, c.after)), base::iso8601(c.expected));
  }
}

// 21:59:59.999999 UTC is one microsecond before 07:00 in Seoul and still gets that morning, while
// 22:00 exactly has to wait a day.
TEST(ScheduleNextAfter, DailyKoreanMorningIsStrictlyLater) {
  check({
      // 09:00 in Seoul already passed 07:00, so the next day's 07:00.
      {"0 7 * * *", utc(2025, 1, 1), utc(2025, 1, 1, 22)},
      {"0 7 * * *", utc(2025, 1, 1, 21, 59), utc(2025, 1, 1, 22)},
      {"0 7 * * *", utc(2025, 1, 1, 21, 59, 59) + 999999us, utc(2025, 1, 1, 22)},
      {"0 7 * * *", utc(2025, 1, 1, 22), utc(2025, 1, 2, 22)},
      {"0 7 * * *", utc(2025, 1, 1, 22) + 1us, utc(2025, 1, 2, 22)},
      // Midnight in Seoul is the previous UTC day; the year turns over in Seoul first.
      {"0 0 1 1 *", utc(2025, 12, 31, 14, 59), utc(2025, 12, 31, 15)},
  });
}

TEST(ScheduleNextAfter, TimeWithoutZoneIsReadAsUtc) {
  const local_time<microseconds> naive{utc(2025, 1, 1, 21, 59).time_since_epoch()};
  EXPECT_EQ(next_after("0 7 * * *", naive), utc(2025, 1, 1, 22));
  // This case tells the two readings apart. Taken as Seoul time, 22:00 would be 13:00 UTC and the
  // answer would be 22:00 UTC the same day; the first case gives the same result either way.
  const local_time<microseconds> exact{utc(2025, 1, 1, 22).time_since_epoch()};
  EXPECT_EQ(next_after("0 7 * * *", exact), utc(2025, 1, 2, 22));
}

TEST(ScheduleNextAfter, DefaultsToNow) {
  // Read before the call, so the clock used inside cannot be earlier and the result has to lie
  // after it.
  const Timestamp before = base::now_utc();
  const Timestamp next = next_after("* * * * *");
  EXPECT_GT(next, before);
  EXPECT_LE(next, before + 1min);
  // No remainder means that the seconds and microseconds of the current time were dropped.
  EXPECT_EQ(next.time_since_epoch() % 1min, 0us);
}

TEST(ScheduleNextAfter, Steps) {
  check({
      {"*/30 * * * *", kst(2025, 3, 4, 10, 10), kst(2025, 3, 4, 10, 30)},
      {"*/30 * * * *", kst(2025, 3, 4, 10, 30), kst(2025, 3, 4, 11, 0)},
      {"*/15 * * * *", kst(2025, 3, 4, 10, 46), kst(2025, 3, 4, 11, 0)},
      {"1-30/5 * * * *", kst(2025, 3, 4, 10, 12), kst(2025, 3, 4, 10, 16)},
      {"1-30/5 * * * *", kst(2025, 3, 4, 10, 26), kst(2025, 3, 4, 11, 1)},
      // "5/10" runs from 5 to the end of the field: 5, 15, ..., 55.
      {"5/10 * * * *", kst(2025, 3, 4, 10, 50), kst(2025, 3, 4, 10, 55)},
      {"5/10 * * * *", kst(2025, 3, 4, 10, 56), kst(2025, 3, 4, 11, 5)},
      {"0 */6 * * *", kst(2025, 3, 4, 19, 0), kst(2025, 3, 5, 0, 0)},
      {"0 0 */10 * *", kst(2025, 3, 12), kst(2025, 3, 21)},
      {"0 0 1 */5 *", kst(2025, 7, 1), kst(2025, 11, 1)},
      // A step wider than the field fires at its start only.
      {"0 9/24 * * *", kst(2025, 3, 4, 10), kst(2025, 3, 5, 9)},
      {"0,20-22,45 8 * * *", kst(2025, 3, 4, 8, 20), kst(2025, 3, 4, 8, 21)},
      {"0,20-22,45 8 * * *", kst(2025, 3, 4, 8, 22), kst(2025, 3, 4, 8, 45)},
  });
}

// Several rows start at noon on the Saturday, exactly on a match for "5-7" and "sat,sun", so
// Sunday has to be the answer. In "5-7" Sunday is reached through the value 7, which is folded
// into 0. The "jun-aug" row that starts on 1 August checks the move into the next year.
TEST(ScheduleNextAfter, NamedMonthsAndDays) {
  // 2025-01-04 is a Saturday.
  check({
      {"30 8 * * Mon-Fri", kst(2025, 1, 4, 12), kst(2025, 1, 6, 8, 30)},
      {"30 8 * * mon-FRI", kst(2025, 1, 6, 8, 30), kst(2025, 1, 7, 8, 30)},
      {"0 12 * * sun", kst(2025, 1, 4, 12), kst(2025, 1, 5, 12)},
      {"0 12 * * 0", kst(2025, 1, 4, 12), kst(2025, 1, 5, 12)},
      {"0 12 * * 7", kst(2025, 1, 4, 12), kst(2025, 1, 5, 12)},
      {"0 12 * * 5-7", kst(2025, 1, 4, 12), kst(2025, 1, 5, 12)},
      {"0 12 * * sat,sun", kst(2025, 1, 4, 12), kst(2025, 1, 5, 12)},
      {"0 0 1 JAN *", kst(2025, 3, 1), kst(2026, 1, 1)},
      {"0 0 1 jun-aug *", kst(2025, 6, 1), kst(2025, 7, 1)},
      {"0 0 1 jun-aug *", kst(2025, 8, 1), kst(2026, 6, 1)},
      {"0 0 15 Feb,nov *", kst(2025, 3, 1), kst(2025, 11, 15)},
  });
}

// Covers both branches of day_matches. The row with 31 February is accepted because neither day
// field starts with "*", so the weekday alone is enough; with "*" as the weekday it would be
// refused as never firing.
TEST(ScheduleNextAfter, RestrictedDayFieldsMatchEitherWay) {
  // 2025-01-10 is a Friday and 2025-01-13 a Monday.
  check({
      // Both day fields restricted: Fridays or the 13th.
      {"0 0 13 * fri", kst(2025, 1, 1), kst(2025, 1, 3)},
      {"0 0 13 * fri", kst(2025, 1, 10), kst(2025, 1, 13)},
      // A day field that starts with "*" counts as unrestricted: both must match, so a
      // 13th that is a Sunday or a Friday (2025-04-13 is a Sunday).
      {"0 0 13 * */5", kst(2025, 1, 1), kst(2025, 4, 13)},
      // Days 1, 11, 21, 31 that are Mondays: 2025-03-31, then 2025-04-21.
      {"0 0 */10 * mon", kst(2025, 3, 1), kst(2025, 3, 31)},
      {"0 0 */10 * mon", kst(2025, 3, 31), kst(2025, 4, 21)},
      {"0 0 * * mon", kst(2025, 1, 10), kst(2025, 1, 13)},
      // 31 February never exists, but Mondays in February do.
      {"0 0 31 2 mon", kst(2025, 1, 1), kst(2025, 2, 3)},
  });
}

TEST(ScheduleNextAfter, RareDaysAreFoundYearsAhead) {
  check({
      {"0 0 29 2 *", kst(2025, 3, 1), kst(2028, 2, 29)},
      {"0 0 29 2 *", kst(2096, 3, 1), kst(2104, 2, 29)},  // 2100 is no leap year
      // 29 February on a Sunday (dow "*/7" counts as unrestricted), next in 2032.
      {"0 0 29 2 */7", kst(2025, 1, 1), kst(2032, 2, 29)},
      {"59 23 31 12 *", kst(2025, 12, 31, 23, 59), kst(2026, 12, 31, 23, 59)},
  });
}

// Each shortcut is compared with its written form from the same start; "@Daily" checks that case
// is ignored.
TEST(ScheduleNextAfter, ShortcutsStandForTheirExpressions) {
  const Timestamp after = kst(2025, 5, 17, 13, 7);  // a Saturday
  const std::vector<std::pair<const char*, const char*>> pairs = {
      {"@yearly", "0 0 1 1 *"}, {"@annually", "0 0 1 1 *"}, {"@monthly", "0 0 1 * *"},
      {"@weekly", "0 0 * * 0"}, {"@daily", "0 0 * * *"},    {"@midnight", "0 0 * * *"},
      {"@hourly", "0 * * * *"}, {"@Daily", "0 0 * * *"},
  };
  for (const auto& [shortcut, expression] : pairs) {
    SCOPED_TRACE(shortcut);
    EXPECT_EQ(next_after(shortcut, after), next_after(expression, after));
  }
  // A fixed date as well, since comparing two results would not notice an error common to both.
  // The day after this Saturday is Sunday the 18th.
  EXPECT_EQ(next_after("@weekly", after), kst(2025, 5, 18));
}

// 02:30 on 8 May 1988 never happened, so the first row waits for 1989. 03:30 that day is at
// +10:00, hence 17:30 UTC on the 7th. On 9 October 02:30 came twice, first at +10:00 (16:30 UTC)
// and again at +09:00 (17:30 UTC), and both count as fire times.
TEST(ScheduleNextAfter, ClockChangesInSeoulHistory) {
  // 1988-05-08 02:00 jumped to 03:00; 1988-10-09 03:00 went back to 02:00.
  check({
      {"30 2 8 5 *", utc(1988, 5, 1), utc(1989, 5, 7, 17, 30)},
      {"30 3 8 5 *", utc(1988, 5, 1), utc(1988, 5, 7, 17, 30)},
      {"30 2 9 10 *", utc(1988, 10, 1), utc(1988, 10, 8, 16, 30)},
      {"30 2 9 10 *", utc(1988, 10, 8, 16, 30), utc(1988, 10, 8, 17, 30)},
  });
}

TEST(ScheduleNextAfter, NoFireTimeBeforeYear10000) {
  EXPECT_EQ(next_after("59 23 31 12 *", kst(9999, 12, 31, 23, 58)), kst(9999, 12, 31, 23, 59));
  // New Year 10000 in Seoul is still 9999 in UTC; a day later is not.
  EXPECT_EQ(next_after("0 0 1 1 *", utc(9999, 6, 1)), utc(9999, 12, 31, 15));
  // 2 January 10000 at midnight in Seoul is 15:00 UTC on 1 January 10000. The search gets that
  // far, but the hit is outside the valid range and is reported as no fire time.
  EXPECT_THROW(next_after("0 0 2 1 *", utc(9999, 6, 1)), CronError);
  // One microsecond past the maximum is refused before any searching, with the error for a bad
  // start time.
  EXPECT_THROW(next_after("0 0 1 1 *", base::MAX_TIMESTAMP + 1us), ValueError);
}

// Includes leading zeros, tabs and outer blanks, full ranges and upper case. Each expression goes
// through both functions, so they cannot disagree on these rows unnoticed.
TEST(ScheduleValidity, AcceptedExpressions) {
  for (const char* cron :
       {"0 7 * * *", "* * * * *", "0-59/15 0-23 1-31 1-12 0-7", "0 0 1 jan-dec sun-sat",
        "  0\t7 * * *  ", "@daily", "@HOURLY", "00 07 * * *", "0 0 31 2 mon", "0 0 29 2 *"}) {
    SCOPED_TRACE(cron);
    EXPECT_TRUE(is_valid(cron));
    EXPECT_NO_THROW(next_after(cron, utc(2025, 1, 1)));
  }
}

TEST(ScheduleValidity, RejectedExpressionsNameTheField) {
  struct Bad {
    const char* cron;
    const char* named;  // a word the message must contain
  };
  const Bad cases[] = {
      {"", "5 fields"},
      {"   ", "5 fields"},
      {"0 7 * *", "5 fields"},
      {"0 7 * * * *", "5 fields"},
      {"60 * * * *", "minute"},
      {"0 25 * * *", "hour"},
      {"0 7 0 * *", "day-of-month"},
      {"0 7 32 * *", "day-of-month"},
      {"0 7 * 0 *", "month"},
      {"0 7 * 13 *", "month"},
      {"0 7 * * 8", "day-of-week"},
      {"0 7 * * -1", "day-of-week"},
      {"*/0 * * * *", "minute"},
      {"*/61 * * * *", "minute"},
      {"5-1 * * * *", "minute"},
      {"1,,2 * * * *", "minute"},
      {"1, * * * *", "minute"},
      {"1-2-3 * * * *", "minute"},
      {"*/ * * * *", "minute"},
      {"1/2/3 * * * *", "minute"},
      {"** * * * *", "minute"},
      {"abc * * * *", "minute"},
      {"99999999999999999999 * * * *", "minute"},
      {"0 7 * foo *", "month"},
      {"0 7 * january *", "month"},
      {"0 7 * * mon-", "day-of-week"},
      {"0 7 * * monday", "day-of-week"},
      {"0 7 * mon *", "month"},
      {"0 7 * * jan", "day-of-week"},
      {"0 jan * * *", "hour"},
      {"0 7 ? * *", "day-of-month"},
      {"0 7 L * *", "day-of-month"},
      {"@reboot", "shortcut"},
      {"@daily 5", "shortcut"},
      // Days that no month in the field has: the expression would never fire.
      {"0 0 30 2 *", "never fires"},
      {"0 0 31 4,6,9,11 *", "never fires"},
      {"0 0 30,31 feb *", "never fires"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.cron);
    EXPECT_FALSE(is_valid(c.cron));
    try {
      next_after(c.cron, utc(2025, 1, 1));
      // Does not stop the test, so the remaining rows still run.
      ADD_FAILURE() << "accepted";
    } catch (const CronError& e) {
      EXPECT_NE(e.message().find(c.named), std::string::npos) << e.message();
      // rfind with position 0 can match just at the start, which makes this a prefix test.
      EXPECT_EQ(describe(e).rfind("CronError: ", 0), 0U);
    }
  }
}

TEST(ScheduleValidity, CronErrorIsAValueError) {
  // EXPECT_THROW accepts derived types, so this shows that a handler for ValueError also receives
  // expression errors.
  EXPECT_THROW(next_after("0 25 * * *", utc(2025, 1, 1)), ValueError);
}

}  // namespace
}  // namespace brimlet::core::schedule
