#pragma once
// What one AI call costs, from its token counts: list prices in US dollars per
// million tokens, and the won figure that the AI call ledger records.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace brimlet::core::pricing {

struct ModelPrice {
  std::string_view key;  // looked for anywhere in the lower-cased model name
  double input;          // US dollars per 1,000,000 input tokens
  double output;         // US dollars per 1,000,000 output tokens
};

// In lookup order: the specific qwen keys come before the general one, and the
// three Claude keys before any qwen key.
inline constexpr std::array<ModelPrice, 6> PRICE_PER_MTOK = {{
    {"opus", 15.0, 75.0},
    {"sonnet", 3.0, 15.0},
    {"haiku", 1.0, 5.0},
    {"qwen3.7-flash", 0.05, 0.4},
    {"qwen3.7-plus", 0.4, 1.2},
    {"qwen", 0.4, 1.2},
}};

// For models that match no key: the sonnet prices.
inline constexpr std::pair<double, double> DEFAULT_PRICE = {3.0, 15.0};

inline constexpr double DEFAULT_USD_KRW = 1350.0;
inline constexpr std::string_view USD_KRW_VARIABLE = "BRIMLET_USD_KRW";

// The exchange rate from a value of BRIMLET_USD_KRW as base::settings::get reads it
// (nullopt when it is unset or empty: DEFAULT_USD_KRW). The value is read as a decimal
// number, blanks around it allowed; anything else, and values that are not finite or not
// above zero, throw ValueError naming the variable.
double parse_usd_krw(std::optional<std::string_view> env_value);

// Won per US dollar, read from BRIMLET_USD_KRW on first use and kept for the life of
// the process. Throws ValueError (and reads again at the next call) when it is invalid.
double usd_krw();

// The (input, output) prices for a model name; null counts as the empty name. The
// name is lower-cased in ASCII only, which finds the same keys as full Unicode
// lower-casing would: no non-ASCII letter lowers to a letter of these keys.
std::pair<double, double> _rate(std::optional<std::string_view> model);

// input_tokens / 1e6 * input price + output_tokens / 1e6 * output price. Token counts
// beyond 2^53 lose precision in the conversion to double.
double cost_usd(std::optional<std::string_view> model, std::int64_t input_tokens,
                std::int64_t output_tokens);

// cost_usd times usd_krw(), rounded to hundredths (see round_half_even).
double cost_krw(std::optional<std::string_view> model, std::int64_t input_tokens,
                std::int64_t output_tokens);

// The same, with the exchange rate given instead of read from the environment.
double cost_krw_at(double usd_krw, std::optional<std::string_view> model, std::int64_t input_tokens,
                   std::int64_t output_tokens);

// `x` rounded to `ndigits` decimal places by its exact binary value, a tie going to the
// even neighbour; the result is the double nearest to that decimal. 2.675 (just below
// 2.675 in binary) gives 2.67, 0.125 gives 0.12 and 0.375 gives 0.38. Infinities and
// NaN come back as they are. `ndigits` must be 0..22, else ValueError.
double round_half_even(double x, int ndigits);

}  // namespace brimlet::core::pricing
