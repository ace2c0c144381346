#include "desktop/shell/worker_starter.hpp"

#include <thread>
#include <utility>

#include "base/log.hpp"

namespace brimlet::desktop::shell {

namespace local_worker = engine::local_worker;

// The comparison is exact, so an address differing only by a trailing slash counts as another
// service.
Json registered_config(const std::string& server_url) {
  Json config = local_worker::load_config();
  if (!config.is_object()) return nullptr;
  auto url = config.find("server_url");
  if (url == config.end() || !url->is_string() || url->get<std::string>() != server_url) {
    return nullptr;
  }
  return config;
}

std::string collected_message(const std::string& name, std::int64_t new_count, std::int64_t total) {
  return "'" + name + "' 새 글 " + std::to_string(new_count) + "건 (전체 " + std::to_string(total) +
         "건 확인)";
}

std::string failed_message(const std::string& name, const std::string& reason) {
  return "'" + name + "' 수집하지 못했어요: " + reason;
}

WorkerStarter::WorkerStarter(std::string server_url, Notify notify,
                             local_worker::Intervals intervals)
    : server_url_(std::move(server_url)), notify_(std::move(notify)), intervals_(intervals) {}

void WorkerStarter::start() {
  base::MutexLock lock(mutex_);
  if (run_) {
    base::MutexLock run_lock(run_->mutex);
    if (!run_->ended) return;
  }
  const Json config = registered_config(server_url_);
  if (config.is_null()) return;
  const auto key = config.find("key");
  if (key == config.end() || !key->is_string()) return;
  auto run = std::make_shared<Run>();
  local_worker::OnDone on_done = [notify = notify_](const std::string& name, std::int64_t new_count,
                                                    std::int64_t total) {
    if (notify) notify("Brimlet 수집 완료", collected_message(name, new_count, total));
  };
  local_worker::OnFailed on_failed = [notify = notify_](const std::string& name,
                                                        const std::string& reason) {
    if (notify) notify("Brimlet 수집 실패", failed_message(name, reason));
  };
  std::thread([run, base_url = config["server_url"].get<std::string>(),
               key = key->get<std::string>(), on_done = std::move(on_done),
               on_failed = std::move(on_failed), intervals = intervals_]() mutable {
    try {
      local_worker::worker().run(std::move(base_url), std::move(key), std::move(on_done), intervals,
                                 std::move(on_failed));
    } catch (...) {
      // The worker shows its own failures in its status; the thread just ends.
      base::log::debug_error("desktop", "the local worker ended");
    }
    {
      base::MutexLock lock(run->mutex);
      run->ended = true;
    }
    run->changed.notify_all();
  }).detach();
  run_ = std::move(run);
}

bool WorkerStarter::alive() const {
  base::MutexLock lock(mutex_);
  if (!run_) return false;
  base::MutexLock run_lock(run_->mutex);
  return !run_->ended;
}

bool WorkerStarter::wait_ended(std::chrono::milliseconds timeout) const {
  std::shared_ptr<Run> run;
  {
    base::MutexLock lock(mutex_);
    run = run_;
  }
  if (!run) return true;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  base::MutexLock lock(run->mutex);
  while (!run->ended) {
    if (run->changed.wait_until(lock, deadline) == std::cv_status::timeout) break;
  }
  return run->ended;
}

}  // namespace brimlet::desktop::shell
