#include "agent/collect/dates.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "base/regex.hpp"
#include "base/text.hpp"

namespace brimlet::collect::dates {

namespace {

using namespace std::chrono;

// The zero of every run of Unicode decimal digits (general category Nd), up to
// Unicode 15; each run holds the ten digits in order. `\d` matches exactly these.
constexpr std::array<char32_t, 68> DIGIT_ZEROS = {
    0x30,    0x660,   0x6f0,   0x7c0,   0x966,   0x9e6,   0xa66,   0xae6,   0xb66,   0xbe6,
    0xc66,   0xce6,   0xd66,   0xde6,   0xe50,   0xed0,   0xf20,   0x1040,  0x1090,  0x17e0,
    0x1810,  0x1946,  0x19d0,  0x1a80,  0x1a90,  0x1b50,  0x1bb0,  0x1c40,  0x1c50,  0xa620,
    0xa8d0,  0xa900,  0xa9d0,  0xa9f0,  0xaa50,  0xabf0,  0xff10,  0x104a0, 0x10d30, 0x11066,
    0x110f0, 0x11136, 0x111d0, 0x112f0, 0x11450, 0x114d0, 0x11650, 0x116c0, 0x11730, 0x118e0,
    0x11950, 0x11c50, 0x11d50, 0x11da0, 0x11f50, 0x16a60, 0x16ac0, 0x16b50, 0x1d7ce, 0x1d7d8,
    0x1d7e2, 0x1d7ec, 0x1d7f6, 0x1e140, 0x1e2f0, 0x1e4f0, 0x1e950, 0x1fbf0};

std::optional<unsigned> digit_value(char32_t c) {
  auto it = std::upper_bound(DIGIT_ZEROS.begin(), DIGIT_ZEROS.end(), c);
  if (it == DIGIT_ZEROS.begin()) return std::nullopt;
  const char32_t offset = c - *(it - 1);
  if (offset > 9) return std::nullopt;
  return static_cast<unsigned>(offset);
}

// The value of a run of decimal digits, held at `cap + 1` when it is larger than `cap`;
// nullopt when a character is not a digit that we know.
std::optional<std::uint64_t> number(std::string_view digits, std::uint64_t cap) {
  std::uint64_t value = 0;
  std::size_t pos = 0;
  while (pos < digits.size()) {
    const std::optional<unsigned> d = digit_value(base::next_code_point(digits, pos));
    if (!d) return std::nullopt;
    if (value <= cap) value = value * 10 + *d;  // cap stays far below 2^64 / 10
  }
  return std::min(value, cap + 1);
}

// A small field (year, month, day, hour, minute) of a match.
std::optional<int> field(const base::RegexMatch& m, std::size_t group) {
  const std::optional<std::string>& text = m.groups.at(group);
  if (!text) return std::nullopt;
  const std::optional<std::uint64_t> value = number(*text, 99999);
  if (!value) return std::nullopt;
  return static_cast<int>(*value);
}

std::optional<Timestamp> checked(std::optional<Timestamp> t) {
  if (t && !base::in_range(*t)) return std::nullopt;
  return t;
}

struct RelativeUnit {
  std::string_view name;
  std::int64_t seconds;
};

constexpr std::array<RelativeUnit, 8> RELATIVE_UNITS = {{
    {"초", 1},
    {"분", 60},
    {"시간", 3600},
    {"일", 86400},
    {"주", 7 * 86400},
    {"개월", 30 * 86400},
    {"달", 30 * 86400},
    {"년", 365 * 86400},
}};

// n units before `now`; none when the result would fall outside the years 1-9999.
std::optional<Timestamp> before(Timestamp now, const base::RegexMatch& m) {
  const std::string_view unit = *m.groups.at(2);
  std::int64_t unit_seconds = 0;
  for (const RelativeUnit& u : RELATIVE_UNITS) {
    if (u.name == unit) unit_seconds = u.seconds;
  }
  if (unit_seconds == 0) return std::nullopt;
  // Anything longer than the whole representable range cannot land inside it.
  const auto span = duration_cast<seconds>(base::MAX_TIMESTAMP - base::MIN_TIMESTAMP).count();
  const std::optional<std::uint64_t> n = number(*m.groups.at(1), static_cast<std::uint64_t>(span));
  if (!n || *n > static_cast<std::uint64_t>(span / unit_seconds) + 1) return std::nullopt;
  const std::int64_t delta = static_cast<std::int64_t>(*n) * unit_seconds * 1'000'000;
  std::int64_t result = 0;
  if (__builtin_sub_overflow(now.time_since_epoch().count(), delta, &result)) return std::nullopt;
  return checked(Timestamp{microseconds{result}});
}

std::optional<Timestamp> parse(std::string_view raw, Timestamp now) {
  const std::string_view text = base::trim_view(raw);
  if (text.empty()) return std::nullopt;

  if (auto m = base::regex_search(R"((\d+)\s*(초|분|시간|일|주|개월|달|년)\s*전)", text)) {
    return before(now, *m);
  }

  if (auto m = base::regex_search(R"(^\s*(\d{4})(\d{2})(\d{2})\s*$)", text)) {
    const auto y = field(*m, 1), mo = field(*m, 2), d = field(*m, 3);
    if (!y || !mo || !d) return std::nullopt;
    return base::make_utc(*y, *mo, *d);
  }

  if (text.find("방금") != std::string_view::npos || text == "오늘") return checked(now);

  if (auto m = base::regex_search(R"(^\s*(\d{1,2}):(\d{2})\s*$)", text)) {
    const auto h = field(*m, 1), mi = field(*m, 2);
    if (!h || !mi || *h > 23 || *mi > 59 || !base::in_range(now)) return std::nullopt;
    return floor<days>(now) + hours{*h} + minutes{*mi};
  }

  if (auto m = base::regex_search(R"((\d{4})[-.\/](\d{1,2})[-.\/](\d{1,2})[ T](\d{1,2}):(\d{2}))",
                                  text)) {
    const auto y = field(*m, 1), mo = field(*m, 2), d = field(*m, 3);
    const auto h = field(*m, 4), mi = field(*m, 5);
    if (!y || !mo || !d || !h || !mi) return std::nullopt;
    return base::make_utc(*y, *mo, *d, *h, *mi);
  }

  if (auto m = base::regex_search(R"((\d{4})[-.\/](\d{1,2})[-.\/](\d{1,2}))", text)) {
    const auto y = field(*m, 1), mo = field(*m, 2), d = field(*m, 3);
    if (!y || !mo || !d) return std::nullopt;
    return base::make_utc(*y, *mo, *d);
  }

  return std::nullopt;
}

}  // namespace

std::optional<Timestamp> parse_published(std::optional<std::string_view> text,
                                         Timestamp now) noexcept {
  if (!text) return std::nullopt;
  try {
    return parse(*text, now);
  } catch (...) {
    // Only running out of memory can land here; a date is never worth failing an item.
    return std::nullopt;
  }
}

}  // namespace brimlet::collect::dates
