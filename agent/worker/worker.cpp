#include "agent/worker/worker.hpp"

#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/analyze/analyze.hpp"
#include "agent/analyze/netcapture.hpp"
#include "agent/collect/api.hpp"
#include "agent/collect/html.hpp"
#include "agent/collect/prepared.hpp"
#include "agent/notify/create.hpp"
#include "agent/notify/deliver.hpp"
#include "agent/ops/agent_metrics.hpp"
#include "agent/store/channel.hpp"
#include "agent/store/credstore.hpp"
#include "agent/store/persist.hpp"
#include "agent/worker/retention.hpp"
#include "automation/browser.hpp"
#include "automation/guard_proxy.hpp"
#include "base/async.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/settings.hpp"
#include "base/text.hpp"
#include "core/recipe.hpp"
#include "core/urlsafe.hpp"

namespace brimlet::worker {
namespace {

// A text member of the payload; ValueError naming it when absent or not a text.
std::string text_member(const Json& payload, const std::string& action, const char* name) {
  auto it = payload.find(name);
  if (it == payload.end() || !it->is_string())
    throw ValueError(action + " job payload." + name + " 없음");
  return it->get<std::string>();
}

// Absent and null both mean "no member". A value of another type, such as the text "7", is refused
// instead of being treated as absent, so a mistyped id cannot quietly run the task without the
// session it asked for.
std::optional<std::int64_t> user_of(const Json& payload, const std::string& action) {
  auto it = payload.find("user_id");
  if (it == payload.end() || it->is_null()) return std::nullopt;
  if (!it->is_number_integer()) throw ValueError(action + " job payload.user_id 가 정수가 아님");
  return it->get<std::int64_t>();
}

boost::asio::awaitable<Json> run_task(Json payload,
                                      collect::browser::BrowserOptions browser_options) {
  if (!payload.is_object()) throw ValueError("browser job payload 가 객체가 아님");
  std::string action(ACTION_ANALYZE);
  if (auto it = payload.find("action"); it != payload.end() && !it->is_null()) {
    if (!it->is_string()) throw ValueError("미지원 browser action: " + it->dump());
    if (!it->get_ref<const std::string&>().empty()) action = it->get<std::string>();
  }
  const std::optional<std::int64_t> user = user_of(payload, action);
  // The member's session for the site of `address`; none without a member.
  auto session_for = [&](const std::string& address) -> std::optional<Json> {
    if (!user) return std::nullopt;
    return store::credstore::get_session(*user, address);
  };

  if (action == ACTION_ANALYZE) {
    std::string url = text_member(payload, action, "url");
    std::optional<Json> session = session_for(url);
    co_return co_await analyze::analyze(std::move(url), std::move(session),
                                        std::move(browser_options));
  }
  if (action == ACTION_INTERACT) {
    std::string url = text_member(payload, action, "url");
    Json actions = payload.value("actions", Json::array());
    if (actions.is_null()) actions = Json::array();
    if (!actions.is_array()) throw ValueError(action + " job payload.actions 가 목록이 아님");
    std::optional<Json> session = session_for(url);
    co_return co_await analyze::analyze_after(std::move(url), std::move(actions),
                                              std::move(session), std::move(browser_options));
  }
  if (action == ACTION_SAMPLE) {
    std::string site_url = text_member(payload, action, "site_url");
    auto recipe_doc = payload.find("recipe");
    if (recipe_doc == payload.end()) throw ValueError(action + " job payload.recipe 없음");
    core::recipe::Recipe recipe = core::recipe::from_dict(*recipe_doc);
    std::optional<Json> session = session_for(site_url);
    co_return co_await collect::html::sample_recipe(std::move(site_url), std::move(recipe),
                                                    std::move(session), {}, 10,
                                                    std::move(browser_options));
  }
  if (action == ACTION_DETECT_API) {
    // Never with a member's session: the candidates carry the page's request headers,
    // cookies included, into the job's result.
    std::string url = text_member(payload, action, "url");
    co_return co_await analyze::netcapture::capture(std::move(url), {}, true,
                                                    std::move(browser_options));
  }
  throw ValueError("미지원 browser action: " + action);
}

}  // namespace

boost::asio::awaitable<Json> _run_browser_job(Json payload,
                                              collect::browser::BrowserOptions browser_options) {
  // Pages and their answers may hold U+0000, which the job's stored result cannot.
  co_return collect::_without_nul(
      co_await run_task(std::move(payload), std::move(browser_options)));
}

}  // namespace brimlet::worker

// ---- the worker loop ------------------------------------------------------------------------

namespace brimlet::worker {
namespace {

namespace asio = boost::asio;
namespace jobs = store::jobs;
using jobs::Job;

// The worker's "[worker]" lines, on standard output.
void log(std::string_view text) {
  base::log::info("worker", text);
}

// Descriptors the worker needs besides its contexts' connections: the database, the
// browsers' pipes and processes, the logs, with room to spare.
constexpr std::size_t BASE_DESCRIPTORS = 256;

// Raises the soft descriptor limit, within the hard one, to what `contexts` at their
// connection cap need, and logs the budget (a warning when it falls short).
void settle_descriptor_budget(int contexts) {
  const std::size_t needed = BASE_DESCRIPTORS + static_cast<std::size_t>(contexts) *
                                                    automation::GuardProxy::DESCRIPTORS_PER_CONTEXT;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed) {
    rlimit raised = limit;
    raised.rlim_cur =
        limit.rlim_max == RLIM_INFINITY ? needed : std::min<rlim_t>(needed, limit.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  const std::string allowed =
      limit.rlim_cur == RLIM_INFINITY ? "unlimited" : std::to_string(limit.rlim_cur);
  const std::string text =
      fmt::format("descriptors: {} allowed, {} needed for {} concurrent context(s) ({} each)",
                  allowed, needed, contexts, automation::GuardProxy::DESCRIPTORS_PER_CONTEXT);
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed) {
    base::log::warn("worker", text + "; raise LimitNOFILE or lower BRIMLET_MAX_CONCURRENT");
  } else {
    log(text);
  }
}

// How often a drain looks whether its jobs have ended.
constexpr Duration DRAIN_LOOK = std::chrono::milliseconds(100);

// What a job's run produced, before anything of it is written to the queue.
struct Outcome {
  // result is what the queue stores for either kind of job. collected is set for collection jobs
  // alone, and after_success reads the counts for the notice from it.
  Json result;
  std::optional<store::channel::CollectResult> collected;
  bool dry_run = false;
};

using collect::browser::BrowserOptions;

asio::awaitable<Json> run_analysis(const Job& job, BrowserOptions browser_options) {
  Json payload = job.payload.value_or(Json::object());
  if (payload.is_object() && payload.contains("action")) {
    co_return co_await _run_browser_job(std::move(payload), std::move(browser_options));
  }
  auto url = payload.is_object() ? payload.find("url") : payload.end();
  if (!payload.is_object() || url == payload.end() || !url->is_string())
    throw ValueError("analyze job payload.url 없음");
  co_return co_await analyze::analyze(url->get<std::string>(), std::nullopt,
                                      std::move(browser_options));
}

// Only a JSON true makes a dry run. A missing member, 1 or the text "true" all mean a real
// collection, which stores what it finds.
bool dry_run_of(const Job& job) {
  if (!job.payload || !job.payload->is_object()) return false;
  auto it = job.payload->find("dry_run");
  return it != job.payload->end() && it->is_boolean() && it->get<bool>();
}

asio::awaitable<Outcome> execute(const Job& job, BrowserOptions browser_options) {
  Outcome outcome;
  if (job.job_type == jobs::JOB_ANALYZE) {
    outcome.result = co_await run_analysis(job, std::move(browser_options));
  } else if (job.job_type == jobs::JOB_COLLECT) {
    // A deleted channel leaves its jobs without one.
    if (!job.channel_id) throw ValueError("collect job channel_id 없음");
    outcome.dry_run = dry_run_of(job);
    outcome.collected = co_await store::channel::collect_channel(*job.channel_id, outcome.dry_run,
                                                                 {}, std::move(browser_options));
    outcome.result = outcome.collected->to_json();
  } else {
    throw ValueError(fmt::format("미구현 job_type {}", job.job_type));
  }
  co_return outcome;
}

// The job was taken back (and perhaps claimed again) since this worker claimed it.
void log_lost(const Job& job, std::string_view what) {
  log(fmt::format("job {} lease lost: {}", job.id, what));
}

// Error texts in outcome lines: the first line, at most this many code points.
constexpr std::size_t LOGGED_ERROR_LIMIT = 300;

std::string error_line(std::string_view error) {
  std::string_view first = error.substr(0, error.find_first_of("\r\n"));
  std::string_view cut = base::code_point_prefix(first, LOGGED_ERROR_LIMIT);
  return cut.size() < error.size() ? std::string(cut) + " …" : std::string(cut);
}

// "(type=0, ch=3)": what a job is, as its claim line names it.
std::string kind_of(const Job& job) {
  return fmt::format("(type={}, ch={})", job.job_type,
                     job.channel_id ? std::to_string(*job.channel_id) : std::string("-"));
}

void log_done(const Job& job, const Outcome& outcome, double seconds) {
  std::string text = fmt::format("job {} done {} in {:.1f} s", job.id, kind_of(job), seconds);
  if (outcome.collected) {
    text +=
        fmt::format(": {} item(s), {} new", outcome.collected->total, outcome.collected->new_count);
    if (outcome.dry_run) text += " (dry run)";
  }
  log(text);
}

void after_success(const Job& job, const Outcome& outcome) {
  if (!outcome.collected || outcome.dry_run) return;
  try {
    notify::create_for_run(*job.channel_id, outcome.collected->new_count, outcome.collected->total);
  } catch (...) {
    log("notify create error: " + describe_current());
  }
}

// A collection job that failed for good leaves a run record; a third in a row asks for the
// broken-channel notice.
void record_final_failure(const Job& job, const std::string& error) {
  if (job.job_type != jobs::JOB_COLLECT || !job.channel_id) return;
  try {
    std::int64_t streak = store::persist::record_failed_run(*job.channel_id, error);
    if (streak == 3) notify::create_collect_broken(*job.channel_id, error);
  } catch (...) {
    log("failed-run record error: " + describe_current());
  }
}

// A failed attempt: retried after its wait while attempts are left and a retry can help,
// else failed for good with a run record, as the last attempt is.
JobEnd after_failure(const Job& job, const std::string& error, bool retry_can_help,
                     Duration retry_first) {
  std::optional<std::chrono::milliseconds> wait;
  if (retry_can_help && jobs::has_attempts_left(job)) {
    wait = jobs::retry_delay(job.attempt_count,
                             std::chrono::duration_cast<std::chrono::milliseconds>(retry_first));
  }
  if (!jobs::finish_fail(job, error, wait)) {
    log_lost(job, "its outcome was not written");
    return JobEnd::lost;
  }
  const std::string attempt = fmt::format("attempt {}/{}", job.attempt_count, job.max_attempts);
  if (wait) {
    log(fmt::format("job {} failed {}, {}, retry in {:.1f} s: {}", job.id, kind_of(job), attempt,
                    std::chrono::duration<double>(*wait).count(), error_line(error)));
    return JobEnd::retried;
  }
  const char* why = jobs::has_attempts_left(job) ? ", no retry can mend it" : "";
  log(fmt::format("job {} failed for good {}, {}{}: {}", job.id, kind_of(job), attempt, why,
                  error_line(error)));
  record_final_failure(job, error);
  return JobEnd::failed;
}

asio::awaitable<JobEnd> job_body(Job job, Duration retry_first, BrowserOptions browser_options) {
  const auto started = std::chrono::steady_clock::now();
  ops::JobMetrics metrics(job);
  std::optional<Outcome> outcome;
  std::string error;
  bool retry_can_help = true;
  try {
    auto run = execute(job, std::move(browser_options));
    outcome = co_await std::move(run);
  } catch (...) {
    error = describe_current();
    retry_can_help = _retry_can_help(std::current_exception());
  }
  // Errors of the outcome's writing end the task: the job keeps running until its lease
  // passes and a recovery takes it back.
  if (!outcome) {
    const JobEnd end = after_failure(job, error, retry_can_help, retry_first);
    if (end != JobEnd::lost) metrics.failed(error, end == JobEnd::retried);
    co_return end;
  }
  if (!jobs::finish_ok(job, outcome->result)) {
    log_lost(job, "its outcome was not written");
    co_return JobEnd::lost;
  }
  log_done(job, *outcome,
           std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  after_success(job, *outcome);
  metrics.done(outcome->collected);
  co_return JobEnd::done;
}

}  // namespace

bool _retry_can_help(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const core::urlsafe::UnresolvedHostError&) {
    return true;
  } catch (const collect::api::AnswerError&) {
    return true;
  } catch (const ValueError&) {
    return false;  // bad input fails the same way however often it is tried
  } catch (...) {
    return true;
  }
}

int max_concurrent() {
  std::optional<std::string> value = base::settings::get(MAX_CONCURRENT_VARIABLE);
  if (!value) return DEFAULT_MAX_CONCURRENT;
  const std::optional<int> number = base::settings::whole_number(*value, 0, MAX_CONCURRENT_LIMIT);
  if (!number) {
    throw SettingError(fmt::format("{} 는 0 이상 {} 이하의 정수여야 합니다 (지금 값: \"{}\")",
                                   MAX_CONCURRENT_VARIABLE, MAX_CONCURRENT_LIMIT,
                                   value->substr(0, 40)));
  }
  return *number;
}

namespace {

// A setting of whole seconds from 0 to `limit`; `fallback` when it is not set.
std::chrono::seconds seconds_setting(std::string_view variable, std::chrono::seconds fallback,
                                     int limit) {
  std::optional<std::string> value = base::settings::get(variable);
  if (!value) return fallback;
  const std::optional<int> number = base::settings::whole_number(*value, 0, limit);
  if (!number) {
    throw SettingError(fmt::format("{} 는 0 이상 {} 이하의 정수(초)여야 합니다 (지금 값: \"{}\")",
                                   variable, limit, value->substr(0, 40)));
  }
  return std::chrono::seconds(*number);
}

}  // namespace

std::chrono::seconds drain_time() {
  return seconds_setting(DRAIN_SECONDS_VARIABLE, std::chrono::seconds(DEFAULT_DRAIN_SECONDS),
                         DRAIN_SECONDS_LIMIT);
}

std::chrono::seconds retry_first_wait() {
  return seconds_setting(RETRY_SECONDS_VARIABLE,
                         std::chrono::duration_cast<std::chrono::seconds>(jobs::RETRY_DELAY_FIRST),
                         RETRY_SECONDS_LIMIT);
}

std::string agent_id() {
  utsname system{};
  std::string os = uname(&system) == 0 ? base::ascii_lower(system.sysname) : "unknown";
  char host[256] = {};
  // The call gets one byte less than the zero-filled buffer holds, so the text stays terminated
  // even when the name is cut. If the call fails, the host part is left empty.
  if (gethostname(host, sizeof host - 1) != 0) host[0] = 0;
  return os + "-" + host;
}

asio::awaitable<void> _heartbeat_loop(Job job, Duration interval,
                                      std::shared_ptr<std::exception_ptr> error) {
  for (;;) {
    co_await base::sleep_for(interval);
    bool kept = false;
    try {
      kept = jobs::heartbeat(job);
    } catch (...) {
      *error = std::current_exception();
    }
    if (*error || !kept) break;
  }
  if (!*error) log_lost(job, "heartbeats stopped");
  // Renewals are over; the task waits for the job's end, which cancels it.
  asio::steady_timer forever(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
  co_await forever.async_wait(asio::use_awaitable);
}

asio::awaitable<JobEnd> _run_job(Job job, Intervals intervals, BrowserOptions browser_options) {
  using namespace asio::experimental::awaitable_operators;
  auto heartbeat_error = std::make_shared<std::exception_ptr>();
  auto body = job_body(job, intervals.retry_first, std::move(browser_options));
  auto beats = _heartbeat_loop(job, intervals.heartbeat, heartbeat_error);
  // The job's end cancels the heartbeats and waits for them to end.
  auto ended = co_await (std::move(body) || std::move(beats));
  if (*heartbeat_error) std::rethrow_exception(*heartbeat_error);
  // The heartbeats never end on their own.
  co_return ended.index() == 0 ? std::get<0>(ended) : JobEnd::lost;
}

Worker::Worker(int max_concurrent, Intervals intervals, BrowserSettings browsers)
    : max_concurrent_(max_concurrent),
      intervals_(intervals),
      agent_id_(agent_id()),
      warm_(std::move(browsers)) {
  // The limits per site are read at every use; a bad one stops the worker before it starts.
  jobs::host_limit();
  jobs::host_gap();
}

asio::awaitable<void> Worker::tick(std::chrono::steady_clock::time_point now) {
  if (now - recovered_ > intervals_.recover) {
    // Not caught: a database that cannot be reached ends the worker.
    int n = jobs::recover_dead();
    if (n > 0) log(fmt::format("recovered {} dead job(s)", n));
    recovered_ = now;
  }
  if (now - scheduled_ > intervals_.schedule) {
    try {
      int n = jobs::enqueue_due_within(intervals_.schedule_budget);
      if (n > 0) log(fmt::format("scheduled {} channel(s) for collection", n));
    } catch (...) {
      log("schedule tick error: " + describe_current());
    }
    try {
      int n = notify::send_pending();
      if (n > 0) log(fmt::format("sent {} notification(s)", n));
    } catch (...) {
      log("notify tick error: " + describe_current());
    }
    scheduled_ = now;
  }
  if (now - retained_ > intervals_.retention) {
    std::optional<retention::Deleted> deleted;
    std::string error;
    try {
      auto call = [] { return retention::cleanup(); };
      deleted = co_await base::run_blocking(std::move(call));
    } catch (...) {
      error = describe_current();
    }
    if (deleted && !deleted->empty()) log("retention cleanup: " + retention::render(*deleted));
    if (!error.empty()) log("retention tick error: " + error);
    retained_ = now;
  }
  if (now - summarized_ > intervals_.summary) {
    // A worker with nothing to do stays quiet.
    if (!window_.empty() || !running_.empty()) log_summary(false);
    window_ = {};
    summarized_ = now;
  }
  // An idle worker holds no browser.
  co_await warm_.close_if_idle();
}

asio::awaitable<void> Worker::run() {
  auto executor = co_await asio::this_coro::executor;
  log(fmt::format("started as {} (max {} concurrent)", agent_id_, max_concurrent_));
  settle_descriptor_budget(max_concurrent_);
  // A worker that was killed could not remove its browsers' profiles.
  if (int n = automation::remove_abandoned_browser_folders(); n > 0)
    log(fmt::format("removed {} browser folder(s) left by ended workers", n));
  summarized_ = std::chrono::steady_clock::now();
  while (!stopping_) {
    ops::loop_ticked(running_.size(), max_concurrent_, warm_.contexts());
    auto ticks = tick(std::chrono::steady_clock::now());
    co_await std::move(ticks);
    std::optional<Job> job;
    // The running set's size is the count of permits taken.
    if (!stopping_ && static_cast<int>(running_.size()) < max_concurrent_)
      job = jobs::claim(agent_id_);
    if (!job) {
      if (running_.empty()) {
        double seconds = std::chrono::duration<double>(intervals_.poll).count();
        auto call = [seconds] { return jobs::wait_notify(seconds); };
        co_await base::run_blocking(std::move(call));
      } else {
        // A job's end cuts the pause short: its permit is free for the next claim.
        asio::steady_timer pause(executor, intervals_.busy_poll);
        pause_ = &pause;
        boost::system::error_code cut;
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, cut));
        pause_ = nullptr;
      }
      continue;
    }
    if (job->unreadable) {
      // The claim failed it for good already: it is not run, and no worker ends over it.
      log(fmt::format("job {} could not be read and failed: {}", job->id, *job->unreadable));
      record_final_failure(*job, *job->unreadable);
      count(JobEnd::failed);
      ops::job_unreadable(*job, *job->unreadable);
      continue;
    }
    log(fmt::format("claimed job {} {}", job->id, kind_of(*job)));
    running_.emplace(job->id, *job);
    std::int64_t id = job->id;
    // Named: see the note on GCC 12 in base/async.hpp.
    BrowserOptions on_warm;
    on_warm.warm = &warm_;
    // Page loads to one site keep their distance across every agent.
    on_warm.before_load = jobs::pace_page_load;
    asio::co_spawn(executor, _run_job(*job, intervals_, std::move(on_warm)),
                   [this, id](std::exception_ptr error, JobEnd end) {
                     running_.erase(id);
                     if (pause_) pause_->cancel();
                     if (!error) {
                       count(end);
                       return;
                     }
                     try {
                       std::rethrow_exception(error);
                     } catch (...) {
                       log(fmt::format("job {} ended with an error: {}", id, describe_current()));
                     }
                   });
  }
  co_await warm_.close();
}

void Worker::stop() noexcept {
  stopping_ = true;
  if (pause_) pause_->cancel();
}

asio::awaitable<void> Worker::drain(Duration limit) {
  stop();
  const std::size_t running_at_stop = running_.size();
  if (running_at_stop == 0) co_return;
  log(fmt::format("stopping: waiting up to {} s for {} running job(s)",
                  std::chrono::duration_cast<std::chrono::seconds>(limit).count(),
                  running_at_stop));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer look(co_await asio::this_coro::executor);
  while (!running_.empty() && std::chrono::steady_clock::now() < deadline) {
    look.expires_at(std::min(deadline, std::chrono::steady_clock::now() + DRAIN_LOOK));
    co_await look.async_wait(asio::use_awaitable);
  }
  log(fmt::format("stopping: {} job(s) finished, {} to hand back",
                  running_at_stop - running_.size(), running_.size()));
}

void Worker::count(JobEnd end) noexcept {
  for (Tally* tally : {&window_, &total_}) {
    switch (end) {
      case JobEnd::done:
        ++tally->done;
        break;
      case JobEnd::retried:
        ++tally->retried;
        break;
      case JobEnd::failed:
        ++tally->failed;
        break;
      case JobEnd::lost:
        ++tally->lost;
        break;
    }
  }
}

void Worker::log_summary(bool final) {
  const Tally& tally = final ? total_ : window_;
  std::string text =
      fmt::format("{}: {} done, {} failed, {} retried", final ? "at stop" : "summary", tally.done,
                  tally.failed, tally.retried);
  if (tally.lost > 0) text += fmt::format(", {} lease(s) lost", tally.lost);
  text += fmt::format("; {} running", running_.size());
  try {
    const jobs::Backlog backlog = jobs::backlog();
    text += fmt::format(", {} pending", backlog.pending);
    if (backlog.pending > 0) {
      text += fmt::format(" ({} waiting for a retry), oldest queued {} s ago",
                          backlog.waiting_retry, backlog.oldest_seconds);
    }
  } catch (...) {
    base::log::debug_error("worker", "the summary's backlog could not be read");
  }
  log(text);
}

int Worker::hand_back() noexcept {
  int ended = 0;
  for (const auto& [id, job] : running_) {
    try {
      if (jobs::release(job)) ++ended;
    } catch (...) {
      log(fmt::format("job {} could not be handed back: {}", id, describe_current()));
    }
  }
  running_.clear();
  return ended;
}

}  // namespace brimlet::worker
