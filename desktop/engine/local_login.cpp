#include "desktop/engine/local_login.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/collect/urlgate.hpp"
#include "automation/storage.hpp"
#include "base/error.hpp"
#include "core/analyzer.hpp"

namespace brimlet::desktop::engine::local_login {

namespace asio = boost::asio;
using automation::Browser;
using automation::Page;

namespace {

// Set once; a waiter wakes when it is set or when its limit passes. Listeners of the page
// hold it weakly: they may outlive the capture.
class Signal {
 public:
  explicit Signal(asio::any_io_executor executor)
      : timer_(std::move(executor), asio::steady_timer::time_point::max()) {}

  void set() {
    set_ = true;
    timer_.cancel();
  }

  // True when set within `limit` (none: however long it takes).
  asio::awaitable<bool> wait(std::optional<asio::steady_timer::duration> limit) {
    if (set_) co_return true;
    if (limit) {
      timer_.expires_after(*limit);
    } else {
      timer_.expires_at(asio::steady_timer::time_point::max());
    }
    boost::system::error_code ignored;
    auto waiting = timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    co_await std::move(waiting);
    co_return set_;
  }

 private:
  asio::steady_timer timer_;
  bool set_ = false;
};

using Setter = std::function<void()>;

Setter setter_of(const std::shared_ptr<Signal>& signal) {
  return [weak = std::weak_ptr<Signal>(signal)] {
    if (auto s = weak.lock()) s->set();
  };
}

// Edge, then Chrome, then automation's own Chromium; none: nullptr.
asio::awaitable<std::unique_ptr<Browser>> launch_window(
    std::optional<automation::BrowserLocator> locator) {
  const std::optional<std::string> channels[] = {"msedge", "chrome", std::nullopt};
  for (const auto& channel : channels) {
    // Named: GCC 12 destroys aggregates made inside co_await twice.
    automation::LaunchOptions options;
    options.headless = false;
    options.channel = channel;
    options.locator = locator;
    try {
      auto launching = Browser::launch(std::move(options));
      co_return co_await std::move(launching);
    } catch (const Error&) {
      // Not installed or not starting: the next one may.
    }
  }
  co_return nullptr;
}

// The tests' stand-in for the user, run beside the wait; its failure is kept.
class UserTask {
 public:
  explicit UserTask(asio::any_io_executor executor)
      : executor_(executor), done_(std::make_shared<Signal>(std::move(executor))) {}

  // A failure also ends the wait for the user, who will not confirm any more.
  void start(const Seams& seams, Browser& browser, Page& page, Setter complete) {
    if (!seams.user) return;
    started_ = true;
    auto failure = failure_;
    auto done = setter_of(done_);
    asio::co_spawn(executor_, seams.user(browser, page),
                   [failure, done, complete](std::exception_ptr e) {
                     *failure = e;
                     if (e) complete();
                     done();
                   });
  }

  asio::awaitable<void> join() {
    if (!started_) co_return;
    auto waiting = done_->wait(std::nullopt);
    co_await std::move(waiting);
  }

  void rethrow() const {
    if (*failure_) std::rethrow_exception(*failure_);
  }

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<Signal> done_;
  std::shared_ptr<std::exception_ptr> failure_ = std::make_shared<std::exception_ptr>();
  bool started_ = false;
};

asio::awaitable<std::optional<Json>> export_session(automation::Context& context) {
  try {
    auto exporting = context.storage_state();
    co_return co_await std::move(exporting);
  } catch (const Error&) {
    co_return std::nullopt;  // no session to hand over
  }
}

asio::awaitable<void> close_quietly(Browser& browser) {
  try {
    auto closing = browser.close();
    co_await std::move(closing);
  } catch (const Error&) {
    // The window may already be gone with the user's last tab.
  }
}

// A context of its own whose pages offer brimletLoginDone and draw the bar; a page on it
// whose closing completes the capture as well.
asio::awaitable<std::unique_ptr<Page>> open_login_page(automation::Context& context,
                                                       std::string banner, Setter complete) {
  automation::ExposedFunction done = [complete](const Json&) -> Json {
    complete();
    return nullptr;
  };
  auto exposing = context.expose_function("brimletLoginDone", std::move(done));
  co_await std::move(exposing);
  auto adding = context.add_init_script(std::move(banner));
  co_await std::move(adding);
  auto opening = context.new_page();
  std::unique_ptr<Page> page = co_await std::move(opening);
  page->set_default_timeout(PAGE_TIMEOUT);
  page->on_close(complete);
  co_return page;
}

// The reason when the login page cannot be opened.
asio::awaitable<std::optional<std::string>> go_to(Page& page, std::string login_url) {
  try {
    auto loading = page.navigate(std::move(login_url), automation::LoadState::domcontentloaded);
    co_await std::move(loading);
  } catch (const Error& e) {
    co_return page_failed(e.kind());
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> refusal(std::string login_url) {
  try {
    auto checking = collect::urlgate::assert_safe_url(std::move(login_url));
    co_await std::move(checking);
  } catch (const Error& e) {
    co_return page_failed(e.kind());
  }
  co_return std::nullopt;
}

Result failure(std::string_view reason) {
  return Result{std::nullopt, std::string(reason)};
}

asio::awaitable<Result> run(std::string login_url, int timeout_sec, bool auto_done, Seams seams) {
  // Refused before any window opens.
  auto checking = refusal(login_url);
  if (auto refused = co_await std::move(checking)) co_return failure(*refused);
  std::string banner = banner_script();

  auto launching = launch_window(seams.locator);
  std::unique_ptr<Browser> browser = co_await std::move(launching);
  if (!browser) co_return failure(NO_BROWSER);

  const auto executor = co_await asio::this_coro::executor;
  auto completion = std::make_shared<Signal>(executor);
  const Setter complete = setter_of(completion);

  automation::ContextOptions options;  // no viewport: pages take the window's size
  auto creating = browser->new_context(std::move(options));
  std::unique_ptr<automation::Context> context = co_await std::move(creating);
  auto opening = open_login_page(*context, std::move(banner), complete);
  std::unique_ptr<Page> page = co_await std::move(opening);

  auto loading = go_to(*page, std::move(login_url));
  if (auto failed = co_await std::move(loading)) {
    auto closing = close_quietly(*browser);
    co_await std::move(closing);
    co_return failure(*failed);
  }

  UserTask user(executor);
  user.start(seams, *browser, *page, complete);
  if (auto_done) complete();
  auto waiting = completion->wait(std::chrono::seconds(std::max(timeout_sec, 0)));
  const bool confirmed = co_await std::move(waiting);

  std::optional<Json> session;
  if (confirmed) {
    auto exporting = export_session(*context);
    session = co_await std::move(exporting);
  }
  auto joining = user.join();
  co_await std::move(joining);
  auto closing = close_quietly(*browser);
  co_await std::move(closing);
  user.rethrow();
  if (!confirmed) co_return failure(TIMED_OUT);
  if (!session || !automation::has_cookies(*session)) co_return failure(NO_SESSION);
  co_return Result{std::move(session), std::nullopt};
}

}  // namespace

std::string page_failed(std::string_view kind) {
  return "로그인 페이지를 열지 못했어요(" + std::string(kind) + ").";
}

std::string banner_script() {
  return core::analyzer::_load(BANNER_JS);
}

Result _capture(std::string login_url, int timeout_sec, bool auto_done, Seams seams) {
  asio::io_context io;
  std::exception_ptr error;
  std::optional<Result> result;
  auto task = run(std::move(login_url), timeout_sec, auto_done, std::move(seams));
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, Result r) {
    error = e;
    if (!e) result.emplace(std::move(r));
  });
  // The browser's readers end with it; what a pool thread hands back afterwards runs too.
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

Result capture(std::string login_url, int timeout_sec, bool auto_done) {
  return _capture(std::move(login_url), timeout_sec, auto_done, Seams{});
}

}  // namespace brimlet::desktop::engine::local_login
