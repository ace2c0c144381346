#pragma once
// Jobs claimed from the queue, run to their end. Browser jobs (type 1) open one page in the
// guarded headless browser: an analysis, an analysis after form actions, a recipe trial or
// an API detection.

#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "agent/collect/browser.hpp"
#include "agent/collect/warm_browser.hpp"
#include "agent/store/jobs.hpp"
#include "base/json.hpp"

namespace brimlet::worker {

// The browser tasks a job's payload may name in `action`; none or "" means "analyze".
inline constexpr std::string_view ACTION_ANALYZE = "analyze";
inline constexpr std::string_view ACTION_INTERACT = "interact";
inline constexpr std::string_view ACTION_SAMPLE = "sample";
inline constexpr std::string_view ACTION_DETECT_API = "detect_api";

// Runs the browser task of a job payload and answers what the task returns:
//   analyze    {url}             page analysis
//   interact   {url, actions}    page analysis after the actions (none: an empty list)
//   sample     {site_url, recipe} a one-page trial of a recipe document
//   detect_api {url}             API detection, search clicking on
// With `user_id`, analyze, interact and sample run with the member's stored session for
// the page's site; detect_api never uses one. An unknown action fails with ValueError
// "미지원 browser action: {action}"; a missing or mistyped member with ValueError naming it.
// U+0000 in the result (a page's text, an API's answer) becomes U+FFFD. The page opens in
// the browser `browser_options` choose (see collect::browser::browser_page).
boost::asio::awaitable<Json> _run_browser_job(
    Json payload, collect::browser::BrowserOptions browser_options = {});

// ---- the worker loop ------------------------------------------------------------------------

using Duration = std::chrono::steady_clock::duration;

// The loop's timing; tests shorten it.
struct Intervals {
  Duration poll = std::chrono::seconds(5);              // longest idle wait for an announcement
  Duration heartbeat = std::chrono::seconds(30);        // between heartbeats of a running job
  Duration recover = std::chrono::seconds(60);          // between recoveries of dead jobs
  Duration schedule = std::chrono::seconds(30);         // between scheduler and delivery ticks
  Duration schedule_budget = std::chrono::seconds(5);   // longest run of batches in one tick
  Duration retention = std::chrono::hours(6);           // between retention cleanups
  Duration busy_poll = std::chrono::milliseconds(200);  // claim pace while jobs run
  Duration summary = std::chrono::minutes(1);           // between summary lines while busy
  // The wait before a failed job's first retry (see store::jobs::retry_delay).
  Duration retry_first = store::jobs::RETRY_DELAY_FIRST;
};

// The warm browser the worker's jobs share (100 jobs per browser, closed after 60 s unused).
using BrowserSettings = collect::browser::WarmBrowser::Settings;

// Whether a failed job may end differently when tried again later. Not for bad input, the
// ValueError family: a recipe or API recipe that does not validate, a refused address, a
// payload of the wrong shape, an unknown job type or action; such a job fails for good at
// its first attempt. Except what a peer did at one moment: a host name that did not resolve
// (core::urlsafe::UnresolvedHostError), an API answer that could not be read
// (collect::api::AnswerError). Everything else (timeouts, HTTP and connection errors, the
// browser's failures) may.
bool _retry_can_help(const std::exception_ptr& error);

inline constexpr std::string_view MAX_CONCURRENT_VARIABLE = "BRIMLET_MAX_CONCURRENT";
inline constexpr int DEFAULT_MAX_CONCURRENT = 2;
inline constexpr int MAX_CONCURRENT_LIMIT = 1000;

// BRIMLET_MAX_CONCURRENT as a whole number from 0 to MAX_CONCURRENT_LIMIT (default 2); a
// SettingError saying so for anything else ("abc", "-1", "1e3").
int max_concurrent();

// How long a worker stopped by SIGTERM gives its running jobs to finish before it hands the
// rest back: below the 90 s a service manager allows a stop by default.
inline constexpr std::string_view DRAIN_SECONDS_VARIABLE = "BRIMLET_DRAIN_SECONDS";
inline constexpr int DEFAULT_DRAIN_SECONDS = 60;
inline constexpr int DRAIN_SECONDS_LIMIT = 3600;

// BRIMLET_DRAIN_SECONDS as a whole number of seconds from 0 to DRAIN_SECONDS_LIMIT
// (default 60); a SettingError saying so for anything else.
std::chrono::seconds drain_time();

// The wait before a failed job's first retry, for Intervals::retry_first.
inline constexpr std::string_view RETRY_SECONDS_VARIABLE = "BRIMLET_RETRY_SECONDS";
inline constexpr int RETRY_SECONDS_LIMIT = 3600;

// BRIMLET_RETRY_SECONDS as a whole number of seconds from 0 to RETRY_SECONDS_LIMIT (default
// store::jobs::RETRY_DELAY_FIRST); a SettingError saying so for anything else.
std::chrono::seconds retry_first_wait();

// "{os}-{host}": the system's name in lower case and the network host name.
std::string agent_id();

// Renews the claim's lease every `interval` until cancelled. A lost lease is logged and ends
// the renewals; an error ends them too and is kept in `error` for the job's end.
boost::asio::awaitable<void> _heartbeat_loop(store::jobs::Job job, Duration interval,
                                             std::shared_ptr<std::exception_ptr> error);

// How a job's run ended for the queue.
enum class JobEnd {
  done,     // its result written
  retried,  // failed, back to pending for a later attempt
  failed,   // failed for good: no attempt left, or an error no retry can mend
  lost,     // its lease was lost: the outcome was not written
};

// Runs one claimed job with heartbeats (every `intervals.heartbeat`), writes its outcome to
// the queue and logs it in one line: done with its time (and a collection's counts), failed
// with its attempt and, when it is retried, the wait before the next one
// (store::jobs::retry_delay from `intervals.retry_first`). Errors of bad input (ValueError
// and its kinds: a recipe that does not validate, a refused address, a payload of the wrong
// shape, an unknown job type or action) fail the job for good at once, as its last attempt
// would. An error while writing the outcome, or a heartbeat's error, ends it with that
// error. Its pages open in the browser `browser_options` choose.
boost::asio::awaitable<JobEnd> _run_job(store::jobs::Job job, Intervals intervals,
                                        collect::browser::BrowserOptions browser_options = {});

// The loop of one worker process: ticks of recovery, scheduling with notification delivery
// and retention, and claims of up to `max_concurrent` jobs at once. Runs until its loop
// stops; an error of recover_dead or claim ends it with that error. Its jobs' headless
// pages share one warm browser, each in a context of its own; the browser is closed when
// the loop stops (or, still used, with its last job) and after an idle while.
class Worker {
 public:
  explicit Worker(int max_concurrent, Intervals intervals = {}, BrowserSettings browsers = {});

  boost::asio::awaitable<void> run();

  // Makes run() return at its next pass, claiming nothing more, leaving running jobs to end
  // on their own.
  void stop() noexcept;

  // For a worker asked to stop: stop(), then waits until its running jobs have ended or
  // `limit` has passed, and logs how many ended and how many are left (for hand_back).
  boost::asio::awaitable<void> drain(Duration limit);

  // For a worker that stops: ends the leases of the jobs still running, without an outcome,
  // so that the next recovery anywhere takes them back. Returns how many it ended. Call after
  // the loop has stopped; the jobs' tasks are to be dropped with it.
  int hand_back() noexcept;

  std::size_t running() const noexcept { return running_.size(); }

  // Logs the summary line: the jobs done, failed and retried since the last summary (with
  // `final`: since the start, for a worker that stops), those running, and the claimable
  // backlog (left out when the database cannot tell).
  void log_summary(bool final);

  // Ends the warm browser at once, also under running jobs: for a worker that stops and
  // drops its jobs.
  void end_browser() noexcept { warm_.end_now(); }

 private:
  boost::asio::awaitable<void> tick(std::chrono::steady_clock::time_point now);
  void count(JobEnd end) noexcept;

  // Job ends, since the last summary and since the start.
  struct Tally {
    std::int64_t done = 0, failed = 0, retried = 0, lost = 0;
    bool empty() const noexcept { return done + failed + retried + lost == 0; }
  };

  int max_concurrent_;
  Intervals intervals_;
  std::string agent_id_;
  std::map<std::int64_t, store::jobs::Job> running_;
  collect::browser::WarmBrowser warm_;
  // The busy pause under way, which a job's end cuts short.
  boost::asio::steady_timer* pause_ = nullptr;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point recovered_{}, scheduled_{}, retained_{}, summarized_{};
  Tally window_, total_;
};

}  // namespace brimlet::worker
