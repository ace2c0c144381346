/*
 * Feeds texts to parse_published and compares the answers with expected instants or null. Most
 * cases are tables run through check, which measures from the fixed NOW, so no result depends on
 * the real clock. The last test replaces expected values with a property: random text and extreme
 * reference times must give an instant in range or null.
 */
#include "agent/collect/dates.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace brimlet::collect::dates {
namespace {

using namespace std::chrono;
using std::chrono::days;

// value() throws when the date does not exist, so a mistyped expected date cannot quietly turn
// into an expected null.
Timestamp utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return base::make_utc(y, mo, d, h, mi, s).value();
}

// A reference time with a fraction, so that kept and dropped precision both show.
const Timestamp NOW = utc(2024, 3, 15, 12, 34, 56) + 789012us;

// Both sides are compared in this form, so a failure prints dates, and a missing date can equal
// only another missing one.
std::string show(const std::optional<Timestamp>& t) {
  return t ? base::iso8601(*t) : "null";
}

struct Case {
  const char* text;
  std::optional<Timestamp> expected;
};

// The text is a C string and ends at its first NUL, so a case with an embedded NUL or with no text
// at all has to call parse_published directly.
void check(const std::vector<Case>& cases, Timestamp now = NOW) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(show(parse_published(c.text, now)), show(c.expected));
  }
}

TEST(ParsePublished, RelativeExpressionsCountBackFromNow) {
  // The pattern is searched for anywhere, so surrounding words do no harm. In "20240105 1분 전" the
  // eight digits are followed by no unit, so the match starts at the 1. Months count as 30 days
  // and years as 365, and the fraction of NOW survives the subtraction.
  check({
      {"3일 전", NOW - days{3}},
      {"3 일전", NOW - days{3}},
      {"3일전", NOW - days{3}},
      {"조회 12 · 2시간 전 · 수정됨", NOW - 2h},
      {"30초 전", NOW - 30s},
      {"5분 전", NOW - 5min},
      {"2주 전", NOW - days{14}},
      {"1개월 전", NOW - days{30}},
      {"1달 전", NOW - days{30}},
      {"1년 전", NOW - days{365}},
      {"0분 전", NOW},
      // Any Unicode decimal digits: fullwidth, Arabic-Indic, mathematical bold.
      {"３일 전", NOW - days{3}},
      {"١٢ 시간 전", NOW - 12h},
      {"\U0001D7D1일 전", NOW - days{3}},
      // The relative form is tried first, whatever else the text holds.
      {"2024-01-05 13:30 (3일 전)", NOW - days{3}},
      {"20240105 1분 전", NOW - 1min},
      {"3일", std::nullopt},
      {"3 days ago", std::nullopt},
  });
}

TEST(ParsePublished, RelativeAmountsOutsideTheYearRangeGiveNull) {
  // Large amounts are refused before they are multiplied, which keeps the microsecond arithmetic
  // from overflowing: 9999999 days exceeds the roughly 3.65 million days in years 1-9999, and
  // longer digit runs are held at a cap. 315537897599 seconds is those 3,652,059 days less one
  // second, and from 2024 it lands before year 1.
  check({
      // 730,000 days back from 2024 is still in year 25.
      {"2000년 전", NOW - days{730000}},
      {"3000년 전", std::nullopt},
      {"700000일 전", NOW - days{700000}},
      {"9999999일 전", std::nullopt},
      {"315537897599초 전", std::nullopt},
      {"9223372036854775807초 전", std::nullopt},
      {"99999999999999999999일 전", std::nullopt},
      {"９９９９９９９９９９９９９９９９９９９９９９９９년 전", std::nullopt},
  });
  // Counting back from the earliest instant leaves the range at once.
  EXPECT_EQ(parse_published("1초 전", base::MIN_TIMESTAMP), std::nullopt);
  // The lower limit itself is in range, so a zero amount still gives a date.
  EXPECT_EQ(parse_published("0초 전", base::MIN_TIMESTAMP), base::MIN_TIMESTAMP);
}

TEST(ParsePublished, PresentMoment) {
  // "방금 전" has no digits, so the relative pattern passes it by. "방금" counts anywhere in the text
  // but "오늘" only as the whole trimmed text, so "오늘 13:00" gives null; the clock pattern is
  // anchored and does not pick out its time.
  check({
      {"방금 전", NOW},
      {"방금", NOW},
      {"  오늘\t", NOW},
      {"오늘 13:00", std::nullopt},
      {"어제", std::nullopt},
  });
}

TEST(ParsePublished, CompactDate) {
  // Exactly eight digits are needed, so seven or nine give null. A match with an impossible month
  // or day ends the parse with null.
  check({
      {"20240105", utc(2024, 1, 5)},
      {" 20240229 ", utc(2024, 2, 29)},
      {"２０２４０１０５", utc(2024, 1, 5)},
      {"20241340", std::nullopt},
      {"20230229", std::nullopt},
      {"00000101", std::nullopt},
      {"2024013", std::nullopt},
      {"202401050", std::nullopt},
  });
}

TEST(ParsePublished, ClockTimeTakesTheReferenceDate) {
  // The time is added to midnight of the reference day, so 13:05 lies after NOW's 12:34 and is
  // still not moved to the day before. Midnight is found by rounding down; truncating toward zero
  // would put an instant late on 1969-12-31 on 1970-01-01.
  check({
      {"13:05", utc(2024, 3, 15, 13, 5)},
      {"9:05", utc(2024, 3, 15, 9, 5)},
      {" 00:00 ", utc(2024, 3, 15)},
      {"23:59", utc(2024, 3, 15, 23, 59)},
      {"24:00", std::nullopt},
      {"12:60", std::nullopt},
      {"123:05", std::nullopt},
      {"13:05:07", std::nullopt},
  });
  // Before 1970 the date is still the reference time's own.
  EXPECT_EQ(parse_published("13:05", utc(1969, 12, 31, 23) + 1us), utc(1969, 12, 31, 13, 5));
}

TEST(ParsePublished, AbsoluteDates) {
  // The pattern with a time is tried before the bare date and allows exactly one space or T
  // between them, so two spaces leave only the date. Seconds and the offset are ignored:
  // 13:30:45+09:00 stays 13:30 and is not shifted to 04:30.
  check({
      {"2024-01-05 13:30", utc(2024, 1, 5, 13, 30)},
      {"작성일 2024.01.05 09:07:33", utc(2024, 1, 5, 9, 7)},
      {"2024-01-05T13:30:45+09:00", utc(2024, 1, 5, 13, 30)},
      {"2024.1.5", utc(2024, 1, 5)},
      {"2024/01/05", utc(2024, 1, 5)},
      {"2024.01/5 기사", utc(2024, 1, 5)},
      {"２０２４-１-５", utc(2024, 1, 5)},
      // A date and time that does not exist gives null, not the date alone.
      {"2024-02-30 10:00", std::nullopt},
      {"2024-01-05 25:00", std::nullopt},
      {"2024-02-30", std::nullopt},
      {"0000-01-01", std::nullopt},
      {"2024-1-5  13:30", utc(2024, 1, 5)},
      {"24.01.05", std::nullopt},
      {"2024년 1월 5일", std::nullopt},
  });
}

TEST(ParsePublished, NullAndBlankGiveNull) {
  // An absent text is a separate case from an empty one, and check cannot express it.
  EXPECT_EQ(parse_published(std::nullopt, NOW), std::nullopt);
  check({{"", std::nullopt}, {" \t\n\u3000\u00a0", std::nullopt}, {"뉴스", std::nullopt}});
}

// Whatever bytes arrive, the answer is a date in range or null, never an exception.
TEST(ParsePublished, GarbageNeverThrows) {
  // Units, separators and digits make real matches likely, while the broken byte sequences test
  // the UTF-8 decoding. The NUL is built by length because a literal would end at it and add
  // nothing.
  const std::vector<std::string> pieces = {"일",
                                           "전",
                                           "년",
                                           "초",
                                           " ",
                                           "-",
                                           ".",
                                           "/",
                                           ":",
                                           "T",
                                           "방금",
                                           "오늘",
                                           "0",
                                           "9",
                                           "12",
                                           "2024",
                                           "99999999999999999999",
                                           "３",
                                           "\xff",
                                           "\xe1\x80",
                                           "\xed\xa0\x80",
                                           std::string(1, '\0'),
                                           "\U0001D7D1",
                                           "\u3000",
                                           "+09:00"};
  // Timestamp::min() and max() lie far outside years 1-9999, so they reach the overflow check in
  // the subtraction and the range checks on now.
  const Timestamp nows[] = {
      NOW,        base::MIN_TIMESTAMP, base::MAX_TIMESTAMP, Timestamp::min(), Timestamp::max(),
      Timestamp{}};
  // The fixed seed and plain remainders repeat the same texts on each run, so a failure can be
  // reproduced.
  std::mt19937 random(20240105);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const int length = static_cast<int>(random() % 12);
    for (int i = 0; i < length; ++i) {
      if (random() % 3 == 0) {
        text += static_cast<char>(random() % 256);
      } else {
        text += pieces[random() % pieces.size()];
      }
    }
    const Timestamp now = nows[random() % std::size(nows)];
    const std::optional<Timestamp> result = parse_published(text, now);
    // parse_published is noexcept, so an escaping exception would end the whole test program;
    // getting here already shows that none did.
    if (result) {
      EXPECT_TRUE(base::in_range(*result)) << text;
    }
  }
}

}  // namespace
}  // namespace brimlet::collect::dates
