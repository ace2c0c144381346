#pragma once
// Browser sessions and the pacing between successive requests to one site. This holds the
// shared identity and timing constants and the polite pause.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "automation/browser.hpp"
#include "automation/locate.hpp"
#include "base/json.hpp"

namespace brimlet::collect::browser {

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

inline constexpr std::string_view VISIBLE_LAUNCH_FAILED =
    "보면서 수집은 Edge 또는 Chrome 이 설치돼 있어야 해요";

using PageBody = std::function<boost::asio::awaitable<void>(automation::Page&)>;

// The page of a session, which a body that only waits between page loads can put away
// meanwhile: closed, its renderer process ends and gives its memory back, while the
// session's context (cookies, local storage) stays. The next `page()` opens a fresh one in
// that context, with the same default limit.
class PageSlot {
 public:
  PageSlot(automation::Context& context, std::unique_ptr<automation::Page> page)
      : context_(context), page_(std::move(page)) {}

  // The open page, a fresh one when it was put away. Never null.
  boost::asio::awaitable<automation::Page*> page();
  // Closes the page, if one is open.
  boost::asio::awaitable<void> put_away();

 private:
  automation::Context& context_;
  std::unique_ptr<automation::Page> page_;
};

using SlotBody = std::function<boost::asio::awaitable<void>(PageSlot&)>;

class WarmBrowser;

// Which browser the pages of an operation open in. Every operation that opens pages takes
// these last; the defaults launch a browser of the session's own, found through the process
// environment. An aggregate: name it before passing it inside co_await (GCC 12, see
// base/async.hpp).
struct BrowserOptions {
  // Where browsers are looked for (tests); none (the default): the process environment.
  // A session opened on `warm` uses the warm browser's own instead.
  std::optional<automation::BrowserLocator> locator = std::nullopt;
  // A running browser that headless sessions open their context on instead of launching
  // one; null (the default): every session launches its own. Visible sessions and replay
  // logins never use it. Not owned: it outlives the operation.
  WarmBrowser* warm = nullptr;
  // Awaited before each page a collection loads (its first page and every further one),
  // with the address that page belongs to; whoever runs the collection paces the site here
  // (the agent's worker: across every agent, through the database). None: no wait.
  std::function<boost::asio::awaitable<void>(std::string url)> before_load;
};

// One scoped browser session: launches a browser (headless, or a visible window), opens a
// context with the desktop identity, the 1366 x 900 viewport and `storage_state` (none:
// no cookies), opens a page with the 30 s default limit, and runs `body` on it. Everything
// is closed afterwards, also when `body` fails, whose error then reaches the caller; a
// visible window stays on the screen for CLOSING_PAUSE first.
//
// Headless: the default build, and once more the full Chromium build when that fails.
// With `browser_options.warm`, a headless session opens its context on that warm browser
// instead of launching one; a visible one never does.
boost::asio::awaitable<void> browser_page(std::optional<Json> storage_state, bool visible,
                                          PageBody body, BrowserOptions browser_options = {});

// The same session, its page handed over in a slot that the body may put away between loads.
boost::asio::awaitable<void> browser_pages(std::optional<Json> storage_state, bool visible,
                                           SlotBody body, BrowserOptions browser_options = {});

// The default Chromium build (headless shell when `headless`), and once more the full
// Chromium build when that fails; the second failure reaches the caller. Only the locator
// of `browser_options` counts: this always launches.
boost::asio::awaitable<std::unique_ptr<automation::Browser>> _launch_chromium(
    bool headless, BrowserOptions browser_options = {});

// A headed browser: Edge, then Chrome, then the full Chromium build; RuntimeError with
// VISIBLE_LAUNCH_FAILED when none starts. Only the locator of `browser_options` counts.
boost::asio::awaitable<std::unique_ptr<automation::Browser>> _launch_visible(
    BrowserOptions browser_options = {});

}  // namespace brimlet::collect::browser
