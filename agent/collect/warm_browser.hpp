#pragma once
// One headless browser kept running for the jobs of a worker, so that a job pays for a
// browser context rather than for a browser's start. Every job gets a context of its own
// (cookies and storage never cross between jobs). The browser is replaced after a number
// of jobs or when it has died, and closed after an idle while, so an idle worker holds no
// browser. It is guarded like any browser of the collection road.
//
// Lives on the executor of the coroutines that use it (one thread), like the browser.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "automation/browser.hpp"

namespace brimlet::collect::browser {

class WarmBrowser {
 public:
  struct Settings {
    int jobs_per_browser = 100;  // then the next job gets a new one
    std::chrono::steady_clock::duration idle =
        std::chrono::seconds(60);                       // unused this long: closed
    std::optional<automation::BrowserLocator> locator;  // tests: where browsers are looked for
  };

  // One job's context on the warm browser; give it back with `release`.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) noexcept = default;
    // Without release (a dropped job): the context goes with the browser's state and a
    // retired browser nobody uses any more is ended at once.
    ~Lease();

    automation::Context& context() { return *context_; }
    // The process id of the browser the context belongs to.
    int browser_pid() const;

   private:
    friend class WarmBrowser;
    struct Slot;
    std::shared_ptr<Slot> slot_;
    std::unique_ptr<automation::Context> context_;
  };

  explicit WarmBrowser(Settings settings);
  WarmBrowser() : WarmBrowser(Settings{}) {}
  WarmBrowser(const WarmBrowser&) = delete;
  WarmBrowser& operator=(const WarmBrowser&) = delete;
  // Ends the browser still held, at once (end_now).
  ~WarmBrowser();

  // A fresh context with `options` on the warm browser, launching one when there is none,
  // when the one held has served its jobs, or when it is gone. A browser that fails to
  // open the context is replaced once before the failure goes to the caller.
  boost::asio::awaitable<Lease> open(automation::ContextOptions options);

  // Closes the lease's context; a browser retired meanwhile closes with its last lease.
  boost::asio::awaitable<void> release(Lease lease);

  // Closes the browser when no job has used it for the idle while, or when it has died.
  boost::asio::awaitable<void> close_if_idle();

  // Retires the browser: closed now when no job uses it, else with its last lease.
  boost::asio::awaitable<void> close();

  // Ends the browser held at once, also under jobs still using it (a worker that stops
  // drops them); their retired browsers end when their leases go.
  void end_now() noexcept;

  // Tests only: whether a browser is held (running or not yet reaped).
  bool holds_browser() const noexcept { return current_ != nullptr; }
  // Browsers launched so far.
  std::size_t launches() const noexcept { return launches_; }
  // Contexts open on the browser held now.
  int contexts() const noexcept;

 private:
  using Slot = Lease::Slot;
  boost::asio::awaitable<std::shared_ptr<Slot>> acquire();
  boost::asio::awaitable<void> retire(std::shared_ptr<Slot> slot);

  Settings settings_;
  std::shared_ptr<Slot> current_;
  bool launching_ = false;
  // Waiters for a launch under way; cancelled when it ends.
  std::optional<boost::asio::steady_timer> launched_;
  std::chrono::steady_clock::time_point last_used_{};
  std::size_t launches_ = 0;
};

}  // namespace brimlet::collect::browser
