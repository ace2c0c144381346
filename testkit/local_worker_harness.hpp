#pragma once
// What the desktop worker's tests share: a worker on a thread of its own against the fake service,
// with short waits, stopped (by revoking the key) when the test ends.

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/engine/local_worker.hpp"
#include "testkit/fake_service.hpp"

namespace brimlet::testkit {

using desktop::engine::local_worker::Intervals;
using desktop::engine::local_worker::Worker;

inline constexpr const char* TEST_KEY = "dk-test-91c2";

// A settable HH:MM:SS clock, read from the worker's thread.
class TestClock {
 public:
  void set(std::string now) {
    std::lock_guard lock(mutex_);
    now_ = std::move(now);
  }
  std::string operator()() const {
    std::lock_guard lock(mutex_);
    return now_;
  }

 private:
  mutable std::mutex mutex_;
  std::string now_ = "12:00:00";
};

struct Done {
  std::string name;
  std::int64_t new_count;
  std::int64_t total;
  bool operator==(const Done&) const = default;
};

class WorkerHarness {
 public:
  explicit WorkerHarness(Intervals intervals = {std::chrono::milliseconds(2000),
                                                std::chrono::milliseconds(60000)})
      : worker([this] { return clock(); }), intervals_(intervals) {
    service.set_key(TEST_KEY);
    service.start();
  }
  ~WorkerHarness() { stop(); }

  // Runs the worker on a thread of its own, as the desktop does.
  void start() {
    thread_ = std::thread([this] {
      try {
        worker.run(
            service.base_url(), TEST_KEY,
            [this](const std::string& name, std::int64_t n, std::int64_t total) {
              std::lock_guard lock(mutex_);
              done_.push_back({name, n, total});
            },
            intervals_,
            [this](const std::string& name, const std::string& reason) {
              std::lock_guard lock(mutex_);
              failed_.push_back({name, reason});
            });
      } catch (const std::exception& e) {
        ADD_FAILURE() << "the worker ended with an error: " << e.what();
      }
    });
  }
  // Rejects the key and waits for the worker's thread to end.
  void stop() {
    if (!thread_.joinable()) return;
    service.revoke();
    worker.wake();
    thread_.join();
  }
  bool stopped() const { return !thread_.joinable(); }
  std::thread& thread() { return thread_; }

  std::vector<Done> done() const {
    std::lock_guard lock(mutex_);
    return done_;
  }
  // What the worker told of failures: channel name, reason.
  std::vector<std::pair<std::string, std::string>> failed() const {
    std::lock_guard lock(mutex_);
    return failed_;
  }
  // The messages of the log entries, oldest first.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    const Json view = worker.worker_log();
    for (const auto& entry : view["log"])
      out.push_back(entry["msg"]);
    return out;
  }
  // Waits for the result upload of the job.
  Json result_of(std::int64_t job_id) {
    const std::string path = "/v1/agent/jobs/" + std::to_string(job_id) + "/result";
    if (!service.wait_for(path, 1, std::chrono::seconds(60))) return nullptr;
    return service.requests_to(path).front().json;
  }
  // Waits until the worker is back to claiming after the job of the upload.
  void settle(std::size_t claims) { service.wait_for("/v1/agent/claim", claims); }

  TestClock clock;
  FakeService service;
  Worker worker;

 private:
  Intervals intervals_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Done> done_;
  std::vector<std::pair<std::string, std::string>> failed_;
};

}  // namespace brimlet::testkit
