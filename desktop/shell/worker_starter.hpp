#pragma once
// Starts the local collection worker once the device is registered with the service in
// force, and never a second while one is alive: a running worker keeps the key it
// started with. Its successes toast as "Brimlet 수집 완료", a channel's first failure since
// its last success as "Brimlet 수집 실패".

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/mutex.hpp"
#include "desktop/engine/local_worker.hpp"

namespace brimlet::desktop::shell {

// A toast: title, message.
using Notify = std::function<void(const std::string& title, const std::string& message)>;

// The device configuration when it belongs to `server_url` (the device is registered
// there); null otherwise.
Json registered_config(const std::string& server_url);

// "'{name}' 새 글 {new}건 (전체 {total}건 확인)".
std::string collected_message(const std::string& name, std::int64_t new_count, std::int64_t total);
// "'{name}' 수집하지 못했어요: {reason}".
std::string failed_message(const std::string& name, const std::string& reason);

class WorkerStarter {
 public:
  WorkerStarter(std::string server_url, Notify notify,
                engine::local_worker::Intervals intervals = {});
  WorkerStarter(const WorkerStarter&) = delete;
  WorkerStarter& operator=(const WorkerStarter&) = delete;

  // Starts the worker thread when the device is registered and none is alive. Callable
  // from any thread.
  void start();
  bool alive() const;
  // Waits for the worker thread last started to end (it ends when the service refuses
  // its key); true when none is alive.
  bool wait_ended(std::chrono::milliseconds timeout) const;

 private:
  // One worker thread's end, shared with the thread, which outlives nothing it needs.
  struct Run {
    base::Mutex mutex;
    base::CondVar changed;
    bool ended BRIMLET_GUARDED_BY(mutex) = false;
  };

  const std::string server_url_;
  const Notify notify_;
  const engine::local_worker::Intervals intervals_;
  mutable base::Mutex mutex_;  // the alive test and the start, as one step
  std::shared_ptr<Run> run_ BRIMLET_GUARDED_BY(mutex_);
};

}  // namespace brimlet::desktop::shell
