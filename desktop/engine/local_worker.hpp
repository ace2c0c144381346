#pragma once
// The local collection worker: this PC claims the jobs of the member's local channels from
// the Brimlet service, collects them here (headless, in a visible Edge/Chrome window, or
// from a JSON API) and uploads the prepared items. One job at a time.
//
// Around the loop it keeps what the desktop shows: the status, a log ring, per-channel
// rows, the channels to be collected in a visible window, and device.json.
//
// A Worker is the state of one process; the desktop uses the one from worker(). Its
// status, worker_log, wake and request_collect may be called from any thread; run and
// the jobs run on the thread that called run, on the local worker's loop (an io_context run
// makes for itself), and the service calls of the loop on the shared pool (base/async.hpp).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "agent/collect/prepared.hpp"
#include "base/json.hpp"
#include "base/mutex.hpp"
#include "desktop/engine/device_api.hpp"

namespace brimlet::desktop::engine::local_worker {

// Idle wait between claims when there is no work or a claim failed.
inline constexpr std::chrono::milliseconds POLL_INTERVAL{10000};
// Between heartbeats of a running job.
inline constexpr std::chrono::milliseconds HEARTBEAT_INTERVAL{60000};
inline constexpr std::size_t LOG_MAX = 200;
// Entries a worker_log snapshot carries.
inline constexpr std::size_t LOG_SHOWN = 120;
// Code points of a failure kept in the status and the log; the service gets it whole.
inline constexpr std::size_t ERROR_SHOWN = 120;
// Code points of a failure's reason kept in its channel's row, for the row's full text.
inline constexpr std::size_t ROW_ERROR_KEPT = 1000;

inline constexpr std::string_view CODE_RECIPE_REFUSED =
    "코드형 레시피는 로컬 실행 미지원 (샌드박스 전까지 OFF)";

// Called on the local worker's loop after each successful upload: channel name, new, total.
using OnDone =
    std::function<void(const std::string& name, std::int64_t new_count, std::int64_t total)>;
// Called on the local worker's loop after a failed job of a channel that had not failed since
// its last success (or since the process started): channel name, the reason without its kind,
// cut to ERROR_SHOWN code points. A channel that keeps failing is told once.
using OnFailed = std::function<void(const std::string& name, const std::string& reason)>;

// The waits of the loop; tests shorten them.
struct Intervals {
  std::chrono::milliseconds poll = POLL_INTERVAL;
  std::chrono::milliseconds heartbeat = HEARTBEAT_INTERVAL;
};

// The local wall-clock time as HH:MM:SS.
std::string local_clock();

class Worker {
 public:
  // `clock` gives the HH:MM:SS text of rows and log entries (tests pass their own).
  explicit Worker(std::function<std::string()> clock = local_clock);
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // running, current, last_done, done_count, error.
  Json status() const;
  // running, current, done_count, device, channels (by last_at, greatest first), log (the
  // last LOG_SHOWN entries, oldest first), taken in one hold of the lock. A channel whose
  // last job failed has status "error" and, in "error", the reason (ROW_ERROR_KEPT code
  // points at most); the key goes with the channel's next success.
  Json worker_log() const;
  // Ends the current or next idle wait. Nothing before the first start or after the
  // service rejected the key.
  void wake() BRIMLET_EXCLUDES(mutex_);
  // Asks the service to collect the channel now; `visible` puts the channel's next job in
  // a browser window. The service's error reaches the caller before anything changes.
  Json request_collect(std::string_view base_url, std::string_view device_key,
                       std::int64_t channel_id, bool visible = false);

  // The poll loop on the calling thread, on an event loop of its own; returns when the
  // service rejects the device key (HTTP 401 on a claim). The desktop runs it on a thread of
  // its own (shell::WorkerStarter).
  void run(std::string base_url, std::string device_key, OnDone on_done = {},
           Intervals intervals = {}, OnFailed on_failed = {});

 private:
  struct WakeSignal;
  struct Session;
  struct Heartbeat;

  boost::asio::awaitable<void> _poll(std::shared_ptr<Session> session);
  boost::asio::awaitable<void> _wait_or_wake(std::shared_ptr<Session> session,
                                             std::chrono::milliseconds wait);
  boost::asio::awaitable<void> _run_job(std::shared_ptr<Session> session, Json job, Json channel);
  boost::asio::awaitable<void> _collect(std::shared_ptr<Session> session, std::int64_t job_id,
                                        std::optional<std::int64_t> channel_id, std::string name,
                                        Json job, Json channel);
  boost::asio::awaitable<void> _fail(std::shared_ptr<Session> session, std::int64_t job_id,
                                     std::optional<std::int64_t> channel_id, std::string name,
                                     std::string message, std::string reason);
  std::shared_ptr<Heartbeat> _start_heartbeat(boost::asio::any_io_executor executor,
                                              const std::shared_ptr<Session>& session,
                                              std::int64_t job_id);

  void log_locked(std::optional<std::string> channel, std::string_view level, std::string msg)
      BRIMLET_REQUIRES(mutex_);
  Json& row_locked(std::int64_t channel_id) BRIMLET_REQUIRES(mutex_);

  void log(std::optional<std::string> channel, std::string_view level, std::string msg)
      BRIMLET_EXCLUDES(mutex_);
  // Sets keys of the channel's row (made when missing); `stamp` sets last_at as well.
  void set_row(std::optional<std::int64_t> channel_id, const Json& values, bool stamp = true)
      BRIMLET_EXCLUDES(mutex_);

  std::function<std::string()> clock_;
  mutable base::Mutex mutex_;  // held only for copies and updates
  Json state_ BRIMLET_GUARDED_BY(mutex_);
  std::vector<Json> rows_ BRIMLET_GUARDED_BY(mutex_);  // in order of first appearance
  // channel id → index in rows_
  std::map<std::int64_t, std::size_t> row_of_ BRIMLET_GUARDED_BY(mutex_);
  std::vector<Json> log_ BRIMLET_GUARDED_BY(mutex_);  // ring of LOG_MAX, oldest first
  std::set<std::int64_t> visible_ BRIMLET_GUARDED_BY(mutex_);
  // The channels told of a failure and not successful since ("id:{id}", "name:{name}" without an
  // id).
  std::set<std::string> failing_ BRIMLET_GUARDED_BY(mutex_);
  // The running loop, published by run.
  std::shared_ptr<boost::asio::io_context> loop_ BRIMLET_GUARDED_BY(mutex_);
  std::shared_ptr<WakeSignal> wake_ BRIMLET_GUARDED_BY(mutex_);
};

// The process's worker.
Worker& worker();

// One device call (see device_api.hpp).
using device_api::_call;

// Copies of the items in their sample-view form, `published_at` as ISO-8601 text or null.
Json _serialize_items(const std::vector<collect::PreparedItem>& items);

// device.json in the configuration folder.
std::filesystem::path config_path();
// The configuration with `key` unprotected; null when the file is missing, unreadable, not
// JSON or not an object. A key that does not decode and unprotect is the key itself.
Json load_config();
// Writes device.json anew (folder made if needed): server_url without trailing "/", the key
// protected for this user as base64.
void save_config(std::string_view server_url, std::string_view device_key);
// "데스크톱: {computer name}".
std::string device_name();

}  // namespace brimlet::desktop::engine::local_worker
