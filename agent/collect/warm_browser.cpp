/*
 * Lends contexts on one shared browser, whose Slot is owned jointly by current_ and the leases.
 * open gets a Slot from acquire, which launches or replaces the browser when needed, then opens a
 * context on it; release closes the context and gives the Slot back. A retired Slot leaves
 * current_, so later jobs get another browser, and the lease that brings in_use to zero closes the
 * old one. Nothing is locked: the checks hold only between suspensions on a single thread, so
 * state must be looked at again after a co_await.
 */
#include "agent/collect/warm_browser.hpp"

#include <exception>
#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/collect/browser.hpp"
#include "base/error.hpp"

namespace brimlet::collect::browser {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

struct WarmBrowser::Lease::Slot {
  std::unique_ptr<automation::Browser> browser;
  int served = 0;  // contexts opened on it
  int in_use = 0;  // leases not yet given back
  bool retired = false;

  // With a limit of 100, the 100th job still passes with served at 99, and the next one forces a
  // replacement.
  bool usable(int jobs_per_browser) const {
    return !retired && browser && browser->is_connected() && served < jobs_per_browser;
  }
};

int WarmBrowser::contexts() const noexcept {
  // Leases on a retired browser are not counted; one whose context is still opening is.
  return current_ ? current_->in_use : 0;
}

WarmBrowser::Lease::~Lease() {
  if (!slot_) return;
  // The context goes before the browser it belongs to. A destructor cannot co_await, so the
  // browser is ended by reset instead of close.
  context_.reset();
  --slot_->in_use;
  if (slot_->retired && slot_->in_use == 0) slot_->browser.reset();
}

int WarmBrowser::Lease::browser_pid() const {
  return slot_ && slot_->browser ? slot_->browser->pid() : -1;
}

WarmBrowser::WarmBrowser(Settings settings) : settings_(std::move(settings)) {}

WarmBrowser::~WarmBrowser() {
  end_now();
}

void WarmBrowser::end_now() noexcept {
  if (!current_) return;
  current_->retired = true;
  // Leases may keep the Slot alive with a null browser, hence the null checks in browser_pid and
  // release.
  current_->browser.reset();
  current_.reset();
}

// Taken by value: callers pass current_ itself, and the Slot must outlive its reset below and the
// close.
asio::awaitable<void> WarmBrowser::retire(std::shared_ptr<Slot> slot) {
  slot->retired = true;
  // Another job may already have put a new browser in current_, which must stay.
  if (current_ == slot) current_.reset();
  if (slot->in_use == 0 && slot->browser) co_await slot->browser->close();
}

asio::awaitable<std::shared_ptr<WarmBrowser::Slot>> WarmBrowser::acquire() {
  for (;;) {
    if (current_ && !current_->usable(settings_.jobs_per_browser)) {
      co_await retire(current_);
      continue;
    }
    if (current_) {
      // No suspension lies between the check and these counts, so no other job can take the last
      // place in between.
      ++current_->served;
      ++current_->in_use;
      co_return current_;
    }
    if (!launching_) {
      launching_ = true;
      // The timer never expires by itself; only cancel wakes its waiters.
      if (!launched_)
        launched_.emplace(co_await asio::this_coro::executor, Clock::time_point::max());
      std::unique_ptr<automation::Browser> browser;
      std::exception_ptr failure;
      try {
        // Named: GCC 12 destroys aggregates made inside co_await twice.
        BrowserOptions options;
        options.locator = settings_.locator;
        browser = co_await _launch_chromium(true, std::move(options));
      } catch (...) {
        // Held back until launching_ is cleared and the waiters are woken; otherwise they would
        // wait forever. After a failure, one of them launches in turn.
        failure = std::current_exception();
      }
      launching_ = false;
      launched_->cancel();
      if (failure) std::rethrow_exception(failure);
      ++launches_;
      current_ = std::make_shared<Slot>();
      current_->browser = std::move(browser);
      continue;
    }
    // Another job is launching one: wait for its end, then look again.
    boost::system::error_code ended;
    // Cancellation ends the wait with an error, redirected here so that it does not throw.
    co_await launched_->async_wait(asio::redirect_error(asio::use_awaitable, ended));
  }
}

asio::awaitable<WarmBrowser::Lease> WarmBrowser::open(automation::ContextOptions options) {
  for (int attempt = 1;; ++attempt) {
    Lease lease;
    lease.slot_ = co_await acquire();
    last_used_ = Clock::now();
    try {
      // The options are not moved, since a second attempt needs them again.
      lease.context_ = co_await lease.slot_->browser->new_context(options);
      co_return lease;
    } catch (const automation::BrowserError&) {
      if (attempt > 1) throw;
    } catch (const TimeoutError&) {
      if (attempt > 1) throw;
    }
    // A browser that cannot open a context (killed, hung) is of no use to the next job
    // either.
    std::shared_ptr<Slot> slot = lease.slot_;
    lease = Lease{};
    co_await retire(std::move(slot));
  }
}

asio::awaitable<void> WarmBrowser::release(Lease lease) {
  // Emptying the lease keeps its destructor from lowering in_use a second time.
  std::shared_ptr<Slot> slot = std::move(lease.slot_);
  std::unique_ptr<automation::Context> context = std::move(lease.context_);
  if (!slot) co_return;
  if (context) {
    try {
      co_await context->close();
    } catch (const Error&) {
      // Its browser has gone: nothing of the context is left to close.
    }
    context.reset();
  }
  --slot->in_use;
  last_used_ = Clock::now();
  if (slot->retired && slot->in_use == 0 && slot->browser) co_await slot->browser->close();
}

asio::awaitable<void> WarmBrowser::close_if_idle() {
  if (!current_) co_return;
  const bool gone = !current_->browser || !current_->browser->is_connected();
  // A running job keeps the browser from counting as idle, however long it takes; the idle time
  // restarts at release.
  const bool idle = current_->in_use == 0 && Clock::now() - last_used_ >= settings_.idle;
  if (gone || idle) co_await retire(current_);
}

asio::awaitable<void> WarmBrowser::close() {
  // This is not final: a later open launches a new browser.
  if (current_) co_await retire(current_);
}

}  // namespace brimlet::collect::browser
