#pragma once
// Browser sessions and the pacing between successive requests to one site. This holds the
// shared identity and timing constants and the polite pause.

#include <chrono>
#include <cstdint>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace brimlet::agent::browser {

// The desktop identity every browser context presents.
inline constexpr std::string_view UA =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/131.0.0.0 Safari/537.36";
inline constexpr int VIEWPORT_WIDTH = 1366;
inline constexpr int VIEWPORT_HEIGHT = 900;
// Default time limit of page operations (navigation, waits, clicks).
inline constexpr std::int64_t PAGE_TIMEOUT_MS = 30000;
// How long a visible browser stays on the screen before it is closed.
inline constexpr std::chrono::milliseconds CLOSING_PAUSE{2500};

// A range of pauses, in seconds.
struct DelayRange {
  double lowest;
  double highest;

  bool operator==(const DelayRange&) const = default;
};

inline constexpr DelayRange DEFAULT_DELAY{1.5, 3.0};

// A pause in seconds drawn uniformly from the range, both ends included. A reversed range
// is read the right way round; negative, infinite and NaN bounds count as 0.
double draw_delay(DelayRange range);

// Pauses the calling task (never its thread) for a pause drawn from the range.
boost::asio::awaitable<void> polite_delay(DelayRange range = DEFAULT_DELAY);

}  // namespace brimlet::agent::browser
