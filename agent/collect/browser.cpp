/*
 * Paces requests with random pauses and runs a caller's coroutine on a browser page, in a browser
 * either launched for that session or lent by a warm one. `browser_page` wraps its body as a slot
 * body and hands it to `browser_pages`, which chooses between the warm lease, the visible launch
 * and the headless launch. Launches here go through `launch`, which sets the URL gate. A body's
 * error travels as an `exception_ptr`, so the awaited closing or release runs before it is
 * rethrown.
 */
#include "agent/collect/browser.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "agent/collect/warm_browser.hpp"
#include "base/async.hpp"
#include "base/error.hpp"
#include "core/urlsafe.hpp"

namespace brimlet::collect::browser {

namespace {

double usable(double seconds) {
  // The finite test is needed besides the clamp: `std::max` alone would let positive infinity
  // through to the distribution, which needs finite bounds.
  return std::isfinite(seconds) ? std::max(0.0, seconds) : 0.0;
}

std::mt19937_64& engine() {
  // One generator per thread, seeded on that thread's first draw, so concurrent draws share no
  // state and need no lock.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return generator;
}

}  // namespace

double draw_delay(DelayRange range) {
  const double a = usable(range.lowest);
  const double b = usable(range.highest);
  // Ordering follows the cleaning: {1.0, infinity} first becomes 1.0 and 0.0, then the range 0.0
  // to 1.0.
  const double lowest = std::min(a, b);
  const double highest = std::max(a, b);
  // The distribution leaves out its upper end; widening by one step takes it in.
  std::uniform_real_distribution<double> uniform(
      lowest, std::nextafter(highest, std::numeric_limits<double>::infinity()));
  // The widened bound lies one step above `highest`, and rounding may even return it; the clamp
  // brings such a draw back. With {1.5, 1.5} the result is exactly 1.5.
  return std::min(uniform(engine()), highest);
}

boost::asio::awaitable<void> polite_delay(DelayRange range) {
  const std::chrono::duration<double> pause(draw_delay(range));
  co_await base::sleep_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(pause));
}

namespace {

using automation::Browser;
using automation::LaunchOptions;

// Every browser of the collection road reaches only what the URL gate lets through,
// judged on each address it connects to.
boost::asio::awaitable<std::unique_ptr<Browser>> launch(LaunchOptions options) {
  options.gate = core::urlsafe::assert_public_address;
  auto launching = Browser::launch(std::move(options));
  co_return co_await std::move(launching);
}

}  // namespace

boost::asio::awaitable<std::unique_ptr<Browser>> _launch_chromium(bool headless,
                                                                  BrowserOptions browser_options) {
  // Options are named: GCC 12 destroys aggregates made inside co_await twice.
  LaunchOptions default_build;
  default_build.headless = headless;
  default_build.locator = browser_options.locator;
  std::unique_ptr<Browser> browser;
  try {
    browser = co_await launch(std::move(default_build));
  } catch (const Error&) {
    // The second try below reports its own failure.
  }
  // A null `browser` marks the failed first try. The second launch waits until here because a
  // handler cannot contain `co_await`. Exceptions other than `Error` skip it and leave at once.
  if (!browser) {
    LaunchOptions full_build;
    full_build.headless = headless;
    full_build.channel = "chromium";
    full_build.locator = browser_options.locator;
    browser = co_await launch(std::move(full_build));
  }
  co_return browser;
}

boost::asio::awaitable<std::unique_ptr<Browser>> _launch_visible(BrowserOptions browser_options) {
  const std::optional<std::string> channels[] = {"msedge", "chrome", std::nullopt};
  for (const auto& channel : channels) {
    LaunchOptions options;
    options.headless = false;
    options.channel = channel;
    options.locator = browser_options.locator;
    try {
      co_return co_await launch(std::move(options));
    } catch (const Error&) {
      // Not installed or not starting: the next one may.
    }
  }
  // Reached only when all three tries ended in an `Error`; their separate messages are dropped in
  // favour of this one.
  throw RuntimeError(std::string(VISIBLE_LAUNCH_FAILED));
}

namespace {

automation::ContextOptions desktop_context(std::optional<Json> storage_state) {
  return automation::ContextOptions{
      .user_agent = std::string(UA),
      .viewport = automation::Viewport{VIEWPORT_WIDTH, VIEWPORT_HEIGHT},
      .storage_state = std::move(storage_state)};
}

boost::asio::awaitable<std::unique_ptr<automation::Page>> open_page(automation::Context& context) {
  std::unique_ptr<automation::Page> page = co_await context.new_page();
  page->set_default_timeout(std::chrono::milliseconds{PAGE_TIMEOUT_MS});
  co_return page;
}

// Runs `body` on a new page of `context`; its failure is kept for after the closing.
boost::asio::awaitable<std::exception_ptr> run_body(automation::Context& context, SlotBody& body) {
  // The slot owns the page and dies with this block, so the page object is gone before the caller
  // closes or releases the context.
  try {
    PageSlot slot(context, co_await open_page(context));
    co_await body(slot);
  } catch (...) {
    co_return std::current_exception();
  }
  co_return nullptr;
}

boost::asio::awaitable<void> warm_page(WarmBrowser& warm, std::optional<Json> storage_state,
                                       SlotBody body) {
  // Named first: GCC 12 destroys aggregates made inside co_await twice.
  automation::ContextOptions options = desktop_context(std::move(storage_state));
  WarmBrowser::Lease lease = co_await warm.open(std::move(options));
  std::exception_ptr failure = co_await run_body(lease.context(), body);
  // Runs after a failed body too, since `run_body` returns the error instead of throwing it.
  co_await warm.release(std::move(lease));
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

boost::asio::awaitable<automation::Page*> PageSlot::page() {
  // If opening fails, `page_` stays null and the next call tries again. The returned pointer is
  // valid only until `put_away` or the slot's end.
  if (!page_) page_ = co_await open_page(context_);
  co_return page_.get();
}

boost::asio::awaitable<void> PageSlot::put_away() {
  if (!page_) co_return;
  // Emptied before the suspension, so the slot already counts as put away while the close runs, or
  // if it throws.
  std::unique_ptr<automation::Page> page = std::move(page_);
  co_await page->close();
}

boost::asio::awaitable<void> browser_page(std::optional<Json> storage_state, bool visible,
                                          PageBody body, BrowserOptions browser_options) {
  // Capturing `body` by reference works because this coroutine's frame holds it until
  // `browser_pages` has finished.
  SlotBody on_page = [&body](PageSlot& slot) -> boost::asio::awaitable<void> {
    automation::Page* page = co_await slot.page();
    co_await body(*page);
  };
  co_await browser_pages(std::move(storage_state), visible, std::move(on_page),
                         std::move(browser_options));
}

boost::asio::awaitable<void> browser_pages(std::optional<Json> storage_state, bool visible,
                                           SlotBody body, BrowserOptions browser_options) {
  if (browser_options.warm && !visible) {
    co_await warm_page(*browser_options.warm, std::move(storage_state), std::move(body));
    co_return;
  }
  std::unique_ptr<Browser> browser;
  if (visible) {
    browser = co_await _launch_visible(std::move(browser_options));
  } else {
    browser = co_await _launch_chromium(true, std::move(browser_options));
  }
  std::unique_ptr<automation::Context> context;
  std::exception_ptr failure;
  // A failed context is caught because the browser is already running and must still be closed; a
  // failed launch above leaves nothing to close.
  try {
    automation::ContextOptions options = desktop_context(std::move(storage_state));
    context = co_await browser->new_context(std::move(options));
  } catch (...) {
    failure = std::current_exception();
  }
  if (context) failure = co_await run_body(*context, body);
  // Closing happens outside the handler: a coroutine cannot suspend inside one.
  if (visible) co_await base::sleep_for(CLOSING_PAUSE);
  if (context) co_await context->close();
  co_await browser->close();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace brimlet::collect::browser
