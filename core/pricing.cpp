#include "core/pricing.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/settings.hpp"
#include "base/text.hpp"

namespace brimlet::core::pricing {

namespace {

__extension__ typedef unsigned __int128 Uint128;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// A run of digits in which single underscores may separate digits ("1_400"); appends
// the digits to `out` and returns how many there were.
std::size_t take_digits(std::string_view text, std::size_t& pos, std::string& out) {
  std::size_t count = 0;
  while (pos < text.size()) {
    if (is_digit(text[pos])) {
      out += text[pos++];
      ++count;
    } else if (text[pos] == '_' && count > 0 && pos + 1 < text.size() && is_digit(text[pos + 1])) {
      ++pos;
    } else {
      break;
    }
  }
  return count;
}

// The decimal number that `text` holds in whole, or nullopt: an optional sign, digits
// with an optional fraction, an optional exponent.
std::optional<double> read_decimal(std::string_view text) {
  std::string plain;
  std::size_t pos = 0;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    if (text[pos] == '-') plain += '-';
    ++pos;
  }
  std::size_t digits = take_digits(text, pos, plain);
  if (pos < text.size() && text[pos] == '.') {
    plain += text[pos++];
    digits += take_digits(text, pos, plain);
  }
  if (digits == 0) return std::nullopt;
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    plain += text[pos++];
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) plain += text[pos++];
    if (take_digits(text, pos, plain) == 0) return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(plain.data(), plain.data() + plain.size(), value);
  if (error != std::errc{} || end != plain.data() + plain.size()) return std::nullopt;
  return value;
}

// 5^n for n in 0..22 (below 2^52).
std::uint64_t power_of_five(int n) {
  std::uint64_t p = 1;
  for (int i = 0; i < n; ++i)
    p *= 5;
  return p;
}

std::string to_decimal(Uint128 value) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  return digits;
}

}  // namespace

double parse_usd_krw(std::optional<std::string_view> env_value) {
  if (!env_value) return DEFAULT_USD_KRW;
  const std::string_view text = base::trim_view(*env_value);
  const std::optional<double> value = read_decimal(text);
  if (!value || !std::isfinite(*value)) {
    throw ValueError(fmt::format("{} is not a number: \"{}\"", USD_KRW_VARIABLE, *env_value));
  }
  // A rate of zero or below would make every cost free or negative.
  if (!(*value > 0)) {
    throw ValueError(fmt::format("{} must be above zero: \"{}\"", USD_KRW_VARIABLE, *env_value));
  }
  return *value;
}

double usd_krw() {
  static const double rate = parse_usd_krw(base::settings::get(USD_KRW_VARIABLE));
  return rate;
}

std::pair<double, double> _rate(std::optional<std::string_view> model) {
  const std::string lowered = base::ascii_lower(model.value_or(std::string_view{}));
  for (const ModelPrice& row : PRICE_PER_MTOK) {
    if (lowered.find(row.key) != std::string::npos) return {row.input, row.output};
  }
  return DEFAULT_PRICE;
}

double cost_usd(std::optional<std::string_view> model, std::int64_t input_tokens,
                std::int64_t output_tokens) {
  const auto [input_price, output_price] = _rate(model);
  return static_cast<double>(input_tokens) / 1'000'000.0 * input_price +
         static_cast<double>(output_tokens) / 1'000'000.0 * output_price;
}

double cost_krw_at(double rate, std::optional<std::string_view> model, std::int64_t input_tokens,
                   std::int64_t output_tokens) {
  return round_half_even(cost_usd(model, input_tokens, output_tokens) * rate, 2);
}

double cost_krw(std::optional<std::string_view> model, std::int64_t input_tokens,
                std::int64_t output_tokens) {
  return cost_krw_at(usd_krw(), model, input_tokens, output_tokens);
}

double round_half_even(double x, int ndigits) {
  if (ndigits < 0 || ndigits > 22) {
    throw ValueError(fmt::format("round_half_even: ndigits {} is outside 0..22", ndigits));
  }
  if (!std::isfinite(x) || x == 0) return x;

  // |x| = m * 2^e exactly, with m below 2^53.
  int exponent = 0;
  const double fraction = std::frexp(std::fabs(x), &exponent);
  const auto m = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
  const int e = exponent - 53;
  // |x| * 10^n = m * 5^n * 2^(e+n): with e + n >= 0 it is a whole number already.
  if (e + ndigits >= 0) return x;
  const int shift = -(e + ndigits);
  const Uint128 scaled = Uint128{m} * power_of_five(ndigits);  // below 2^105

  Uint128 quotient = 0;  // a shift of 106 or more leaves less than half
  if (shift < 106) {
    quotient = scaled >> shift;
    const Uint128 remainder = scaled - (quotient << shift);
    const Uint128 half = Uint128{1} << (shift - 1);
    if (remainder > half || (remainder == half && (quotient & 1) != 0)) ++quotient;
  }

  // quotient / 10^n as decimal text, read back as the nearest double.
  std::string text = to_decimal(quotient);
  if (ndigits > 0) {
    if (text.size() <= static_cast<std::size_t>(ndigits)) {
      text.insert(0, static_cast<std::size_t>(ndigits) + 1 - text.size(), '0');
    }
    text.insert(text.size() - static_cast<std::size_t>(ndigits), 1, '.');
  }
  double result = 0;
  std::from_chars(text.data(), text.data() + text.size(), result);
  return std::signbit(x) ? -result : result;
}

}  // namespace brimlet::core::pricing
